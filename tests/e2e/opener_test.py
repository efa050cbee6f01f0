"""The browser opener on Linux, and a start without a graphical session.

With DISPLAY, WAYLAND_DISPLAY or BROWSER set, the launcher runs xdg-open (here a stand-in first on
PATH that records how it was started): in a session of its own, without a controlling terminal,
its standard streams on /dev/null, never waited for and never left as a zombie. With none of them
set, it runs nothing and writes one line after the banner, with the address to open.

Where people start it without a desktop (over SSH, in a container, on a text console) xdg-open
would fall through to a text browser. Real ones, Debian's lynx and w3m, are installed as
www-browser, the first that xdg-open tries there, and the launcher runs on a new terminal (a
pseudo-terminal), in the foreground and as a background job of a shell with job control: it
serves all along, the terminal's modes stay as they were, Ctrl-C ends it with nothing left
running, and the terminal shows the banner and the one line, nothing else.

    opener_test.py --target native
"""
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import harness

if harness.WINDOWS:
    harness.fail_setup("the opener is the POSIX build's: run with --target native")

SESSION_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY", "BROWSER")
BANNER = re.compile(rb"Halvex Player theme=github-dark geometry=1600x1100 fullscreen=0 "
                    rb"(http://127\.0\.0\.1:\d+/\?theme=github-dark&skin=)\r?\n"
                    rb"\(Ctrl-C to stop\)\r?\n")
NO_DISPLAY = ("no display to open a browser on (DISPLAY, WAYLAND_DISPLAY and BROWSER unset): "
              "open {url}\n")
# Long enough for a loaded machine; a wait that ends here is a failure, never a measurement.
DEADLINE = harness.scaled(30)

RECORDER = """#!{python}
# xdg-open's stand-in: writes how it was started, then stays for HALVEX_OPENER_STAY seconds.
import json, os, sys, time
try:
    os.close(os.open("/dev/tty", os.O_RDWR))
    tty = True
except OSError:
    tty = False
record = {{"argv": sys.argv[1:], "pid": os.getpid(), "ppid": os.getppid(),
          "sid": os.getsid(0), "pgid": os.getpgrp(), "tty": tty,
          "streams": [os.readlink(f"/proc/self/fd/{{fd}}") for fd in range(3)]}}
path = os.environ["HALVEX_OPENED"]
with open(path + ".tmp", "w") as f:
    json.dump(record, f)
os.replace(path + ".tmp", path)
time.sleep(float(os.environ.get("HALVEX_OPENER_STAY", "0")))
"""


def clean_environment(extra):
    """This machine's environment without a graphical session, plus `extra`."""
    env = {k: v for k, v in os.environ.items() if k not in SESSION_VARIABLES}
    env.update(extra)
    return env


def get_page(port):
    """The status line of a GET / answer, or the error that stopped it."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            return s.recv(64).split(b"\r\n")[0]
    except OSError as e:
        return repr(e).encode()


def process_state(pid):
    """The state letter in /proc/PID/stat (R, S, T for stopped, Z...), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


def zombie_children(pid):
    """The launcher's children that ended and were never waited for."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] == "Z" and int(fields[1]) == pid:
            found.append(int(entry))
    return found


# (what, the environment's session variables, the launcher's arguments, whether xdg-open runs,
#  whether the no-display line follows the banner)
OPENER_ROWS = [
    ("an X display", {"DISPLAY": ":99"}, [], True, False),
    ("a Wayland compositor", {"WAYLAND_DISPLAY": "wayland-9"}, [], True, False),
    ("a browser chosen in BROWSER", {"BROWSER": "firefox"}, [], True, False),
    ("no session and no browser chosen", {}, [], False, True),
    ("all three empty", {"DISPLAY": "", "WAYLAND_DISPLAY": "", "BROWSER": ""}, [], False, True),
    ("no session, --no-open", {}, ["--no-open"], False, False),
    ("no session, --quiet", {}, ["--quiet"], False, False),
    ("an X display, --no-open", {"DISPLAY": ":99"}, ["--no-open"], False, False),
]


class Opener(unittest.TestCase):
    def check_row(self, variables, args, opens, line):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        opener = os.path.join(tmp, "xdg-open")
        with open(opener, "w") as f:
            f.write(RECORDER.format(python=sys.executable))
        os.chmod(opener, stat.S_IRWXU)
        record = os.path.join(tmp, "opened")
        # The opener stays while the launcher serves, so that serving is seen not to wait for it.
        env = clean_environment({"PATH": tmp + os.pathsep + os.environ["PATH"],
                                 "HALVEX_OPENED": record, "HALVEX_OPENER_STAY": "3", **variables})
        port = harness.free_port()
        url = f"http://127.0.0.1:{port}/?theme=github-dark&skin="
        out_path, err_path = os.path.join(tmp, "stdout"), os.path.join(tmp, "stderr")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            proc = subprocess.Popen([harness.binary_path(), "--port", str(port), *args], env=env,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        try:
            self.assertTrue(harness.wait_until(lambda: get_page(port) == b"HTTP/1.1 200 OK",
                                               DEADLINE), f"not serving: {get_page(port)!r}")
            if opens:
                self.assertTrue(harness.wait_until(lambda: os.path.exists(record), DEADLINE),
                                "xdg-open was not run")
                self.assertEqual(get_page(port), b"HTTP/1.1 200 OK",
                                 "the launcher does not serve while the opener runs")
                with open(record) as f:
                    seen = json.load(f)
                self.assertEqual(seen["argv"], [url], seen)
                self.assertEqual(seen["sid"], seen["pid"], f"not a session of its own: {seen}")
                self.assertNotEqual(seen["sid"], os.getsid(proc.pid), seen)
                self.assertNotEqual(seen["pgid"], os.getpgid(proc.pid), seen)
                self.assertFalse(seen["tty"], f"the opener has a controlling terminal: {seen}")
                self.assertEqual(seen["streams"], ["/dev/null"] * 3, seen)
                self.assertNotEqual(seen["ppid"], proc.pid, "the launcher is the opener's parent")
                self.assertEqual(process_state(proc.pid) not in (None, "Z"), True,
                                 "the launcher ended")
                # Once the opener has ended, nothing of it is left for the launcher to reap.
                self.assertTrue(harness.wait_until(lambda: process_state(seen["pid"]) is None,
                                                   DEADLINE), f"the opener stays: {seen}")
                self.assertEqual(zombie_children(proc.pid), [])
            else:
                time.sleep(0.5)
                self.assertFalse(os.path.exists(record) or os.path.exists(record + ".tmp"),
                                 "xdg-open was run")
        finally:
            harness.end(proc)
        banner = b"" if "--quiet" in args else (
            f"Halvex Player theme=github-dark geometry=1600x1100 fullscreen=0 {url}\n"
            "(Ctrl-C to stop)\n").encode()
        self.assertEqual(harness.read(out_path), banner)
        expected = NO_DISPLAY.format(url=url).encode() if line else b""
        self.assertEqual(harness.read(err_path), expected)


def add_rows(cls, rows, check):
    """One test per row, so that each runs alone: CLASS.test_row_<what>."""
    for row in rows:
        name = "test_row_" + re.sub(r"\W+", "_", row[0]).strip("_")

        def test(self, row=row):
            getattr(self, check)(*row[1:])

        test.__doc__ = row[0]
        setattr(cls, name, test)


add_rows(Opener, OPENER_ROWS, "check_row")


class Terminal:
    """A command on a new pseudo-terminal, as its session's controlling terminal."""

    def __init__(self, args, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execve(args[0], args, env)
            finally:
                os._exit(127)
        self.shown, self.status = b"", None

    def pump(self, seconds):
        if select.select([self.fd], [], [], seconds)[0]:
            try:
                self.shown += os.read(self.fd, 65536)
            except OSError:  # the terminal's other side is gone
                pass
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)

    def wait_for(self, what, done):
        end = time.monotonic() + DEADLINE
        while not done():
            if time.monotonic() > end:
                raise AssertionError(f"waited {DEADLINE} s for {what}; shown {self.shown!r}, "
                                     f"status {self.status}")
            self.pump(0.1)

    def modes(self):
        """The terminal's modes: input, output, control and local flags, and Ctrl-C's byte."""
        attrs = termios.tcgetattr(self.fd)
        return attrs[:4] + [attrs[6][termios.VINTR]]

    def close(self):
        if self.status is None:
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.waitpid(self.pid, 0)
        os.close(self.fd)


def marked(mark):
    """The processes that carry HALVEX_RUN=mark in their environment: what a run started."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if f"HALVEX_RUN={mark}".encode() in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return [pid for pid in found if process_state(pid) not in (None, "Z")]


def describe(pids):
    names = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = f.read().replace(b"\0", b" ").decode(errors="replace")
            names.append(f"{pid}: {words}")
        except OSError:
            pass
    return names


# (what, the text browser installed as www-browser, how the launcher runs)
TEXT_BROWSER_ROWS = [
    ("lynx, in the foreground", "lynx", "foreground"),
    ("w3m, in the foreground", "w3m", "foreground"),
    ("lynx, a background job", "lynx", "background"),
    ("w3m, a background job", "w3m", "background"),
]


class WithoutADisplay(unittest.TestCase):
    """The launcher on a terminal of its own, with a text browser where xdg-open looks first."""

    @classmethod
    def setUpClass(cls):
        cls.xdg_open = harness.tool("xdg-open", "xdg-utils")
        cls.browsers = {name: harness.tool(name, name) for name in ("lynx", "w3m")}
        cls.bash = harness.tool("bash", "bash")

    def check_row(self, browser, how):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        os.symlink(self.browsers[browser], os.path.join(tmp, "www-browser"))
        mark = os.path.basename(tmp)
        env = clean_environment({"PATH": tmp + os.pathsep + os.environ["PATH"], "HOME": tmp,
                                 "TERM": "xterm", "HALVEX_RUN": mark})
        self.addCleanup(lambda: [os.kill(p, signal.SIGKILL) for p in marked(mark)])
        port = harness.free_port()
        launcher = [harness.binary_path(), "--port", str(port)]
        if how == "foreground":
            t = Terminal(launcher, env)
        else:
            # A shell with job control, as on a terminal: the launcher in a process group of its
            # own in the background, the shell's foreground job waiting meanwhile.
            script = 'set -m; "$@" & echo "launcher=$!"; sleep 1000'
            t = Terminal([self.bash, "--norc", "--noprofile", "-c", script, "bash", *launcher],
                         env)
        self.addCleanup(t.close)
        t.wait_for("the banner", lambda: BANNER.search(t.shown) or t.status is not None)
        self.assertIsNone(t.status, t.shown)
        url = BANNER.search(t.shown).group(1).decode()
        if how == "foreground":
            pid = t.pid
        else:
            t.wait_for("the launcher's id", lambda: re.search(rb"launcher=(\d+)", t.shown))
            pid = int(re.search(rb"launcher=(\d+)", t.shown).group(1))
        modes = t.modes()
        # Served all along, the launcher never stopped, the terminal's modes as they were.
        start = time.monotonic()
        checks = 0
        while time.monotonic() - start < 10:
            t.pump(0.5)
            state = process_state(pid)
            self.assertNotIn(state, (None, "T", "t", "Z"),
                             f"the launcher is {state} after {time.monotonic() - start:.1f} s; "
                             f"running: {describe(marked(mark))}; shown {t.shown!r}")
            self.assertEqual(get_page(port), b"HTTP/1.1 200 OK",
                             f"after {time.monotonic() - start:.1f} s")
            self.assertEqual(t.modes(), modes, f"after {time.monotonic() - start:.1f} s; "
                             f"running: {describe(marked(mark))}")
            checks += 1
        self.assertGreater(checks, 1)
        running = [p for p in marked(mark) if p != pid and p != t.pid]
        self.assertEqual(running, [], f"started beside the launcher: {describe(running)}")
        shown = re.sub(rb"launcher=\d+\r\n", b"", t.shown).replace(b"\r\n", b"\n")
        expected = BANNER.search(t.shown).group(0).replace(b"\r\n", b"\n")
        self.assertEqual(shown, expected + NO_DISPLAY.format(url=url).encode())
        if how == "foreground":
            os.write(t.fd, b"\x03")
            t.wait_for("the end after Ctrl-C", lambda: t.status is not None)
            self.assertEqual(t.status, -signal.SIGINT, t.shown)
        else:
            os.kill(pid, signal.SIGTERM)
            self.assertTrue(harness.wait_until(lambda: process_state(pid) in (None, "Z"),
                                               DEADLINE), f"the launcher is {process_state(pid)}")
        self.assertTrue(harness.wait_until(lambda: not marked(mark) or marked(mark) == [t.pid],
                                           DEADLINE),
                        f"left running: {describe(marked(mark))}")


add_rows(WithoutADisplay, TEXT_BROWSER_ROWS, "check_row")


if __name__ == "__main__":
    unittest.main(verbosity=2)
