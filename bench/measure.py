"""Measures the launcher against its peers in one run and prints one table of ratios.

Started by bench/run.sh, which checks the tools and builds the programs first; see
bench/README.md. Every figure that depends on the machine's speed is paired with a peer measured
in the same run, in alternation with it, so that a busy machine slows both alike.
"""
import argparse
import os
import platform
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests", "e2e"))
import harness  # noqa: E402  (the suites' free port and Wine server look-up)

BENCH = os.path.dirname(os.path.abspath(__file__))
PAGE_PATH = "/?theme=github-dark&skin="
PICTURE_PATH = "/screenshot.png"
CELLS = [("page", 1), ("page", 8), ("picture", 1), ("picture", 8)]
# Targets against nginx in every cell: throughput at least this ratio, and CPU per request no
# more than this share of nginx's.
TARGETS = {(asset, clients, "nginx"): 1.1 for asset, clients in CELLS}
CPU_TARGET = 0.85
START_UP_TARGET_MS = 3.0
TRICKLE_TARGET_MS = 10.0
FULL_SET_CPU_TARGET_S = 0.5
MANY_MEMBERS = 500
MANY_TARGET_P99_MS = 100.0
FULL_SET_SECONDS = 5
EXE_OVERHEAD_TARGET = 300 * 1024
PEAK_RSS_TARGET = 4 * 1024 * 1024
REBUILD_TARGET_S = 3.0

failures = []


def fail(message):
    failures.append(message)
    print("bench: " + message, file=sys.stderr)


def http_get(port, path, timeout=10.0):
    """One GET over a new connection; returns (status line, headers text, body) or raises."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        data = bytearray()
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    status, _, headers = head.decode("latin-1").partition("\r\n")
    return status, headers, body


class Server:
    """A contender: started with its port known, probed, and stopped by its own pid."""

    def __init__(self, name, label, argv, port=None, cwd=None, cpu=None):
        self.name, self.label, self.argv, self.port, self.cwd = name, label, argv, port, cwd
        self.cpu = cpu
        self.proc = None

    def start(self, assets):
        argv = self.argv
        if self.cpu is not None:
            argv = ["taskset", "-c", str(self.cpu)] + argv
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(argv, cwd=self.cwd, stdout=subprocess.PIPE,
                                     stderr=self.log, stdin=subprocess.DEVNULL)
        if self.port is None:
            # The launcher's banner and the reference loop's first line both name the port.
            line = self.proc.stdout.readline().decode(errors="replace")
            match = re.search(r"127\.0\.0\.1:(\d+)/|^port (\d+)", line)
            if not match:
                self.stop()
                raise RuntimeError(f"{self.label}: no port in its first line {line!r}")
            self.port = int(match.group(1) or match.group(2))
        self.wait_ready()
        self.probe(assets)

    def wait_ready(self, limit_s=10.0):
        deadline = time.monotonic() + limit_s
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                self.log.seek(0)
                raise RuntimeError(f"{self.label} exited with {self.proc.returncode}: "
                                   f"{self.log.read().decode(errors='replace').strip()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError(f"{self.label} did not listen on port {self.port} in {limit_s} s")

    def probe(self, assets):
        """Both answers must be status 200 and carry the asset files' exact bytes."""
        for path, asset in ((PAGE_PATH, "page"), (PICTURE_PATH, "picture")):
            status, _, body = http_get(self.port, path)
            if not status.startswith("HTTP/1.") or " 200 " not in status + " ":
                raise RuntimeError(f"{self.label}: {path} answered {status!r}")
            if body != assets[asset]:
                raise RuntimeError(f"{self.label}: {path} sent {len(body)} bytes that are not "
                                   f"the {asset} file's {len(assets[asset])}")

    def pid(self):
        return self.proc.pid

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def nginx_server(root_dir, work, cpu):
    """nginx as an independent run sets it up: one worker, sendfile on, the access log off, and
    otherwise its defaults; under a private prefix."""
    port = harness.free_port()
    prefix = os.path.join(work, "nginx")
    os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
    user = ""
    if os.geteuid() == 0:
        import grp
        import pwd
        user = (f"user {pwd.getpwuid(os.getuid()).pw_name} "
                f"{grp.getgrgid(os.getgid()).gr_name};\n")
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""{user}worker_processes 1;
daemon off;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log warn;
events {{ worker_connections 256; }}
http {{
    types {{ text/html html; image/png png; }}
    default_type application/octet-stream;
    access_log off;
    sendfile on;
    client_body_temp_path {prefix}/client_body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    server {{
        listen 127.0.0.1:{port};
        root {root_dir};
        index index.html;
    }}
}}
""")
    return Server("nginx", "nginx (1 worker)", ["nginx", "-p", prefix, "-c", conf], port=port,
                  cpu=cpu)


def python_server(root_dir, cpu, port=None):
    port = port or harness.free_port()
    return Server("python", "python3 -m http.server",
                  [sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(port),
                   "--directory", root_dir], port=port, cpu=cpu)


def cpu_seconds(pid):
    """utime + stime of a process and all its descendants (nginx's master and worker), from
    /proc."""
    stats = harness.proc_stats()
    if pid not in stats:
        return None
    children = {}
    for child, fields in stats.items():
        children.setdefault(int(fields[1]), []).append((child, fields))
    total, todo = int(stats[pid][11]) + int(stats[pid][12]), [pid]
    ticks = os.sysconf("SC_CLK_TCK")
    while todo:
        for child, fields in children.get(todo.pop(), []):
            total += int(fields[11]) + int(fields[12])
            todo.append(child)
    return total / ticks


def wrk(port, path, clients, duration, cpus):
    """Requests per second over closed connections, and wrk's own counts, or None on failure."""
    threads = max(1, min(clients, 4, len(cpus)))
    argv = ["wrk", "-t", str(threads), "-c", str(clients), "-d", f"{duration}s", "--timeout", "5s",
            "-H", "Connection: close", f"http://127.0.0.1:{port}{path}"]
    if cpus:
        argv = ["taskset", "-c", ",".join(map(str, cpus))] + argv
    try:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=duration + 30).stdout
    except subprocess.TimeoutExpired:
        return None
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    total = re.search(r"(\d+) requests in", out)
    if not rate or not total:
        return None
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    return {"rate": float(rate.group(1)), "requests": int(total.group(1)),
            "non2xx": int(bad.group(1)) if bad else 0,
            "errors": sum(map(int, errors.groups())) if errors else 0}


def peak_rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return None


def first_byte_ms(argv, port, cwd=None, limit_s=20.0):
    """Time from exec of `argv` to the first byte of the answer to GET /, in ms."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL)
    try:
        while time.perf_counter() - start < limit_s:
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=limit_s)
            except OSError:
                if proc.poll() is not None:
                    return None
                time.sleep(0.0002)
                continue
            with s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                if s.recv(1):
                    return (time.perf_counter() - start) * 1000
                return None
        return None
    finally:
        proc.terminate()
        proc.wait()


def with_lingering_members(argv, env, members, limit_s):
    """A server started on a free port once it answers, and `members` clients that linger after
    their answer (each request is longer than the one receive): (process, port, sockets). The
    process is None when the server never answered (it has been stopped then)."""
    port = harness.free_port()
    proc = subprocess.Popen(argv + ["--port", str(port), "--no-open", "--quiet"], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    held = []
    deadline = time.monotonic() + limit_s
    while True:
        try:
            http_get(port, PAGE_PATH, timeout=5)
            break
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                proc.kill()
                proc.wait()
                return None, port, held
            time.sleep(0.1)
    request = b"GET / HTTP/1.1\r\nX-Pad: " + b"a" * 2100 + b"\r\n\r\n"
    try:
        for _ in range(members):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            held.append(s)
            s.sendall(request)
            while s.recv(65536):
                pass
    except OSError:
        stop_with(proc, held)
        return None, port, []
    return proc, port, held


def stop_with(proc, held):
    for s in held:
        s.close()
    proc.kill()
    proc.wait()


def trickle_latency(argv, env, members, samples, limit_s=60.0):
    """Milliseconds (median, 99th percentile) from connect to the whole page for a new client,
    while `members` lingering clients each send a byte every 20 ms; None when it cannot be
    measured. Each member's request is longer than the one receive, so that it lingers."""
    proc, port, held = with_lingering_members(argv, env, members, limit_s)
    if proc is None:
        return None
    times = []
    stop_trickling = harness.trickling(held, 0.02)
    try:
        time.sleep(0.2)
        for _ in range(samples):
            started = time.perf_counter()
            _, _, body = http_get(port, PAGE_PATH)
            if not body:
                return None
            times.append((time.perf_counter() - started) * 1000)
            time.sleep(0.01)
    except OSError:
        return None
    finally:
        stop_trickling()
        stop_with(proc, held)
    return median_and_p99(times)


def median_and_p99(times):
    times = sorted(times)
    return statistics.median(times), times[min(len(times) - 1, int(len(times) * 0.99))]


def beside_many_members(argv, env, members, every_s, probes, limit_s=120.0):
    """A new client's milliseconds from connect to the first byte of the page (median, 99th
    percentile over `probes`) while `members` lingering clients each send a byte every
    `every_s`, spread evenly; and how many of those members the server ended meanwhile, all well
    inside their bound. None when it cannot be measured."""
    proc, port, held = with_lingering_members(argv, env, members, limit_s)
    if proc is None:
        return None
    ended, times = set(), []
    stop_trickling = harness.trickling(held, every_s, spread=True, ended=ended)
    try:
        time.sleep(1.0)
        for _ in range(probes):
            started = time.perf_counter()
            with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
                c.sendall(f"GET {PAGE_PATH} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
                if not c.recv(1):
                    return None
                times.append((time.perf_counter() - started) * 1000)
                while c.recv(65536):
                    pass
            time.sleep(0.01)
        # A member that the server closed shows on the next byte or two it sends.
        time.sleep(2 * every_s)
    except OSError:
        return None
    finally:
        stop_trickling()
        stop_with(proc, held)
    return (*median_and_p99(times), len(ended))


def full_set_cpu(argv, env, members, seconds, every_s=1.5, wine_prefix=None, limit_s=60.0):
    """Seconds of CPU that the server (and, with `wine_prefix`, that prefix's wineserver) uses in
    `seconds` while `members` lingering clients each send a byte every `every_s`, spread evenly;
    None when it cannot be measured. With 512 members the set is full and the listener leaves
    the wait."""
    proc, _, held = with_lingering_members(argv, env, members, limit_s)
    if proc is None:
        return None
    try:
        server = [proc.pid] + ([harness.wineserver_pid(wine_prefix)] if wine_prefix else [])
        if None in server:
            return None

        def used():
            return sum(cpu_seconds(pid) or 0.0 for pid in server)

        def trickle(until):
            step = every_s / len(held)
            while time.monotonic() < until:
                for s in held:
                    s.send(b"x")
                    time.sleep(step)
        trickle(time.monotonic() + every_s)  # every member draining, well inside its bound
        before = used()
        trickle(time.monotonic() + seconds)
        return used() - before
    except OSError:
        return None
    finally:
        stop_with(proc, held)


def rebuild_s(tree, asset_file):
    """Seconds for `cmake --build` of the launcher after touching one embedded asset."""
    os.utime(asset_file)
    start = time.perf_counter()
    done = subprocess.run(["cmake", "--build", tree, "--target", "zorvane-halvex"],
                          capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        fail(f"rebuild of {tree} failed:\n{done.stdout}{done.stderr}")
        return None
    return elapsed


def page_load(urls, runs):
    """Median ms from navigation to the load event for each url, from bench/page_load.mjs."""
    argv = ["node", os.path.join(BENCH, "page_load.mjs"), str(runs)] + urls
    done = subprocess.run(argv, capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        fail(f"page load measurement failed:\n{done.stderr.strip()}")
        return None
    values = [float(v) for v in done.stdout.split()]
    return values if len(values) == len(urls) else None


def rate_text(r):
    if r is None:
        return "—"
    return f"{r / 1000:.1f}k req/s" if r >= 1000 else f"{r:.0f} req/s"


def kib(n):
    return f"{n / 1024:.0f} KB"


def mib(n):
    return f"{n / (1024 * 1024):.2f} MB"


def machine_text():
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{len(os.sched_getaffinity(0))} CPUs, {cpu}, Linux {platform.release()}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--launcher", required=True)
    ap.add_argument("--plain", required=True)
    ap.add_argument("--reference", required=True)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--reference-wsapoll", required=True,
                    help="the minimal WSAPoll loop (reference_wsapoll.c) built with MinGW")
    ap.add_argument("--native-tree", required=True)
    ap.add_argument("--windows-tree", required=True)
    ap.add_argument("--assets", required=True, help="folder with index.html and screenshot.png")
    ap.add_argument("--duration", type=float, default=2)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--starts", type=int, default=21)
    ap.add_argument("--loads", type=int, default=10)
    ap.add_argument("--no-browser", action="store_true")
    ap.add_argument("--wine-prefix", required=True)
    a = ap.parse_args()
    if a.smoke:
        a.duration, a.rounds, a.starts, a.loads = 1, 1, 3, 2
    duration = max(1, int(round(a.duration)))

    page_file = os.path.join(a.assets, "index.html")
    picture_file = os.path.join(a.assets, "screenshot.png")
    assets = {}
    for key, path in (("page", page_file), ("picture", picture_file)):
        with open(path, "rb") as f:
            assets[key] = f.read()

    # The servers share the last CPU this process may use, one core each as for a
    # single-threaded loop and one nginx worker; wrk runs on the others. A one-CPU machine shares
    # its CPU.
    usable = sorted(os.sched_getaffinity(0))
    server_cpu = usable[-1] if len(usable) > 1 and shutil.which("taskset") else None
    client_cpus = usable[:-1] if server_cpu is not None else []
    work = tempfile.mkdtemp(prefix="halvex-bench-")
    launcher_argv = ["--port", "0", "--no-open"]
    servers = [
        Server("launcher", "launcher", [a.launcher] + launcher_argv, cpu=server_cpu),
        Server("plain", "launcher, plain close", [a.plain] + launcher_argv, cpu=server_cpu),
        Server("reference", "reference loop", [a.reference, "0", page_file, picture_file],
               cpu=server_cpu),
        nginx_server(a.assets, work, server_cpu),
        python_server(a.assets, server_cpu),
    ]
    paths = {"page": PAGE_PATH, "picture": PICTURE_PATH}
    # rates[name][cell] -> one rate per round; cpu[name][cell] -> µs of CPU per request, per round
    rates = {s.name: {cell: [] for cell in CELLS} for s in servers}
    cpu = {s.name: {cell: [] for cell in CELLS} for s in servers}
    notes = []
    results = {}

    # Build times first, while nothing else of ours runs.
    for tree_name, tree in (("native", a.native_tree), ("Windows", a.windows_tree)):
        for asset, path in (("page", page_file), ("picture", picture_file)):
            results[("rebuild", tree_name, asset)] = rebuild_s(tree, path)

    running = []
    try:
        for s in servers:
            try:
                s.start(assets)
                running.append(s)
            except (RuntimeError, OSError) as e:
                fail(f"{s.label} did not answer: {e}")
        for rnd in range(a.rounds):
            for cell in CELLS:
                asset, clients = cell
                order = running[rnd % len(running):] + running[:rnd % len(running)]
                for s in order:
                    # python is far slower: one round says all there is.
                    if s.name == "python" and rnd > 0:
                        continue
                    before = cpu_seconds(s.pid())
                    r = wrk(s.port, paths[asset], clients, duration, client_cpus)
                    after = cpu_seconds(s.pid())
                    if r is not None and r["requests"] and before is not None and after is not None:
                        cpu[s.name][cell].append((after - before) * 1e6 / r["requests"])
                    if r is None or r["requests"] == 0:
                        fail(f"{s.label}: wrk got no answers for the {asset} at {clients} "
                             f"client(s)")
                        continue
                    if r["non2xx"]:
                        fail(f"{s.label}: {r['non2xx']} answers other than 200 for the {asset}")
                    if r["errors"]:
                        notes.append(f"{s.label}, {asset}, {clients} client(s), round {rnd + 1}: "
                                     f"{r['errors']} socket errors in {r['requests']} requests")
                    rates[s.name][cell].append(r["rate"])
    finally:
        for s in running:
            s.stop()

    # Peak RSS of a fresh launcher that serves only the picture to 8 clients.
    memory = Server("launcher", "launcher", [a.launcher] + launcher_argv, cpu=server_cpu)
    try:
        memory.start(assets)
        r = wrk(memory.port, PICTURE_PATH, 8, duration, client_cpus)
        if r is None or r["requests"] == 0:
            fail("launcher: no answers while measuring its memory")
        results["rss"] = peak_rss(memory.pid())
    except (RuntimeError, OSError) as e:
        fail(f"launcher did not answer for the memory run: {e}")
    finally:
        memory.stop()

    # Start-up: exec to first byte, the two contenders in alternation.
    starts = {"launcher": [], "python": []}
    for _ in range(a.starts):
        port = harness.free_port()
        t = first_byte_ms([a.launcher, "--port", str(port), "--no-open", "--quiet"], port)
        if t is not None:
            starts["launcher"].append(t)
        port = harness.free_port()
        t = first_byte_ms([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(port),
                           "--directory", a.assets], port)
        if t is not None:
            starts["python"].append(t)
    for name, values in starts.items():
        if len(values) < a.starts:
            fail(f"{name}: {a.starts - len(values)} of {a.starts} starts gave no first byte")

    # Navigation to the load event in Chromium: the launcher against nginx with the same file.
    loads = None
    if not a.no_browser:
        pair = [Server("launcher", "launcher", [a.launcher] + launcher_argv),
                nginx_server(a.assets, work, None)]
        started = []
        try:
            for s in pair:
                s.start(assets)
                started.append(s)
            loads = page_load([f"http://127.0.0.1:{s.port}{PAGE_PATH}" for s in pair], a.loads)
        except (RuntimeError, OSError) as e:
            fail(f"page load servers did not answer: {e}")
        finally:
            for s in started:
                s.stop()
    shutil.rmtree(work, ignore_errors=True)

    # A new client behind 32 lingering members that trickle bytes: the .exe under Wine, and the
    # native launcher for comparison.
    samples = 10 if a.smoke else 100
    wine_env = dict(os.environ, WINEPREFIX=a.wine_prefix, WINEDEBUG="-all",
                    WINEDLLOVERRIDES="mscoree,mshtml=")
    wine_env.pop("DISPLAY", None)
    results["trickle_wine"] = trickle_latency([shutil.which("wine") or "wine", a.exe], wine_env,
                                              32, samples)
    results["trickle_native"] = trickle_latency([a.launcher], dict(os.environ), 32, samples)
    for key, label in (("trickle_wine", "the .exe under Wine"), ("trickle_native", "launcher")):
        if results[key] is None:
            fail(f"{label}: no latency behind trickling members")

    # The set full, every member draining: what the .exe and its wineserver use, and the native
    # launcher beside it.
    seconds = 2 if a.smoke else FULL_SET_SECONDS
    results["full_set_wine"] = full_set_cpu([shutil.which("wine") or "wine", a.exe], wine_env,
                                            512, seconds, wine_prefix=a.wine_prefix)
    results["full_set_native"] = full_set_cpu([a.launcher], dict(os.environ), 512, seconds)
    for key, label in (("full_set_wine", "the .exe under Wine"), ("full_set_native", "launcher")):
        if results[key] is None:
            fail(f"{label}: no CPU figure with the set full")

    # A new client beside 500 members that trickle a byte every 100 ms each, under Wine: the .exe
    # and the minimal WSAPoll loop with the same batching, in the same Wine.
    probes = 20 if a.smoke else 200
    wine = shutil.which("wine") or "wine"
    results["many_wine"] = beside_many_members([wine, a.exe], wine_env, MANY_MEMBERS, 0.1, probes)
    results["many_reference"] = beside_many_members(
        [wine, a.reference_wsapoll, page_file], wine_env, MANY_MEMBERS, 0.1, probes)
    for key, label in (("many_wine", "the .exe under Wine"),
                       ("many_reference", "the WSAPoll loop under Wine")):
        if results[key] is None:
            fail(f"{label}: no first byte beside {MANY_MEMBERS} trickling members")

    exe_size = os.path.getsize(a.exe)
    results["exe_overhead"] = exe_size - len(assets["page"]) - len(assets["picture"])

    print_table(a, duration, rates, cpu, starts, results, loads, exe_size, assets, servers, notes)
    if failures:
        print(f"\nbench: {len(failures)} failure(s); see above", file=sys.stderr)
        return 1
    return 0


def verdict(smoke, ok):
    if smoke:
        return "not judged (smoke)"
    return "met" if ok else "**missed**"


def print_table(a, duration, rates, cpu, starts, results, loads, exe_size, assets, servers, notes):
    labels = {s.name: s.label for s in servers}
    med = {name: {cell: (statistics.median(v) if v else None) for cell, v in cells.items()}
           for name, cells in rates.items()}
    cpu_med = {name: {cell: (statistics.median(v) if v else None) for cell, v in cells.items()}
               for name, cells in cpu.items()}
    rows = []

    def with_cpu(name, cell):
        c = cpu_med[name][cell]
        return rate_text(med[name][cell]) + ("" if c is None else f", {c:.0f} µs")

    def paired(name, peer, cell):
        """Median and range of the per-round ratios of two contenders measured side by side."""
        pairs = [x / y for x, y in zip(rates[name][cell], rates[peer][cell]) if y]
        if not pairs:
            return None, None, None
        return statistics.median(pairs), min(pairs), max(pairs)

    for cell in CELLS:
        asset, clients = cell
        measure = f"{asset}, {clients} client{'s' if clients > 1 else ''}"
        for peer in ("nginx", "reference", "python"):
            ratio, low, high = paired("launcher", peer, cell)
            target = TARGETS.get((asset, clients, peer))
            ratio_text = "—" if ratio is None else f"{ratio:.2f}"
            if ratio is not None and high - low > 0.005:
                ratio_text += f" ({low:.2f}–{high:.2f})"
            ours, theirs = cpu_med["launcher"][cell], cpu_med[peer][cell]
            cpu_ok = ours is not None and theirs is not None and ours <= CPU_TARGET * theirs
            rows.append([measure, with_cpu("launcher", cell),
                         f"{labels[peer]} {with_cpu(peer, cell)}", ratio_text,
                         f"≥ {target:.2f}, CPU ≤ {CPU_TARGET:.2f} × peer's" if target else "",
                         verdict(a.smoke, ratio is not None and ratio >= target and cpu_ok)
                         if target else ""])
            measure = ""
    for cell in CELLS:
        asset, clients = cell
        ratio, low, high = paired("launcher", "plain", cell)
        ratio_text = "—" if ratio is None else f"{ratio:.2f} ({low:.2f}–{high:.2f})"
        # Nothing measurable: the rounds' own spread reaches 1, or the cost is under 2 %.
        ok = ratio is not None and (low <= 1.0 <= high or ratio >= 0.98)
        rows.append([f"hardening, {asset}, {clients} client{'s' if clients > 1 else ''}",
                     with_cpu("launcher", cell),
                     f"{labels['plain']} {with_cpu('plain', cell)}", ratio_text,
                     "no measurable cost", verdict(a.smoke, ok)])

    lm = statistics.median(starts["launcher"]) if starts["launcher"] else None
    pm = statistics.median(starts["python"]) if starts["python"] else None
    rows.append([f"start-up, exec to first byte (median of {a.starts})",
                 "—" if lm is None else f"{lm:.2f} ms",
                 "python3 -m http.server " + ("—" if pm is None else f"{pm:.1f} ms"),
                 "—" if lm is None or not pm else f"{lm / pm:.3f}", f"≤ {START_UP_TARGET_MS:g} ms",
                 verdict(a.smoke, lm is not None and lm <= START_UP_TARGET_MS)])
    if loads:
        rows.append([f"page, navigation to load event (Chromium, median of {a.loads})",
                     f"{loads[0]:.1f} ms", f"nginx, same file {loads[1]:.1f} ms",
                     f"{loads[0] / loads[1]:.2f}" if loads[1] else "—", "", ""])
    wine, native = results.get("trickle_wine"), results.get("trickle_native")
    rows.append(["new client behind 32 trickling members, .exe under Wine (median, p99)",
                 "—" if wine is None else f"{wine[0]:.1f} ms, p99 {wine[1]:.1f} ms",
                 "native launcher " + ("—" if native is None else
                                       f"{native[0]:.2f} ms, p99 {native[1]:.1f} ms"),
                 "", f"≤ {TRICKLE_TARGET_MS:g} ms",
                 verdict(a.smoke, wine is not None and wine[0] <= TRICKLE_TARGET_MS)])
    wine, native = results.get("full_set_wine"), results.get("full_set_native")
    seconds = 2 if a.smoke else FULL_SET_SECONDS
    rows.append([f"512 draining members (set full), CPU in {seconds} s, .exe + wineserver",
                 "—" if wine is None else f"{wine:.2f} s",
                 "native launcher " + ("—" if native is None else f"{native:.2f} s"), "",
                 f"≤ {FULL_SET_CPU_TARGET_S:g} s",
                 verdict(a.smoke, wine is not None and wine <= FULL_SET_CPU_TARGET_S)])
    ours, floor = results.get("many_wine"), results.get("many_reference")
    rows.append([f"first byte beside {MANY_MEMBERS} members trickling every 100 ms, Wine "
                 "(median, p99; members ended early)",
                 "—" if ours is None else f"{ours[0]:.1f} ms, p99 {ours[1]:.0f} ms; {ours[2]} ended",
                 "WSAPoll loop " + ("—" if floor is None else
                                    f"{floor[0]:.1f} ms, p99 {floor[1]:.0f} ms; {floor[2]} ended"),
                 "", f"p99 ≤ {MANY_TARGET_P99_MS:g} ms, none ended",
                 verdict(a.smoke, ours is not None and ours[1] <= MANY_TARGET_P99_MS
                         and ours[2] == 0)])
    overhead = results["exe_overhead"]
    rows.append([".exe beyond its two assets", kib(overhead),
                 f".exe {kib(exe_size)} − assets {kib(len(assets['page']) + len(assets['picture']))}",
                 "", "≤ 300 KB", verdict(a.smoke, overhead <= EXE_OVERHEAD_TARGET)])
    rss = results.get("rss")
    rows.append(["peak RSS, picture to 8 clients (VmHWM)", "—" if rss is None else mib(rss),
                 "", "", "≤ 4 MB", verdict(a.smoke, rss is not None and rss <= PEAK_RSS_TARGET)])
    for tree in ("native", "Windows"):
        for asset in ("page", "picture"):
            t = results.get(("rebuild", tree, asset))
            rows.append([f"rebuild after touching the {asset}, {tree}",
                         "—" if t is None else f"{t:.2f} s", "", "", "≤ 3 s",
                         verdict(a.smoke, t is not None and t <= REBUILD_TARGET_S)])

    print(f"Halvex bench{' (smoke)' if a.smoke else ''}: {machine_text()}")
    print(f"page {len(assets['page'])} bytes, picture {len(assets['picture'])} bytes; wrk "
          f"{duration} s per run over closed connections, {a.rounds} round(s) in alternation; "
          f"ratios are launcher / peer, the median of the rounds (their range in brackets); "
          f"beside each rate the server's CPU per request (utime + stime, nginx's worker "
          f"included), the median of the rounds")
    print()
    header = ["Measure", "Launcher, CPU/request", "Peer, same run, CPU/request", "Ratio", "Target",
              "Verdict"]
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    print("| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |")
    if notes:
        print()
        for n in notes:
            print("note: " + n)


if __name__ == "__main__":
    sys.exit(main())
