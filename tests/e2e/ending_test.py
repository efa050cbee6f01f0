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
# Only the native launcher runs under strace in the suites. The .exe under strace -f now and then
# leaves its socket listening in the wineserver well after the end (seen in 1 of about 4 runs),
# which is Wine's side and not a wrapper that any suite puts before the .exe.
if harness.WINDOWS:
    WRAPPERS = [w for w in WRAPPERS if w[0] != "strace -f"]


def refuses(port):
    try:
        harness.connect(port, timeout=1).close()
    except ConnectionRefusedError:
        return True
    except TimeoutError:
        # Still listening, with nobody taking connections: the socket is not gone yet.
        return False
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
                self.assertTrue(harness.wait_until(lambda: refuses(port), 30),
                                "the launcher still serves")


if __name__ == "__main__":
    unittest.main(verbosity=2)
