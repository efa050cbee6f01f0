"""The connection set under a crowd: how one client fares beside many others of another shape.

    python3 bench/crowd.py --launcher BIN [--exe EXE --wine-prefix DIR] [--also NAME=BIN]
                           [--rounds N] [--only ROW ...]

Rows (each prints one line; see bench/README.md, "Under a crowd"):
  late_probe    a client that sends its request 5 ms after connecting, beside wrk -c8 on the
                page: its time from connect to the whole page, p50 / p99 of 200
  upload        an 8 MiB body after a POST head, beside 8 page clients, against the same alone:
                MiB/s and the ratio
  tricklers     a newcomer's first byte beside 520 clients that each send an unfinished head and
                then a byte a second (every member drains, the set is full): p50 / p99 of 50; and
                the same with 80 such clients under a descriptor limit of 64 (natively)
  connect       a newcomer's connect beside ten clients uploading 1 MiB bodies, and beside 50
                that half-close after their request: p50 / p99 of 200, and how many of those
                clients ended without their whole answer
  half_closed   10 picture clients that half-close after the request and read 8 KiB/s: CPU of
                the server (and under Wine its wineserver) over 10 s
  page1         the page at one client (wrk -c1), the launcher against nginx and every --also
                binary, round by round: rate and CPU per request, medians and ratios
  late_bytes    clients that send a byte as their answer's first byte arrives (the page, the
                picture, the page to a client that shrinks its receive buffer after connecting):
                how many of --late-rounds each were reset, a reset after the end included
  pause         picture readers that read nothing for 3.5 and 5 s, then send a byte and read on:
                the bytes each got and whether a reset cut it
  slow_readers  a newcomer's first byte beside 520 page readers with a 4 KiB receive buffer that
                read 4 KiB/s (only readers fill the set): p50 / p99 of 50
  limit64       200 clients at once under a descriptor limit of 64 (natively): ms from connect to
                the whole page, p50 / p99 / max, and how many ended without it
  eviction      32 picture readers at 200 kB/s beside 500 silent connections, each opened again
                as soon as it is closed (the set full): how many readers were cut
  storm         2000 connections opened and closed at once without a request, from 4 threads:
                connections a second, and the listeners' queue overflows the system counted

The servers run on the last CPU this process may use, the crowd on the others.
"""
import argparse
import os
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import measure  # noqa: E402  (wrk, nginx, CPU of a process tree)
import harness  # noqa: E402  (imported by measure from tests/e2e)

GET_PAGE = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
GET_PICTURE = b"GET /screenshot.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def cpus():
    usable = sorted(os.sched_getaffinity(0))
    return usable[-1], usable[:-1]


def start(argv, env=None, cpu=None, limit=None):
    """A launcher serving on a port of its own choosing: (process, port)."""
    if cpu is not None:
        argv = ["taskset", "-c", str(cpu)] + argv

    def lower():
        if limit:
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    proc = subprocess.Popen(argv + ["--port", "0", "--no-open"], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=lower)
    m = harness.BANNER.match(proc.stdout.readline())
    if not m:
        proc.kill()
        raise RuntimeError(f"{argv}: no banner")
    return proc, int(m.group(2))


def stop(proc):
    harness.end(proc)
    proc.stdout.close()


def read_to_end(s):
    got = 0
    while True:
        data = s.recv(1 << 16)
        if not data:
            return got
        got += len(data)


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def late_probe(port, client_cpus, samples=200, watched=None):
    """ms from connect to the whole page for a client that waits 5 ms before its request, while
    wrk -c8 fetches the page; and the most descriptors that the process `watched` (under Wine
    the wineserver, which holds the sockets) had open at once, sampled after each probe."""
    wrk = subprocess.Popen(["taskset", "-c", ",".join(map(str, client_cpus)), "wrk", "-t2", "-c8",
                            "-d60s", "-H", "Connection: close",
                            f"http://127.0.0.1:{port}/"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    times, most = [], 0
    try:
        time.sleep(1.0)
        for _ in range(samples):
            if watched:
                most = max(most, len(os.listdir(f"/proc/{watched}/fd")))
            started = time.perf_counter()
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                time.sleep(0.005)
                s.sendall(GET_PAGE)
                read_to_end(s)
            times.append((time.perf_counter() - started) * 1000 - 5.0)
            time.sleep(0.02)
    finally:
        wrk.kill()
        wrk.wait()
    return times, most


def upload_rate(port, crowd, size=8 << 20):
    """MiB/s at which an 8 MiB body after a POST head is taken, with `crowd` page clients."""
    stop_crowd = threading.Event()

    def page_client():
        while not stop_crowd.is_set():
            try:
                harness.exchange(port, GET_PAGE, timeout=30)
            except OSError:
                pass
    threads = [threading.Thread(target=page_client) for _ in range(crowd)]
    for t in threads:
        t.start()
    try:
        time.sleep(0.3)
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            s.sendall(f"POST / HTTP/1.1\r\nContent-Length: {size}\r\n\r\n".encode())
            reader = threading.Thread(target=read_to_end, args=(s,))
            reader.start()
            chunk = b"\0" * 65536
            started = time.perf_counter()
            for _ in range(size // len(chunk)):
                s.sendall(chunk)
            took = time.perf_counter() - started
            s.shutdown(socket.SHUT_WR)
            reader.join(60)
        return size / took / (1 << 20)
    finally:
        stop_crowd.set()
        for t in threads:
            t.join()


def newcomers_beside_tricklers(port, tricklers, samples=50):
    """ms from connect to the first byte of the page for newcomers beside `tricklers` clients
    that each sent an unfinished head and then send a byte a second."""
    held = []
    stop_trickling = harness.trickling(held)
    times = []
    try:
        for i in range(tricklers):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            held.append(s)
            if i % 8 == 7:
                time.sleep(0.005)
        time.sleep(0.5)
        for s in held:
            try:
                s.send(b"GET / HTTP/1.1\r\nX-Trickle: ")
            except OSError:
                pass
        time.sleep(1.5)
        for _ in range(samples):
            started = time.perf_counter()
            with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
                s.sendall(GET_PAGE)
                s.recv(1)
                times.append((time.perf_counter() - started) * 1000)
            time.sleep(0.05)
    finally:
        stop_trickling()
        for s in held:
            s.close()
    return times


def connect_beside(port, crowd, kind, probes=200):
    """ms that a newcomer's connect takes (p50, p99 of `probes`) beside `crowd` clients of `kind`
    ("upload": a POST with a 1 MiB body, again and again; "half_close": a page request, the
    sending side shut, the answer read), and how many of those clients ended without their whole
    answer."""
    stop_crowd = threading.Event()
    unanswered = []
    body = b"\0" * (1 << 20)
    head = f"POST / HTTP/1.1\r\nContent-Length: {len(body)}\r\n\r\n".encode()
    expected = None

    def client():
        while not stop_crowd.is_set():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                    if kind == "upload":
                        s.sendall(head + body)
                    else:
                        s.sendall(GET_PAGE)
                        s.shutdown(socket.SHUT_WR)
                    got = read_to_end(s)
                if got != expected:
                    unanswered.append(got)
            except OSError as e:
                unanswered.append(str(e))
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(GET_PAGE)
        expected = read_to_end(s)
    threads = [threading.Thread(target=client) for _ in range(crowd)]
    for t in threads:
        t.start()
    times = []
    try:
        time.sleep(1.0)
        for _ in range(probes):
            started = time.perf_counter()
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                times.append((time.perf_counter() - started) * 1000)
                s.sendall(GET_PAGE)
                read_to_end(s)
            time.sleep(0.02)
    finally:
        stop_crowd.set()
        for t in threads:
            t.join(60)
    return times, unanswered


def half_closed_cpu(proc, port, server_pids, seconds=10.0, readers=10, rate=8192):
    """CPU seconds of `server_pids` over `seconds` while `readers` picture clients half-close
    after their request and read `rate` bytes a second."""
    stop_reading = threading.Event()

    def reader():
        while not stop_reading.is_set():
            with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
                s.sendall(GET_PICTURE)
                s.shutdown(socket.SHUT_WR)
                while not stop_reading.is_set():
                    data = s.recv(1024)
                    if not data:
                        break
                    time.sleep(len(data) / rate)
    threads = [threading.Thread(target=reader) for _ in range(readers)]
    for t in threads:
        t.start()
    try:
        time.sleep(1.0)
        before = sum(measure.cpu_seconds(p) or 0.0 for p in server_pids)
        time.sleep(seconds)
        return sum(measure.cpu_seconds(p) or 0.0 for p in server_pids) - before
    finally:
        stop_reading.set()
        for t in threads:
            t.join(30)


def page1(contenders, rounds, server_cpu, client_cpus, duration=2):
    """{name: ([rates], [µs CPU per request])}, the contenders taking turns round by round."""
    out = {name: ([], []) for name, _ in contenders}
    for rnd in range(rounds):
        order = contenders[rnd % len(contenders):] + contenders[:rnd % len(contenders)]
        for name, server in order:
            before = measure.cpu_seconds(server.pid())
            r = measure.wrk(server.port, measure.PAGE_PATH, 1, duration, client_cpus)
            after = measure.cpu_seconds(server.pid())
            if r and r["requests"]:
                out[name][0].append(r["rate"])
                out[name][1].append((after - before) * 1e6 / r["requests"])
    return out


def late_byte_resets(port, request, rounds, rcvbuf_before=None, rcvbuf_after=None):
    """How many of `rounds` clients that send a byte as the first byte of their answer arrives
    were reset, the socket's error after a clean end counted (a client that had not read all by
    then would have lost the rest)."""
    resets = 0
    for _ in range(rounds):
        s = socket.socket()
        try:
            if rcvbuf_before:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf_before)
            s.settimeout(30)
            s.connect(("127.0.0.1", port))
            if rcvbuf_after:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf_after)
            s.sendall(request)
            s.recv(1)
            s.sendall(b"x")
            read_to_end(s)
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                resets += 1
        except OSError:
            resets += 1
        finally:
            s.close()
    return resets


def paused_readers(port, pauses=(3.5, 5.0)):
    """{pause: (bytes got, reset)} of picture readers that read nothing for each pause, then send
    a byte and read on."""
    out = {}

    def reader(pause):
        got = 0
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
                s.sendall(GET_PICTURE)
                time.sleep(pause)
                s.sendall(b"x")
                while True:
                    data = s.recv(1 << 16)
                    if not data:
                        break
                    got += len(data)
            out[pause] = (got, False)
        except OSError:
            out[pause] = (got, True)
    threads = [threading.Thread(target=reader, args=(p,)) for p in pauses]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    return out


def newcomers_beside_slow_readers(port, readers=520, samples=50, rate=4096):
    """ms from connect to the first byte of the page for newcomers beside `readers` page clients
    with a 4 KiB receive buffer that read `rate` bytes a second."""
    stop_reading = threading.Event()
    held = []
    for i in range(readers):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(60)
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(GET_PAGE)
        except OSError:
            s.close()
            continue
        held.append(s)
        if i % 8 == 7:
            time.sleep(0.005)

    def read_slowly():
        while not stop_reading.is_set():
            for s in list(held):
                try:
                    s.setblocking(False)
                    if not s.recv(rate // 10):
                        held.remove(s)
                except BlockingIOError:
                    pass
                except OSError:
                    held.remove(s)
            time.sleep(0.1)
    reading = threading.Thread(target=read_slowly)
    reading.start()
    times = []
    try:
        time.sleep(1.0)
        for _ in range(samples):
            started = time.perf_counter()
            with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
                s.sendall(GET_PAGE)
                s.recv(1)
                times.append((time.perf_counter() - started) * 1000)
            time.sleep(0.05)
    finally:
        stop_reading.set()
        reading.join(30)
        for s in held:
            s.close()
    return times


def clients_at_once(port, count=200):
    """ms from connect to the whole page for `count` clients that connect at once, and how many
    ended without it."""
    expected = len(harness.exchange(port, GET_PAGE, timeout=30))
    times, lost = [], []
    start = threading.Event()

    def client():
        start.wait()
        started = time.perf_counter()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
                s.sendall(GET_PAGE)
                got = read_to_end(s)
            if got == expected:
                times.append((time.perf_counter() - started) * 1000)
            else:
                lost.append(got)
        except OSError as e:
            lost.append(str(e))
    threads = [threading.Thread(target=client) for _ in range(count)]
    for t in threads:
        t.start()
    start.set()
    for t in threads:
        t.join(120)
    return times, lost


def readers_beside_silent_churn(port, readers=32, silent=500, rate=200_000):
    """How many of `readers` picture readers at `rate` bytes a second were cut while `silent`
    connections that send nothing are opened again as soon as the server closes them."""
    stop = threading.Event()

    def churn():
        held = []
        while not stop.is_set():
            while len(held) < silent and not stop.is_set():
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", port))
                held.append(s)
            time.sleep(0.05)
            for s in list(held):
                try:
                    if s.recv(1) == b"":
                        held.remove(s)
                        s.close()
                except BlockingIOError:
                    pass
                except OSError:
                    held.remove(s)
                    s.close()
        for s in held:
            s.close()
    churning = threading.Thread(target=churn)
    churning.start()
    expected = None
    cut = []

    def reader():
        got = 0
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
                s.sendall(GET_PICTURE)
                t0 = time.monotonic()
                while True:
                    data = s.recv(8192)
                    if not data:
                        break
                    got += len(data)
                    ahead = got / rate - (time.monotonic() - t0)
                    if ahead > 0:
                        time.sleep(ahead)
        except OSError:
            pass
        if got != expected:
            cut.append(got)
    try:
        expected = len(harness.exchange(port, GET_PICTURE, timeout=30))
        time.sleep(2.0)
        threads = [threading.Thread(target=reader) for _ in range(readers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(180)
    finally:
        stop.set()
        churning.join(60)
    return cut


def listen_overflows():
    """The system's count of connections dropped because a listener's queue was full."""
    with open("/proc/net/netstat") as f:
        rows = [line.split() for line in f if line.startswith("TcpExt:")]
    return int(dict(zip(rows[0], rows[1])).get("ListenOverflows", 0))


def connect_storm(port, count=2000, threads=4):
    """(connections a second, queue overflows) for `count` connections opened and closed at once
    without a request."""
    def client():
        for _ in range(count // threads):
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=30):
                    pass
            except OSError:
                pass
    before = listen_overflows()
    started = time.perf_counter()
    workers = [threading.Thread(target=client) for _ in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join(300)
    took = time.perf_counter() - started
    return count / took, listen_overflows() - before


def line(*words):
    print("  ".join(str(w) for w in words), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--launcher", required=True)
    ap.add_argument("--exe")
    ap.add_argument("--wine-prefix")
    ap.add_argument("--also", action="append", default=[], help="NAME=BINARY, another launcher")
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--only", nargs="*")
    ap.add_argument("--late-rounds", type=int, default=2000)
    a = ap.parse_args()
    server_cpu, client_cpus = cpus()
    want = lambda row: not a.only or row in a.only  # noqa: E731
    targets = [("native", [a.launcher], None, None)]
    if a.exe:
        env = dict(harness.wine_environment(), WINEPREFIX=os.path.realpath(a.wine_prefix))
        targets.append(("Wine", ["wine", a.exe], env, a.wine_prefix))

    for label, argv, env, prefix in targets:
        if want("late_probe"):
            proc, port = start(argv, env, server_cpu)
            try:
                watched = harness.wineserver_pid(prefix) if prefix else proc.pid
                t, most = late_probe(port, client_cpus, watched=watched)
                line(label, "late_probe beside wrk -c8: ms p50", f"{pct(t, 50):.2f}", "p99",
                     f"{pct(t, 99):.2f}", "max", f"{max(t):.2f}",
                     "most descriptors of the " + ("wineserver" if prefix else "server"), most)
            finally:
                stop(proc)
        if want("upload"):
            proc, port = start(argv, env, server_cpu)
            try:
                alone = upload_rate(port, 0)
                beside = upload_rate(port, 8)
                line(label, "upload 8 MiB: MiB/s alone", f"{alone:.1f}", "beside 8 page clients",
                     f"{beside:.1f}", "ratio", f"{beside / alone:.2f}")
            finally:
                stop(proc)
        if want("tricklers"):
            shapes = [(520, None)] + ([(80, 64)] if env is None else [])
            for count, limit in shapes:
                proc, port = start(argv, env, server_cpu, limit)
                try:
                    t = newcomers_beside_tricklers(port, count)
                    shape = f" (descriptor limit {limit})" if limit else ""
                    line(label, f"newcomer beside {count} tricklers{shape}: first byte ms p50",
                         f"{pct(t, 50):.2f}", "p99", f"{pct(t, 99):.2f}")
                finally:
                    stop(proc)
        if want("connect"):
            for crowd, kind in ((10, "upload"), (50, "half_close")):
                proc, port = start(argv, env, server_cpu)
                try:
                    t, lost = connect_beside(port, crowd, kind)
                    line(label, f"connect beside {crowd} clients ({kind}): ms p50",
                         f"{pct(t, 50):.2f}", "p99", f"{pct(t, 99):.2f}", "ended without answer",
                         len(lost), *sorted(set(map(str, lost)))[:3])
                finally:
                    stop(proc)
        if want("late_bytes"):
            proc, port = start(argv, env, server_cpu)
            try:
                n = a.late_rounds
                shapes = [("the page", GET_PAGE, None, None),
                          ("the picture", GET_PICTURE, None, None),
                          ("the page, receive buffer 256 KiB then 4 KiB", GET_PAGE, 256 << 10,
                           4096)]
                for name, request, before, after in shapes:
                    line(label, f"a byte at the first byte of {name}: resets",
                         late_byte_resets(port, request, n, before, after), "of", n)
            finally:
                stop(proc)
        if want("pause"):
            proc, port = start(argv, env, server_cpu)
            try:
                for pause, (got, reset) in sorted(paused_readers(port).items()):
                    line(label, f"picture reader paused {pause} s, then a byte: bytes", got,
                         "reset" if reset else "clean end")
            finally:
                stop(proc)
        if want("slow_readers"):
            proc, port = start(argv, env, server_cpu)
            try:
                t = newcomers_beside_slow_readers(port)
                line(label, "newcomer beside 520 slow page readers: first byte ms p50",
                     f"{pct(t, 50):.2f}", "p99", f"{pct(t, 99):.2f}")
            finally:
                stop(proc)
        if want("limit64") and env is None:
            proc, port = start(argv, env, server_cpu, 64)
            try:
                t, lost = clients_at_once(port)
                line(label, "200 clients at once, descriptor limit 64: whole page ms p50",
                     f"{pct(t, 50):.1f}" if t else "-", "p99", f"{pct(t, 99):.1f}" if t else "-",
                     "max", f"{max(t):.1f}" if t else "-", "without it", len(lost))
            finally:
                stop(proc)
        if want("eviction"):
            proc, port = start(argv, env, server_cpu)
            try:
                cut = readers_beside_silent_churn(port)
                line(label, "32 picture readers beside 500 silent connections: cut", len(cut),
                     *sorted(cut)[:4])
            finally:
                stop(proc)
        if want("storm"):
            proc, port = start(argv, env, server_cpu)
            try:
                rate, overflows = connect_storm(port)
                line(label, "2000 connect-and-close: per s", f"{rate:.0f}", "queue overflows",
                     overflows)
            finally:
                stop(proc)
        if want("half_closed"):
            proc, port = start(argv, env, server_cpu)
            try:
                pids = [proc.pid] + ([harness.wineserver_pid(prefix)] if prefix else [])
                used = half_closed_cpu(proc, port, [p for p in pids if p])
                line(label, "10 half-closed picture readers at 8 KiB/s: CPU s in 10 s",
                     f"{used:.2f}")
            finally:
                stop(proc)

    if want("page1"):
        work = tempfile.mkdtemp(prefix="halvex-crowd-")
        servers = [("launcher", measure.Server("launcher", "launcher",
                                               [a.launcher, "--port", "0", "--no-open"],
                                               cpu=server_cpu))]
        for also in a.also:
            name, binary = also.split("=", 1)
            servers.append((name, measure.Server(name, name, [binary, "--port", "0", "--no-open"],
                                                 cpu=server_cpu)))
        assets = {}
        for key, name in (("page", "index.html"), ("picture", "screenshot.png")):
            with open(os.path.join(harness.ASSETS, name), "rb") as f:
                assets[key] = f.read()
        servers.append(("nginx", measure.nginx_server(harness.ASSETS, work, server_cpu)))
        for _, s in servers:
            s.start(assets)
        try:
            out = page1(servers, a.rounds, server_cpu, client_cpus)
        finally:
            for _, s in servers:
                s.stop()
        n_rate = out["nginx"][0]
        n_cpu = out["nginx"][1]
        for name, (rates, cpu) in out.items():
            ratios = [r / n for r, n in zip(rates, n_rate)]
            cpu_ratios = [c / n for c, n in zip(cpu, n_cpu)]
            line("page, 1 client:", name, f"{statistics.median(rates) / 1000:.2f}k req/s",
                 f"{statistics.median(cpu):.1f} µs/req", "rate / nginx",
                 f"{statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})",
                 "CPU / nginx",
                 f"{statistics.median(cpu_ratios):.2f} ({min(cpu_ratios):.2f}-"
                 f"{max(cpu_ratios):.2f})")


if __name__ == "__main__":
    main()
