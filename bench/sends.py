"""The ways of sending an answer, side by side in one run: every cell (page and picture, 1 and
8 clients) for each launcher given and nginx, the contenders taking turns round by round, with
each one's CPU per request and, with --perf, where its cycles go.

    python3 bench/sends.py NAME=BINARY ... [--base NAME] [--rounds N] [--duration S]
                           [--perf DIR]

Every ratio is the median of the per-round ratios, with their range; against nginx (one worker,
sendfile on) and against --base (by default the first launcher named). The servers run on the
last CPU this process may use, wrk on the others. See "Which send" in bench/README.md.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import measure  # noqa: E402  (wrk, nginx, CPU of a process tree)
import harness  # noqa: E402  (imported by measure from tests/e2e)

PATHS = {"page": measure.PAGE_PATH, "picture": measure.PICTURE_PATH}


def ratio_text(values):
    return f"{statistics.median(values):.2f} ({min(values):.2f}–{max(values):.2f})"


def profile(server, path, clients, duration, client_cpus, out_dir, name):
    """perf's samples of the server's CPU over one wrk run; its top lines by the symbol's own
    share."""
    data = os.path.join(out_dir, f"{name}-{path.strip('/').split('?')[0] or 'page'}-{clients}.data")
    stats = harness.proc_stats()
    pids, todo = [server.pid()], [server.pid()]
    while todo:  # nginx's worker beside its master
        parent = todo.pop()
        kids = [pid for pid, fields in stats.items() if int(fields[1]) == parent]
        pids += kids
        todo += kids
    perf = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-g", "-p",
                             ",".join(map(str, pids)), "-o", data, "--", "sleep", str(duration)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    measure.wrk(server.port, path, clients, duration, client_cpus)
    perf.wait()
    report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "-g",
                             "none", "--percent-limit", "2", "--sort", "symbol"],
                            capture_output=True, text=True).stdout
    return [line.strip() for line in report.splitlines() if line.strip() and line[0] != "#"][:8]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("launchers", nargs="+", help="NAME=BINARY")
    ap.add_argument("--base")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--duration", type=float, default=3)
    ap.add_argument("--perf", help="a folder for perf's records: one profile per contender and "
                                   "cell after the rounds")
    a = ap.parse_args()
    if a.duration.is_integer():
        a.duration = int(a.duration)  # wrk reads "3s", not "3.0s"
    usable = sorted(os.sched_getaffinity(0))
    server_cpu, client_cpus = usable[-1], usable[:-1]
    named = [item.split("=", 1) for item in a.launchers]
    base = a.base or named[0][0]
    work = tempfile.mkdtemp(prefix="halvex-sends-")
    servers = [(name, measure.Server(name, name, [binary, "--port", "0", "--no-open"],
                                     cpu=server_cpu)) for name, binary in named]
    servers.append(("nginx", measure.nginx_server(harness.ASSETS, work, server_cpu)))
    assets = {}
    for key, file in (("page", "index.html"), ("picture", "screenshot.png")):
        with open(os.path.join(harness.ASSETS, file), "rb") as f:
            assets[key] = f.read()
    for _, s in servers:
        s.start(assets)
    results = {}  # (cell, name) -> ([rates], [µs per request])
    profiles = {}
    try:
        for asset, clients in measure.CELLS:
            for rnd in range(a.rounds):
                turn = rnd % len(servers)
                for name, server in servers[turn:] + servers[:turn]:
                    before = measure.cpu_seconds(server.pid())
                    r = measure.wrk(server.port, PATHS[asset], clients, a.duration, client_cpus)
                    after = measure.cpu_seconds(server.pid())
                    if not r or not r["requests"] or r["non2xx"]:
                        sys.exit(f"sends: {name} gave no good answers for {asset}, {clients}")
                    rates, cpu = results.setdefault(((asset, clients), name), ([], []))
                    rates.append(r["rate"])
                    cpu.append((after - before) * 1e6 / r["requests"])
            if a.perf:
                os.makedirs(a.perf, exist_ok=True)
                for name, server in servers:
                    profiles[((asset, clients), name)] = profile(
                        server, PATHS[asset], clients, a.duration, client_cpus, a.perf, name)
    finally:
        for _, s in servers:
            s.stop()
    print(f"| Cell | Contender | rate | CPU µs/request | rate / nginx | CPU / nginx | "
          f"rate / {base} | CPU / {base} |")
    print("|---|---|---|---|---|---|---|---|")
    for asset, clients in measure.CELLS:
        cell = (asset, clients)
        n_rate, n_cpu = results[(cell, "nginx")]
        b_rate, b_cpu = results[(cell, base)]
        for name, _ in servers:
            rates, cpu = results[(cell, name)]
            print(f"| {asset}, {clients} | {name} | {measure.rate_text(statistics.median(rates))} "
                  f"| {statistics.median(cpu):.1f} "
                  f"| {ratio_text([r / n for r, n in zip(rates, n_rate)])} "
                  f"| {ratio_text([c / n for c, n in zip(cpu, n_cpu)])} "
                  f"| {ratio_text([r / b for r, b in zip(rates, b_rate)])} "
                  f"| {ratio_text([c / b for c, b in zip(cpu, b_cpu)])} |")
    for (cell, name), lines in profiles.items():
        print(f"\nperf, {cell[0]}, {cell[1]} clients, {name}:")
        for line in lines:
            print("    " + line)


if __name__ == "__main__":
    main()
