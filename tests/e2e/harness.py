"""Runs the real launcher, natively or as the Windows .exe under Wine, for the end-to-end suites.

Every suite takes `--target native|windows`. The binaries are found through HALVEX_NATIVE and
HALVEX_WINDOWS (set by CTest), Wine's prefix through WINEPREFIX. A Linux launcher built for another
processor runs under the emulator that HALVEX_EMULATOR names (words separated by ";"), which a
cross build tree's CMake sets to its toolchain's qemu-user program; the suites themselves stay on
the host's Python. Expected texts are written once
with "\\n" line ends; `text()` turns them into what the target's text-mode streams produce.

Three more variables, for a person at the keyboard: HALVEX_SELECT (unittest -k patterns, so that
ctest runs part of a suite), HALVEX_SLOWER (the factor of every bound, `scaled`) and
HALVEX_WINEDEBUG (Wine's debug channels). A table's rows become tests through `add_row_tests`.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The asset files the binary under test embeds; a build with substitute assets names its own.
ASSETS = os.environ.get("HALVEX_ASSETS", os.path.join(ROOT, "assets"))


def _parse_options():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--target", choices=("native", "windows"), default="native")
    # The version that CMake's project() gives, for the suites that compare a product with it.
    parser.add_argument("--project-version")
    known, rest = parser.parse_known_args()
    sys.argv[1:] = rest
    return known


_OPTIONS = _parse_options()
TARGET = _OPTIONS.target
WINDOWS = TARGET == "windows"


def fail_setup(message):
    print("setup: " + message, file=sys.stderr)
    sys.exit(2)


def tool(name, package):
    """The path of a command the suite needs, or a setup failure naming its Debian package.
    The system's own directories count too: a user's PATH on Debian leaves out the sbin ones."""
    path = shutil.which(name) or shutil.which(name, path="/usr/local/sbin:/usr/sbin:/sbin")
    if not path:
        fail_setup(f"{name} is missing; install Debian's {package}")
    return path


def succeeds(command):
    """Whether `command` runs and exits 0, its output dropped."""
    return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def project_version():
    """The --project-version given, or a setup failure without it."""
    if not _OPTIONS.project_version:
        fail_setup("pass --project-version X.Y.Z (CTest passes the project's version)")
    return _OPTIONS.project_version


def emulator():
    """The command words to put before the native launcher: none for a launcher of this machine.
    Its program is looked up once, here, so that a missing qemu fails as a setup fault."""
    words = [w for w in os.environ.get("HALVEX_EMULATOR", "").split(";") if w]
    if not words or WINDOWS:
        return []
    found = shutil.which(words[0])
    if not found:
        fail_setup(f"{words[0]} is missing; install Debian's qemu-user-static (scripts/setup.sh)")
    return [found] + words[1:]


EMULATOR = emulator()


def binary_path():
    if WINDOWS:
        path = os.environ.get("HALVEX_WINDOWS", os.path.join(ROOT, "build/windows/zorvane-halvex.exe"))
    else:
        path = os.environ.get("HALVEX_NATIVE", os.path.join(ROOT, "build/native/zorvane-halvex"))
    if not os.path.isfile(path):
        fail_setup(f"{path} is missing; build it first (see README)")
    return path


# The processors the Linux launcher is built for, by ELF machine number: the name the tarball
# gives it, Debian's name for it, and the oldest kernel its glibc starts on (the ABI note's floor).
MACHINES = {
    62: ("x86_64", "amd64", (3, 2, 0)),
    183: ("aarch64", "arm64", (3, 7, 0)),
    243: ("riscv64", "riscv64", (4, 15, 0)),
}


def machine(path):
    """MACHINES' entry for the ELF executable at path, or a setup failure for another one."""
    with open(path, "rb") as f:
        head = f.read(20)
    if head[:6] != b"\x7fELF\x02\x01":
        fail_setup(f"{path} is no 64-bit little-endian ELF file")
    number = int.from_bytes(head[18:20], "little")
    if number not in MACHINES:
        fail_setup(f"{path} is built for ELF machine {number}, which the suites do not know")
    return MACHINES[number]


def wine_environment():
    env = dict(os.environ)
    env.setdefault("WINEPREFIX", os.path.join(ROOT, "build/wineprefix"))
    # Wine's own messages are off, since suites compare what the .exe writes; HALVEX_WINEDEBUG
    # turns channels on to debug one test (+winsock, say), on the suite's standard error.
    env["WINEDEBUG"] = os.environ.get("HALVEX_WINEDEBUG", "-all")
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    env.pop("DISPLAY", None)
    return env


def command(args):
    if WINDOWS:
        wine = shutil.which("wine") or shutil.which("wine64")
        if not wine:
            fail_setup("wine is missing; install Debian's wine64 (scripts/setup.sh)")
        return [wine, binary_path()] + list(args)
    return EMULATOR + [binary_path()] + list(args)


def environment(extra=None):
    env = wine_environment() if WINDOWS else dict(os.environ)
    if extra:
        env.update(extra)
    return env


def text(expected):
    """What a text written with "\\n" looks like on the target's standard streams."""
    if isinstance(expected, str):
        expected = expected.encode()
    return expected.replace(b"\n", b"\r\n") if WINDOWS else expected


def run(args, cwd=None, timeout=60, env=None):
    """Runs the launcher to its end; returns (exit code, stdout bytes, stderr bytes)."""
    p = subprocess.run(command(args), cwd=cwd, env=environment(env), stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def read(path):
    with open(path, "rb") as f:
        return f.read()


def asset(name):
    return read(os.path.join(ASSETS, name))


def build_windows_probe(name, where, *flags):
    """Compiles the probe tests/e2e/NAME.c with MinGW into WHERE; returns the .exe's path."""
    gcc = tool("x86_64-w64-mingw32-gcc", "g++-mingw-w64-x86-64 (scripts/setup.sh)")
    probe = os.path.join(where, name + ".exe")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), name + ".c")
    subprocess.run([gcc, "-O", "-Wall", "-Wextra", "-Werror", *flags, "-o", probe, source],
                   check=True)
    return probe


def build_release(tree, preset):
    """Brings the release target of the configured build tree up to date."""
    if not os.path.isfile(os.path.join(tree, "CMakeCache.txt")):
        fail_setup(f"{tree} is no configured build tree: cmake --preset {preset}")
    subprocess.run(["cmake", "--build", tree, "--target", "release"], check=True,
                   stdout=subprocess.DEVNULL)


def proc_stats():
    """{pid: fields} for every process that /proc shows now: the fields of its stat line after
    the command's name (which is in parentheses and may hold anything), so its state first, its
    parent second and its user and system CPU ticks at 11 and 12."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:  # ended in the meantime
            continue
        table[int(name)] = stat[stat.rindex(")") + 2:].split()
    return table


def _processes():
    """{pid: (parent, session, start time)} for every process that /proc shows now, a zombie
    (whose sockets and files are closed already) left out, unless threads of it run on."""
    return {pid: (int(fields[1]), int(fields[3]), fields[19])
            for pid, fields in proc_stats().items()
            if fields[0] != "Z" or _threads_alive(pid)}


def _state(stat_text):
    return stat_text[stat_text.rindex(")") + 2]


def _threads_alive(pid):
    """The threads of process pid that have not ended. A process whose first thread has ended
    shows as a zombie while its other threads run on with its files and sockets open; SIGKILL to
    its number still ends them all."""
    alive = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return alive
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                if _state(f.read()) not in "ZX":
                    alive.append(int(task))
        except OSError:
            continue
    return alive


def _family(pid, alive):
    """The members of the session that pid leads and, while pid is alive, pid and its
    descendants, each with its start time, so that a number that came free and went to another
    process is told apart. Once pid has ended its number is no longer its own: then only the
    session, which an orphan keeps."""
    table = _processes()
    found = {}
    todo = ([pid] if alive else []) + [p for p, row in table.items() if row[1] == pid]
    while todo:
        p = todo.pop()
        if p in found or p not in table:
            continue
        found[p] = table[p][2]
        todo.extend(child for child, row in table.items() if row[0] == p)
    return found


def _running(family, table):
    return [p for p, started in family.items() if table.get(p, (0, 0, None))[2] == started]


def _kill_for_good(family):
    """SIGKILL to those of family (pid to start time) that still run, and a wait until they
    have ended; another user's (root's, under sudo) through password-less sudo, since this
    process may not signal them."""
    others = []
    for p in _running(family, _processes()):
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass
        except PermissionError:
            others.append(str(p))
    sudo = shutil.which("sudo")
    if others and sudo:
        subprocess.run([sudo, "-n", "/bin/sh", "-c", 'kill -KILL "$@"', "kill", *others],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    # A killed process is gone once its exit is through, which SIGKILL's delivery does not wait
    # for; one that outlives this wait is left for the caller's checks to find.
    wait_until(lambda: not _running(family, _processes()), seconds=10)


def end(proc, grace=10):
    """Ends proc, and what it started when proc leads a session of its own; reaps proc and
    leaves its pipes open for reading.

    SIGKILL to a wrapper between the test and the launcher would end the wrapper alone and
    orphan the launcher, so a wrapper is started with start_new_session=True and SIGTERM goes
    to its process group first: the launcher under strace gets it there (strace writing to a
    file blocks it for itself), and sudo passes it on to its command, which runs as root. Once
    proc has ended, or `grace` seconds have passed, SIGKILL goes to what is left of proc's
    descendants as they were before the SIGTERM and of its session, where an orphan stays;
    root's through sudo. A program started directly gets SIGTERM, and SIGKILL after `grace`,
    alone: what it started in the background stays, as it would outside the tests (a browser
    that outlives the launcher). The grace bounds a wait only."""
    alive = proc.poll() is None
    leads = alive and os.getsid(proc.pid) == proc.pid
    family = _family(proc.pid, True) if leads else {}
    if alive:
        if leads:
            os.killpg(proc.pid, signal.SIGTERM)
        else:
            proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            if leads:
                family.update(_family(proc.pid, True))
            else:
                proc.kill()
    if leads:
        family.update(_family(proc.pid, False))
    _kill_for_good(family)
    proc.wait()


BANNER = re.compile(rb"^Halvex Player .* (http://127\.0\.0\.1:(\d+)/\S*)\r?\n")


class Server:
    """The launcher serving in the background; `port` is the one its banner names. `wrapper`,
    words put before the launcher's command (strace, a shell), starts in a session of its own,
    so that end() finds what it leaves behind; its standard error is not read."""

    def __init__(self, args=("--port", "0", "--no-open"), env=None, cwd=None, wrapper=()):
        # Under Wine a starting .exe now and then ends before it has written anything: the
        # wineserver ends it with SIGQUIT (seen in 1 of about 60 starts on 2 busy CPUs), or
        # Wine's start fails with exit code 1 and, its messages being off, no word (once in 30
        # busy fault runs). That is Wine's start, not the launcher, which raises no SIGQUIT and
        # says why on every failure. Such a start is tried again, twice at most; any other end
        # without a banner fails at once.
        for attempt in range(3):
            self.proc = subprocess.Popen(list(wrapper) + command(args), cwd=cwd,
                                         env=environment(env), stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL if wrapper else subprocess.PIPE,
                                         start_new_session=bool(wrapper))
            # What runs the launcher, as it is while the launcher serves.
            self.processes = {}
            self.first_line = self.proc.stdout.readline()
            m = BANNER.match(self.first_line)
            if m:
                break
            try:
                code = self.proc.wait(scaled(5))
            except subprocess.TimeoutExpired:
                code = None
            err = self.proc.stderr.read() if code is not None and self.proc.stderr else b""
            self.stop()
            wine_start_failed = (WINDOWS and not wrapper and self.first_line == b""
                                 and (code == -signal.SIGQUIT or (code == 1 and err == b"")))
            if not wine_start_failed or attempt == 2:
                raise AssertionError(f"no banner: {self.first_line!r} {err!r}, "
                                     f"exit code {code}")
        self.url = m.group(1).decode()
        self.port = int(m.group(2))
        self.second_line = self.proc.stdout.readline()
        self.processes = _family(self.proc.pid, True)

    def alive(self):
        return self.proc.poll() is None

    def stop(self, grace=10):
        """Ends the launcher and its wrapper (end()); a second call does nothing more."""
        end(self.proc, grace)
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()

    def left_running(self):
        """Of the processes that ran the launcher while it served, those that still run, as
        (pid, command name, threads that run)."""
        left = []
        for pid in _running(self.processes, _processes()):
            left.append((pid, _name(pid), _threads_alive(pid)))
        return left

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def _name(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return "?"
    return stat[stat.index("(") + 1:stat.rindex(")")]


def listeners(port):
    """The processes that hold a socket listening on TCP port `port`, as (pid, command name):
    under Wine the wineserver keeps a copy of each socket of its programs."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "0A":  # LISTEN
                inodes.add(f"socket:[{fields[9]}]")
    found = []
    if not inodes:
        return found
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            fds = os.listdir(f"/proc/{name}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink(f"/proc/{name}/fd/{fd}") in inodes:
                    found.append((int(name), _name(name)))
                    break
            except OSError:
                continue
    return found


# How long a wineserver at rest may hold a listener's copy after the end before that counts.
WINE_REST_AFTER_S = 60


def port_released(port, most_s=120):
    """Waits until nothing listens on `port` any more; returns None then, or why it still listens.
    Under Wine the wineserver closes its copy of a socket only once it has handled the end of the
    process that held it: 0.3 s on an idle machine, seconds on a busy one, as long as it takes the
    wineserver to get the CPU for it. So the wait goes on while a holder works (it runs, or its CPU
    time grows), and ends once every holder has rested for 2 s (scaled) with the port still held,
    or after `most_s` in all; the reason names each holder, its state and CPU time, and how long
    the wait was. Under Wine a wineserver at rest has also held its copy for about 40 s after
    the end, with the machine's other CPUs busy: there a rest ends the wait only after
    WINE_REST_AFTER_S."""
    started = time.monotonic()
    rest = scaled(2)
    rest_counts_after = WINE_REST_AFTER_S if WINDOWS else 0
    seen = {}  # holder: (CPU ticks, when they last grew or it last ran)
    while True:
        holders = listeners(port)
        if not holders:
            return None
        now = time.monotonic()
        stats = proc_stats()
        idle = True
        for pid, _ in holders:
            fields = stats.get(pid)
            if fields is None:
                continue
            ticks = int(fields[11]) + int(fields[12])
            last = seen.get(pid)
            if last is None or ticks != last[0] or fields[0] == "R":
                seen[pid] = (ticks, now)
            if now - seen[pid][1] < rest:
                idle = False
        if (idle and now - started > rest_counts_after) or now - started > most_s:
            described = "; ".join(
                f"{pid} ({name}, state {stats.get(pid, ['gone'])[0]}, "
                f"{seen.get(pid, (0, 0))[0] / os.sysconf('SC_CLK_TCK'):.2f} s of CPU, idle for "
                f"{now - seen.get(pid, (0, now))[1]:.1f} s)" for pid, name in holders)
            return (f"port {port} still listens {now - started:.1f} s after the end, "
                    f"{'every holder at rest' if idle else 'its holders still busy'}: {described}")
        time.sleep(0.05)


def free_port():
    """A port that no socket of this machine's loopback holds now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _slower():
    """How much longer than natively the launcher may take for a step, for the bounds of waits:
    4 under Wine or an emulator, 1 natively, or what HALVEX_SLOWER says (a busier machine, a
    slower emulator); no test asserts a speed."""
    text = os.environ.get("HALVEX_SLOWER")
    if not text:
        return 4 if WINDOWS or EMULATOR else 1
    try:
        value = float(text)
    except ValueError:
        value = 0
    if not value >= 1:
        fail_setup(f"HALVEX_SLOWER={text!r}: give a number of at least 1")
    return int(value) if value.is_integer() else value


SLOWER = _slower()


def scaled(seconds):
    return seconds * SLOWER


def connect(port, timeout=10):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return s


def exchange(port, request, timeout=20):
    """Sends `request`, half-closes nothing, reads until the server closes; returns all bytes."""
    with connect(port, timeout) as s:
        if request:
            s.sendall(request)
        chunks = []
        while True:
            data = s.recv(65536)
            if not data:
                break
            chunks.append(data)
    return b"".join(chunks)


def header_for(content_type, length):
    return (f"HTTP/1.1 200 OK\r\nContent-Type: {content_type}\r\nContent-Length: {length}\r\n"
            "Connection: close\r\n\r\n").encode()


# Which answer a request gets, as the launcher's route table (src/request.h) gives it, written
# once for every suite: the first route whose key the received bytes contain (a plain,
# case-sensitive search) answers, and the last, keyless, takes the rest. The launcher receives a
# request once, at most RECEIVE_MAX bytes of it, and its search ends at the first zero byte.
# (key, asset file, content type)
ROUTES = [
    (b"screenshot.png", "screenshot.png", "image/png"),
    (b"", "index.html", "text/html; charset=utf-8"),
]
RECEIVE_MAX = 2047


def route_for(request):
    """The asset file whose answer `request` gets, when all of it has arrived before the
    launcher's one receive (bytes that come later are never read for the choice)."""
    searched = request[:RECEIVE_MAX].split(b"\0", 1)[0]
    return next(name for key, name, _ in ROUTES if key in searched)


def answer(name):
    """The whole answer, header and body, that serves the asset file `name`."""
    content_type = next(t for _, n, t in ROUTES if n == name)
    body = asset(name)
    return header_for(content_type, len(body)) + body


def answer_for(request):
    """The whole answer that `request`, arrived in one piece, gets."""
    return answer(route_for(request))


def _identifier(text):
    return re.sub(r"[^0-9A-Za-z]+", "_", text).strip("_")


def add_row_tests(cls, rows, check, name=None):
    """Adds to the TestCase class `cls` one test per row of the table `rows`, so that each row
    runs alone and a failure names it: test_CHECK__ROW calls check(self, *row) (a dict row is
    passed whole), CHECK being check's name and ROW the row's name in letters, digits and
    underscores: name(row) when given, else the row's "what" or first field. A row's test name
    depends on its name alone, so inserting a row renames no other; two rows of one name fail
    the suite as it loads. `python3 SUITE.py CLASS.test_CHECK__ROW` runs one row, `-k CHECK`
    the table."""
    for row in rows:
        if name:
            what = name(row)
        else:
            what = row["what"] if isinstance(row, dict) else row[0]
        test = f"test_{check.__name__}__{_identifier(what)}"
        if hasattr(cls, test) or not _identifier(what):
            raise ValueError(f"{cls.__name__}: row {what!r} gives the test name {test}, "
                             "which is empty or taken: name the row apart")
        if isinstance(row, dict):
            def one(self, row=row):
                check(self, row)
        else:
            def one(self, row=row):
                check(self, *row)
        one.__name__ = one.__qualname__ = test
        one.__doc__ = check.__doc__
        setattr(cls, test, one)


class _Program(unittest.TestProgram):
    """unittest's main, which here also fails a run that selects no test (a -k pattern or a
    name that matches nothing would otherwise pass), and takes HALVEX_SELECT, unittest -k
    patterns separated by spaces, from the environment: `HALVEX_SELECT=PATTERN ctest -R
    '^server_windows$'` runs the matching tests of one suite with its fixtures."""

    def parseArgs(self, argv):
        selected = os.environ.get("HALVEX_SELECT", "").split()
        super().parseArgs(list(argv) + [word for p in selected for word in ("-k", p)])

    def runTests(self):
        if self.test.countTestCases() == 0:
            print("no test matches the selection: `python3 SUITE.py -h` shows how to choose",
                  file=sys.stderr)
            sys.exit(5)
        super().runTests()


unittest.main = _Program


def wait_until(predicate, seconds=10, step=0.05):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def wineserver_pid(prefix):
    """The wineserver of the Wine prefix `prefix`, or None: under Wine the sockets behind the
    .exe's handles live there, and every socket call of the .exe is a request to it."""
    prefix = os.path.realpath(prefix)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if not os.path.basename(os.readlink(f"/proc/{entry}/exe")).startswith("wineserver"):
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)
        except OSError:
            continue
        if os.path.realpath(env.get(b"WINEPREFIX", b"").decode()) == prefix:
            return int(entry)
    return None


def trickling(sockets, every_s=0.5, spread=False, ended=None):
    """Starts a thread that sends one byte on each socket of the list `sockets` (which may grow
    meanwhile) every `every_s` seconds, ignoring sockets the server closed; returns a function
    that stops it and waits for it. With `spread`, the round's sends are spread evenly over
    `every_s` instead of going out at once. With a set `ended`, the index of each socket that the
    server closed goes into it, and that socket is sent nothing more."""
    stop = threading.Event()

    def trickle():
        while not stop.wait(0 if spread and sockets else every_s):
            for i, s in enumerate(list(sockets)):
                if ended is not None and i in ended:
                    continue
                try:
                    s.send(b"x")
                except OSError:
                    if ended is not None:
                        ended.add(i)
                if spread:
                    time.sleep(every_s / len(sockets))

    t = threading.Thread(target=trickle)
    t.start()

    def end():
        stop.set()
        t.join(30)
    return end
