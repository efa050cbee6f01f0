"""harness.end(), which every suite's launcher goes through, leaves nothing serving: the real
launcher, started directly or behind a wrapper that passes SIGTERM on, ignores it, or dies of it
and orphans the launcher, is ended, and its port refuses connections afterwards.

    ending_test.py --target native|windows
"""
import subprocess
import unittest

import harness

STRACE = harness.tool("strace", "strace (scripts/setup.sh)")
# (what, the words before the launcher's command, whether it starts in a session of its own)
WRAPPERS = [
    ("the launcher itself", [], False),
    ("strace -f", [STRACE, "-f", "-qq", "-o", "/dev/null"], True),
    # An ignored signal stays ignored across exec: the launcher ignores SIGTERM too.
    ("a shell that ignores SIGTERM", ["/bin/sh", "-c", 'trap "" TERM; "$@" & wait', "sh"], True),
    ("a shell that SIGTERM ends, orphaning the launcher", ["/bin/sh", "-c", '"$@" & wait', "sh"],
     True),
]


def refuses(port):
    try:
        harness.connect(port, timeout=5).close()
    except ConnectionRefusedError:
        return True
    return False


class Ending(unittest.TestCase):
    def test_nothing_serves_after_end(self):
        for what, wrapper, session in WRAPPERS:
            with self.subTest(what):
                proc = subprocess.Popen(wrapper + harness.command(["--port", "0", "--no-open"]),
                                        env=harness.environment(), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        start_new_session=session)
                try:
                    m = harness.BANNER.match(proc.stdout.readline())
                    self.assertTrue(m, "no banner")
                    port = int(m.group(2))
                    self.assertFalse(refuses(port), "not serving")
                finally:
                    # A short grace: the rows that ignore SIGTERM wait it out.
                    harness.end(proc, grace=2)
                    proc.stdout.close()
                # Under Wine the wineserver closes the socket once it sees the process gone.
                self.assertTrue(harness.wait_until(lambda: refuses(port), 10),
                                "the launcher still serves")


if __name__ == "__main__":
    unittest.main(verbosity=2)
