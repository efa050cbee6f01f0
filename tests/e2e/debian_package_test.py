"""The Debian source package, built on this machine as Debian builds it: `dpkg-buildpackage -us
-uc` in a copy of the tracked tree; its log shows the unit suite run and the page made anew from
its generator; lintian's tags on the .changes hold no error, no warning and no override;
hardening-check finds every protection on the packaged launcher but control-flow integrity (the
C library's start files lack its notes), and blhc passes on the build log; the package builds for
Linux alone; and it says what the hand-made .deb of the release says (the same fields,
description, copyright, changelog and files), linked dynamically, under a version of its own that
replaces the release's of the same number.

    debian_package_test.py --target native BUILD-TREE

BUILD-TREE is the native tree whose release's .deb is compared. scripts/debian-check.sh does the
same build in a fresh Debian 12 root with nothing but the declared Build-Depends.
"""
import gzip
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import unittest

import harness

if len(sys.argv) != 2:
    harness.fail_setup("pass the native build tree whose release to compare")
BUILD = sys.argv.pop(1)
WORK = os.path.join(BUILD, "debian-package")
SOURCE = os.path.join(WORK, "zorvane-halvex")
FIELDS = ["Package", "Maintainer", "Section", "Priority", "Recommends", "Description"]


def tracked_files():
    p = subprocess.run([harness.tool("git", "git"), "-C", harness.ROOT, "ls-files", "-z"],
                       capture_output=True, check=True)
    return [n for n in p.stdout.decode().split("\0") if n]


def lintian_tags(output):
    return [(m.group(1), m.group(2)) for m in
            re.finditer(r"^([EWIPXO]): zorvane-halvex(?: \w+)?: (\S+)", output, re.MULTILINE)]


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        for name in tracked_files():
            path = os.path.join(harness.ROOT, name)
            # Links as links: debian/missing-sources/ points at the page's generator.
            if os.path.isfile(path) or os.path.islink(path):
                os.makedirs(os.path.join(SOURCE, os.path.dirname(name)), exist_ok=True)
                shutil.copy2(path, os.path.join(SOURCE, name), follow_symlinks=False)
        build = subprocess.run([harness.tool("dpkg-buildpackage", "dpkg-dev"), "-us", "-uc"],
                               cwd=SOURCE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        cls.log = build.stdout.decode(errors="replace")
        with open(os.path.join(WORK, "build.log"), "w") as f:
            f.write(cls.log)
        if build.returncode != 0:
            raise AssertionError(f"dpkg-buildpackage failed:\n{cls.log[-4000:]}")
        names = os.listdir(WORK)
        cls.changes = os.path.join(WORK, next(n for n in names if n.endswith(".changes")))
        cls.deb = os.path.join(WORK, next(n for n in names if re.fullmatch(
            r"zorvane-halvex_[^_]+_[^_]+\.deb", n)))
        cls.dpkg_deb = harness.tool("dpkg-deb", "dpkg")
        cls.unpacked = os.path.join(WORK, "unpacked")
        subprocess.run([cls.dpkg_deb, "-x", cls.deb, cls.unpacked], check=True)
        harness.build_release(BUILD, "native")
        release = os.path.join(BUILD, "release")
        cls.release_deb = os.path.join(release, next(n for n in os.listdir(release)
                                                     if n.endswith(".deb")))

    def field(self, deb, name):
        return subprocess.run([self.dpkg_deb, "--field", deb, name], capture_output=True,
                              check=True, text=True).stdout.rstrip("\n")

    def members(self, deb):
        data = subprocess.run([self.dpkg_deb, "--fsys-tarfile", deb], capture_output=True,
                              check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(data)) as tar:
            return {os.path.normpath(i.name).lstrip("."): i for i in tar.getmembers()}

    def test_lintian_finds_no_error_and_no_warning(self):
        p = subprocess.run([harness.tool("lintian", "lintian"), "--display-info", "--pedantic",
                            "--show-overrides", self.changes], capture_output=True, text=True)
        print(p.stdout, file=sys.stderr, end="")
        tags = lintian_tags(p.stdout)
        self.assertTrue(tags or p.returncode == 0, p.stderr)
        self.assertEqual([t for t in tags if t[0] in "EW"], [], p.stdout)
        self.assertEqual([tag for severity, tag in tags if severity == "O"], [])

    def test_blhc_passes(self):
        p = subprocess.run([harness.tool("blhc", "blhc"), "--all",
                            os.path.join(WORK, "build.log")], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_hardening_check_finds_all_but_control_flow_integrity(self):
        # What the README and debian/changelog say: the start files of the C library carry no
        # IBT and SHSTK notes, so the linked launcher has none, on x86-64 as elsewhere.
        launcher = os.path.join(self.unpacked, "usr/bin/zorvane-halvex")
        p = subprocess.run([harness.tool("hardening-check", "devscripts"), launcher],
                           capture_output=True, text=True)
        found = dict(re.findall(r"^ ([^:]+): (\S+)", p.stdout, re.MULTILINE))
        self.assertEqual(found.get("Control flow integrity"), "no,", p.stdout)
        for check in ("Position Independent Executable", "Stack protected",
                      "Fortify Source functions", "Read-only relocations", "Immediate binding"):
            with self.subTest(check):
                self.assertEqual(found.get(check), "yes", p.stdout)

    def test_the_unit_suite_runs_and_the_page_is_made_anew(self):
        self.assertRegex(self.log, r"\n1/1 Test #1: unit_native \.+ +Passed")
        self.assertIn("100% tests passed, 0 tests failed out of 1", self.log)
        self.assertRegex(self.log, r"\nnode obj-page/tools/make_page\.mjs\n")
        self.assertEqual(harness.read(os.path.join(SOURCE, "obj-page/assets/index.html")),
                         harness.asset("index.html"))

    def test_builds_for_linux_alone(self):
        dsc = next(n for n in os.listdir(WORK) if n.endswith(".dsc"))
        self.assertRegex(harness.read(os.path.join(WORK, dsc)).decode(),
                         r"\nArchitecture: linux-any\n")

    def test_says_what_the_hand_made_package_says(self):
        for name in FIELDS:
            with self.subTest(name):
                self.assertEqual(self.field(self.deb, name), self.field(self.release_deb, name))
        ours, theirs = self.members(self.deb), self.members(self.release_deb)
        # The same files, but for the static link's override in the hand-made one.
        self.assertEqual(set(ours) - {"usr/share/lintian", "usr/share/lintian/overrides",
                                      "usr/share/lintian/overrides/zorvane-halvex"},
                         set(theirs) - {"usr/share/lintian", "usr/share/lintian/overrides",
                                        "usr/share/lintian/overrides/zorvane-halvex"})
        # One changelog and README for both, written the same way.
        for path in ("usr/share/doc/zorvane-halvex/changelog.gz",
                     "usr/share/doc/zorvane-halvex/README.md.gz"):
            with self.subTest(path):
                self.assertEqual(self.content(self.deb, path),
                                 self.content(self.release_deb, path))
        # One copyright too; the static launcher's adds the notices of the libraries it carries.
        path = "usr/share/doc/zorvane-halvex/copyright"
        ours = self.content(self.deb, path)
        self.assertEqual(ours, harness.read(os.path.join(harness.ROOT, "debian/copyright")))
        self.assertEqual(self.content(self.release_deb, path)[:len(ours)], ours)

    def test_versions_tell_the_two_apart_and_this_one_replaces_the_release(self):
        ours, theirs = self.field(self.deb, "Version"), self.field(self.release_deb, "Version")
        self.assertEqual(ours, subprocess.run(
            [harness.tool("dpkg-parsechangelog", "dpkg-dev"), "-l",
             os.path.join(harness.ROOT, "debian/changelog"), "-S", "Version"],
            capture_output=True, text=True, check=True).stdout.strip())
        self.assertEqual(theirs, f"{ours}~static")
        dpkg = harness.tool("dpkg", "dpkg")
        for lower, higher in ((theirs, ours), (ours, f"{ours}.1~static"), (ours, f"{ours}.1")):
            with self.subTest(f"{lower} < {higher}"):
                self.assertEqual(subprocess.run([dpkg, "--compare-versions", lower, "lt",
                                                 higher]).returncode, 0)

    def content(self, deb, path):
        """A member's bytes, uncompressed when the package gzipped it."""
        data = subprocess.run([self.dpkg_deb, "--fsys-tarfile", deb], capture_output=True,
                              check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(data)) as tar:
            member = tar.extractfile("./" + path).read()
        return gzip.decompress(member) if path.endswith(".gz") else member

    def test_links_dynamically_and_the_release_statically(self):
        self.assertRegex(self.field(self.deb, "Depends"), r"\blibc6 \(>= ")
        self.assertEqual(self.field(self.release_deb, "Depends"), "")
        self.assertIn("program interpreter", subprocess.run(
            [harness.tool("readelf", "binutils"), "--program-headers",
             os.path.join(self.unpacked, "usr/bin/zorvane-halvex")],
            capture_output=True, text=True, check=True).stdout)


class UnitSuiteChoice(unittest.TestCase):
    """debian/rules builds and runs the unit suite in a native build alone: nocheck, as an
    option or a profile, the cross profile, and a host architecture other than the build
    machine's leave it out, and with it the test step (a tree without tests has no test
    target). Read from what make would run, without running it."""
    # (case, the environment's additions, dpkg-architecture's host, whether the suite is in)
    ROWS = [
        ("native", {}, None, True),
        ("nocheck option", {"DEB_BUILD_OPTIONS": "nocheck"}, None, False),
        ("nocheck profile", {"DEB_BUILD_PROFILES": "nocheck"}, None, False),
        ("cross profile", {"DEB_BUILD_PROFILES": "cross"}, None, False),
        ("another host, no profile", {}, "arm64", False),
    ]

    def test_rows(self):
        for case, added, host, included in self.ROWS:
            with self.subTest(case):
                env = {k: v for k, v in os.environ.items()
                       if not k.startswith(("DEB_", "DPKG_"))}
                env.update(added)
                command = [harness.tool("make", "make"), "-s", "-f", "debian/rules", "-n",
                           "override_dh_auto_configure", "override_dh_auto_test"]
                if host:
                    command = [harness.tool("dpkg-architecture", "dpkg-dev"), f"-a{host}",
                               "-c"] + command
                p = subprocess.run(command, cwd=harness.ROOT, env=env, capture_output=True,
                                   text=True)
                self.assertEqual(p.returncode, 0, p.stderr)
                suite = re.findall(r"-DHALVEX_UNIT_SUITE=(\w+)", p.stdout)
                tests = re.findall(r"^dh_auto_test\b", p.stdout, re.MULTILINE)
                self.assertEqual((suite, len(tests)), (["ON" if included else "OFF"],
                                                       1 if included else 0), p.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
