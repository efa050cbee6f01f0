"""Clients that would hold a one-connection-at-a-time loop, against the real binary: silent
connections, slow and stalled readers, bytes that come after the request, a process out of
descriptors, and a server stopped and continued in the middle of a receive. No client may hold
another, and every answer must arrive whole.

Natively the suite runs in a private network namespace (it starts itself again under
`unshare -n`: as root, in a user namespace of its own, or through password-less sudo where the
system gives no user namespace, as inside a chroot) with the send buffer's maximum at 256 KiB, so that the picture
does not fit the system's buffer and a slow reader really is slow to serve. The bounds on how
long a client may wait are correctness bounds, far above what a loop that holds nobody needs and
far below what one that holds its clients takes; speed is bench/'s to judge.
"""
import os
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

import harness

PAGE = harness.asset("index.html")
PICTURE = harness.asset("screenshot.png")
PAGE_RESPONSE = harness.answer("index.html")
PICTURE_RESPONSE = harness.answer("screenshot.png")
GET_PAGE = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
GET_PICTURE = b"GET /screenshot.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"

# The launcher's own bounds (src/connections.h): a silent connection is closed after
# READING_BOUND_S, a delivered answer's drain ends after DRAINING_MAX_S at most.
READING_BOUND_S = 2.0
DRAINING_MAX_S = 30.0
# An answer that moves no byte for SENDING_IDLE_S is cut where the system tells delivery.
SENDING_IDLE_S = 6.0
SEND_WMEM_MAX = 256 * 1024
# How much later than its bound a member may be closed, for the turn that judges it. Wine and an
# emulator run the launcher several times slower, and the suite must hold on two busy CPUs.
SLACK_S = harness.scaled(2.0)
# A loop that closed N silent members one after another would close the last only after
# N * READING_BOUND_S, and serve a newcomer behind them only then; a set that judges each at its
# own bound closes them about together. Under Wine on two busy CPUs, accepting and closing 64
# through a wineserver that shares those CPUs has taken 14.5 s: so the line is a quarter of the
# one-after-another time, never below the bound and its slack.
ONE_AFTER_ANOTHER_SHARE = 4

NAMESPACE_MARK = "HALVEX_FAULTS_NAMESPACE"


def enter_namespace():
    """Starts this suite again in a private network namespace with loopback up and the send
    buffer's maximum lowered; returns only inside it."""
    if os.environ.get(NAMESPACE_MARK) == "1":
        with open("/proc/sys/net/ipv4/tcp_wmem", "w") as f:
            f.write(f"4096 16384 {SEND_WMEM_MAX}\n")
        return
    for tool, package in (("unshare", "util-linux"), ("ip", "iproute2")):
        if not shutil.which(tool):
            harness.fail_setup(f"{tool} is missing: install Debian's {package}")
    env = dict(os.environ, **{NAMESPACE_MARK: "1"})
    if os.geteuid() == 0:
        enter = ["unshare", "-n"]
    elif harness.succeeds(["unshare", "--map-root-user", "-n", "true"]):
        enter = ["unshare", "--map-root-user", "-n"]
    elif shutil.which("sudo") and harness.succeeds(["sudo", "-n", "true"]):
        # sudo starts from a clean environment: the suite's own variables go through env.
        kept = [f"{k}={v}" for k, v in env.items()
                if k.startswith("HALVEX_") or k in ("PATH", "WINEPREFIX")]
        enter = ["sudo", "-n", "env", *kept, "unshare", "-n"]
    else:
        harness.fail_setup("the native fault suite makes a private network namespace: it needs "
                           "root, a user namespace (unshare --map-root-user fails here) or "
                           "password-less sudo")
    script = 'ip link set lo up && exec "$@"'
    argv = [*enter, "sh", "-c", script, "sh", sys.executable, os.path.abspath(__file__),
            "--target", "native"] + sys.argv[1:]
    sys.exit(subprocess.call(argv, env=env))


class SendBufferMax:
    """Within the suite's own network namespace, the send buffer's maximum set to `size` for a
    while; elsewhere (under Wine, in the namespace it was given) nothing changes."""

    def __init__(self, size):
        self.size = size

    def __enter__(self):
        if os.environ.get(NAMESPACE_MARK) == "1":
            self._write(self.size)

    def __exit__(self, *exc):
        if os.environ.get(NAMESPACE_MARK) == "1":
            self._write(SEND_WMEM_MAX)

    @staticmethod
    def _write(size):
        with open("/proc/sys/net/ipv4/tcp_wmem", "w") as f:
            f.write(f"4096 16384 {size}\n")


def read_all(s, rate=None, until=None):
    """Everything up to the end of the stream at `rate` bytes a second (no limit when None), or
    at that rate only until `until` (a monotonic time) and then at full speed; and whether a
    reset cut it."""
    chunks, got, start = [], 0, time.monotonic()
    try:
        while True:
            slow = rate and (until is None or time.monotonic() < until)
            data = s.recv(1024 if slow else 1 << 16)
            if not data:
                return b"".join(chunks), False
            chunks.append(data)
            got += len(data)
            if slow:
                ahead = got / rate - (time.monotonic() - start)
                if ahead > 0:
                    time.sleep(ahead)
    except ConnectionResetError:
        return b"".join(chunks), True


def small_receiver(port, request, rcvbuf=4096):
    """A client with a small receive buffer, so that what it has not read holds the answer back."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(60)
    s.connect(("127.0.0.1", port))
    s.sendall(request)
    return s


def read_until(s, size):
    """At most `size` bytes, fewer when the stream ends first; and whether a reset came."""
    chunks, got = [], 0
    try:
        while got < size:
            data = s.recv(size - got)
            if not data:
                break
            chunks.append(data)
            got += len(data)
    except ConnectionResetError:
        return b"".join(chunks), True
    return b"".join(chunks), False


def still_open(s):
    """Whether the server has neither closed nor reset `s`, nor sent it anything yet."""
    readable, _, _ = select.select([s], [], [], 0)
    return not readable


def read_slowly(s, rate, for_s):
    """Everything up to the end of the stream, at `rate` bytes a second for `for_s` seconds (in
    reads of at most a quarter second's worth) and then at full speed; and whether a reset cut
    it."""
    chunks, until = [], time.monotonic() + for_s
    step = max(1, min(1024, rate // 4))
    try:
        while time.monotonic() < until:
            data = s.recv(step)
            if not data:
                return b"".join(chunks), False
            chunks.append(data)
            time.sleep(min(len(data) / rate, max(0.0, until - time.monotonic())))
        got, reset = read_all(s)
        return b"".join(chunks) + got, reset
    except ConnectionResetError:
        return b"".join(chunks), True


def sleeps(pid):
    """The voluntary context switches of all threads of a process so far, from /proc."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                total += sum(int(line.split()[1]) for line in f
                             if line.startswith("voluntary_ctxt_switches"))
        except OSError:
            pass  # a thread that has just ended
    return total


def cpu_seconds(pid):
    """utime + stime of a process, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# (what, how many silent connections the newcomer comes behind)
SILENT_CROWDS = [("8 silent connections", 8), ("64 silent connections", 64)]


class Faults(unittest.TestCase):
    def setUp(self):
        self.server = harness.Server()
        self.port = self.server.port

    def tearDown(self):
        alive = self.server.alive()
        self.server.stop()
        self.assertTrue(alive, "the server died")

    def timed_get(self, request=GET_PAGE, expected=PAGE_RESPONSE):
        started = time.monotonic()
        with harness.connect(self.port, timeout=60) as s:
            s.sendall(request)
            got, reset = read_all(s)
        waited = time.monotonic() - started
        self.assertFalse(reset)
        self.assertEqual(got, expected)
        return waited

    def silent_connections_hold_nobody_and_each_is_closed_at_its_bound(self, what, count):
        # In batches of 8, below the listener's backlog, so that the system's queue
        # is never what a client waits for.
        silent = []
        for _ in range(count // 8):
            silent += [harness.connect(self.port, timeout=20) for _ in range(8)]
            time.sleep(0.02)
        opened = time.monotonic()
        limit = max(READING_BOUND_S + SLACK_S,
                    count * READING_BOUND_S / ONE_AFTER_ANOTHER_SHARE)
        try:
            waited = self.timed_get()
            if harness.WINDOWS or harness.EMULATOR:
                # Several times slower there: on two busy CPUs the newcomer's own answer
                # has taken longer than the bound. A loop that waited on the silent
                # connections would still serve it only after all of them.
                self.assertLess(waited, limit, f"behind {count} silent connections")
            else:
                # Served before the youngest silent member's bound ended.
                self.assertTrue(still_open(silent[-1]), f"behind {count} silent "
                                "connections, the new client was served only after the "
                                "last one's bound")
            for s in silent:
                self.assertEqual(s.recv(1), b"", "a silent connection got bytes")
            # Closed at its own bound, all of them about together, none long after.
            closed_after = time.monotonic() - opened
            self.assertGreater(closed_after, READING_BOUND_S - 0.5)
            self.assertLess(closed_after, limit,
                            "the silent connections were closed one after another")
        finally:
            for s in silent:
                s.close()

    def test_slow_and_stalled_readers_hold_nobody(self):
        # One reader takes 10 KB/s for 6 s, then the rest at once; another reads nothing.
        slow = small_receiver(self.port, GET_PICTURE)
        stalled = small_receiver(self.port, GET_PICTURE)
        opened = time.monotonic()
        result = {}
        reader = threading.Thread(target=lambda: result.update(
            slow=read_all(slow, rate=10_000, until=time.monotonic() + 6)))
        reader.start()
        try:
            time.sleep(0.5)
            for i in range(5):
                self.timed_get()
                self.assertTrue(reader.is_alive(),
                                f"new client {i} was served only after the slow reader")
                time.sleep(0.5)
            # Past the send's bound and a look's second, with its slack.
            time.sleep(max(0.0, opened + SENDING_IDLE_S + 1.0 + SLACK_S - time.monotonic()))
            got, _ = read_all(stalled)
            if harness.WINDOWS:
                # Windows does not tell what the client has, so a send that moves nothing is cut
                # only at the drain's whole bound: the reader that starts then gets it all.
                self.assertEqual(got, PICTURE_RESPONSE, "the stalled reader was cut")
            else:
                # The stalled reader moved no byte for 6 s: cut, with a true beginning of its
                # answer (the system's count of what it holds is looked at once a second).
                self.assertLess(len(got), len(PICTURE_RESPONSE), "the stalled reader was not cut")
                self.assertEqual(got, PICTURE_RESPONSE[:len(got)])
            reader.join(120)
            self.assertEqual(result["slow"], (PICTURE_RESPONSE, False), "the slow reader was cut")
        finally:
            reader.join(120)
            slow.close()
            stalled.close()

    def test_readers_that_pause_or_read_slowly_get_the_whole_answer(self):
        # With the system's usual send buffer maximum (Linux's default of 4 MiB): a client that
        # is there gets its answer, however it reads; under Wine, where no count of what the
        # client has acknowledged shows that it is there, within the drain's whole bound.
        cases = [("reads nothing for 5 s", None, 5.0), ("1 B/s for 12 s", 1, 12.0),
                 ("1 KiB/s for 12 s", 1024, 12.0), ("16 KiB/s for 12 s", 16384, 12.0)]
        results = {}

        def client(name, rate, for_s):
            try:
                with harness.connect(self.port, timeout=60) as s:
                    s.sendall(GET_PICTURE)
                    if rate is None:
                        time.sleep(for_s)
                        results[name] = read_all(s)
                    else:
                        results[name] = read_slowly(s, rate, for_s)
            except OSError as e:
                results[name] = (f"{e}".encode(), True)

        with SendBufferMax(4 << 20):
            threads = [threading.Thread(target=client, args=c) for c in cases]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
        for name, _, _ in cases:
            with self.subTest(name):
                got, reset = results.get(name, (b"", True))
                self.assertFalse(reset, f"{name}: reset after {len(got)} bytes")
                self.assertEqual(len(got), len(PICTURE_RESPONSE), f"{name}: cut")
                self.assertEqual(got, PICTURE_RESPONSE, name)

    def test_an_upload_beside_page_clients_drains_within_its_bound(self):
        # A 16 MiB body after its head, while 8 clients keep fetching the page: the body is read
        # as fast as it comes, not once per wait that finds nobody else ready, so it is all sent
        # before the drain's bound closes the connection, and the answer arrives whole.
        size = 16 << 20
        head = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                + str(size).encode() + b"\r\n\r\n")
        stop = threading.Event()
        failures = []

        def page_client():
            while not stop.is_set():
                try:
                    if harness.exchange(self.port, GET_PAGE, timeout=60) != PAGE_RESPONSE:
                        failures.append("a page client got a cut answer")
                except OSError as e:
                    failures.append(f"a page client: {e}")

        crowd = [threading.Thread(target=page_client) for _ in range(8)]
        for t in crowd:
            t.start()
        try:
            with harness.connect(self.port, timeout=60) as s:
                s.sendall(head)
                started = time.monotonic()
                result = {}
                reading = threading.Thread(target=lambda: result.update(r=read_all(s)))
                reading.start()
                chunk = b"\0" * 65536
                try:
                    for _ in range(size // len(chunk)):
                        s.sendall(chunk)
                    s.shutdown(socket.SHUT_WR)
                except OSError as e:
                    self.fail(f"the upload broke after {time.monotonic() - started:.1f} s: {e}")
                reading.join(120)
        finally:
            stop.set()
            for t in crowd:
                t.join(120)
        self.assertEqual(result.get("r"), (PAGE_RESPONSE, False))
        self.assertEqual(failures, [])

    def test_a_full_set_of_tricklers_makes_room_for_newcomers(self):
        # 520 clients, each sending an unfinished head and then a byte twice a second: each is
        # answered and then drains, the set is full, and 8 wait in the listener's queue. A
        # newcomer is served before any trickler's drain could end by its bound: the oldest
        # draining members make room.
        tricklers = []
        # From the first trickler on, so that none is ever silent for the drain's 2 s.
        stop_trickling = harness.trickling(tricklers)
        try:
            first_answered = time.monotonic()  # no later than the first trickler's answer
            for i in range(520):
                s = harness.connect(self.port, timeout=60)
                s.sendall(b"GET / HTTP/1.1\r\nX-Trickle: ")
                tricklers.append(s)
                if i % 8 == 7:
                    time.sleep(0.01)
            time.sleep(1.0)
            for i in range(3):
                self.timed_get()
                self.assertLess(time.monotonic(), first_answered + DRAINING_MAX_S,
                                f"newcomer {i} was served only when a drain's bound ended")
            # Only drainers were closed for them, and no trickler lost its answer.
            for i, s in enumerate(tricklers[:16]):
                s.settimeout(30)
                got, reset = read_until(s, len(PAGE_RESPONSE))
                self.assertEqual(got, PAGE_RESPONSE, f"trickler {i}")
        finally:
            stop_trickling()
            for s in tricklers:
                s.close()

    def test_clients_that_half_close_at_once_all_get_their_answer(self):
        # 50 clients at once, again and again, each ending its stream right after its request:
        # every one is queued, accepted and answered whole, none reset.
        results = []

        def client():
            for _ in range(10):
                try:
                    with harness.connect(self.port, timeout=60) as s:
                        s.sendall(GET_PAGE)
                        s.shutdown(socket.SHUT_WR)
                        results.append(read_all(s))
                except OSError as e:
                    results.append((str(e).encode(), True))

        threads = [threading.Thread(target=client) for _ in range(50)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        self.assertEqual(len(results), 500)
        bad = [(len(got), reset) for got, reset in results if reset or got != PAGE_RESPONSE]
        self.assertEqual(bad, [], "(bytes, reset) of the clients without their whole answer")

    def test_half_closed_slow_readers_keep_no_loop_turning(self):
        # Ten clients end their stream right after the request and then read the picture at
        # 8 KiB/s. A member that has read its client's end waits for room alone; a wait that
        # reports the hang-up whatever was asked (WSAPoll does) must not make the loop turn at
        # once, again and again, while the system has no room. The launcher sleeps in each of
        # its waits, so its voluntary context switches count its turns (under Wine a turn is a
        # few requests to the wineserver, each a switch): a loop that turns only on its events
        # (room as a reader reads, a look every HANG_UP_LOOK_MS) switches some tens of times a
        # second per reader; one that turns at once after every wait, thousands.
        readers = [small_receiver(self.port, GET_PICTURE, rcvbuf=8192) for _ in range(10)]
        results = []
        for s in readers:
            s.shutdown(socket.SHUT_WR)
        threads = [threading.Thread(target=lambda s=s: results.append(read_slowly(s, 8192, 7)))
                   for s in readers]
        for t in threads:
            t.start()
        pids = list(self.server.processes) or [self.server.proc.pid]
        time.sleep(1.0)
        before = sum(sleeps(p) for p in pids)
        time.sleep(5.0)
        turns = sum(sleeps(p) for p in pids) - before
        for t in threads:
            t.join(120)
        for s in readers:
            s.close()
        self.assertLess(turns, 100 * len(readers) * 5,
                        "context switches in 5 s beside 10 half-closed readers")
        bad = [(len(got), reset) for got, reset in results if reset or got != PICTURE_RESPONSE]
        self.assertEqual(bad, [], "(bytes, reset) of the readers without their whole answer")

    def test_late_bytes_never_cut_an_answer(self):
        def late_at(times, rate):
            def run(s):
                result = {}
                t = threading.Thread(target=lambda: result.update(got=read_all(s, rate=rate)))
                t.start()
                started = time.monotonic()
                for at in times:
                    time.sleep(max(0.0, started + at - time.monotonic()))
                    s.sendall(b"x")
                t.join(120)
                return result["got"]
            return run

        def then_sent(size, request=GET_PICTURE):
            def run(s):
                s.sendall(b"\0" * size)
                return read_all(s)
            return run, request

        post = (b"POST /screenshot.png HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4194304\r\n"
                b"\r\n")
        # (what the client does, the system's send buffer maximum: with Linux's default of
        # 4 MiB the system takes the whole picture at once, long before the client has it)
        cases = [
            ("late bytes at 2.5 s and 5 s into a 100 KB/s read", late_at([2.5, 5.0], 100_000),
             GET_PICTURE, 4 << 20),
            ("1 MB sent after the request", *then_sent(1 << 20), SEND_WMEM_MAX),
            ("a 4 MB POST", *then_sent(4 << 20, post), SEND_WMEM_MAX),
        ]
        for name, run, request, send_buffer in cases:
            with self.subTest(name), SendBufferMax(send_buffer):
                s = small_receiver(self.port, request, rcvbuf=65536)
                try:
                    got, reset = run(s)
                finally:
                    s.close()
                self.assertFalse(reset, f"{name}: reset after {len(got)} bytes")
                self.assertEqual(len(got), len(PICTURE_RESPONSE), name)
                self.assertEqual(got, PICTURE_RESPONSE, name)

    def test_forty_slow_readers_with_late_bytes_all_get_their_whole_answer(self):
        results = [None] * 40

        def reader(i):
            try:
                s = small_receiver(self.port, GET_PICTURE, rcvbuf=65536)
            except OSError as e:
                results[i] = (f"connect: {e}", True)
                return
            with s:
                t = threading.Thread(target=lambda: s.sendall(b"late bytes\r\n"))
                got = {}
                reading = threading.Thread(
                    target=lambda: got.update(r=read_all(s, rate=100_000)))
                reading.start()
                time.sleep(1.0 + (i % 5) * 0.5)
                t.start()
                t.join(60)
                reading.join(120)
                results[i] = got.get("r", (b"", True))

        threads = [threading.Thread(target=reader, args=(i,)) for i in range(40)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(180)
        for i, (got, reset) in enumerate(results):
            self.assertFalse(reset, f"reader {i} was reset after {len(got)} bytes")
            self.assertEqual(len(got), len(PICTURE_RESPONSE), f"reader {i}")
            self.assertEqual(got, PICTURE_RESPONSE, f"reader {i}")

    @unittest.skipIf(harness.WINDOWS, "SIGSTOP and SIGCONT are POSIX signals")
    def test_stopped_and_continued_during_a_receive_still_answers(self):
        for _ in range(3):
            with harness.connect(self.port, timeout=20) as s:
                time.sleep(0.2)
                os.kill(self.server.proc.pid, signal.SIGSTOP)
                time.sleep(0.2)
                os.kill(self.server.proc.pid, signal.SIGCONT)
                time.sleep(0.1)
                s.sendall(GET_PAGE)
                self.assertEqual(read_all(s), (PAGE_RESPONSE, False))


harness.add_row_tests(Faults, SILENT_CROWDS,
                      Faults.silent_connections_hold_nobody_and_each_is_closed_at_its_bound)


class Stopped(unittest.TestCase):
    """The whole process stopped (a loaded machine, a debugger, a suspended laptop) while its
    members' requests arrive: on its return every bound has passed, and each member's request is
    waiting. Under Wine the process stopped is the one that runs the .exe; its wineserver runs on
    and holds what arrives."""

    CLIENTS = 20
    STOPPED_S = 3.0

    def test_requests_that_came_while_it_was_stopped_are_all_answered(self):
        # The launcher tells every close before an answer is out, for a failure to show.
        with harness.Server(env={"HALVEX_TRACE_CLOSES": "1"}) as server:
            told = []

            def read_trace():
                try:
                    for line in server.proc.stderr:
                        told.append(line.decode(errors="replace").strip())
                except (OSError, ValueError):  # closed at the server's end
                    pass
            reader = threading.Thread(target=read_trace)
            reader.daemon = True
            reader.start()
            for run in range(3):
                clients = []
                try:
                    # In batches of 8, below the listener's backlog, so that every client is a
                    # member before the stop.
                    for _ in range(0, self.CLIENTS, 8):
                        clients += [harness.connect(server.port, timeout=30)
                                    for _ in range(min(8, self.CLIENTS - len(clients)))]
                        time.sleep(0.1)
                    connected = time.monotonic()
                    time.sleep(0.3)
                    os.kill(server.proc.pid, signal.SIGSTOP)
                    stopped = time.monotonic()
                    try:
                        for i, s in enumerate(clients):
                            s.sendall(GET_PICTURE if i % 4 == 0 else GET_PAGE)
                        sent = time.monotonic()
                        time.sleep(self.STOPPED_S)
                    finally:
                        os.kill(server.proc.pid, signal.SIGCONT)
                    resumed = time.monotonic()
                    for i, s in enumerate(clients):
                        expected = PICTURE_RESPONSE if i % 4 == 0 else PAGE_RESPONSE
                        got, reset = read_all(s)
                        if reset or got != expected:
                            port = s.getsockname()[1]
                            time.sleep(0.5)  # what the launcher tells of it comes meanwhile
                            self.fail(
                                f"run {run}, client {i} (port {port}): {len(got)} of "
                                f"{len(expected)} bytes, then {'a reset' if reset else 'the end'}"
                                f"; all connected {stopped - connected:.2f} s before the stop, "
                                f"requests sent within {sent - stopped:.2f} s of it (at "
                                f"{stopped * 1000:.0f} ms), stopped "
                                f"for {resumed - stopped:.2f} s, read "
                                f"{time.monotonic() - resumed:.2f} s after; the launcher of "
                                f"it: {[t for t in told if f'peer {port} ' in t] or 'nothing'}"
                                f"; its early closes: {told[-10:]}")
                finally:
                    for s in clients:
                        s.close()
            self.assertTrue(server.alive(), "the server died")


class OutOfDescriptors(unittest.TestCase):
    @unittest.skipIf(harness.WINDOWS, "under Wine the sockets live in the wineserver, whose "
                     "limit is not the program's")
    def test_out_of_descriptors_it_waits_without_spinning_and_serves_again(self):
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (20, 20))  # noqa: E731
        proc = subprocess.Popen(harness.command(["--port", "0", "--no-open"]),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=limit)
        held = []
        try:
            m = harness.BANNER.match(proc.stdout.readline())
            self.assertTrue(m, "no banner")
            port = int(m.group(2))
            # More held clients than the process has descriptors, each lingering after its
            # answer (its request is longer than the one receive) and sending a byte a second;
            # the kernel queues those that the server cannot take.
            for _ in range(30):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", port))
                held.append(s)

            def poke(data):
                for s in held:
                    try:
                        s.send(data)
                    except OSError:
                        pass

            time.sleep(0.3)
            poke(b"GET / HTTP/1.1\r\nX-Pad: " + b"a" * 3000 + b"\r\n\r\n")
            time.sleep(0.5)
            before = cpu_seconds(proc.pid)
            for _ in range(3):
                time.sleep(1.0)
                poke(b"x")
            used = cpu_seconds(proc.pid) - before
            self.assertLess(used, 0.5, f"{used:.2f} s of CPU in 3 s while out of descriptors")
            for s in held:
                s.close()
            held = []
            deadline = time.monotonic() + 15
            got = None
            while time.monotonic() < deadline:
                try:
                    got = harness.exchange(port, GET_PAGE, timeout=5)
                    if got == PAGE_RESPONSE:
                        break
                except OSError:
                    time.sleep(0.2)
            self.assertEqual(got, PAGE_RESPONSE, "no longer serves once the clients are gone")
            self.assertIsNone(proc.poll(), "the server died")
        finally:
            for s in held:
                s.close()
            harness.end(proc)
            proc.stdout.close()
            proc.stderr.close()



class TheLaunchersOwnClose(unittest.TestCase):
    """Bytes that a client sends late must never meet a closed socket: a close then resets the
    connection, and the client loses what the system still held of its answer (a Windows client
    loses what it had not yet read, too)."""

    # (name, request, the receive buffer before the connect, the receive buffer after it, rounds)
    SHAPES = [
        ("the page, a byte sent as its first byte arrives", GET_PAGE, None, None, 300),
        ("the picture, a byte sent as its first byte arrives", GET_PICTURE, None, None, 100),
        ("the page to a client that shrinks its receive buffer after connecting", GET_PAGE,
         256 * 1024, 4096, 100),
    ]

    def late_byte_rounds(self, port, request, before, after, rounds):
        """(round, bytes got, reset, seconds from connect to the first byte) of each round
        without its whole answer."""
        expected = PICTURE_RESPONSE if request == GET_PICTURE else PAGE_RESPONSE
        bad = []
        for i in range(rounds):
            s = socket.socket()
            try:
                if before:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, before)
                s.settimeout(30)
                started = time.monotonic()
                s.connect(("127.0.0.1", port))
                if after:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, after)
                s.sendall(request)
                first, reset = read_until(s, 1)
                first_at = time.monotonic() - started
                if first and not reset:
                    try:
                        s.sendall(b"x")
                    except OSError:
                        reset = True
                rest, reset_later = read_all(s) if first and not reset else (b"", False)
                got = first + rest
                # A reset that came after the answer's end shows only in the socket's error: a
                # client that had not read all by then would have lost the rest.
                reset_later = reset_later or s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0
                if reset or reset_later or got != expected:
                    bad.append((i, len(got), reset or reset_later, round(first_at, 3)))
            finally:
                s.close()
        return bad

    def test_a_byte_sent_as_the_answer_arrives_never_resets_it(self):
        with harness.Server() as server:
            for name, request, before, after, rounds in self.SHAPES:
                with self.subTest(name):
                    if harness.WINDOWS or harness.EMULATOR:
                        rounds //= 4
                    bad = self.late_byte_rounds(server.port, request, before, after, rounds)
                    self.assertEqual(bad, [], f"{name}: (round, bytes, reset, s to the first "
                                     f"byte) of the {len(bad)} of {rounds} rounds without their "
                                     "whole answer")
            self.assertTrue(server.alive(), "the server died")

    def test_a_picture_reader_that_pauses_then_sends_gets_its_whole_answer(self):
        # The picture does not fit the system's send buffer: part of it waits there, and part in
        # the client's receive buffer, while the client reads nothing. Then it sends a byte and
        # reads on. A close during the pause would let that byte destroy what the system held.
        with harness.Server() as server:
            results = {}

            def reader(case):
                pause, first = case
                try:
                    with harness.connect(server.port, timeout=60) as s:
                        s.sendall(GET_PICTURE)
                        head, reset = read_until(s, first)
                        time.sleep(pause)
                        s.sendall(b"x")
                        rest, reset = read_all(s)
                        results[case] = (head + rest, reset)
                except OSError as e:
                    results[case] = (f"{e}".encode(), True)

            # (the pause, the bytes read before it): where the system does not tell delivery,
            # the last part of the answer may all be taken while the client pauses.
            cases = [(3.5, 0), (5.0, 0), (2.5, 1_000_000), (5.0, 1_000_000)]
            threads = [threading.Thread(target=reader, args=(c,)) for c in cases]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
            for pause, first in cases:
                with self.subTest(f"a pause of {pause} s after {first} bytes"):
                    got, reset = results.get((pause, first), (b"", True))
                    self.assertFalse(reset, f"paused {pause} s after {first} bytes: reset after "
                                     f"{len(got)} of {len(PICTURE_RESPONSE)} bytes")
                    self.assertEqual(got, PICTURE_RESPONSE,
                                     f"paused {pause} s after {first} bytes: {len(got)} bytes")
            self.assertTrue(server.alive(), "the server died")


if __name__ == "__main__":
    if not harness.WINDOWS:
        enter_namespace()
    unittest.main(verbosity=2)
