"""The native launcher as one self-sufficient file: no program interpreter, no shared library,
hardened (a static PIE where the processor's toolchain links one), no older kernel floor than its
processor's glibc has, and it runs from a root that holds nothing but itself (no /lib, /etc, /dev or /proc), where it
prints its version, exports its picture and serves both assets.

    static_binary_test.py --target native --project-version X.Y.Z

The empty root is entered with chroot when the test runs as root, and otherwise with
`unshare --map-root-user --root` (a user namespace; the network stays the host's, so the test
reaches the launcher on 127.0.0.1). Where the system gives no user namespace (a process inside a
chroot, or one that has them turned off), a user with password-less sudo enters it with
`sudo -n chroot`; with neither, the suite fails and says why. A launcher for another processor
runs in the root under its emulator, copied in beside it (qemu-user's static build needs nothing
else there).
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

VERSION = harness.project_version()
if harness.WINDOWS:
    harness.fail_setup("the static launcher is the native one: run with --target native")
BINARY = harness.binary_path()
ARCH, _, KERNEL_FLOOR = harness.machine(BINARY)
# Debian's riscv64 glibc has no rcrt1.o, the start-up file of a static PIE, so that launcher is
# a plain static executable there; the others are static PIEs.
STATIC_PIE = ARCH != "riscv64"


def readelf(*options):
    p = subprocess.run([harness.tool("readelf", "binutils"), "--wide", *options, BINARY],
                       capture_output=True, text=True, check=True)
    return p.stdout


def root_entry():
    """The command words that run what follows them inside a root given after them."""
    chroot = harness.tool("chroot", "coreutils")
    if os.geteuid() == 0:
        return [chroot]
    unshare = harness.tool("unshare", "util-linux")
    if harness.succeeds([unshare, "--map-root-user", "true"]):
        return [unshare, "--map-root-user", "--root"]
    sudo = shutil.which("sudo")
    if sudo and harness.succeeds([sudo, "-n", chroot, "/", "true"]):
        return [sudo, "-n", chroot]
    harness.fail_setup("entering an empty root needs root, a user namespace (unshare "
                       "--map-root-user fails here) or password-less sudo")


ENTRY = root_entry()


def in_empty_root(root, args):
    """The command that runs the copy at /zorvane-halvex inside root with args, under the copy
    of the emulator at /emulator where there is one."""
    emulator = ["/emulator", *harness.EMULATOR[1:]] if harness.EMULATOR else []
    return [*ENTRY, root, *emulator, "/zorvane-halvex", *args]


# What the empty root holds: the launcher, and the emulator it runs under.
ROOT_HOLDS = sorted(["zorvane-halvex"] + (["emulator"] if harness.EMULATOR else []))


def start_in_empty_root(root, args):
    """The copy in root started with args, in a session of its own, where sudo passes on the
    signal that harness.end() sends (and which holds the launcher should sudo be gone)."""
    return subprocess.Popen(in_empty_root(root, args), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)


class LinksNothing(unittest.TestCase):
    def test_no_interpreter_and_no_needed_library(self):
        headers = readelf("--program-headers")
        self.assertNotIn("INTERP", headers)
        self.assertNotIn("program interpreter", headers)
        self.assertNotRegex(readelf("--dynamic"), r"\(NEEDED\)")

    def test_the_oldest_kernel_it_asks_for_is_its_processors_floor(self):
        # glibc's ABI note: the kernel version below which its start-up refuses to run; x86-64
        # from 3.2, aarch64 from 3.7, riscv64 from 4.15.
        match = re.search(r"OS: Linux, ABI: (\d+)\.(\d+)\.(\d+)", readelf("--notes"))
        self.assertIsNotNone(match, "no GNU ABI tag note")
        self.assertLessEqual(tuple(int(n) for n in match.groups()), KERNEL_FLOOR)


class Hardened(unittest.TestCase):
    """A static PIE with a read-only relocation table bound at start-up, no compiler notes, and
    the launcher's own code calling the stack protector's and the fortified functions."""

    def test_static_pie_with_full_relro_and_no_comment(self):
        if STATIC_PIE:
            checks = (("type DYN", ["--file-header"], r"Type:\s+DYN "),
                      ("GNU_RELRO", ["--program-headers"], r"^\s+GNU_RELRO\s"),
                      ("bound now", ["--dynamic"],
                       r"\(FLAGS\)\s+BIND_NOW|\(FLAGS_1\)\s+Flags:.* NOW\b"),
                      ("PIE flag", ["--dynamic"], r"\(FLAGS_1\)\s+Flags:.* PIE\b"))
        else:
            # Without a dynamic section nothing is bound late: the start-up's own relocations
            # are applied before the read-only segment is protected.
            checks = (("type EXEC", ["--file-header"], r"Type:\s+EXEC "),
                      ("GNU_RELRO", ["--program-headers"], r"^\s+GNU_RELRO\s"),
                      ("no dynamic section", ["--dynamic"], r"no dynamic section"))
        for what, options, pattern in checks:
            with self.subTest(what):
                self.assertRegex(readelf(*options), re.compile(pattern, re.MULTILINE))
        self.assertNotRegex(readelf("--section-headers"), r"\s\.comment\s")

    def test_the_launchers_own_objects_pull_in_the_checks(self):
        # The link map's archive section: an archive member, then the object that asked for it
        # and the symbol. The C library's own objects call the stack protector too, so the
        # asking object must be one of the launcher's.
        map_file = os.path.join(os.path.dirname(BINARY), "zorvane-halvex.map")
        if not os.path.isfile(map_file):
            harness.fail_setup(f"{map_file} is missing: build the launcher of this tree")
        with open(map_file, encoding="utf-8", errors="replace") as f:
            text = f.read().split("\nMemory Configuration", 1)[0]
        asked = re.findall(r"^\s+(\S+\.cpp\.o)\)? \((__\w+)\)$", text, re.MULTILINE)
        symbols = {symbol for _, symbol in asked}
        self.assertIn("__stack_chk_fail", symbols)
        self.assertTrue({s for s in symbols if re.fullmatch(r"__\w+_chk", s)},
                        f"no fortified call from the launcher's objects: {sorted(symbols)}")


class RunsInAnEmptyRoot(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="halvex-empty-root-")
        self.addCleanup(shutil.rmtree, self.root)
        shutil.copy(BINARY, os.path.join(self.root, "zorvane-halvex"))
        if harness.EMULATOR:
            shutil.copy(harness.EMULATOR[0], os.path.join(self.root, "emulator"))

    def run_inside(self, args):
        with start_in_empty_root(self.root, args) as p:
            try:
                out, err = p.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                harness.end(p)
                raise
        return p.returncode, out, err

    def test_version(self):
        line = f"halvex {VERSION} (ZORVANE player-620, 620/620)\n".encode()
        self.assertEqual(self.run_inside(["--version"]), (0, line, b""))
        self.assertEqual(sorted(os.listdir(self.root)), ROOT_HOLDS)

    def test_export_is_the_picture(self):
        message = b"screenshot: /picture.png (embedded demo-playing capture, theme=github-dark)\n"
        self.assertEqual(self.run_inside(["--screenshot", "/picture.png"]), (0, message, b""))
        with open(os.path.join(self.root, "picture.png"), "rb") as f:
            self.assertEqual(f.read(), harness.asset("screenshot.png"))

    def test_serves_both_assets(self):
        proc = start_in_empty_root(self.root, ["--port", "0", "--no-open"])
        try:
            first = proc.stdout.readline()
            m = harness.BANNER.match(first)
            if not m:
                harness.end(proc)
                self.fail(f"no banner: {first!r} {proc.stderr.read()!r}")
            port = int(m.group(2))
            for path, name, kind in (("/", "index.html", "text/html; charset=utf-8"),
                                     ("/screenshot.png", "screenshot.png", "image/png")):
                with self.subTest(path):
                    body = harness.asset(name)
                    got = harness.exchange(port, f"GET {path} HTTP/1.1\r\n\r\n".encode())
                    self.assertEqual(got, harness.header_for(kind, len(body)) + body)
            self.assertIsNone(proc.poll(), "the launcher stopped serving")
        finally:
            harness.end(proc)
            proc.stdout.close()
            proc.stderr.close()
        # Whatever stands between the test and the launcher, ending the one ends the other.
        with self.assertRaises(ConnectionRefusedError, msg="the launcher still serves"):
            harness.connect(port).close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
