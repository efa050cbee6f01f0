"""The console around a run of the .exe, in a real Wine console: Wine gives a program started on
a terminal a console of its own, as Windows gives one to a program started from Explorer.

The output code page: a small probe program (console_probe.c, compiled here with MinGW) shares
that console with the launcher and reads the page before, while and after the launcher runs;
Ctrl-C is typed on the terminal, as a user would.

The hold on a failure: alone in its console, the launcher that fails (a port held, exit 1; an
unknown option, exit 2) shows "Press any key to close this window." under its message and waits
for a key, typed on the terminal after that line (one typed as it starts does not count), before
it ends with its exit code. Nothing is added when cmd shares the console, when standard error is a
pipe or a file, when standard input is not the console (/dev/null), on exit 0, or after Ctrl-C.

What Wine cannot show either: the exit code kept when the held window is closed. Wine's console
window, closed, ends its processes itself with exit code 0 and never calls their handlers for the
close event, where Windows calls them and lets the program choose its code.

What Wine cannot show: how the console draws the launcher's text. Wine's C runtime turns each
byte written to a console into one character itself, whatever the code page, where Windows' own
hands the bytes to the console to decode with its output code page.
"""
import os
import pty
import re
import select
import socket
import tempfile
import time
import unittest

import harness

if not harness.WINDOWS:
    harness.fail_setup("the console's code page is a Windows matter: run with --target windows")

UTF8 = 65001
ESCAPES = re.compile(rb"\x1b\[[?0-9;]*[A-Za-z]")
# Wine's console draws a run of blanks as a move of the cursor to the right.
BLANKS = re.compile(rb"\x1b\[(\d*)C")
PROMPT = "Press any key to close this window."
# Long enough for Wine on a loaded machine; a wait that ends here is a failure, not a measurement.
DEADLINE = 120

# (what, standard error of the launcher, its arguments, type Ctrl-C once it runs,
#  the page while it runs: UTF8, None for the console's own, or "any" when it may have ended)
CASES = [
    ("ends by itself", "console", ["--version"], False, "any"),
    ("stopped with Ctrl-C while it serves", "console", ["--port", "0", "--no-open"], True, UTF8),
    ("no stream is a console", "nul", ["--port", "0", "--no-open"], True, None),
]


def on_terminal(args, interrupt, seconds=DEADLINE):
    """Runs `args` on a new terminal; types Ctrl-C once "during=" shows when `interrupt`. Returns
    the text shown, without the terminal's control sequences (Wine's console draws even a blank
    as one, hence the probe's "="), and how the run went: when Ctrl-C was typed, how it ended and
    when, for a failure to tell."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execve(args[0], args, harness.environment())
        finally:
            os._exit(127)
    shown, typed = b"", None
    started = time.monotonic()
    end = started + seconds
    ended = f"still running after {seconds} s"
    try:
        while time.monotonic() < end:
            if select.select([fd], [], [], 0.2)[0]:
                try:
                    data = os.read(fd, 65536)
                except OSError:  # the terminal is gone: everything on it has ended
                    ended = "the terminal closed"
                    break
                if not data:
                    ended = "the terminal closed"
                    break
                shown += data
            text = ESCAPES.sub(b"", shown)
            if interrupt and typed is None and re.search(rb"during=\d+\r*\n", text):
                os.write(fd, b"\x03")
                typed = time.monotonic() - started
            if b"exit=" in text and text.endswith(b"\n"):
                ended = "the probe wrote its exit line"
                break
        ended += f" at {time.monotonic() - started:.1f} s"
    finally:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)
        os.close(fd)
    how = (f"{ended}; Ctrl-C " + ("not asked for" if not interrupt else "never typed"
                                   if typed is None else f"typed at {typed:.1f} s"))
    return ESCAPES.sub(b"", shown).replace(b"\r", b"").decode(errors="replace"), how


class ConsoleCodePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.probe = harness.build_windows_probe("console_probe", cls.tmp.name)
        cls.wine = harness.command([])[0]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def page_while_and_after(self, what, stderr, args, interrupt, during):
        shown, how = on_terminal(
            [self.wine, self.probe, stderr, harness.binary_path()] + args, interrupt)
        told = f"{how}; shown: {shown!r}"
        pages = dict(re.findall(r"(before|during|after|exit)=(\w+)$", shown, re.M))
        self.assertEqual(sorted(pages), ["after", "before", "during", "exit"], told)
        before = int(pages["before"])
        self.assertNotEqual(before, UTF8, told)
        if during != "any":
            self.assertEqual(int(pages["during"]), before if during is None else during, told)
        self.assertEqual(int(pages["after"]), before, told)


harness.add_row_tests(ConsoleCodePage, CASES, ConsoleCodePage.page_while_and_after)


def shown_text(raw):
    """What a Wine console on a terminal shows, as text: its blanks as blanks, its other control
    sequences and carriage returns left out."""
    text = BLANKS.sub(lambda m: b" " * int(m.group(1) or 1), raw)
    return ESCAPES.sub(b"", text).replace(b"\r", b"").decode(errors="replace")


class Terminal:
    """One program on a new terminal; standard error may be sent elsewhere (a pipe, a file)."""

    def __init__(self, args, error_to=None, input_from=None):
        self.error = None
        error_fd = None
        if error_to == "pipe":
            self.error, error_fd = os.pipe()
        elif error_to is not None:
            error_fd = os.open(error_to, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                if error_fd is not None:
                    os.dup2(error_fd, 2)
                if input_from is not None:
                    os.dup2(os.open(input_from, os.O_RDONLY), 0)
                os.execve(args[0], args, harness.environment())
            finally:
                os._exit(127)
        if error_fd is not None:
            os.close(error_fd)
        self.raw, self.status = b"", None
        self.started, self.ended_at = time.monotonic(), None

    def shown(self):
        return shown_text(self.raw)

    def pump(self, seconds):
        """Reads what the terminal shows for at most `seconds`; notes the program's end."""
        if select.select([self.fd], [], [], seconds)[0]:
            try:
                data = os.read(self.fd, 65536)
            except OSError:  # the terminal is gone with everything on it
                data = b""
            self.raw += data
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
                self.ended_at = time.monotonic()

    def wait_for(self, what, done):
        end = time.monotonic() + DEADLINE
        while not done():
            if time.monotonic() > end:
                raise AssertionError(f"waited {DEADLINE} s for {what}; {self.told()}")
            self.pump(0.2)

    def told(self):
        """The program's state and what it showed, for a failure."""
        now = time.monotonic()
        state = (f"running after {now - self.started:.1f} s" if self.status is None else
                 f"ended with {self.status} at {self.ended_at - self.started:.1f} s")
        return f"{state}; shown: {self.shown()!r}"

    def ended(self):
        return self.status is not None

    def type(self, keys):
        os.write(self.fd, keys)

    def close(self):
        if self.status is None:
            try:
                os.kill(self.pid, 9)
            except ProcessLookupError:
                pass
            os.waitpid(self.pid, 0)
        os.close(self.fd)
        if self.error is not None:
            os.close(self.error)

    def error_text(self):
        """What went to the pipe of standard error (the program has ended)."""
        data = b""
        while True:
            chunk = os.read(self.error, 65536)
            if not chunk:
                return data.replace(b"\r", b"").decode(errors="replace")
            data += chunk


def windows_path(path):
    """The path as a Windows program names it: Wine's drive Z: is the Unix root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# (what, how it starts: "alone" on the terminal or "cmd" sharing it, where standard error goes:
#  None for the console, "pipe" or "file", its arguments ("PORT" for a port another program holds),
#  the message, the exit code, whether it holds: the key to type, or False; then, optional, where
#  standard input comes from (None: the terminal) and keys typed as it starts, before it fails)
HOLD_ROWS = [
    ("port held, alone", "alone", None, ["--port", "PORT", "--no-open"],
     "bind/listen: Address already in use", 1, b"x"),
    ("unknown option, alone", "alone", None, ["--bogus"], "unknown option --bogus", 2, b"x"),
    ("version, alone", "alone", None, ["--version"], "halvex ", 0, False),
    ("unknown option, from cmd", "cmd", None, ["--bogus"], "unknown option --bogus", 2, False),
    ("port held, from cmd", "cmd", None, ["--port", "PORT", "--no-open"],
     "bind/listen: Address already in use", 1, False),
    ("unknown option, error to a pipe", "alone", "pipe", ["--bogus"],
     "unknown option --bogus", 2, False),
    ("port held, error to a pipe", "alone", "pipe", ["--port", "PORT", "--no-open"],
     "bind/listen: Address already in use", 1, False),
    ("unknown option, error to a file", "alone", "file", ["--bogus"],
     "unknown option --bogus", 2, False),
    # Ctrl-C is the key like any other while it waits: the exit code stays the failure's.
    ("port held, alone, Ctrl-C for the key", "alone", None, ["--port", "PORT", "--no-open"],
     "bind/listen: Address already in use", 1, b"\x03"),
    # Input from elsewhere: nobody types into the console, so nothing can answer a hold.
    ("unknown option, alone, input from /dev/null", "alone", None, ["--bogus"],
     "unknown option --bogus", 2, False, "/dev/null"),
    ("port held, alone, input from /dev/null", "alone", None, ["--port", "PORT", "--no-open"],
     "bind/listen: Address already in use", 1, False, "/dev/null"),
    # A key typed while it starts is no answer to the line that comes after it.
    ("unknown option, alone, a key typed before the failure", "alone", None, ["--bogus"],
     "unknown option --bogus", 2, b"x", None, b"q"),
]


class HoldOnAFailure(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.wine = harness.command([])[0]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def start(self, how, error_to, args, input_from=None):
        if "PORT" in args:
            holder = socket.socket()
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            self.addCleanup(holder.close)
            args = [str(holder.getsockname()[1]) if a == "PORT" else a for a in args]
        exe = harness.binary_path()
        if how == "cmd":
            command = [self.wine, "cmd", "/c", windows_path(exe)] + args
        else:
            command = [self.wine, exe] + args
        if error_to == "file":
            error_to = os.path.join(self.tmp.name, "error.txt")
        t = Terminal(command, error_to, input_from)
        self.addCleanup(t.close)
        return t, error_to

    def check_row(self, how, error_to, args, message, code, holds, input_from=None, early=b""):
        t, error_to = self.start(how, error_to, args, input_from)
        if early:
            t.type(early)
        if holds:
            t.wait_for("the line under the message", lambda: PROMPT in t.shown() or t.ended())
            shown = t.shown()
            self.assertFalse(t.ended(), f"ended without a key: {t.told()}")
            self.assertIn(message, shown)
            self.assertGreater(shown.index(PROMPT), shown.index(message))
            # Still there a while later: it waits for the key, not for a time.
            end = time.monotonic() + 2
            while time.monotonic() < end:
                t.pump(0.2)
            self.assertFalse(t.ended(), f"ended without a key: {t.told()}")
            t.type(holds)
        t.wait_for("the end", t.ended)
        t.pump(0.2)
        self.assertEqual(t.status, code, t.told())
        if error_to is None:
            self.assertIn(message, t.shown())
        elif error_to == "pipe":
            error = t.error_text()
            self.assertIn(message, error)
            self.assertNotIn(PROMPT, error)
        else:
            with open(error_to, "rb") as f:
                error = f.read().decode(errors="replace")
            self.assertIn(message, error)
            self.assertNotIn(PROMPT, error)
        if not holds:
            self.assertNotIn(PROMPT, t.shown())

    def test_ctrl_c_while_serving_adds_nothing(self):
        t, _ = self.start("alone", None, ["--port", "0", "--no-open"])
        t.wait_for("the banner", lambda: "(Ctrl-C to stop)" in t.shown() or t.ended())
        self.assertFalse(t.ended(), t.told())
        t.type(b"\x03")
        t.wait_for("the end after Ctrl-C", t.ended)
        t.pump(0.2)
        self.assertNotIn(PROMPT, t.shown(), t.told())


def add_hold_rows():
    """One test per row, so that each runs alone: HoldOnAFailure.test_row_<what>."""
    for row in HOLD_ROWS:
        what = row[0]
        name = "test_row_" + re.sub(r"\W+", "_", what).strip("_")

        def test(self, row=row):
            self.check_row(*row[1:])

        test.__doc__ = what
        setattr(HoldOnAFailure, name, test)


add_hold_rows()


if __name__ == "__main__":
    unittest.main(verbosity=2)
