"""The cost of the Linux build's hardening: the launcher built as every Linux preset builds it
(stack protector, fortified calls, stack-clash and control-flow protection, a static PIE with
full RELRO) beside the same sources with -DHALVEX_HARDEN=OFF (a static non-PIE executable),
measured side by side in one run.

    python3 bench/hardening.py [--rounds N] [--duration S] [--starts N]

Builds both under build/bench-hardening/. Per round and cell (page and picture, 1 and 8
clients), each build serves on its own port on the last CPU while wrk (Connection: close, on the
other CPUs) loads it for S seconds, the two taking turns; the server's CPU per request is its
utime + stime from /proc over the requests wrk counted. Start-up is exec of `--port N --no-open
--quiet` until the first byte of the answer to GET /, the two alternating, N times each. Prints
one table: per build the median over the rounds, and the median (range) of the per-round ratios
hardened / plain.
"""
import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests", "e2e"))
import harness  # noqa: E402  (the suites' free port and Wine server look-up)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "build", "bench-hardening")
BUILDS = {"hardened": ["-DHALVEX_HARDEN=ON"], "plain": ["-DHALVEX_HARDEN=OFF"]}
CELLS = [("page", "/", 1), ("page", "/", 8), ("picture", "/screenshot.png", 1),
         ("picture", "/screenshot.png", 8)]
TICKS = os.sysconf("SC_CLK_TCK")


def fail(message):
    print(f"hardening bench: {message}", file=sys.stderr)
    sys.exit(1)


def need(name, package):
    return shutil.which(name) or fail(f"{name} is missing: install Debian's {package}")


def build(name, options):
    tree = os.path.join(OUT, name)
    for command in (["cmake", "-S", ROOT, "-B", tree, "-DHALVEX_TESTS=OFF",
                     "-DCMAKE_BUILD_TYPE=Release", *options],
                    ["cmake", "--build", tree, "-j", "6", "--target", "zorvane-halvex"]):
        p = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if p.returncode != 0:
            fail(f"{' '.join(command)}:\n{p.stdout.decode()[-2000:]}")
    return os.path.join(tree, "zorvane-halvex")


def first_byte(port, path="/"):
    """The first byte of the answer to GET path, or None while nothing listens."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            return s.recv(1)
    except ConnectionRefusedError:
        return None


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


class Server:
    def __init__(self, binary, server_cpu):
        self.port = harness.free_port()
        self.proc = subprocess.Popen(["taskset", "-c", str(server_cpu), binary, "--port",
                                      str(self.port), "--no-open", "--quiet"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while first_byte(self.port) is None:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                fail(f"{binary} did not serve")
            time.sleep(0.01)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def wrk(port, path, clients, duration, cpus):
    threads = min(clients, 4, len(cpus))
    p = subprocess.run(["taskset", "-c", ",".join(map(str, cpus)), "wrk", "-t", str(threads),
                        "-c", str(clients), "-d", f"{duration}s", "-H", "Connection: close",
                        f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True)
    m = re.search(r"(\d+) requests in", p.stdout)
    if p.returncode != 0 or not m or "Non-2xx" in p.stdout:
        fail(f"wrk failed on port {port}{path}:\n{p.stdout}{p.stderr}")
    return int(m.group(1)), float(re.search(r"Requests/sec:\s+([\d.]+)", p.stdout).group(1))


def start_up(binary):
    port = harness.free_port()
    begin = time.perf_counter()
    proc = subprocess.Popen([binary, "--port", str(port), "--no-open", "--quiet"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    while first_byte(port) is None:
        if proc.poll() is not None:
            fail(f"{binary} ended before serving")
    elapsed = time.perf_counter() - begin
    proc.kill()
    proc.wait()
    return elapsed


def ratio_text(values):
    return f"{statistics.median(values):.2f} ({min(values):.2f}–{max(values):.2f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--duration", type=int, default=4)
    parser.add_argument("--starts", type=int, default=21)
    args = parser.parse_args()
    need("wrk", "wrk")
    need("taskset", "util-linux")
    binaries = {name: build(name, options) for name, options in BUILDS.items()}
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        fail("needs two CPUs: one for the servers, one for wrk")
    server_cpu, client_cpus = cpus[-1], cpus[:-1]

    servers = {name: Server(binary, server_cpu) for name, binary in binaries.items()}
    per_request = {(cell, name): [] for cell in CELLS for name in BUILDS}
    rates = {(cell, name): [] for cell in CELLS for name in BUILDS}
    ratios = {cell: [] for cell in CELLS}
    try:
        for round_number in range(args.rounds):
            for cell in CELLS:
                _, path, clients = cell
                # The two take turns; which goes first alternates by round.
                order = list(BUILDS) if round_number % 2 == 0 else list(reversed(BUILDS))
                this_round = {}
                for name in order:
                    s = servers[name]
                    before = cpu_seconds(s.proc.pid)
                    requests, rate = wrk(s.port, path, clients, args.duration, client_cpus)
                    this_round[name] = (cpu_seconds(s.proc.pid) - before) / requests
                    per_request[(cell, name)].append(this_round[name])
                    rates[(cell, name)].append(rate)
                ratios[cell].append(this_round["hardened"] / this_round["plain"])
    finally:
        for s in servers.values():
            s.stop()
    starts = {name: [] for name in BUILDS}
    for _ in range(args.starts):
        for name, binary in binaries.items():
            starts[name].append(start_up(binary))

    print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}; {args.rounds} rounds of "
          f"{args.duration} s per cell and build; servers on CPU {server_cpu}")
    print("| Cell | Hardened: req/s, CPU µs/request | Plain: req/s, CPU µs/request "
          "| CPU per request, hardened / plain |")
    print("|---|---|---|---|")
    for cell in CELLS:
        asset, _, clients = cell
        shown = [f"{statistics.median(rates[(cell, n)]) / 1000:.1f}k, "
                 f"{statistics.median(per_request[(cell, n)]) * 1e6:.0f}" for n in BUILDS]
        print(f"| {asset}, {clients} client{'s' if clients > 1 else ''} | {shown[0]} | "
              f"{shown[1]} | {ratio_text(ratios[cell])} |")
    shown = [f"{statistics.median(starts[n]) * 1000:.2f} ms" for n in BUILDS]
    start_ratios = [h / p for h, p in zip(starts["hardened"], starts["plain"])]
    print(f"| start-up, exec to first byte (median of {args.starts}) | {shown[0]} | {shown[1]} | "
          f"{ratio_text(start_ratios)} |")
    sizes = [os.path.getsize(binaries[n]) for n in BUILDS]
    print(f"| size of the executable | {sizes[0]:,} bytes | {sizes[1]:,} bytes | "
          f"{sizes[0] / sizes[1]:.3f} |")


if __name__ == "__main__":
    main()
