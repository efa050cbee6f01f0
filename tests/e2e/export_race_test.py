"""The export against another user who changes its path while it runs, natively.

As root, with fs.protected_symlinks=1 (set here and restored afterwards; 0 for the rows that
show the export's own rule for links) and a throwaway second user that the suite creates and removes: that user keeps changing the names in a sticky
world-writable directory (as /tmp is) while root exports there, RUNS times per scene:

- a link flip: the target turns, again and again, from the user's own file into a link to one
  of root's files, or into a link to a name in root's directory that does not exist yet;
- a link exchange: the user's file and such a link trade places in one step (RENAME_EXCHANGE);
- a directory swap: a directory on the target's path trades places with a link to root's
  directory, which holds a file of that name, or none.

After every run, root's directory holds exactly what it held, every file unchanged; no
temporary is left anywhere; the run ended with the export's message or with a system error's
text, never "Unknown error". Without root these scenes cannot be built: they are reported as
skipped with that reason, and the rest runs.

Any user: SIGTERM, SIGINT, SIGHUP and SIGKILL at random moments of exports through a dangling
link leave the file it names whole or absent, never empty or cut short; SIGTERM, SIGINT and
SIGHUP during a write in place leave the old file or the whole picture. As root, the same in a
directory that keeps its names (chattr +a), with the file and without it (SIGKILL too).
HALVEX_RACE_RUNS and HALVEX_SIGNAL_RUNS set the counts.

Any user: a path into /proc/self/fd that names a deleted file or a memfd writes into that open
file, and makes no file named after the link's text.
"""
import collections
import os
import pwd
import random
import re
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import harness

PICTURE = harness.asset("screenshot.png")
OLD = b"\x89PNG old picture\n"
TEMP_PREFIX = ".zorvane-halvex-"
ROOT = os.geteuid() == 0
RUNS = int(os.environ.get("HALVEX_RACE_RUNS", "1000"))
# Every text that a system error has; anything else on standard error is a fault.
SYSTEM_TEXTS = {f"screenshot: {os.strerror(e)}\n".encode() for e in range(1, 134)
                if not os.strerror(e).startswith("Unknown error")}

# The other user's side, run as that user in the sticky directory until told to end (SIGTERM):
# changes the names as its mode says, as fast as it can. It writes "ready" once the first change
# is made, and at the end how many rounds of changes it made.
ATTACKER = r"""
import ctypes, os, signal, sys
mode, root_dir = sys.argv[1], sys.argv[2]
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2

def exchange(a, b):
    libc.renameat2(AT_FDCWD, a.encode(), AT_FDCWD, b.encode(), RENAME_EXCHANGE)

def regular(name):
    with open(name, "wb") as f:
        f.write(b"the other user's file\n")

def quiet(step, *args):
    try:
        step(*args)
    except OSError:
        pass

if mode in ("flip", "flip_dangling"):
    aim = os.path.join(root_dir, "secret.png" if mode == "flip" else "new.png")
    def change():
        quiet(os.symlink, aim, "link.tmp")
        quiet(os.rename, "link.tmp", "x.png")
        quiet(regular, "file.tmp")
        quiet(os.rename, "file.tmp", "x.png")
elif mode == "exchange":
    aim = os.path.join(root_dir, "secret.png")
    regular("x.png")
    os.symlink(aim, "other")
    def change():
        exchange("x.png", "other")
        # Root's export may have put a file over the link: a new one goes in its place.
        if not os.path.islink("x.png") and not os.path.islink("other"):
            quiet(os.symlink, aim, "link.tmp")
            quiet(os.rename, "link.tmp", "other")
else:  # swap_present, swap_absent
    os.mkdir("d")
    if mode == "swap_present":
        regular("d/x.png")
    os.symlink(root_dir, "other")
    def change():
        exchange("d", "other")
rounds = 0
def report(signum, frame):
    print(rounds, flush=True)
    os._exit(0)
signal.signal(signal.SIGTERM, report)
change()
print("ready", flush=True)
while True:
    change()
    rounds += 1
"""


def temporaries(top):
    return [os.path.join(w, n) for w, dirs, files in os.walk(top) for n in dirs + files
            if n.startswith(TEMP_PREFIX)]


def contents(top):
    """Every name in `top` with its inode, owner and bytes."""
    found = {}
    for name in sorted(os.listdir(top)):
        path = os.path.join(top, name)
        st = os.lstat(path)
        found[name] = (st.st_ino, st.st_uid, harness.read(path) if stat.S_ISREG(st.st_mode)
                       else None)
    return found


class OtherUser:
    """A throwaway user, created for the suite and removed after it."""

    def __init__(self):
        self.name = f"halvexrace{os.getpid()}"
        subprocess.run([harness.tool("useradd", "passwd"), "--system", "--no-create-home",
                        "--shell", "/usr/sbin/nologin", self.name], check=True)
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid

    def remove(self):
        subprocess.run([harness.tool("userdel", "passwd"), self.name], check=True)


def set_protected_symlinks(value):
    with open("/proc/sys/fs/protected_symlinks", "w") as f:
        f.write(value)


@unittest.skipIf(harness.WINDOWS, "a native suite")
class RaceWithAnotherUser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not ROOT:
            return
        with open("/proc/sys/fs/protected_symlinks") as f:
            cls.former_protection = f.read().strip()
        set_protected_symlinks("1")
        try:
            cls.user = OtherUser()
        except BaseException:
            set_protected_symlinks(cls.former_protection)
            raise

    @classmethod
    def tearDownClass(cls):
        if not ROOT:
            return
        cls.user.remove()
        set_protected_symlinks(cls.former_protection)

    def setUp(self):
        if not ROOT:
            print(f"\nnot shown without root: {self.id()}", flush=True)
            self.skipTest("needs root: a second user, and fs.protected_symlinks set")

    def race(self, mode, arg, root_files, protection="1"):
        """The race of `mode`, with fs.protected_symlinks at `protection` meanwhile."""
        set_protected_symlinks(protection)
        try:
            self.race_with(mode, arg, root_files)
        finally:
            set_protected_symlinks("1")

    def race_with(self, mode, arg, root_files):
        with tempfile.TemporaryDirectory() as top:
            os.chmod(top, 0o755)
            root_dir = os.path.join(top, "root")
            os.mkdir(root_dir, 0o700)
            for name in root_files:
                with open(os.path.join(root_dir, name), "wb") as f:
                    f.write(OLD)
            sticky = os.path.join(top, "sticky")
            os.mkdir(sticky)
            os.chmod(sticky, 0o1777)
            before = contents(root_dir)
            attacker = subprocess.Popen(
                [harness.tool("setpriv", "util-linux"), f"--reuid={self.user.uid}",
                 f"--regid={self.user.gid}", "--clear-groups", sys.executable, "-c", ATTACKER,
                 mode, root_dir], cwd=sticky, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
            ends = collections.Counter()
            try:
                self.assertEqual(attacker.stdout.readline(), b"ready\n")
                for run in range(RUNS):
                    p = subprocess.run(harness.command(["--screenshot", arg]), cwd=sticky,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, timeout=60)
                    where = f"{mode}, run {run}: {p.returncode} {p.stderr!r}"
                    ends[p.stderr.decode().strip() or "written"] += 1
                    if p.returncode == 0:
                        self.assertEqual((p.stdout, p.stderr), (
                            f"screenshot: {arg} (embedded demo-playing capture, "
                            "theme=github-dark)\n".encode(), b""), where)
                    else:
                        self.assertEqual((p.returncode, p.stdout), (1, b""), where)
                        self.assertIn(p.stderr, SYSTEM_TEXTS, where)
                    self.assertEqual(contents(root_dir), before, where)
                    self.assertEqual(temporaries(top), [], where)
                    # What root's export made in the sticky directory the other user may no
                    # longer change: it goes, so that the race goes on.
                    path = os.path.join(sticky, "x.png")
                    if os.path.lexists(path) and os.lstat(path).st_uid == 0:
                        os.unlink(path)
                # How the runs ended, to show that the race was met.
                print(f"\n{mode}: {dict(ends)}", flush=True)
                # The other user changed the names all along: at least once per run.
                attacker.send_signal(signal.SIGTERM)
                rounds = int(attacker.stdout.readline() or b"0")
                print(f"{mode}: the other user changed the names {rounds} times", flush=True)
                self.assertGreaterEqual(rounds, RUNS, f"{mode}: the other user hardly raced")
            finally:
                attacker.send_signal(signal.SIGKILL)
                attacker.wait(30)
                attacker.stdout.close()

    def test_link_flip_to_an_existing_file(self):
        self.race("flip", "x.png", ["secret.png"])

    # The export's own rule for a last link in a shared directory, without the kernel's.
    def test_link_flip_to_an_existing_file_without_the_kernels_protection(self):
        self.race("flip", "x.png", ["secret.png"], protection="0")

    def test_link_exchange_without_the_kernels_protection(self):
        self.race("exchange", "x.png", ["secret.png"], protection="0")

    def test_link_flip_to_a_missing_file(self):
        self.race("flip_dangling", "x.png", ["secret.png"])

    def test_link_exchange(self):
        self.race("exchange", "x.png", ["secret.png"])

    def test_directory_swap_over_a_present_target(self):
        self.race("swap_present", "d/x.png", ["secret.png", "x.png"])

    def test_directory_swap_over_an_absent_target(self):
        self.race("swap_absent", "d/x.png", ["secret.png"])


# Ending signals at random moments of an export, one row per scene and signal: a file made
# through a dangling link or in a directory that keeps its names (chattr +a, as root) is there
# whole or not at all; a file written in place (a hard-linked one, one in such a directory) is
# the old one or the whole picture, never short or mixed. SIGKILL may leave a staged file beside
# the first kind, which nothing can remove, and can cut a write in place short: it has rows of
# the first kind only. The dangling link's rows run RUNS times (a quarter for SIGINT and SIGHUP),
# the others SIGNAL_RUNS times.
SIGNAL_RUNS = int(os.environ.get("HALVEX_SIGNAL_RUNS", "40"))
LONGER = b"\xff" * (len(PICTURE) + 4096)


class SignalScene:
    """A scene in `d`: the argument, the file checked, whether it is written in place (the old
    bytes stay a possible end), and how to undo a run."""

    def __init__(self, d, kind):
        self.d, self.kind, self.undo = d, kind, []
        if kind == "dangling link":
            os.mkdir(os.path.join(d, "real"))
            os.symlink("real/new.png", os.path.join(d, "link.png"))
            self.arg, self.target, self.in_place = "link.png", os.path.join(d, "real", "new.png"), False
        elif kind == "hard link":
            self.arg, self.target, self.in_place = "shot.png", os.path.join(d, "shot.png"), True
            self.reset()
            os.link(self.target, os.path.join(d, "other.png"))
        else:  # "append-only, absent" or "append-only, in place"
            sub = os.path.join(d, "kept")
            os.mkdir(sub)
            self.arg, self.target = "kept/shot.png", os.path.join(sub, "shot.png")
            self.in_place = kind.endswith("in place")
            if self.in_place:
                self.reset()
            p = subprocess.run([harness.tool("chattr", "e2fsprogs"), "+a", sub],
                               stderr=subprocess.PIPE)
            if p.returncode != 0:
                raise unittest.SkipTest(f"the file system of {d} keeps no append-only "
                                        f"attribute: {p.stderr.decode().strip()}")
            self.undo.append(lambda: subprocess.run(["chattr", "-a", sub], check=True))

    def reset(self):
        """The old bytes back, in the same file."""
        if self.in_place:
            with open(self.target, "r+b" if os.path.exists(self.target) else "wb") as f:
                f.write(LONGER)
                f.truncate()

    def check(self, testcase, where, ends):
        """What the run left: whole, old (in place only) or nothing (made files only)."""
        if not os.path.lexists(self.target):
            testcase.assertFalse(self.in_place, f"{where}: the file written in place is gone")
            ends["none"] += 1
            return
        data = harness.read(self.target)
        if self.in_place and data == LONGER:
            ends["old"] += 1
            return
        testcase.assertEqual((len(data), data == PICTURE), (len(PICTURE), True),
                             f"{where}: neither whole nor as it was")
        ends["whole"] += 1
        if self.in_place:
            self.reset()
        elif self.kind == "dangling link":
            os.unlink(self.target)
        else:
            # A whole file in a directory that keeps its names stays: the next runs write it in
            # place, so the scene starts again in a fresh directory.
            raise StopIteration

    def end(self):
        for step in self.undo:
            step()


SIGNAL_ROWS = [
    ("dangling link", "SIGTERM", RUNS), ("dangling link", "SIGINT", RUNS // 4),
    ("dangling link", "SIGHUP", RUNS // 4), ("dangling link", "SIGKILL", RUNS),
] + [(scene, name, SIGNAL_RUNS) for scene in ("append-only, absent", "hard link",
                                              "append-only, in place")
     for name in ("SIGTERM", "SIGINT", "SIGHUP")] + [
    ("append-only, absent", "SIGKILL", SIGNAL_RUNS),
]
NEEDS_ROOT = ("append-only, absent", "append-only, in place")


@unittest.skipIf(harness.WINDOWS, "a native suite")
class EndedBySignals(unittest.TestCase):
    def check_row(self, kind, signum, runs):
        if kind in NEEDS_ROOT and not ROOT:
            print(f"\nnot shown without root: {kind}, {signal.Signals(signum).name}", flush=True)
            self.skipTest(f"needs root: {kind} (chattr +a)")
        chance = random.Random(signum)
        ends = collections.Counter()
        longest = self.whole_export_time(kind)
        run = 0
        while run < runs:
            with tempfile.TemporaryDirectory() as d:
                scene = SignalScene(d, kind)
                try:
                    args = harness.command(["--screenshot", scene.arg])
                    while run < runs:
                        p = subprocess.Popen(args, cwd=d, stdin=subprocess.DEVNULL,
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                        time.sleep(chance.uniform(0, longest))
                        p.send_signal(signum)
                        code = p.wait(60)
                        where = f"{kind}, {signal.Signals(signum).name}, run {run}: exit {code}"
                        run += 1
                        left = temporaries(d)
                        if signum != signal.SIGKILL:
                            self.assertEqual(left, [], where)
                        for path in left:
                            os.unlink(path)
                        if kind == "dangling link":
                            self.assertEqual(os.readlink(os.path.join(d, "link.png")),
                                             "real/new.png", where)
                        try:
                            scene.check(self, where, ends)
                        except StopIteration:
                            break
                finally:
                    scene.end()
        print(f"\n{kind}, {signal.Signals(signum).name}: {dict(ends)}", flush=True)

    @staticmethod
    def whole_export_time(kind):
        """How long a whole export of the scene takes here, each in a scene of its own, so
        that the signals fall all over it."""
        longest = 0.0
        for _ in range(3):
            with tempfile.TemporaryDirectory() as d:
                scene = SignalScene(d, kind)
                try:
                    started = time.monotonic()
                    subprocess.run(harness.command(["--screenshot", scene.arg]), cwd=d,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   check=True, timeout=60)
                    longest = max(longest, time.monotonic() - started)
                finally:
                    scene.end()
        return longest


# One test per row, so that one runs alone: EndedBySignals.test_hard_link_SIGTERM.
for _kind, _name, _runs in SIGNAL_ROWS:
    setattr(EndedBySignals, "test_" + re.sub(r"[^0-9A-Za-z]+", "_", _kind) + "_" + _name,
            lambda self, kind=_kind, signum=getattr(signal, _name), runs=_runs:
            self.check_row(kind, signum, runs))


@unittest.skipIf(harness.WINDOWS, "a native suite")
class AtOnceInAnAppendOnlyDirectory(unittest.TestCase):
    """Fifty exports at once make one new file in a directory that keeps its names: one names
    it, the others find it there and write it in place; every one ends with the picture whole.
    SIGNAL_RUNS // 10 rounds, each in a fresh directory."""

    def test_fifty_exports_at_once(self):
        if not ROOT:
            print(f"\nnot shown without root: {self.id()}", flush=True)
            self.skipTest("needs root: chattr +a")
        ends = collections.Counter()
        for round_ in range(max(1, SIGNAL_RUNS // 10)):
            with tempfile.TemporaryDirectory() as d:
                sub = os.path.join(d, "kept")
                os.mkdir(sub)
                p = subprocess.run([harness.tool("chattr", "e2fsprogs"), "+a", sub],
                                   stderr=subprocess.PIPE)
                if p.returncode != 0:
                    self.skipTest(f"the file system of {d} keeps no append-only attribute: "
                                  f"{p.stderr.decode().strip()}")
                try:
                    runs = [subprocess.Popen(harness.command(["--screenshot", "kept/shot.png"]),
                                             cwd=d, stdin=subprocess.DEVNULL,
                                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                            for _ in range(50)]
                    results = [(p.wait(120), p.stderr.read()) for p in runs]
                    for p in runs:
                        p.stderr.close()
                    ends.update(err.decode().strip() or "written" for _, err in results)
                    self.assertEqual(results, [(0, b"")] * 50, f"round {round_}")
                    self.assertEqual(os.listdir(sub), ["shot.png"], f"round {round_}")
                    self.assertEqual(harness.read(os.path.join(sub, "shot.png")), PICTURE,
                                     f"round {round_}")
                finally:
                    subprocess.run(["chattr", "-a", sub], check=True)
        print(f"\nfifty at once: {dict(ends)}", flush=True)


@unittest.skipIf(harness.WINDOWS, "a native suite")
class OpenFileWithoutName(unittest.TestCase):
    """A path into /proc/self/fd of the launcher, which inherits the file's descriptor."""

    def export_into(self, fd, cwd):
        names = set(os.listdir(cwd)), set(os.listdir("/"))
        p = subprocess.run(harness.command(["--screenshot", f"/proc/self/fd/{fd}"]), cwd=cwd,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, pass_fds=[fd], timeout=60)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        # Nothing named after the link's text ("... (deleted)"), here or in /.
        self.assertEqual((set(os.listdir(cwd)), set(os.listdir("/"))), names)
        self.assertEqual(os.pread(fd, len(PICTURE) + 100, 0), PICTURE)

    def test_deleted_file(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "held.png")
            fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
            try:
                os.write(fd, b"\xff" * (len(PICTURE) + 4096))  # longer: the cut shows
                os.unlink(path)
                self.export_into(fd, d)
            finally:
                os.close(fd)

    def test_memfd(self):
        with tempfile.TemporaryDirectory() as d:
            fd = os.memfd_create(f"held-{os.getpid()}.png")
            try:
                os.write(fd, OLD)
                self.export_into(fd, d)
            finally:
                os.close(fd)


if __name__ == "__main__":
    unittest.main(verbosity=2)
