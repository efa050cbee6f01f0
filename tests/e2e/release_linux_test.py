"""The Linux downloads: builds the release target of a native build tree, then checks the tarball
(the installed tree under one top folder, root-owned, one time, fixed modes, sorted; its launcher
runs), the .deb (its control fields and description, files, owners, compressed man pages, README
and changelog, the machine-readable copyright that names no licence for the project's own work,
all from debian/; the version, which says that it is the static build; and what its static
launcher carries: Static-Built-Using with the Debian source packages of the C and C++ libraries
linked in, Built-Using with the glibc source of the C library, and their notices after the
copyright), that lintian's tags hold no error and no warning, and that the checksum file
verifies.

    release_linux_test.py --target native --project-version X.Y.Z BUILD-TREE
"""
import email.utils
import gzip
import hashlib
import io
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import unittest

import harness
from installed_files import INSTALLED

if len(sys.argv) != 2:
    harness.fail_setup("pass the native build tree whose release to check")
BUILD = sys.argv.pop(1)
VERSION = harness.project_version()
RELEASE = os.path.join(BUILD, "release")
# The names come from the launcher's ELF machine, not from the tree's settings.
ARCH, DEB_ARCH, _ = harness.machine(os.path.join(BUILD, "zorvane-halvex"))
TOP = f"zorvane-halvex-{VERSION}-linux-{ARCH}"
TARBALL = os.path.join(RELEASE, TOP + ".tar.gz")
# The static build's version, which the package built from debian/ of the same VERSION replaces.
DEB_VERSION = f"{VERSION}~static"
DEB = os.path.join(RELEASE, f"zorvane-halvex_{DEB_VERSION}_{DEB_ARCH}.deb")
SUMS = os.path.join(RELEASE, "SHA256SUMS")
DOC = "usr/share/doc/zorvane-halvex"
# The package's files beyond the installed tree, with their modes.
PACKAGE_ONLY = [(f"{DOC}/changelog.gz", 0o644), (f"{DOC}/copyright", 0o644),
                ("usr/share/lintian/overrides/zorvane-halvex", 0o644)]
# Lintian's tags that the package overrides, each with its reason in the overrides file, in the
# order lintian prints them: the linked libraries' quoted notices name the unversioned GPL; a
# static PIE looks like a shared library to it, and riscv64's launcher is a plain static
# executable; this lintian does not know Static-Built-Using.
OVERRIDDEN = ["copyright-refers-to-symlink-license"] + {
    "amd64": ["shared-library-lacks-prerequisites"],
    "arm64": ["shared-library-lacks-prerequisites"],
    "riscv64": ["statically-linked-binary"]}[DEB_ARCH] + ["unknown-field"]
# A source package and its version, as Static-Built-Using lists them.
BUILT_USING = re.compile(r"([a-z0-9][a-z0-9+.-]+) \(= ([A-Za-z0-9.+~:-]+)\)")
DEBIAN = os.path.join(harness.ROOT, "debian")


def compressed_in_deb(path):
    """Whether the .deb holds the installed file gzipped, as dh_compress leaves it: the man
    pages and the README."""
    return path.startswith("share/man/") or path == f"share/doc/zorvane-halvex/README.md"


def in_deb(path):
    return f"usr/{path}" + (".gz" if compressed_in_deb(path) else "")


def lintian_tags(output):
    """(severity letter, tag) of every line lintian prints for a package."""
    return [(m.group(1), m.group(2)) for m in
            re.finditer(r"^([EWIPXO]): zorvane-halvex(?: \w+)?: (\S+)", output, re.MULTILINE)]



def source(path):
    return os.path.join(BUILD, "zorvane-halvex") if path is None else \
        os.path.join(harness.ROOT, path)


def folders_of(paths):
    found = set()
    for path in paths:
        parts = path.split("/")[:-1]
        found.update("/".join(parts[:i]) for i in range(1, len(parts) + 1))
    return found


class GzipHeader:
    def assert_gzip_n_best(self, data, what):
        """Written by gzip -9n: no file name, no time, the flag of the best compression."""
        self.assertEqual(data[:3], b"\x1f\x8b\x08", what)
        self.assertEqual((data[3] & 0x08, data[4:8], data[8]), (0, b"\0\0\0\0", 2), what)


class Tarball(GzipHeader, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.build_release(BUILD, "native")

    def test_members(self):
        data = harness.read(TARBALL)
        self.assert_gzip_n_best(data, "the tarball")
        with tarfile.open(fileobj=io.BytesIO(data)) as tar:
            infos = tar.getmembers()
            names = [i.name for i in infos]
            self.assertEqual(names, sorted(names))
            files = {f"{TOP}/{path}": mode for path, mode, _ in INSTALLED}
            folders = {f"{TOP}/{d}" for d in folders_of(path for path, _, _ in INSTALLED)}
            self.assertEqual({i.name: (i.type, i.mode) for i in infos},
                             {**{n: (tarfile.REGTYPE, m) for n, m in files.items()},
                              **{n: (tarfile.DIRTYPE, 0o755) for n in folders | {TOP}}})
            self.assertEqual({(i.uid, i.gid, i.uname, i.gname, i.mtime) for i in infos},
                             {(0, 0, "root", "root", infos[0].mtime)})
            for path, _, src in INSTALLED:
                with self.subTest(path):
                    self.assertEqual(tar.extractfile(f"{TOP}/{path}").read(), harness.read(source(src)))

    def test_unpacked_launcher_runs(self):
        with tempfile.TemporaryDirectory() as tmp:
            with tarfile.open(TARBALL) as tar:
                # Python before 3.11.4 (Debian 12 has 3.11.2) has no extraction filters; the
                # archive is the build's own.
                if hasattr(tarfile, "data_filter"):
                    tar.extractall(tmp, filter="data")
                else:
                    tar.extractall(tmp)
            p = subprocess.run(harness.EMULATOR + [os.path.join(tmp, TOP, "bin", "zorvane-halvex"),
                                                   "--version"], capture_output=True)
            line = f"halvex {VERSION} (ZORVANE player-620, 620/620)\n".encode()
            self.assertEqual((p.returncode, p.stdout, p.stderr), (0, line, b""))

    def test_checksum_file_verifies(self):
        expected = "".join(f"{hashlib.sha256(harness.read(p)).hexdigest()}  {os.path.basename(p)}\n"
                           for p in sorted((TARBALL, DEB)))
        self.assertEqual(harness.read(SUMS).decode(), expected)
        p = subprocess.run([harness.tool("sha256sum", "coreutils"), "--check", "--strict",
                            "SHA256SUMS"], cwd=RELEASE, capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)


class DebianPackage(GzipHeader, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        Tarball.setUpClass()
        cls.dpkg_deb = harness.tool("dpkg-deb", "dpkg")

    def dpkg_deb_out(self, *args):
        return subprocess.run([self.dpkg_deb, *args], capture_output=True, check=True).stdout

    def test_control_fields(self):
        fields = {}
        for name in ("Package", "Version", "Architecture", "Maintainer", "Section", "Priority",
                     "Recommends", "Installed-Size"):
            fields[name] = self.dpkg_deb_out("--field", DEB, name).decode().strip()
        self.assertEqual({k: fields[k] for k in ("Package", "Version", "Architecture",
                                                 "Section", "Priority", "Recommends")},
                         {"Package": "zorvane-halvex", "Version": DEB_VERSION,
                          "Architecture": DEB_ARCH, "Section": "video", "Priority": "optional",
                          "Recommends": "xterm | x-terminal-emulator, xdg-utils"})
        self.assertRegex(fields["Maintainer"], r"^\S.* <[^@\s]+@[^>\s]+>$")
        # Within a folder's share of the installed size (1 KiB each) of the files' sum, with
        # the copyright and its notices of the libraries linked in.
        size = sum(os.path.getsize(source(src)) for _, _, src in INSTALLED)
        with tarfile.open(fileobj=io.BytesIO(self.dpkg_deb_out("--fsys-tarfile", DEB))) as tar:
            size += tar.getmember(f"./{DOC}/copyright").size
        self.assertAlmostEqual(int(fields["Installed-Size"]), size / 1024, delta=60)
        # The source package's binary paragraph describes both packages.
        control = harness.read(os.path.join(DEBIAN, "control")).decode()
        binary = next(p for p in control.split("\n\n") if p.startswith("Package: zorvane-halvex"))
        described = re.search(r"^Description: .*(?:\n .*)*", binary, re.MULTILINE).group(0)
        self.assertEqual("Description: " + self.dpkg_deb_out("--field", DEB, "Description")
                         .decode().rstrip("\n"), described)
        self.assertRegex(binary, r"\nRecommends: xterm \| x-terminal-emulator, xdg-utils\n")
        self.assertEqual(self.dpkg_deb_out("--field", DEB, "Depends").strip(), b"",
                         "the static launcher needs no library")

    def test_static_built_using_names_the_libraries_linked_in(self):
        field = self.dpkg_deb_out("--field", DEB, "Static-Built-Using").decode().strip()
        listed = dict(BUILT_USING.findall(field))
        self.assertEqual(", ".join(f"{n} (= {v})" for n, v in sorted(listed.items())), field)
        # The C library's source, and GCC's (a cross compiler's under its own source name).
        self.assertEqual(len(listed), 2, field)
        self.assertTrue(any(n == "glibc" or n.startswith("cross-toolchain-base") for n in listed),
                        field)
        self.assertTrue(any(re.fullmatch(r"gcc-\d+(-cross(-ports)?)?", n) for n in listed), field)
        # Each is the version that this machine holds of the package with the linked archive.
        for name, version in listed.items():
            with self.subTest(name):
                installed = subprocess.run(
                    ["dpkg-query", "--show", "--showformat=${source:Package} ${source:Version}\n"],
                    capture_output=True, text=True, check=True).stdout.splitlines()
                self.assertIn(f"{name} {version}", installed)

    def test_built_using_names_the_glibc_of_the_c_library_linked_in(self):
        field = self.dpkg_deb_out("--field", DEB, "Built-Using").decode().strip()
        self.assertRegex(field, r"^glibc \(= [^)]+\)$", "one source: the C library's")
        version = BUILT_USING.fullmatch(field).group(2)
        static = dict(BUILT_USING.findall(
            self.dpkg_deb_out("--field", DEB, "Static-Built-Using").decode()))
        if "glibc" in static:
            self.assertEqual(version, static["glibc"], static)
            return
        # A cross compiler's C library: the glibc that its cross-toolchain-base package was
        # built from, as that package records it.
        cross = next(n for n in static if n.startswith("cross-toolchain-base"))
        recorded = subprocess.run(
            ["dpkg-query", "--show", "--showformat=${source:Package}\t${Built-Using}\n"],
            capture_output=True, text=True, check=True).stdout.splitlines()
        self.assertIn(f"glibc (= {version})",
                      {u for line in recorded if line.startswith(cross + "\t")
                       for u in line.split("\t", 1)[1].split(", ")},
                      f"{cross}'s packages here record another glibc")

    def test_files_owners_and_modes(self):
        with tarfile.open(fileobj=io.BytesIO(self.dpkg_deb_out("--fsys-tarfile", DEB))) as tar:
            # Members are named "./usr/...", the root "./".
            infos = {os.path.normpath(i.name).lstrip("."): i for i in tar.getmembers()}
            expected = {in_deb(p): m for p, m, _ in INSTALLED}
            expected.update(PACKAGE_ONLY)
            folders = folders_of(expected) | {""}
            self.assertEqual({n: (i.type, i.mode) for n, i in infos.items()},
                             {**{n: (tarfile.REGTYPE, m) for n, m in expected.items()},
                              **{n: (tarfile.DIRTYPE, 0o755) for n in folders}})
            self.assertEqual({(i.uid, i.gid, i.uname, i.gname, i.mtime) for i in infos.values()},
                             {(0, 0, "root", "root", infos[""].mtime)})
            for path, _, src in INSTALLED:
                with self.subTest(path):
                    data = tar.extractfile(infos[in_deb(path)]).read()
                    if compressed_in_deb(path):
                        self.assert_gzip_n_best(data, path)
                        data = gzip.decompress(data)
                    self.assertEqual(data, harness.read(source(src)))
            changelog = tar.extractfile(infos[f"{DOC}/changelog.gz"]).read()
            self.assert_gzip_n_best(changelog, "the changelog")
            self.assertEqual(gzip.decompress(changelog),
                             harness.read(os.path.join(DEBIAN, "changelog")))
            copyright = tar.extractfile(infos[f"{DOC}/copyright"]).read()
        # The source package's copyright, then the notices of the libraries linked in.
        own = harness.read(os.path.join(DEBIAN, "copyright"))
        self.assertEqual(copyright[:len(own)], own)
        self.check_copyright(own.decode())
        self.check_linked_notices(copyright[len(own):].decode())

    def check_copyright(self, text):
        """Machine-readable, one Files paragraph for everything, and the truth: no licence."""
        paragraphs = [p for p in text.split("\n\n") if p.strip()]
        self.assertRegex(paragraphs[0], r"^Format: https://www\.debian\.org/doc/"
                                        r"packaging-manuals/copyright-format/1\.0/\n")
        self.assertIn("\nUpstream-Name: zorvane-halvex\n", paragraphs[0])
        files = paragraphs[1]
        self.assertTrue(files.startswith("Files: *\n"), files)
        self.assertRegex(files, r"\nLicense: none\n .*[Nn]o licence")
        self.assertNotRegex(text, r"\b(GPL|MIT|BSD|Apache|public domain)\b")

    def check_linked_notices(self, text):
        """A paragraph for the launcher that names the libraries' sources as Static-Built-Using
        does, and the copyright files of the packages whose archives were linked, whole."""
        field = self.dpkg_deb_out("--field", DEB, "Static-Built-Using").decode().strip()
        paragraphs = [p.strip("\n") for p in text.split("\n\n") if p.strip()]
        self.assertTrue(paragraphs[0].startswith("Files: usr/bin/zorvane-halvex\n"), text[:400])
        self.assertIn("\nLicense: none and the-linked-libraries\n", paragraphs[0])
        for name, version in BUILT_USING.findall(field):
            self.assertIn(f"{name} {version}", " ".join(paragraphs[0].split()))
        notices = "\n".join(paragraphs[1:])
        self.assertTrue(notices.startswith("License: the-linked-libraries\n"), notices[:200])
        self.assertRegex(notices, r"GNU Lesser General Public\s+License")
        self.assertIn("GCC RUNTIME LIBRARY EXCEPTION", notices)
        # Every line a continuation line of the License field, blank ones as " .".
        self.assertEqual([l for l in notices.splitlines()[1:] if not l.startswith(" ")], [])
        named = re.findall(r"^ The copyright file of (.+):$", notices, re.MULTILINE)
        self.assertEqual(len(named), 2, named)
        for packages in named:
            for package in packages.split(" and "):
                with self.subTest(package):
                    with open(f"/usr/share/doc/{package}/copyright", encoding="utf-8",
                              errors="replace") as f:
                        first = next(l.rstrip() for l in f if l.strip())
                    self.assertIn(" " + first.expandtabs() + "\n", notices)

    def test_lintian_finds_no_error_and_no_warning(self):
        # Its exit status says little: with --show-overrides it is 2 when an overridden tag of
        # any severity is shown. The tags it prints are the verdict.
        lintian = harness.tool("lintian", "lintian")
        full = subprocess.run([lintian, "--display-info", "--pedantic", "--show-overrides", DEB],
                              capture_output=True, text=True)
        print(full.stdout, file=sys.stderr, end="")
        tags = lintian_tags(full.stdout)
        self.assertTrue(tags or full.returncode == 0, full.stderr)
        # Silent with --pedantic, but for the overrides.
        self.assertEqual([t for t in tags if t[0] != "O"], [], full.stdout)
        self.assertEqual([tag for severity, tag in tags if severity == "O"], OVERRIDDEN)


class SourceDateEpoch(unittest.TestCase):
    """Without SOURCE_DATE_EPOCH the release carries the date of the changelog's newest entry,
    so that setting the variable to that date changes no byte."""

    def test_unset_and_the_changelogs_date_give_the_same_bytes(self):
        Tarball.setUpClass()
        with open(os.path.join(DEBIAN, "changelog"), encoding="utf-8") as f:
            stamp = re.search(r"^ -- .+>  (.+)$", f.read(), re.MULTILINE).group(1)
        when = int(email.utils.parsedate_to_datetime(stamp).timestamp())
        script = os.path.join(harness.ROOT, "packaging", "linux_release.py")
        with tempfile.TemporaryDirectory() as tmp:
            made = {}
            for name, epoch in (("unset", None), ("changelog", str(when))):
                env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
                if epoch:
                    env["SOURCE_DATE_EPOCH"] = epoch
                out = os.path.join(tmp, name)
                p = subprocess.run([sys.executable, script, out, BUILD, VERSION, ARCH,
                                    DEB_ARCH], env=env, capture_output=True, text=True)
                self.assertEqual(p.returncode, 0, p.stderr)
                made[name] = {n: hashlib.sha256(harness.read(os.path.join(out, n))).hexdigest()
                              for n in sorted(os.listdir(out))}
            self.assertEqual(sorted(made["unset"]), sorted(os.path.basename(p)
                                                           for p in (TARBALL, DEB, SUMS)))
            self.assertEqual(made["unset"], made["changelog"])
            with tarfile.open(os.path.join(tmp, "unset", os.path.basename(TARBALL))) as tar:
                self.assertEqual({i.mtime for i in tar.getmembers()}, {when})


if __name__ == "__main__":
    unittest.main(verbosity=2)
