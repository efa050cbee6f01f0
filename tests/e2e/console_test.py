"""The console's output code page around a run of the .exe, in a real Wine console: Wine gives
a program started on a terminal a console of its own. A small probe program (console_probe.c,
compiled here with MinGW) shares that console with the launcher and reads the page before, while
and after the launcher runs; Ctrl-C is typed on the terminal, as a user would.

What Wine cannot show: how the console draws the launcher's text. Wine's C runtime turns each
byte written to a console into one character itself, whatever the code page, where Windows' own
hands the bytes to the console to decode with its output code page.
"""
import os
import pty
import re
import select
import tempfile
import time
import unittest

import harness

if not harness.WINDOWS:
    harness.fail_setup("the console's code page is a Windows matter: run with --target windows")

UTF8 = 65001
ESCAPES = re.compile(rb"\x1b\[[?0-9;]*[A-Za-z]")

# (what, standard error of the launcher, its arguments, type Ctrl-C once it runs,
#  the page while it runs: UTF8, None for the console's own, or "any" when it may have ended)
CASES = [
    ("ends by itself", "console", ["--version"], False, "any"),
    ("stopped with Ctrl-C while it serves", "console", ["--port", "0", "--no-open"], True, UTF8),
    ("no stream is a console", "nul", ["--port", "0", "--no-open"], True, None),
]


def on_terminal(args, interrupt, seconds=60):
    """Runs `args` on a new terminal; types Ctrl-C once "during=" shows when `interrupt`. Returns
    the text shown, without the terminal's control sequences (Wine's console draws even a blank
    as one, hence the probe's "=")."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execve(args[0], args, harness.environment())
        finally:
            os._exit(127)
    shown, typed = b"", False
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            if select.select([fd], [], [], 0.2)[0]:
                try:
                    data = os.read(fd, 65536)
                except OSError:  # the terminal is gone: everything on it has ended
                    break
                if not data:
                    break
                shown += data
            text = ESCAPES.sub(b"", shown)
            if interrupt and not typed and re.search(rb"during=\d+\r*\n", text):
                os.write(fd, b"\x03")
                typed = True
            if b"exit=" in text and text.endswith(b"\n"):
                break
    finally:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)
        os.close(fd)
    return ESCAPES.sub(b"", shown).replace(b"\r", b"").decode(errors="replace")


class ConsoleCodePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.probe = harness.build_windows_probe("console_probe", cls.tmp.name)
        cls.wine = harness.command([])[0]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_page_while_and_after(self):
        for what, stderr, args, interrupt, during in CASES:
            with self.subTest(what):
                shown = on_terminal([self.wine, self.probe, stderr, harness.binary_path()] + args,
                                    interrupt)
                pages = dict(re.findall(r"(before|during|after|exit)=(\w+)$", shown, re.M))
                self.assertEqual(sorted(pages), ["after", "before", "during", "exit"], shown)
                before = int(pages["before"])
                self.assertNotEqual(before, UTF8)
                if during != "any":
                    self.assertEqual(int(pages["during"]), before if during is None else during)
                self.assertEqual(int(pages["after"]), before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
