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
"""
import argparse
import collections
import multiprocessing
import os
import random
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
SOCKET_TIMEOUT = 20.0  # far above the server's own bounds (2 s idle, 3 s stalled send)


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
    s = connect(port)
    try:
        s.sendall(head)
        time.sleep(rng.uniform(0.001, 0.03))
        try:
            s.sendall(rest)
        except ConnectionResetError:
            return "reset while the rest of the request was sent"
        got, reset = read_all(s)
    finally:
        s.close()
    return judged(got, reset, harness.answer_for(head))


def judged(got, reset, expected):
    """None when `got` is the whole expected response, else what is wrong with it."""
    if reset or got != expected:
        return (f"{len(got)} of {len(expected)} bytes{' then a reset' if reset else ''}, "
                f"first difference at {first_difference(got, expected)}")
    return None


def delayed_request(port, rng):
    """A connection whose request comes only after a pause, while the server reads others."""
    request = picture_request(rng) if rng.random() < 0.2 else page_request(rng)
    s = connect(port)
    try:
        time.sleep(rng.uniform(0.01, 0.3))
        s.sendall(request)
        got, reset = read_all(s)
    finally:
        s.close()
    return judged(got, reset, harness.answer_for(request))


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
    s = connect(port, rcvbuf)
    try:
        s.sendall(request)
        time.sleep(first_pause)
        got, reset = read_all(s, chunk, pause)
    finally:
        s.close()
    return judged(got, reset, expected)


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
        except OSError as e:
            failure = f"{type(e).__name__}: {e}"
        done[kind] += 1
        if failure:
            done["failed"] += 1
            if len(failures) < 10:
                failures.append(f"{kind}: {failure}")
    return done, failures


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


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wineserver_pid():
    """The wineserver of our prefix: a leaked handle shows as a growing count of its
    descriptors."""
    prefix = harness.wine_environment()["WINEPREFIX"]
    pid = harness.wineserver_pid(prefix)
    if pid is None:
        harness.fail_setup(f"no wineserver runs for {os.path.realpath(prefix)}")
    return pid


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
    failures = []
    with harness.Server() as server:
        pid = server.proc.pid
        rss_launch = rss_kib(pid)
        fds_launch = fd_count(pid)

        # Warm-up: every path once, so that the pages of both assets are resident.
        warm, warm_failures = worker((server.port, 200, args.seed, deadline))
        failures += [f"warm-up {f}" for f in warm_failures]
        for _ in range(3):
            failures += [f"warm-up picture: {f}" for f in
                         filter(None, [one("picture", server.port, random.Random(1))])]
        harness.wait_until(lambda: fd_count(pid) <= fds_launch, seconds=10)
        rss_start = rss_kib(pid)
        fds_start = fd_count(pid)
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
                failures.append(f"{name}: {failure}")

        alive_after = server.alive()
        last = one("page", server.port, random.Random(2)) if alive_after else "server gone"
        if last:
            failures.append(f"final page: {last}")
        harness.wait_until(lambda: fd_count(pid) <= fds_start, seconds=10)
        fds_end = fd_count(pid)
        rss_end = rss_kib(pid)
        if wineserver:
            harness.wait_until(lambda: fd_count(wineserver) <= wineserver_fds_start, seconds=10)
        wineserver_fds_end = fd_count(wineserver) if wineserver else None
        alive_end = server.alive()

    total = sum(v for k, v in done.items() if k != "failed") + 3 + 1
    elapsed = time.monotonic() - started
    print(f"soak ({harness.TARGET}): {total} connections in {elapsed:.1f} s")
    for kind in list(WEIGHTS) + ["idle", "stalled"]:
        print(f"  {kind:20} {done[kind]:7}")
    print(f"  RSS KiB: launch {rss_launch}, start (warm) {rss_start}, end {rss_end}, "
          f"growth {rss_end - rss_start}")
    print(f"  fds: launch {fds_launch}, start {fds_start}, end {fds_end}")
    if wineserver:
        print(f"  wineserver fds: start {wineserver_fds_start}, end {wineserver_fds_end}")
        if wineserver_fds_end - wineserver_fds_start > WINESERVER_FD_SLACK:
            failures.append(f"wineserver descriptors: {wineserver_fds_start} at the start, "
                            f"{wineserver_fds_end} at the end")

    if not alive_end:
        failures.append("the server died")
    # More at the end is a leak; fewer is the Wine process's own, open for a while at the start.
    if fds_end > fds_start:
        failures.append(f"file descriptors: {fds_start} at the start, {fds_end} at the end")
    if rss_end - rss_start > args.rss_growth_kib:
        failures.append(f"resident set grew by {rss_end - rss_start} KiB "
                        f"(allowed {args.rss_growth_kib})")
    ordinary = sum(done[k] for k in ORDINARY)
    for kind in list(WEIGHTS) + ["idle", "stalled"]:
        if done[kind] == 0 and (kind in WEIGHTS or getattr(args, kind) > 0):
            failures.append(f"no {kind} client ran")
    print(f"  ordinary responses checked whole: {ordinary}; failures: {done['failed']}", flush=True)
    if failures:
        for f in failures[:20]:
            print("FAIL: " + f, file=sys.stderr)
        sys.exit(1)
    print("soak passed")


if __name__ == "__main__":
    main()
