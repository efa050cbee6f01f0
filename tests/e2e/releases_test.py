"""The Linux releases of the three processors gathered by the native tree's releases target: one
folder with each tree's tarball and .deb, byte for byte, named for the machine its launcher is
built for, and one SHA256SUMS that verifies all of them. Each .deb names the Debian sources of the
libraries that its launcher carries, its own compiler's (a cross tree's are the cross builds),
the C library's glibc in Built-Using, and recommends a terminal for the desktop entry.

    releases_test.py --target native --project-version X.Y.Z NATIVE-BUILD-TREE
"""
import os
import subprocess
import sys
import unittest

import harness

if len(sys.argv) != 2:
    harness.fail_setup("pass the native build tree whose releases to gather")
BUILD = sys.argv.pop(1)
VERSION = harness.project_version()
GATHERED = os.path.join(BUILD, "releases")


def cache_entry(name):
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key.split(":")[0] == name:
                return value
    harness.fail_setup(f"{BUILD}'s cache has no {name}")


TREES = [BUILD] + [cache_entry(f"HALVEX_{arch}_TREE") for arch in ("aarch64", "riscv64")]


def release_names(tree):
    """The tarball's and the .deb's names for the machine of the tree's launcher."""
    arch, deb_arch, _ = harness.machine(os.path.join(tree, "zorvane-halvex"))
    return [f"zorvane-halvex-{VERSION}-linux-{arch}.tar.gz",
            f"zorvane-halvex_{VERSION}~static_{deb_arch}.deb"]


class Gathered(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["cmake", "--build", BUILD, "--target", "releases"], check=True,
                       stdout=subprocess.DEVNULL)

    def test_each_trees_files_under_their_machines_names(self):
        expected = {}
        for tree in TREES:
            for name in release_names(tree):
                expected[name] = harness.read(os.path.join(tree, "release", name))
        machines = {harness.machine(os.path.join(t, "zorvane-halvex"))[0] for t in TREES}
        self.assertEqual(machines, {"x86_64", "aarch64", "riscv64"})
        self.assertEqual(sorted(os.listdir(GATHERED)), sorted([*expected, "SHA256SUMS"]))
        for name, data in expected.items():
            with self.subTest(name):
                self.assertEqual(harness.read(os.path.join(GATHERED, name)), data)

    def test_each_deb_names_its_own_libraries_and_a_terminal(self):
        dpkg_deb = harness.tool("dpkg-deb", "dpkg")
        for tree in TREES:
            deb = os.path.join(GATHERED, release_names(tree)[1])
            cross = tree != BUILD
            with self.subTest(os.path.basename(deb)):
                def field(name):
                    return subprocess.run([dpkg_deb, "--field", deb, name], capture_output=True,
                                          text=True, check=True).stdout.strip()
                names = [n.split(" ")[0] for n in field("Static-Built-Using").split(", ")]
                # The cross builds' sources, with "-ports" for a processor outside Debian's
                # release architectures of their time (riscv64).
                expected = [r"cross-toolchain-base(-ports)?", r"gcc-\d+-cross(-ports)?"] if cross \
                    else [r"gcc-\d+", r"glibc"]
                self.assertEqual(len(names), 2, names)
                for name, pattern in zip(sorted(names), expected):
                    self.assertRegex(name, f"^{pattern}$")
                self.assertRegex(field("Built-Using"), r"^glibc \(= [^)]+\)$")
                self.assertEqual(field("Recommends"), "xterm | x-terminal-emulator, xdg-utils")

    def test_one_checksum_file_verifies_them_all(self):
        p = subprocess.run([harness.tool("sha256sum", "coreutils"), "--check", "--strict",
                            "SHA256SUMS"], cwd=GATHERED, capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        lines = harness.read(os.path.join(GATHERED, "SHA256SUMS")).decode().splitlines()
        self.assertEqual([line.split("  ", 1)[1] for line in lines],
                         sorted(n for n in os.listdir(GATHERED) if n != "SHA256SUMS"))
        # Each tree's own checksum lines, unchanged.
        own = set()
        for tree in TREES:
            own.update(harness.read(os.path.join(tree, "release", "SHA256SUMS")).decode()
                       .splitlines())
        self.assertEqual(set(lines), own)


if __name__ == "__main__":
    unittest.main(verbosity=2)
