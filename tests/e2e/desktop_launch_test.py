"""A launch from the desktop menu: the installed desktop entry, started by GLib's `gio launch` as a
desktop starts it, runs its command in a terminal (a stand-in that records what it runs and types
the keys the test gives it). When the launcher fails, its message stays on the screen with a
prompt until a key is pressed after it (one typed before the failure does not count; Ctrl-C
does, and the status stays the launcher's), and the exit status is the launcher's; a success, a
Ctrl-C or a launcher ended by a signal closes the window at once, and so does a failure whose
message goes elsewhere (standard error to a file or /dev/null).

The menu command on its own: with its input from a pipe nobody can type a key into, a failure
ends it at once with the launcher's status; reached through a link in another folder, it runs
the launcher installed beside it (not one on PATH), and alone in a folder, the one on PATH.

    desktop_launch_test.py --target native BUILD-TREE
"""
import json
import os
import platform
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import harness

if len(sys.argv) != 2:
    harness.fail_setup("pass the build tree to install from")
BUILD = sys.argv.pop(1)
if harness.WINDOWS:
    harness.fail_setup("the desktop entry is the Linux one: run with --target native")
ENTRY = "share/applications/org.zorvane.halvex.desktop"
PROMPT = b"Press any key to close this window."
# Long enough for a loaded machine; a wait that ends here is a failure, never a measurement.
DEADLINE = 60
# read(2)'s number in /proc/PID/syscall, by processor.
READ = {"x86_64": 0, "aarch64": 63, "riscv64": 63}[platform.machine()]


class Terminal:
    """One stand-in terminal's folder: what it ran, its screen, the keys to type, the outcome."""

    def __init__(self, top):
        self.dir = os.path.join(top, "terminal")
        os.makedirs(self.dir)
        os.mkfifo(self.path("keys"))

    def path(self, name):
        return os.path.join(self.dir, name)

    def read(self, name):
        try:
            with open(self.path(name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def wait_for(self, what, done):
        """Polls until done() holds; fails at the deadline, saying what it waited for."""
        end = time.monotonic() + DEADLINE
        while not done():
            if time.monotonic() > end:
                self.fail_with(f"waited {DEADLINE} s for {what}")
            time.sleep(0.05)

    def fail_with(self, why):
        raise AssertionError(f"{why}; screen {self.read('screen')!r}, "
                             f"status {self.read('status')!r}")

    def reading_a_key(self):
        """Whether the command is asleep in read() on its terminal, or has ended."""
        if self.read("status") is not None:
            return True
        pid = self.read("pid")
        if pid is None:
            return False
        try:
            with open(f"/proc/{int(pid)}/syscall") as f:
                call = f.read().split()
        except FileNotFoundError:
            return False
        return len(call) > 1 and call[0] == str(READ) and int(call[1], 16) == 0

    def prompts(self):
        """Whether the prompt is on the screen and the command reads a key, or has ended."""
        if self.read("status") is not None:
            return True
        return PROMPT in (self.read("screen") or b"") and self.reading_a_key()

    def type(self, keys):
        # A terminal that has closed reads no keys: that fails here, where a plain open would
        # wait for ever.
        try:
            fd = os.open(self.path("keys"), os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            self.fail_with(f"no terminal to type {keys!r} on ({e})")
        try:
            os.write(fd, keys)
        finally:
            os.close(fd)


def installed(name):
    """A new folder with the build tree installed under its prefix/: (folder, prefix)."""
    top = tempfile.mkdtemp(prefix=name)
    prefix = os.path.join(top, "prefix")
    env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
    subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    return top, prefix


class LaunchFromTheMenu(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top, cls.prefix = installed("halvex-desktop-")
        # GLib 2.74 looks for a terminal by a fixed list of names, on PATH; xterm is on it. The
        # PATH holds nothing else, so that no real terminal on this machine can be chosen.
        cls.bin = os.path.join(cls.top, "terminal-bin")
        os.makedirs(cls.bin)
        xterm = os.path.join(cls.bin, "xterm")
        standin = os.path.join(os.path.dirname(os.path.abspath(__file__)), "standin_terminal.py")
        with open(xterm, "w") as f:
            f.write(f'#!/bin/sh\nexec "{sys.executable}" "{standin}" "$@"\n')
        os.chmod(xterm, stat.S_IRWXU)
        cls.gio = harness.tool("gio", "libglib2.0-bin")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top)

    def launch(self, args, shell=None):
        """A new stand-in terminal, started through the entry with `gio launch` (args None), or
        with the menu command and args, as a user would type them in one; with `shell`, a shell
        command that runs "$@" (the menu command and args) in it."""
        work = tempfile.mkdtemp(dir=self.top)
        terminal = Terminal(work)
        env = {"PATH": f"{self.bin}:{self.prefix}/bin", "HOME": work, "LANG": "C.UTF-8",
               "HALVEX_TERM_DIR": terminal.dir}
        if args is None:
            command = [self.gio, "launch", os.path.join(self.prefix, ENTRY)]
        elif shell is None:
            command = [os.path.join(self.bin, "xterm"), "-e", "zorvane-halvex-menu", *args]
        else:
            # The shell's own tools too, after the PATH that the terminal was started with.
            command = [os.path.join(self.bin, "xterm"), "-e", "/bin/sh", "-c",
                       f"PATH=$PATH:/usr/bin:/bin; {shell}", "sh", "zorvane-halvex-menu", *args]
        # gio's own output goes to a file: the terminal it starts inherits its streams.
        with open(os.path.join(work, "launch.log"), "wb") as log:
            child = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=log)
        self.addCleanup(self.end, terminal, child)
        if args is None:
            self.assertEqual(child.wait(timeout=DEADLINE), 0,
                             harness.read(os.path.join(work, "launch.log")))
        return terminal

    @staticmethod
    def end(terminal, child):
        pid = terminal.read("pid")
        if pid is not None and terminal.read("status") is None:
            try:
                os.killpg(os.getpgid(int(pid)), 9)
            except ProcessLookupError:
                pass
        child.wait()

    def test_a_failure_stays_on_the_screen_until_a_key(self):
        taken = socket.socket()
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("127.0.0.1", 9350))
        taken.listen(1)
        self.addCleanup(taken.close)
        for name, args, message, status in (
                ("port 9350 taken, from the menu", None,
                 b"bind/listen: Address already in use", b"exit 1"),
                ("an unknown option", ["--frobnicate"], b"unknown option --frobnicate", b"exit 2")):
            with self.subTest(name):
                t = self.launch(args)
                t.wait_for("a prompt for a key", lambda: t.prompts())
                screen = t.read("screen")
                self.assertIsNone(t.read("status"), f"the window closed: {screen!r}")
                self.assertIn(message, screen)
                self.assertGreater(screen.index(PROMPT), screen.index(message))
                t.type(b"q")
                t.wait_for("the window to close", lambda: t.read("status") is not None)
                self.assertEqual(t.read("status"), status)
                expected = ["-e", "zorvane-halvex-menu", *(args or [])]
                self.assertEqual(json.loads(t.read("argv")), expected)

    def check_hold_row(self, shell, args, early, key, status):
        error = os.path.join(self.top, "error.txt")
        t = self.launch(args, shell.replace("ERROR", error))
        if early:
            # Typed while the command starts, before the launcher has failed.
            t.wait_for("the terminal", lambda: t.read("pid") is not None)
            t.type(early)
        if key is None:
            t.wait_for("the window to close without a key", lambda: t.read("status") is not None)
        else:
            t.wait_for("a prompt for a key", t.prompts)
            # Still there a while later: the key typed before the prompt did not answer it.
            time.sleep(2)
            if t.read("status") is not None:
                t.fail_with("the hold ended without a key pressed after the prompt")
            t.type(key)
            t.wait_for("the window to close", lambda: t.read("status") is not None)
        self.assertEqual(t.read("status"), status, t.read("screen"))
        if key is None:
            self.assertNotIn(PROMPT, t.read("screen"))
        if "ERROR" in shell:
            with open(error, "rb") as f:
                written = f.read()
            self.assertIn(b"unknown option --frobnicate", written)
            self.assertNotIn(PROMPT, written)

    def test_a_success_or_a_stop_closes_at_once(self):
        serving = ["--port", "0", "--no-open"]
        for name, args, shown, stop, status in (
                ("the version", ["--version"], b"halvex ", None, b"exit 0"),
                ("Ctrl-C while serving", serving, b"http://127.0.0.1:", b"\x03", b"signal 2"),
                # A launcher ended from elsewhere: the menu command sees 128 + SIGTERM.
                ("SIGTERM to the launcher", serving, b"http://127.0.0.1:", "TERM", b"exit 143")):
            with self.subTest(name):
                t = self.launch(args)
                t.wait_for(f"{shown!r} on the screen",
                           lambda: shown in (t.read("screen") or b"") or t.read("status"))
                if stop == "TERM":
                    pid = int(t.read("pid"))
                    with open(f"/proc/{pid}/task/{pid}/children") as f:
                        launcher, = f.read().split()
                    os.kill(int(launcher), signal.SIGTERM)
                elif stop:
                    t.type(stop)
                t.wait_for("the window to close", lambda: t.read("status") is not None)
                self.assertEqual(t.read("status"), status, t.read("screen"))
                self.assertIn(shown, t.read("screen"))
                self.assertNotIn(PROMPT, t.read("screen"))


# (what, a shell command that runs the menu command ("$@"; ERROR names a file), its arguments,
#  keys typed before the launcher fails, the key that ends the hold (None: it does not hold),
#  the stand-in's outcome)
HOLD_ROWS = [
    ("error output to a file", 'exec "$@" 2>ERROR', ["--frobnicate"], None, None, b"exit 2"),
    ("error output to /dev/null", 'exec "$@" 2>/dev/null', ["--frobnicate"], None, None,
     b"exit 2"),
    ("a key typed before the failure", 'sleep 1; exec "$@"', ["--frobnicate"], b"q", b"x",
     b"exit 2"),
    ("Ctrl-C for the key keeps the launcher's status", 'exec "$@"', ["--frobnicate"], None,
     b"\x03", b"exit 2"),
]


def add_hold_rows():
    """One test per row, so that each runs alone: LaunchFromTheMenu.test_hold_<what>."""
    for what, shell, args, early, key, status in HOLD_ROWS:
        name = "test_hold_" + re.sub(r"\W+", "_", what).strip("_")

        def test(self, shell=shell, args=args, early=early, key=key, status=status):
            self.check_hold_row(shell, args, early, key, status)

        test.__doc__ = what
        setattr(LaunchFromTheMenu, name, test)


add_hold_rows()


class MenuCommandOnItsOwn(unittest.TestCase):
    """The menu command run directly, as a script or another program would run it."""

    @classmethod
    def setUpClass(cls):
        cls.top, cls.prefix = installed("halvex-menu-")
        cls.menu = os.path.join(cls.prefix, "bin", "zorvane-halvex-menu")
        # A PATH with the shell's tools but no launcher, and one that leads to a stand-in that
        # says it is not the installed launcher.
        cls.no_launcher = os.path.join(cls.top, "no-launcher")
        os.makedirs(cls.no_launcher)
        cls.decoy = os.path.join(cls.top, "decoy")
        os.makedirs(cls.decoy)
        decoy = os.path.join(cls.decoy, "zorvane-halvex")
        with open(decoy, "w") as f:
            f.write("#!/bin/sh\necho the launcher on PATH\nexit 42\n")
        os.chmod(decoy, stat.S_IRWXU)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top)

    def run_menu(self, command, args, path, stdin):
        """Runs the command with PATH leading to `path` first; with stdin a pipe, its writing
        end stays open until the command has ended, so that a command that waited for a key
        would wait here. Returns the exit status, standard output and standard error."""
        env = {"PATH": f"{path}:/usr/bin:/bin", "HOME": self.top, "LANG": "C.UTF-8"}
        p = subprocess.Popen([command, *args], env=env, stdin=stdin, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        self.addCleanup(p.kill)
        with p:
            code = p.wait(timeout=DEADLINE)
            out, err = p.stdout.read(), p.stderr.read()
        return code, out, err

    def test_input_from_a_pipe_ends_at_once_with_the_launchers_status(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        self.addCleanup(taken.close)
        port = str(taken.getsockname()[1])
        for name, args, message, status in (
                ("an unknown option", ["--frobnicate"], b"unknown option --frobnicate", 2),
                ("the port taken", ["--port", port, "--no-open"],
                 b"bind/listen: Address already in use", 1)):
            with self.subTest(name):
                code, _, err = self.run_menu(self.menu, args, self.no_launcher, subprocess.PIPE)
                self.assertEqual(code, status, err)
                self.assertIn(message, err)
                self.assertNotIn(PROMPT, err)

    def test_a_link_in_another_folder_runs_the_launcher_installed_beside_it(self):
        elsewhere = tempfile.mkdtemp(dir=self.top)
        link = os.path.join(elsewhere, "halvex-player")
        os.symlink(self.menu, link)
        # Through a relative link too, which resolves against the link's own folder.
        relative = os.path.join(elsewhere, "relative-player")
        os.symlink(os.path.relpath(self.menu, elsewhere), relative)
        for name, command in (("an absolute link", link), ("a relative link", relative)):
            with self.subTest(name):
                code, out, err = self.run_menu(command, ["--version"], self.decoy,
                                               subprocess.DEVNULL)
                self.assertEqual(code, 0, err)
                self.assertTrue(out.startswith(b"halvex "), out)

    def test_alone_in_a_folder_it_runs_the_launcher_on_path(self):
        alone = tempfile.mkdtemp(dir=self.top)
        copy = os.path.join(alone, "zorvane-halvex-menu")
        shutil.copy2(self.menu, copy)
        for name, path, status, shown in (
                ("the installed launcher on PATH", os.path.join(self.prefix, "bin"), 0, b"halvex "),
                ("another launcher on PATH", self.decoy, 42, b"the launcher on PATH"),
                ("none on PATH", self.no_launcher, 127, b"")):
            with self.subTest(name):
                code, out, err = self.run_menu(copy, ["--version"], path, subprocess.DEVNULL)
                self.assertEqual(code, status, err)
                self.assertTrue(out.startswith(shown), out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
