"""The Debian source package, built on this machine as Debian builds it: `dpkg-buildpackage -us
-uc` in a copy of the tracked tree; lintian's tags on the .changes hold no error and no warning
and only the one override with its reason; hardening-check passes on the packaged launcher and
blhc on the build log; and the package says what the hand-made .deb of the release says (the
same fields, description, copyright, changelog and files), linked dynamically.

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
FIELDS = ["Package", "Version", "Maintainer", "Section", "Priority", "Recommends", "Description"]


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
            if os.path.isfile(path):
                os.makedirs(os.path.join(SOURCE, os.path.dirname(name)), exist_ok=True)
                shutil.copy2(path, os.path.join(SOURCE, name))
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
        self.assertEqual([tag for severity, tag in tags if severity == "O"],
                         ["source-is-missing"])

    def test_hardening_check_and_blhc_pass(self):
        # Control-flow protection is not asked for: bookworm's start files do not carry it.
        launcher = os.path.join(self.unpacked, "usr/bin/zorvane-halvex")
        for what, command in (
                ("hardening-check", [harness.tool("hardening-check", "devscripts"),
                                     "--nocfprotection", launcher]),
                ("blhc", [harness.tool("blhc", "blhc"), "--all",
                          os.path.join(WORK, "build.log")])):
            with self.subTest(what):
                p = subprocess.run(command, capture_output=True, text=True)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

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
        # One copyright, changelog and README for both, written the same way.
        for path in ("usr/share/doc/zorvane-halvex/copyright",
                     "usr/share/doc/zorvane-halvex/changelog.gz",
                     "usr/share/doc/zorvane-halvex/README.md.gz"):
            with self.subTest(path):
                self.assertEqual(self.content(self.deb, path),
                                 self.content(self.release_deb, path))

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
