"""Builds the native binary with its Linux release (tarball and .deb), the aarch64 and riscv64
launchers with theirs, the .exe and the Windows release archive from two copies of the tracked tree in directories of different names and lengths,
and requires the same bytes from both. Prints the
SHA-256 of each product. A failed run leaves its copies in build/reproducible to compare.

The copies build one after the other, so that anything taken from the clock (a link time stamp,
say) differs between them.
"""
import glob
import hashlib
import os
import shutil
import subprocess
import sys
import time
import unittest

import harness

WORK = os.path.join(harness.ROOT, "build", "reproducible")
COPIES = [os.path.join(WORK, "a"),
          os.path.join(WORK, "a-second-copy-at-a-longer-path", "zorvane-halvex")]
JOBS = "6"
# The cross-compiled Linux launchers, each with the names its release gives the processor.
CROSS = {"aarch64": "arm64", "riscv64": "riscv64"}


def tracked_files():
    git = shutil.which("git")
    if not git:
        harness.fail_setup("git is missing; install Debian's git")
    p = subprocess.run([git, "-C", harness.ROOT, "ls-files", "-z"], capture_output=True)
    if p.returncode != 0:
        harness.fail_setup("the tree is no git checkout: " + p.stderr.decode(errors="replace"))
    return [name for name in p.stdout.decode().split("\0") if name]


def copy_tree(files, to):
    shutil.rmtree(to, ignore_errors=True)
    for name in files:
        source = os.path.join(harness.ROOT, name)
        if not os.path.isfile(source):  # deleted in the working tree, not yet committed
            continue
        os.makedirs(os.path.join(to, os.path.dirname(name)), exist_ok=True)
        shutil.copy2(source, os.path.join(to, name))


def build_commands():
    return [command for arch in CROSS for command in (
        ["cmake", "--preset", arch, "-DHALVEX_TESTS=OFF"],
        ["cmake", "--build", f"build/{arch}", "--target", "release", "-j", JOBS])] + [
        ["cmake", "--preset", "native", "-DHALVEX_TESTS=OFF"],
        ["cmake", "--build", "build/native", "--target", "release", "-j", JOBS],
        ["cmake", "--preset", "windows"],
        ["cmake", "--build", "build/windows", "--target", "release", "-j", JOBS],
    ]


def one(folder, pattern):
    found = glob.glob(os.path.join(folder, pattern))
    if len(found) != 1:
        raise AssertionError(f"{folder} holds {len(found)} files named {pattern}, not one")
    return found[0]


def products(tree):
    release = os.path.join(tree, "build/windows/release")
    linux = os.path.join(tree, "build/native/release")
    return {
        "native binary": os.path.join(tree, "build/native/zorvane-halvex"),
        "Linux tarball": one(linux, "zorvane-halvex-*-linux-x86_64.tar.gz"),
        ".deb": one(linux, "zorvane-halvex_*_amd64.deb"),
        "Linux checksum file": os.path.join(linux, "SHA256SUMS"),
        ".exe": os.path.join(tree, "build/windows/zorvane-halvex.exe"),
        "release archive": one(release, "zorvane-halvex-*-win64.zip"),
        "checksum file": os.path.join(release, "SHA256SUMS"),
        **{what: path for arch, deb_arch in CROSS.items() for what, path in (
            (f"{arch} binary", os.path.join(tree, f"build/{arch}/zorvane-halvex")),
            (f"{arch} tarball", one(os.path.join(tree, f"build/{arch}/release"),
                                    f"zorvane-halvex-*-linux-{arch}.tar.gz")),
            (f"{deb_arch} .deb", one(os.path.join(tree, f"build/{arch}/release"),
                                     f"zorvane-halvex_*_{deb_arch}.deb")),
            (f"{arch} checksum file", os.path.join(tree, f"build/{arch}/release/SHA256SUMS")))},
    }


class ReproducibleBuild(unittest.TestCase):
    def test_two_directories_give_the_same_bytes(self):
        files = tracked_files()
        for tree in COPIES:
            copy_tree(files, tree)
        for tree in COPIES:
            time.sleep(1.1)  # the clock's seconds differ between the two builds
            for args in build_commands():
                p = subprocess.run(args, cwd=tree, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, timeout=900)
                self.assertEqual(p.returncode, 0, f"{tree}: {args}\n{p.stdout.decode()[-3000:]}")
        first, second = (products(tree) for tree in COPIES)
        for what in first:
            with self.subTest(what):
                a, b = harness.read(first[what]), harness.read(second[what])
                print(f"{what}: sha256 {hashlib.sha256(a).hexdigest()}, {len(a)} bytes",
                      file=sys.stderr)
                self.assertEqual(len(a), len(b))
                differing = next((i for i in range(len(a)) if a[i] != b[i]), None)
                self.assertIsNone(differing, f"{what} differs first at byte {differing}")
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
