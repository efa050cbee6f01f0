"""harness.end(), which every suite's launcher goes through, leaves nothing serving: the real
launcher, started directly or behind a wrapper that passes SIGTERM on, ignores it, or dies of it
and orphans the launcher, is ended, and its port refuses connections afterwards. When the port
still listens, the failure says what holds it: a process that ran the launcher (or a thread of
one whose first thread has ended), or, under Wine, the wineserver's copy of the socket after
the launcher's processes are gone.

    ending_test.py --target native|windows
"""
import re
import unittest

import harness

STRACE = harness.tool("strace", "strace (scripts/setup.sh)")
# (what, the words before the launcher's command)
WRAPPERS = [
    ("the launcher itself", []),
    ("strace -f", [STRACE, "-f", "-qq", "-o", "/dev/null"]),
    # An ignored signal stays ignored across exec: the launcher ignores SIGTERM too.
    ("a shell that ignores SIGTERM", ["/bin/sh", "-c", 'trap "" TERM; "$@" & wait', "sh"]),
    ("a shell that SIGTERM ends, orphaning the launcher", ["/bin/sh", "-c", '"$@" & wait', "sh"]),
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


def what_holds(server):
    """Why the launcher's port still listens, in words."""
    left = server.left_running()
    if left:
        return "; ".join(f"its process {pid} ({name}) still runs" if pid in threads else
                         f"its process {pid} ({name}) has ended but threads {threads} run on"
                         for pid, name, threads in left)
    holders = harness.listeners(server.port)
    if holders and all(name.startswith("wineserver") for _, name in holders):
        return (f"its processes have ended, and the wineserver {holders} keeps its copy of "
                "the socket")
    return f"its processes have ended; the socket is held by {holders or 'nobody seen'}"


def ending_case(what, wrapper):
    def test(self):
        server = harness.Server(wrapper=wrapper)
        try:
            self.assertFalse(refuses(server.port), "not serving")
        finally:
            # A short grace: the rows that ignore SIGTERM wait it out.
            server.stop(grace=2)
        # Under Wine the wineserver closes the socket once it sees the process gone, which on
        # busy CPUs takes as long as it waits for one: waited for while the holder works.
        if not harness.wait_until(lambda: refuses(server.port), harness.scaled(10)):
            left = server.left_running()
            why = None if left else harness.port_released(server.port)
            if left or why:
                self.fail(f"the launcher still serves: {what_holds(server)}"
                          + (f"; {why}" if why else ""))
    test.__doc__ = what
    return test


class Ending(unittest.TestCase):
    pass


# One test per wrapper, named after it: `ending_test.py Ending.test_strace_f` runs one.
for what, wrapper in WRAPPERS:
    setattr(Ending, "test_" + re.sub(r"[^A-Za-z0-9]+", "_", what).strip("_"),
            ending_case(what, wrapper))


if __name__ == "__main__":
    unittest.main(verbosity=2)
