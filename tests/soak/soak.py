"""A soak of the real serving loop under faults: many connections from a few client processes,
a mix of ordinary requests and misbehaving clients, against one launcher started with
`--port 0 --no-open`.

Ordinary requests (the page, the picture, garbage bytes, long requests, slow readers, requests
whose later bytes come after the answer was sent) must each get their whole response, byte for
byte. Faulty clients (resets in the middle of a body, resets
right after the request, connections closed without a request, idle connections, stalled
readers) must never stop the server or disturb the next client. At the end the server must still
serve, its resident memory must be flat against the start, and it must hold as many file
descriptors as before (Linux's /proc; under Wine that of the Wine process that runs the .exe).

    python3 tests/soak/soak.py --target native [--requests 100000]
    python3 tests/soak/soak.py --target windows --requests 5000

Everything is bounded: the number of connections, each socket's time-out, and the whole run
(--seconds). The soak ends at whichever bound comes first: how many connections a machine gets
through in the time is its speed, which the benchmarks measure, not this check; every kind of
client must have run, and every one that ran must have been served as above.

A failure gives the client's times (connect, send, first byte, end) and how it ended, beside what
the launcher, run with HALVEX_TRACE_CLOSES, told of a close before the answer was out on that
client's port. The machine is reported apart: a client that sent its request only after the
launcher's bound for a silent connection had passed was starved, and is reported, not failed.
"""
import argparse
import collections
import multiprocessing
import os
import random
import re
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
import harness  # noqa: E402  (parses --target out of the arguments)

# Which answer each request gets is harness.answer_for's to say.
PICTURE_RESPONSE = harness.answer("screenshot.png")
RECEIVE_MAX = harness.RECEIVE_MAX  # what the server reads of a request

# Kinds that the client processes run, with their weights. Each of them keeps one connection in
# one of the server's states for a while: a request that comes only after a pause (reading), a
# slow reader (sending), bytes after the request (draining). Idle connections and stalled
# readers, which the server closes only at its bounds after seconds, run separately, a few in all.
WEIGHTS = {
    "page": 740,
    "picture": 30,
    "garbage": 50,
    "long": 40,
    "slow_reader": 5,
    "slow_picture": 5,
    "delayed_request": 15,
    "late_bytes": 20,
    "paused_picture": 3,
    "reset_mid_body": 35,
    "reset_after_request": 30,
    "connect_close": 50,
}
ORDINARY = {"page", "picture", "garbage", "long", "slow_reader", "slow_picture",
            "delayed_request", "late_bytes", "paused_picture"}
SOCKET_TIMEOUT = 20.0  # far above the server's own bounds (2 s idle, 6 s stalled send)


class Client:
    """One client connection and its timeline on the monotonic clock (which the native
    launcher's trace also uses): when it began to connect, was connected, had sent its request,
    got its first byte and its end, and how it ended. A failure tells all of it."""

    def __init__(self, port, rcvbuf=None):
        self.began = time.monotonic()
        self.connected = self.sending = self.sent = self.first = self.ended = None
        self.got = 0
        self.end = "still open"
        self.local_port = None
        self.s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.s.settimeout(SOCKET_TIMEOUT)
        try:
            self.s.connect(("127.0.0.1", port))
        except socket.timeout:
            self.s.close()
            raise ClientFailed(self, f"its connect was not done in {SOCKET_TIMEOUT:.0f} s")
        self.connected = time.monotonic()
        self.local_port = self.s.getsockname()[1]

    def sendall(self, data):
        if self.sending is None:
            self.sending = time.monotonic()
        try:
            self.s.sendall(data)
        except OSError as e:
            self.end = f"{type(e).__name__} while sending"
            raise ClientFailed(self, f"{type(e).__name__} while it sent its request")
        self.sent = time.monotonic()

    def read_all(self, chunk=1 << 20, pause=0.0):
        """Reads to the end; returns (bytes, whether a reset ended them). A time-out is no end:
        it fails the client with what it had."""
        parts = []
        reset = False
        while True:
            try:
                data = self.s.recv(chunk)
            except ConnectionResetError:
                reset = True
                self.end = "a reset"
                break
            except socket.timeout:
                self.ended = time.monotonic()
                self.end = f"nothing more for {SOCKET_TIMEOUT:.0f} s"
                raise ClientFailed(self, "timed out")
            if self.first is None:
                self.first = time.monotonic()
            if not data:
                self.end = "a clean end"
                break
            parts.append(data)
            self.got += len(data)
            if pause:
                time.sleep(pause)
        self.ended = time.monotonic()
        return b"".join(parts), reset

    def close(self):
        self.s.close()

    def timeline(self):
        """The times in ms after the connect began, and what the client got."""
        def at(t):
            return "-" if t is None else f"{(t - self.began) * 1000:.0f}"
        nothing = self.first is None or (self.got == 0 and self.end != "a reset")
        first = "none" if nothing else at(self.first)
        return (f"client port {self.local_port}, began at {self.began * 1000:.0f} ms; connected "
                f"+{at(self.connected)}, sent from +{at(self.sending)} to +{at(self.sent)}, "
                f"first byte +{first}, end +{at(self.ended)} ms: {self.got} bytes then {self.end}")


class ClientFailed(Exception):
    def __init__(self, client, what):
        super().__init__(what)
        self.client = client
        self.what = what


def page_request(rng):
    path = rng.choice(["/", "/?theme=nord&skin=", "/favicon.ico", "/skins/marble_01.jpg",
                       "/SCREENSHOT.PNG"])
    method = rng.choice(["GET", "GET", "HEAD", "POST"])
    return f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()


def picture_request(rng):
    path = rng.choice(["/screenshot.png", "/old/screenshot.png.bak", "/?x=screenshot.png"])
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()


def garbage(rng):
    """Random bytes, zero bytes included, that can never hold the picture key."""
    data = rng.randbytes(rng.randint(1, RECEIVE_MAX))
    return data.replace(b"screenshot.png", b"screenshot.pnx")


def long_request(rng):
    """A request past what one receive takes. The key ends either exactly at the last byte the
    server reads (picture) or one byte later (page); the rest is padding it never reads."""
    picture = rng.random() < 0.5
    key_end = RECEIVE_MAX if picture else RECEIVE_MAX + 1
    head = b"GET / HTTP/1.1\r\nX-Pad: "
    data = head + b"a" * (key_end - len(head) - len(b"screenshot.png")) + b"screenshot.png"
    data += b"\r\nX-More: " + b"b" * rng.randint(0, 30000) + b"\r\n\r\n"
    return data


def late_bytes(port, rng):
    """A request whose rest (more headers, or a body) follows only after a pause, by when the
    server has answered its first bytes; reading starts after the last byte is sent."""
    picture = rng.random() < 0.5
    head = b"POST /screenshot.png HTTP/1.1\r\n" if picture else b"POST / HTTP/1.1\r\n"
    rest = b"Host: 127.0.0.1\r\nContent-Length: 4000\r\n\r\n" + rng.randbytes(4000)
    c = Client(port)
    try:
        c.sendall(head)
        time.sleep(rng.uniform(0.001, 0.03))
        c.sendall(rest)
        got, reset = c.read_all()
    finally:
        c.close()
    return judged(c, got, reset, harness.answer_for(head))


def judged(client, got, reset, expected):
    """None when `got` is the whole expected response, else the failure."""
    if reset or got != expected:
        return ClientFailed(client, f"{len(got)} of {len(expected)} bytes"
                            f"{' then a reset' if reset else ''}, first difference at "
                            f"{first_difference(got, expected)}")
    return None


def delayed_request(port, rng):
    """A connection whose request comes only after a pause, while the server reads others."""
    request = picture_request(rng) if rng.random() < 0.2 else page_request(rng)
    c = Client(port)
    try:
        time.sleep(rng.uniform(0.01, 0.3))
        c.sendall(request)
        got, reset = c.read_all()
    finally:
        c.close()
    return judged(c, got, reset, harness.answer_for(request))


def connect(port, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(SOCKET_TIMEOUT)
    s.connect(("127.0.0.1", port))
    return s


def read_all(s, chunk=1 << 20, pause=0.0):
    parts = []
    while True:
        try:
            data = s.recv(chunk)
        except ConnectionResetError:
            parts.append(None)
            break
        if not data:
            break
        parts.append(data)
        if pause:
            time.sleep(pause)
    reset = parts and parts[-1] is None
    return b"".join(p for p in parts if p is not None), reset


def reset_close(s):
    """Closes with SO_LINGER 0, so that the peer gets a reset instead of an orderly end."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def exchange(port, request, rcvbuf=None, chunk=1 << 20, pause=0.0, first_pause=0.0):
    """Sends `request` in one piece and reads its answer: None when it is whole, else what is
    wrong with it."""
    expected = harness.answer_for(request)
    c = Client(port, rcvbuf)
    try:
        c.sendall(request)
        time.sleep(first_pause)
        got, reset = c.read_all(chunk, pause)
    finally:
        c.close()
    return judged(c, got, reset, expected)


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def one(kind, port, rng):
    """Runs one connection of `kind`; returns a failure text or None."""
    if kind == "page":
        return exchange(port, page_request(rng))
    if kind == "picture":
        return exchange(port, picture_request(rng))
    if kind == "garbage":
        return exchange(port, garbage(rng))
    if kind == "long":
        return exchange(port, long_request(rng))
    if kind == "slow_reader":
        return exchange(port, page_request(rng), rcvbuf=4096, chunk=4096, pause=0.0005)
    if kind == "slow_picture":
        return exchange(port, picture_request(rng), rcvbuf=16384, chunk=16384, pause=0.002)
    if kind == "paused_picture":
        # Reads nothing for 4 s, longer than the server lets a send move no byte: the client is
        # there all the same, and gets the whole picture.
        return exchange(port, picture_request(rng), first_pause=4.0)
    if kind == "delayed_request":
        return delayed_request(port, rng)
    if kind == "late_bytes":
        return late_bytes(port, rng)
    if kind == "reset_mid_body":
        s = connect(port, rcvbuf=65536)
        s.sendall(picture_request(rng))
        want, got = rng.randint(1, min(512 * 1024, len(PICTURE_RESPONSE) - 1)), 0
        while got < want:
            data = s.recv(min(65536, want - got))
            if not data:
                reset_close(s)
                return f"the body ended after {got} bytes, before the reset"
            got += len(data)
        reset_close(s)
        return None
    if kind == "reset_after_request":
        s = connect(port)
        s.sendall(rng.choice([page_request(rng), picture_request(rng)]))
        reset_close(s)
        return None
    if kind == "connect_close":
        connect(port).close()
        return None
    raise ValueError(kind)


def worker(job):
    """One client process: `count` connections drawn from WEIGHTS, in its own random order."""
    port, count, seed, deadline = job
    rng = random.Random(seed)
    kinds = list(WEIGHTS)
    weights = [WEIGHTS[k] for k in kinds]
    done = collections.Counter()
    failures = []
    for _ in range(count):
        if time.monotonic() > deadline:
            break
        kind = rng.choices(kinds, weights)[0]
        try:
            failure = one(kind, port, rng)
        except ClientFailed as e:
            failure = e
        except OSError as e:
            failure = f"{type(e).__name__}: {e}"
        done[kind] += 1
        if failure:
            done["failed"] += 1
            if len(failures) < 10:
                failures.append(failure_record(kind, failure))
    return done, failures


def failure_record(kind, failure):
    """A failure as the main process takes it: (text, the client's timeline or None)."""
    if isinstance(failure, ClientFailed):
        c = failure.client
        return (f"{kind}: {failure.what}", {
            "text": c.timeline(), "port": c.local_port, "began": c.began,
            "connected": c.connected, "sending": c.sending, "sent": c.sent, "got": c.got,
            "end": c.end, "last": time.monotonic()})
    return (f"{kind}: {failure}", None)


def idle_client(port):
    """Connects and sends nothing; the server must drop it without a byte."""
    s = connect(port)
    try:
        got, _ = read_all(s)
    except socket.timeout:
        return "not dropped within the client's own time-out"
    finally:
        s.close()
    return f"got {len(got)} bytes without asking" if got else None


def stalled_reader(port):
    """Asks for the picture and reads nothing for longer than the server waits on a send; what
    arrives afterwards must be a true beginning of the response, whole or cut."""
    s = connect(port, rcvbuf=4096)
    try:
        s.sendall(picture_request(random.Random(0)))
        time.sleep(4.5)
        got, _ = read_all(s)
    finally:
        s.close()
    if got != PICTURE_RESPONSE[:len(got)]:
        return f"{len(got)} bytes that differ from the response at {first_difference(got, PICTURE_RESPONSE)}"
    return None


def run_holders(port, idle, stalled, spacing, deadline, results):
    """The clients that hold the server for seconds, spaced out while the others run."""
    for i, (name, fn) in enumerate([("idle", idle_client)] * idle + [("stalled", stalled_reader)] * stalled):
        if time.monotonic() + spacing > deadline:
            return
        time.sleep(spacing if i else spacing / 2)
        try:
            results.append((name, fn(port)))
        except OSError as e:
            results.append((name, f"{type(e).__name__}: {e}"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def thread_count(pid):
    """Threads of process pid: under Wine each has descriptors of its own to the wineserver."""
    return len(os.listdir(f"/proc/{pid}/task"))


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


TCP_STATES = {"01": "ESTABLISHED", "02": "SYN_SENT", "03": "SYN_RECV", "04": "FIN_WAIT1",
              "05": "FIN_WAIT2", "06": "TIME_WAIT", "07": "CLOSE", "08": "CLOSE_WAIT",
              "09": "LAST_ACK", "0A": "LISTEN", "0B": "CLOSING"}


def tcp_sockets():
    """{"socket:[inode]": "local port -> remote port STATE"} of the system's IPv4 TCP sockets."""
    found = {}
    with open("/proc/net/tcp") as f:
        for row in f.read().splitlines()[1:]:
            fields = row.split()
            local, remote = (int(a.rsplit(":", 1)[1], 16) for a in fields[1:3])
            found[f"socket:[{fields[9]}]"] = (f"TCP {local} -> {remote} "
                                              f"{TCP_STATES.get(fields[3], fields[3])}")
    return found


def fd_names(pid):
    """{descriptor: what it is} of process pid, a TCP socket with its ports and state."""
    names = {}
    sockets = tcp_sockets()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            name = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:  # closed meanwhile
            continue
        names[int(fd)] = f"{name} ({sockets[name]})" if name in sockets else name
    return names


# How long the launcher's descriptors may take to come back to their count at the start once the
# last client is gone: the draining members' whole bound (DRAINING_MAX_MS) and a margin.
FD_SETTLE_S = 40


def wineserver_pid():
    """The wineserver of our prefix: a leaked handle shows as a growing count of its
    descriptors."""
    prefix = harness.wine_environment()["WINEPREFIX"]
    pid = harness.wineserver_pid(prefix)
    if pid is None:
        harness.fail_setup(f"no wineserver runs for {os.path.realpath(prefix)}")
    return pid


def netstat(names=("ListenOverflows", "ListenDrops", "TCPSynRetrans")):
    """The system's TCP counters of `names` (for the network namespace, so other suites' too): a
    listener whose queue overflows drops the connection's last handshake packet, and the client's
    connect or request waits for retries, seconds each."""
    counters = {}
    with open("/proc/net/netstat") as f:
        rows = f.read().splitlines()
    for head, values in zip(rows[::2], rows[1::2]):
        if head.startswith("TcpExt:"):
            counters = dict(zip(head.split()[1:], map(int, values.split()[1:])))
    return {n: counters.get(n, 0) for n in names}


def cpu_wait_s(pid):
    """Seconds that process pid has waited for a CPU while runnable, in all (schedstat)."""
    try:
        with open(f"/proc/{pid}/schedstat") as f:
            return int(f.read().split()[1]) / 1e9
    except (OSError, IndexError, ValueError):
        return 0.0


def stopped(pid):
    """Whether process pid is stopped (a debugger, SIGSTOP, a suspended session)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] in "Tt"


class MachineDelay:
    """How late a 50 ms sleep of this process wakes, and how long the launcher waits for a CPU
    or is stopped, sampled all through the run: what a starved machine adds to every client's
    times."""

    STEP = 0.05

    def __init__(self, pid):
        self.pid = pid
        # (time, lateness s, the launcher's CPU wait and time stopped since the last sample)
        self.samples = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        wait = cpu_wait_s(self.pid)
        while True:
            before = time.monotonic()
            if self.stop.wait(self.STEP):
                return
            now = time.monotonic()
            waited = cpu_wait_s(self.pid)
            held = waited - wait + (now - before if stopped(self.pid) else 0)
            self.samples.append((now, now - before - self.STEP, held))
            wait = waited

    def end(self):
        self.stop.set()
        self.thread.join()

    def within(self, start, end):
        """The longest lateness and the launcher's CPU wait over [start, end], in ms."""
        inside = [x for x in self.samples if start - self.STEP <= x[0] <= end + self.STEP]
        return (max((x[1] for x in inside), default=0) * 1000, sum(x[2] for x in inside) * 1000)

    def summary(self):
        late = [x[1] for x in self.samples]
        return (f"the soak's 50 ms sleeps woke up to {max(late, default=0) * 1000:.0f} ms late "
                f"({sum(1 for x in late if x > 0.5)} times over 500 ms); the launcher waited "
                f"{sum(x[2] for x in self.samples):.1f} s for a CPU or stopped, in all")


# Early closes that the launcher tells with HALVEX_TRACE_CLOSES set.
TRACE = re.compile(r"early close: peer (-?\d+) state (\w+) why (\w+) age_ms (\d+) "
                   r"sent (\d+) of (\d+) at_ms (\d+)")


def read_trace(stream, traced):
    """Collects the launcher's trace lines by peer port until the stream ends."""
    try:
        for line in stream:
            m = TRACE.search(line.decode(errors="replace"))
            if m:
                port, state, why, age, sent, total, at = m.groups()
                traced[int(port)].append(
                    {"state": state, "why": why, "age_ms": int(age), "sent": int(sent),
                     "total": int(total), "at_ms": int(at)})
    except (OSError, ValueError):  # closed by the server's end
        pass


# The launcher's bound for a connection that sends nothing (READING_MAX_MS), and for an answer
# that moves no byte (SENDING_IDLE_MAX_MS): a launcher that runs answers within them.
READING_MAX_S = 2.0
SENDING_IDLE_MAX_S = 6.0


def explained(text, timeline, traced, delay):
    """A failure with what the launcher tells of its client's connection and what the machine
    added; and whether the design's own bounds account for it: the client sent its request only
    after the launcher's bound for a silent connection had passed (the machine starved the
    client), or it waited out its time-out while the machine held the launcher, or everyone,
    away for all of it but the launcher's own bounds (the machine starved the launcher)."""
    if timeline is None:
        return text, False
    late, cpu_wait = delay.within(timeline["began"], timeline["last"])
    closes = traced.get(timeline["port"], [])
    if not harness.WINDOWS:  # the same clock: only this client's own connection
        closes = [c for c in closes
                  if timeline["began"] * 1000 - 1 <= c["at_ms"] <= timeline["last"] * 1000 + 1]
    told = "; ".join(f"{c['state']}, {c['why']}, {c['age_ms']} ms after its accept, {c['sent']} of "
                     f"{c['total']} bytes taken, at {c['at_ms']} ms" for c in closes[-3:])
    if not harness.WINDOWS:
        told += "".join(
            f" (its bound counted from {c['at_ms'] - c['age_ms']} ms, before the client began to "
            "connect: a stale clock)" for c in closes[-1:]
            if c["at_ms"] - c["age_ms"] < timeline["began"] * 1000 - 1)
    syn = ""
    if timeline["connected"] is not None and timeline["connected"] - timeline["began"] >= 0.9:
        syn = (f"; its connect took {timeline['connected'] - timeline['began']:.1f} s, a SYN "
                 "retry, as when the listener's queue is full (see ListenOverflows)")
    text = (f"{text} [{timeline['text']}; the launcher: "
            f"{'closed it early: ' + told if told else 'no early close of this port'}{syn}; "
            f"the machine meanwhile: sleeps up to {late:.0f} ms late, the launcher waited "
            f"{cpu_wait:.0f} ms for a CPU or stopped]")
    # The launcher counts the bound from its accept, which comes after the client's connect:
    # natively its clock is this one, under Wine the connect stands for the accept.
    bound = [c for c in closes if c["state"] == "reading" and c["why"] == "bound"]
    silent_past_bound = (timeline["got"] == 0 and timeline["sending"] is not None and bound
                         and timeline["end"] in ("a clean end", "a reset"))
    if silent_past_bound:
        c = bound[-1]
        accepted = (timeline["connected"] if harness.WINDOWS
                    else (c["at_ms"] - c["age_ms"]) / 1000)
        silent_past_bound = timeline["sending"] >= accepted + READING_MAX_S
    timed_out = timeline["end"].startswith("nothing more") or timeline["connected"] is None
    held_away = timed_out and max(late, cpu_wait) >= (SOCKET_TIMEOUT - SENDING_IDLE_MAX_S) * 1000
    return text, bool(silent_past_bound or held_away)


# Other programs of the same Wine prefix may open a few descriptors in the shared wineserver
# meanwhile; one leaked socket per connection would add thousands.
WINESERVER_FD_SLACK = 50


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=100000,
                        help="connections from the client processes")
    parser.add_argument("--workers", type=int, default=4, help="client processes")
    parser.add_argument("--idle", type=int, default=4, help="idle connections, in all")
    parser.add_argument("--stalled", type=int, default=2, help="stalled readers, in all")
    parser.add_argument("--spacing", type=float, default=6.0,
                        help="seconds between two idle or stalled clients")
    parser.add_argument("--seconds", type=float, default=290.0, help="bound on the whole run")
    parser.add_argument("--rss-growth-kib", type=int, default=1024,
                        help="allowed growth of the resident set from warm to end")
    parser.add_argument("--seed", type=int, default=8)
    args = parser.parse_args()
    if not sys.platform.startswith("linux"):
        harness.fail_setup("the soak reads /proc: run it on Linux")

    started = time.monotonic()
    deadline = started + args.seconds
    failures = []  # (text, the client's timeline or None)
    traced = collections.defaultdict(list)
    counters_start = netstat()
    with harness.Server(env={"HALVEX_TRACE_CLOSES": "1"}) as server:
        pid = server.proc.pid
        trace_thread = threading.Thread(target=read_trace, args=(server.proc.stderr, traced))
        trace_thread.start()
        delay = MachineDelay(pid)
        rss_launch = rss_kib(pid)
        fds_launch = fd_count(pid)

        # Warm-up: every path once, so that the pages of both assets are resident.
        warm, warm_failures = worker((server.port, 200, args.seed, deadline))
        failures += [("warm-up " + f[0], f[1]) for f in warm_failures]
        for _ in range(3):
            try:
                failure = one("picture", server.port, random.Random(1))
            except ClientFailed as e:
                failure = e
            if failure:
                failures.append(failure_record("warm-up picture", failure))
        harness.wait_until(lambda: fd_count(pid) <= fds_launch, seconds=10)
        rss_start = rss_kib(pid)
        fds_start = fd_count(pid)
        fd_names_start = fd_names(pid)
        threads_start = thread_count(pid)
        wineserver = wineserver_pid() if harness.WINDOWS else None
        wineserver_fds_start = fd_count(wineserver) if wineserver else None

        holders = []
        holder_thread = threading.Thread(
            target=run_holders,
            args=(server.port, args.idle, args.stalled, args.spacing, deadline, holders))
        holder_thread.start()
        per_worker = -(-args.requests // args.workers)
        jobs = [(server.port, per_worker, args.seed * 1000 + i, deadline)
                for i in range(args.workers)]
        done = collections.Counter(warm)
        with multiprocessing.Pool(args.workers) as pool:
            for counts, worker_failures in pool.imap_unordered(worker, jobs):
                done.update(counts)
                failures += worker_failures
        holder_thread.join()
        for name, failure in holders:
            done[name] += 1
            if failure:
                done["failed"] += 1
                failures.append((f"{name}: {failure}", None))

        alive_after = server.alive()
        try:
            last = one("page", server.port, random.Random(2)) if alive_after else "server gone"
        except ClientFailed as e:
            last = e
        if last:
            failures.append(failure_record("final page", last))
        fds_settled = harness.wait_until(lambda: fd_count(pid) <= fds_start, seconds=FD_SETTLE_S)
        fds_end = fd_count(pid)
        fd_names_end = fd_names(pid)
        threads_end = thread_count(pid)
        rss_end = rss_kib(pid)
        delay.end()
        if wineserver:
            harness.wait_until(lambda: fd_count(wineserver) <= wineserver_fds_start, seconds=10)
        wineserver_fds_end = fd_count(wineserver) if wineserver else None
        alive_end = server.alive()
    trace_thread.join(10)
    counters_end = netstat()

    total = sum(v for k, v in done.items() if k != "failed") + 3 + 1
    elapsed = time.monotonic() - started
    print(f"soak ({harness.TARGET}): {total} connections in {elapsed:.1f} s")
    for kind in list(WEIGHTS) + ["idle", "stalled"]:
        print(f"  {kind:20} {done[kind]:7}")
    print(f"  RSS KiB: launch {rss_launch}, start (warm) {rss_start}, end {rss_end}, "
          f"growth {rss_end - rss_start}")
    print(f"  fds: launch {fds_launch}, start {fds_start}, end {fds_end}"
          f"{'' if fds_settled else f' after {FD_SETTLE_S} s'}")
    print("  the system's TCP counters (other programs' too): " + ", ".join(
        f"{n} +{counters_end[n] - counters_start[n]}" for n in counters_start))
    print(f"  the machine: {delay.summary()}")
    print(f"  early closes told by the launcher: {sum(map(len, traced.values()))}")
    if wineserver:
        print(f"  wineserver fds: start {wineserver_fds_start}, end {wineserver_fds_end}")
        if wineserver_fds_end - wineserver_fds_start > WINESERVER_FD_SLACK:
            failures.append((f"wineserver descriptors: {wineserver_fds_start} at the start, "
                             f"{wineserver_fds_end} at the end", None))

    if not alive_end:
        failures.append(("the server died", None))
    # More at the end is a leak; fewer is the Wine process's own, open for a while at the start.
    if fds_end > fds_start:
        new = sorted(set(fd_names_end.items()) - set(fd_names_start.items()))
        failures.append((f"file descriptors: {fds_start} at the start, {fds_end} at the end, "
                         f"{FD_SETTLE_S} s after the last client; new or changed: "
                         + ", ".join(f"{fd} -> {name}" for fd, name in new)
                         + f"; threads {threads_start} at the start, {threads_end} at the end",
                         None))
    if rss_end - rss_start > args.rss_growth_kib:
        failures.append((f"resident set grew by {rss_end - rss_start} KiB "
                         f"(allowed {args.rss_growth_kib})", None))
    ordinary = sum(done[k] for k in ORDINARY)
    for kind in list(WEIGHTS) + ["idle", "stalled"]:
        if done[kind] == 0 and (kind in WEIGHTS or getattr(args, kind) > 0):
            failures.append((f"no {kind} client ran", None))
    judged_failures, starved = [], []
    for text, timeline in failures:
        text, by_bound = explained(text, timeline, traced, delay)
        (starved if by_bound else judged_failures).append(text)
    print(f"  ordinary responses checked whole: {ordinary}; failures: {done['failed']}, of them "
          f"{len(starved)} the machine's (a request sent only after the launcher's bound for a "
          f"silent connection, or a time-out while the machine held the launcher away)",
          flush=True)
    for text in starved:
        print("  the machine's: " + text)
    if judged_failures:
        for f in judged_failures[:20]:
            print("FAIL: " + f, file=sys.stderr)
        sys.exit(1)
    print("soak passed")


if __name__ == "__main__":
    main()
