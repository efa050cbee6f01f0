"""The serving stage, on the real binary over real sockets: responses, misbehaving clients, the
banner and start URL, a held port and the browser launch."""
import os
import re
import shutil
import socket
import stat
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import harness

PAGE_TYPE = "text/html; charset=utf-8"
PICTURE_TYPE = "image/png"

# (what the request is, its bytes, whether it gets the picture)
REQUESTS = [
    ("GET /", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", False),
    ("GET /screenshot.png", b"GET /screenshot.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", True),
    ("HEAD gets the body too", b"HEAD / HTTP/1.1\r\n\r\n", False),
    ("HEAD of the picture", b"HEAD /screenshot.png HTTP/1.1\r\n\r\n", True),
    ("not HTTP at all", b"\x00\xff hello \x01\r\n", False),
    ("upper case name", b"GET /SCREENSHOT.PNG HTTP/1.1\r\n\r\n", False),
    ("favicon", b"GET /favicon.ico HTTP/1.1\r\n\r\n", False),
    ("skin texture", b"GET /skins/marble_01.jpg HTTP/1.1\r\n\r\n", False),
    ("in a query", b"GET /?x=screenshot.png HTTP/1.1\r\n\r\n", True),
    ("in a longer path", b"GET /old/screenshot.png.bak HTTP/1.1\r\n\r\n", True),
    ("in a Referer", b"GET / HTTP/1.1\r\nReferer: http://127.0.0.1/screenshot.png\r\n\r\n", True),
    ("only beyond the first 2047 bytes",
     b"GET / HTTP/1.1\r\nX-Pad: " + b"a" * 2047 + b"screenshot.png\r\n\r\n", False),
    ("after a zero byte", b"GET / HTTP/1.1\r\n\x00screenshot.png\r\n\r\n", False),
    ("ending at byte 2047", b"G" * (2047 - 14) + b"screenshot.png" + b"\r\n\r\n", True),
]


def expected_response(picture):
    return harness.answer("screenshot.png" if picture else "index.html")


WINE_PREFIX_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wine_prefix.sh")


def send_in_one_piece(port, request):
    """Sends a request so that it arrives before the server's single receive, then reads all."""
    with harness.connect(port, timeout=20) as s:
        s.sendall(request)
        chunks = []
        while True:
            data = s.recv(1 << 16)
            if not data:
                return b"".join(chunks)
            chunks.append(data)


class Responses(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def each_request_gets_exactly_its_asset(self, name, request, picture):
        # The rule the other suites judge their traffic by says so too.
        self.assertEqual(harness.route_for(request) == "screenshot.png", picture,
                         "harness.route_for differs from this table")
        got = send_in_one_piece(self.server.port, request)
        want = expected_response(picture)
        self.assertEqual(got[:120].split(b"\r\n\r\n")[0], want[:120].split(b"\r\n\r\n")[0])
        self.assertEqual(len(got), len(want))
        self.assertEqual(got, want)

    def test_header_length_follows_the_asset_files(self):
        for asset, content_type in (("index.html", PAGE_TYPE), ("screenshot.png", PICTURE_TYPE)):
            size = os.path.getsize(os.path.join(harness.ASSETS, asset))
            path = "/screenshot.png" if asset == "screenshot.png" else "/"
            got = send_in_one_piece(self.server.port, f"GET {path} HTTP/1.0\r\n\r\n".encode())
            header = got.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n"
            self.assertEqual(header, harness.header_for(content_type, size))


harness.add_row_tests(Responses, REQUESTS, Responses.each_request_gets_exactly_its_asset)


class OwnServer(unittest.TestCase):
    """A fresh server for each test, which must still be alive at the end of it."""

    def setUp(self):
        self.server = harness.Server()
        self.page = expected_response(False)
        self.picture = expected_response(True)

    def tearDown(self):
        alive = self.server.alive()
        self.server.stop()
        self.assertTrue(alive, "the server died")


class MisbehavingClients(OwnServer):
    def get(self, path="/"):
        return send_in_one_piece(self.server.port, f"GET {path} HTTP/1.1\r\n\r\n".encode())

    def test_connect_and_close_then_a_normal_request(self):
        for _ in range(5):
            harness.connect(self.server.port).close()
        self.assertEqual(self.get(), self.page)

    def test_resets_in_the_middle_of_the_picture(self):
        for _ in range(20):
            s = harness.connect(self.server.port)
            s.sendall(b"GET /screenshot.png HTTP/1.1\r\n\r\n")
            s.recv(1000)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        self.assertEqual(self.get("/screenshot.png"), self.picture)

    def test_a_client_that_vanishes_before_the_response(self):
        for _ in range(20):
            s = harness.connect(self.server.port)
            s.sendall(b"GET /screenshot.png HTTP/1.1\r\n\r\n")
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        self.assertEqual(self.get("/screenshot.png"), self.picture)

    def test_thousands_of_requests_in_a_row(self):
        count = 500 if harness.WINDOWS else 3000
        for i in range(count):
            got = self.get("/screenshot.png" if i % 10 == 0 else "/")
            if got != (self.picture if i % 10 == 0 else self.page):
                self.fail(f"request {i} got {len(got)} bytes")

    def test_an_idle_client_is_dropped_and_the_next_one_served(self):
        idle = harness.connect(self.server.port, timeout=30)
        try:
            time.sleep(0.2)
            self.assertEqual(self.get(), self.page)
            self.assertEqual(idle.recv(1), b"", "the idle connection was not closed")
        finally:
            idle.close()

    def test_a_client_that_stops_reading_the_picture(self):
        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.settimeout(30)
        stalled.connect(("127.0.0.1", self.server.port))
        try:
            stalled.sendall(b"GET /screenshot.png HTTP/1.1\r\n\r\n")
            stalled.recv(100)
            self.assertEqual(self.get(), self.page)
        finally:
            stalled.close()

    def test_long_headers_still_get_the_whole_picture(self):
        request = (b"GET /screenshot.png HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: "
                   + b"k=" + b"v" * 6000 + b"\r\n\r\n")
        for i in range(50):
            got = send_in_one_piece(self.server.port, request)
            if got != self.picture:
                self.fail(f"response {i} was cut: {len(got)} of {len(self.picture)} bytes")


# Requests whose bytes come in several pieces, the later ones only after the whole picture was
# sent: (what it is, the pieces, with a pause in seconds before each piece after the first).
LATE_PIECES = [
    ("a GET split after its request line",
     [b"GET /screenshot.png HTTP/1.1\r\n", 0.2, b"Host: x\r\n\r\n"]),
    ("a POST whose body follows its header",
     [b"POST /screenshot.png HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\n\r\n", 0.2,
      b"b" * 20000]),
    ("headers that trickle in over 300 ms",
     [b"GET /screenshot.png HTTP/1.1\r\n"]
     + [x for i in range(6) for x in (0.05, f"X-Header-{i}: value {i}\r\n".encode())]
     + [0.0, b"\r\n"]),
]

# How long a connection that has its answer may send nothing before it is closed: the design's
# DRAINING_IDLE_MAX_MS (src/connections.h).
DRAINING_IDLE_MAX_S = 2

# A request longer than the one receive, so that the server holds bytes it has not read when it
# has sent its answer.
LONGER_THAN_ONE_RECEIVE = b"GET / HTTP/1.1\r\nX-Pad: " + b"a" * 3000 + b"\r\n\r\n"


def read_to_end(s):
    """All bytes up to the end of the stream, and whether a reset cut them."""
    chunks = []
    try:
        while True:
            data = s.recv(1 << 16)
            if not data:
                return b"".join(chunks), False
            chunks.append(data)
    except ConnectionResetError:
        return b"".join(chunks), True


def refuses_bytes(s):
    """Whether a send to s fails: the peer has closed it and reset the byte sent before."""
    try:
        s.sendall(b"x")
    except (BrokenPipeError, ConnectionResetError):
        return True
    return False


class EndOfConnection(OwnServer):
    """Closing a connection after its answer: bytes the client sends late must not cut the
    answer, and a client that keeps its end open must not hold anyone else."""

    def request_bytes_after_the_answer_never_cut_it(self, name, pieces):
        with harness.connect(self.server.port, timeout=20) as s:
            try:
                s.sendall(pieces[0])
                for pause, piece in zip(pieces[1::2], pieces[2::2]):
                    time.sleep(pause)
                    s.sendall(piece)
            except ConnectionResetError:
                self.fail("reset while the request was still coming in")
            got, reset = read_to_end(s)
            self.assertFalse(reset, f"reset after {len(got)} of {len(self.picture)} bytes")
            self.assertEqual(len(got), len(self.picture))
            self.assertEqual(got, self.picture)

    def test_clients_that_keep_their_end_open_hold_nobody(self):
        # Each holder leaves request bytes unread and then neither sends nor closes; all are
        # queued before the next client comes. The next client is served while every holder is
        # still held, before the first holder's bound (DRAINING_IDLE_MAX_MS) ends; a version
        # that waited on each closing client in turn served it only after closing them. A held
        # connection takes a byte; a closed one answers it with a reset, which fails the next.
        holders = [harness.connect(self.server.port, timeout=harness.scaled(20))
                   for _ in range(4)]
        try:
            for h in holders:
                h.sendall(LONGER_THAN_ONE_RECEIVE)
            self.assertEqual(self.get(), self.page)
            for h in holders:
                h.sendall(b"x")
            for i, h in enumerate(holders):
                self.assertFalse(refuses_bytes(h), f"holder {i} was closed before the next "
                                 "client was served")
                self.assertEqual(read_to_end(h), (self.page, False))
            # Each holder is closed once it has sent nothing for its bound. Every byte sent to
            # it renews the bound, so each look comes after a bound's rest.
            open_ones = list(holders)
            for _ in range(5):
                time.sleep(harness.scaled(DRAINING_IDLE_MAX_S) + 0.5)
                open_ones = [h for h in open_ones if not refuses_bytes(h)]
                if open_ones:
                    time.sleep(0.2)
                    open_ones = [h for h in open_ones if not refuses_bytes(h)]
                if not open_ones:
                    break
            self.assertEqual(len(open_ones), 0, "holders never closed")
        finally:
            for h in holders:
                h.close()

    def test_many_clients_that_keep_their_end_open_after_a_whole_request(self):
        holders = []
        try:
            for i in range(48):
                h = harness.connect(self.server.port, timeout=20)
                holders.append(h)
                h.sendall(b"GET / HTTP/1.1\r\n\r\n")
                got = read_to_end(h)
                if got != (self.page, False):
                    self.fail(f"holder {i} got {len(got[0])} bytes, reset {got[1]}")
            self.assertEqual(self.get("/screenshot.png"), self.picture)
        finally:
            for h in holders:
                h.close()
        self.assertEqual(self.get(), self.page)

    def get(self, path="/"):
        return send_in_one_piece(self.server.port, f"GET {path} HTTP/1.1\r\n\r\n".encode())


harness.add_row_tests(EndOfConnection, LATE_PIECES,
                      EndOfConnection.request_bytes_after_the_answer_never_cut_it)

# (what, whether the picture is asked)
SENDS = [("the page", False), ("the picture", True)]

SENT = re.compile(r"\b(sendfile|sendmsg)\(.*\)\s+=\s+(\d+)")


@unittest.skipIf(harness.WINDOWS, "strace traces Linux system calls")
class GatheredSend(unittest.TestCase):
    """Every answer leaves in gathered sends of its header and body from where the embedded
    arrays lie: on loopback the client's receive of pages sent by reference costs it more than
    the copy costs the server (bench/README.md, "Which send"). strace shows which call carried
    the bytes, and how many each call took."""

    def test_every_answer_leaves_whole_by_the_gathered_send(self):
        strace = shutil.which("strace")
        if not strace:
            harness.fail_setup("strace is missing: install Debian's strace (scripts/setup.sh)")
        for what, picture in SENDS:
            with self.subTest(what), tempfile.TemporaryDirectory() as tmp:
                trace = os.path.join(tmp, "trace")
                want = expected_response(picture)
                request = f"GET {'/screenshot.png' if picture else '/'} HTTP/1.1\r\n\r\n".encode()
                with harness.Server(wrapper=[strace, "-f", "-qq", "-e", "trace=sendfile,sendmsg",
                                             "-o", trace]) as server:
                    for _ in range(2):
                        got = send_in_one_piece(server.port, request)
                        self.assertEqual(len(got), len(want))
                        self.assertEqual(got, want)
                with open(trace) as f:
                    taken = {"sendfile": 0, "sendmsg": 0}
                    for m in SENT.finditer(f.read()):
                        taken[m.group(1)] += int(m.group(2))
                self.assertEqual(taken, {"sendfile": 0, "sendmsg": 2 * len(want)},
                                 "bytes taken by each call, for two answers")


STAND_IN = """#!/bin/sh
echo $$ > "$HALVEX_OPENED.pid"
grep '^SigIgn:' /proc/$$/status > "$HALVEX_OPENED.signals" 2>/dev/null
printf '%s\\n' "$#" "$@" > "$HALVEX_OPENED.tmp"
sleep "${HALVEX_OPENER_SLEEP:-0}"
mv "$HALVEX_OPENED.tmp" "$HALVEX_OPENED"
"""


def stand_in_browser(directory):
    """An xdg-open first on PATH that records the arguments it was given."""
    path = os.path.join(directory, "xdg-open")
    with open(path, "w") as f:
        f.write(STAND_IN)
    os.chmod(path, os.stat(path).st_mode | stat.S_IEXEC)
    record = os.path.join(directory, "opened")
    env = {"PATH": directory + os.pathsep + os.environ["PATH"], "HALVEX_OPENED": record}
    if not harness.WINDOWS:
        # The launcher runs an opener only where a browser could show the page.
        env["DISPLAY"] = ":99"
    return env, record


LONG_SKIN = ("marble_01 marble_cliff_01 marble_cliff_02 marble_cliff_03 marble_cliff_04 "
             "marble_cliff_05 marble_cliff_06 marble_mosaic_tiles brown_leather fabric_leather_01 "
             "fabric_leather_02 leather_red_02")
LONG_THEME = "github-dark one-dark dracula monokai tokyo-night"
LONG_URL = f"http://127.0.0.1:PORT/?theme={LONG_THEME}&skin={LONG_SKIN}&fullscreen"

# (name, arguments after --port 0, banner lines (PORT stands for the bound port), whether the
# browser is asked, the start URL)
ANNOUNCEMENTS = [
    ("defaults", [], "Halvex Player theme=github-dark geometry=1600x1100 fullscreen=0 {url}\n"
     "(Ctrl-C to stop)\n", True, "http://127.0.0.1:PORT/?theme=github-dark&skin="),
    ("skin and fullscreen", ["--skin", "marble_01", "--fullscreen", "--geometry", "800x600"],
     "Halvex Player theme=github-dark geometry=800x600 fullscreen=1 {url}\n(Ctrl-C to stop)\n",
     True, "http://127.0.0.1:PORT/?theme=github-dark&skin=marble_01&fullscreen"),
    ("two theme names", ["--theme=nord solarized-dark"],
     "Halvex Player theme=nord solarized-dark geometry=1600x1100 fullscreen=0 {url}\n"
     "(Ctrl-C to stop)\n", True, "http://127.0.0.1:PORT/?theme=nord solarized-dark&skin="),
    ("geometry takes a value that looks like an option", ["--geometry", "--fullscreen", "--no-open"],
     "Halvex Player theme=github-dark geometry=--fullscreen fullscreen=0 {url}\n"
     "(Ctrl-C to stop)\n", False, "http://127.0.0.1:PORT/?theme=github-dark&skin="),
    ("quiet", ["--quiet"], "", True, "http://127.0.0.1:PORT/?theme=github-dark&skin="),
    ("no browser", ["--no-open"], "Halvex Player theme=github-dark geometry=1600x1100 "
     "fullscreen=0 {url}\n(Ctrl-C to stop)\n", False,
     "http://127.0.0.1:PORT/?theme=github-dark&skin="),
    ("quiet and no browser", ["--quiet", "--no-open"], "", False,
     "http://127.0.0.1:PORT/?theme=github-dark&skin="),
    ("verbose after quiet", ["--quiet", "--verbose", "--no-open"], "Halvex Player "
     "theme=github-dark geometry=1600x1100 fullscreen=0 {url}\n(Ctrl-C to stop)\n", False,
     "http://127.0.0.1:PORT/?theme=github-dark&skin="),
    ("URL over 255 characters", ["--theme", LONG_THEME, "--skin", LONG_SKIN, "--fullscreen"],
     f"Halvex Player theme={LONG_THEME} geometry=1600x1100 fullscreen=1 {{url}}\n"
     "(Ctrl-C to stop)\n", True, LONG_URL),
]


def read_lines(stream, count, seconds=harness.scaled(15)):
    """Reads `count` lines from a pipe without hanging on a silent process."""
    lines = []
    t = threading.Thread(target=lambda: lines.extend(stream.readline() for _ in range(count)),
                         daemon=True)
    t.start()
    t.join(seconds)
    return b"".join(lines)


class Announcement(unittest.TestCase):
    def banner_url_and_browser(self, name, args, banner, opens, url):
        with tempfile.TemporaryDirectory() as tmp:
            env, record = stand_in_browser(tmp)
            port = harness.free_port()
            url = url.replace("PORT", str(port))
            if len(url) > 255:
                url = url[:255]
                self.assertIn("PORT", LONG_URL)
            expected = banner.format(url=url)
            proc = subprocess.Popen(harness.command(["--port", str(port)] + args),
                                    env=harness.environment(env), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                got = read_lines(proc.stdout, expected.count("\n"))
                self.assertEqual(got, harness.text(expected))
                # Serving has begun, whether or not anything was printed.
                self.assertTrue(harness.wait_until(lambda: self._serves(port),
                                                   harness.scaled(20)))
                if opens:
                    self.assertTrue(harness.wait_until(lambda: os.path.exists(record),
                                                       harness.scaled(20)),
                                    "the browser was not asked")
                    # Under Wine the shell hands the URL on with its blanks as %20, which
                    # a browser reads as the same query.
                    opened = url.replace(" ", "%20") if harness.WINDOWS else url
                    with open(record) as f:
                        self.assertEqual(f.read(), f"1\n{opened}\n")
                elif not opens:
                    time.sleep(0.5)
                    self.assertFalse(os.path.exists(record) or os.path.exists(record + ".tmp"))
            finally:
                harness.end(proc)
                rest = proc.stdout.read() + proc.stderr.read()
                proc.stdout.close()
                proc.stderr.close()
            self.assertEqual(rest, b"")

    @staticmethod
    def _serves(port):
        try:
            return send_in_one_piece(port, b"GET / HTTP/1.0\r\n\r\n").startswith(b"HTTP/1.1 200 OK")
        except OSError:
            return False

    def test_default_port_is_9350(self):
        env = harness.environment()
        if harness.WINDOWS:
            # A wineserver of its own, ended after the row: a wineserver that other suites'
            # programs keep running has held its copy of the port for over a minute after the
            # launcher's end, at rest, while the next suite under the port's lock binds it.
            prefix = os.environ["WINEPREFIX"] + "-default-port"
            subprocess.run([WINE_PREFIX_SH, prefix], check=True, stdout=subprocess.DEVNULL)
            env = harness.environment({"WINEPREFIX": prefix})
        proc = subprocess.Popen(harness.command(["--no-open"]), env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            first = read_lines(proc.stdout, 1)
            self.assertEqual(first, harness.text(
                "Halvex Player theme=github-dark geometry=1600x1100 fullscreen=0 "
                "http://127.0.0.1:9350/?theme=github-dark&skin=\n"))
            self.assertTrue(self._serves(9350))
        finally:
            harness.end(proc)
            proc.stdout.close()
            proc.stderr.close()
            if harness.WINDOWS:
                subprocess.run([WINE_PREFIX_SH, prefix, "--stop"], check=True,
                               stdout=subprocess.DEVNULL)
        # The next suite under the port's lock binds 9350 at once: under Wine the wineserver
        # closes its copy of the socket only once it has handled the process's end.
        held = harness.port_released(9350)
        if held:
            self.fail(f"{held}; the launcher's process ended with {proc.returncode}")

    def test_a_banner_into_a_closed_pipe_still_serves(self):
        reader, writer = os.pipe()
        os.close(reader)
        port = harness.free_port()
        proc = subprocess.Popen(harness.command(["--port", str(port), "--no-open"]),
                                env=harness.environment(), stdin=subprocess.DEVNULL,
                                stdout=writer, stderr=subprocess.PIPE)
        os.close(writer)
        try:
            serves = harness.wait_until(lambda: self._serves(port) or proc.poll() is not None,
                                        harness.scaled(20))
            self.assertIsNone(proc.poll(), f"the launcher ended with {proc.returncode}")
            self.assertTrue(serves and self._serves(port))
        finally:
            harness.end(proc)
            err = proc.stderr.read()
            proc.stderr.close()
        self.assertEqual(err, b"")

    @unittest.skipIf(harness.WINDOWS, "xdg-open is the POSIX build's opener")
    def test_the_opener_starts_with_the_usual_signals(self):
        # The launcher ignores SIGPIPE for itself; the browser must not inherit that.
        with tempfile.TemporaryDirectory() as tmp:
            env, record = stand_in_browser(tmp)
            with harness.Server(["--port", "0"], env=env):
                self.assertTrue(harness.wait_until(lambda: os.path.exists(record), 20))
                with open(record + ".signals") as f:
                    ignored = int(f.read().split()[1], 16)
        self.assertEqual(ignored & (1 << (13 - 1)), 0, "the opener ignores SIGPIPE")

    @unittest.skipIf(harness.WINDOWS, "xdg-open is the POSIX build's opener")
    def test_a_slow_opener_neither_blocks_serving_nor_leaves_a_zombie(self):
        with tempfile.TemporaryDirectory() as tmp:
            env, record = stand_in_browser(tmp)
            env["HALVEX_OPENER_SLEEP"] = "3"
            with harness.Server(["--port", "0"], env=env) as server:
                self.assertFalse(os.path.exists(record))
                got = send_in_one_piece(server.port, b"GET / HTTP/1.0\r\n\r\n")
                self.assertEqual(got, expected_response(False))
                self.assertFalse(os.path.exists(record), "serving waited for the opener")
                self.assertTrue(harness.wait_until(lambda: os.path.exists(record), 20))
                time.sleep(0.3)
                children = subprocess.run(["ps", "-o", "stat=,pid=", "--ppid",
                                           str(server.proc.pid)], capture_output=True, text=True)
                self.assertNotIn("Z", children.stdout, "a zombie child is left")


    def test_the_browser_does_not_inherit_the_port(self):
        # The opener, and the browser it starts, outlive the launcher; the listening socket must
        # not go with them, or the next launcher on that port cannot bind it.
        with tempfile.TemporaryDirectory() as tmp:
            env, record = stand_in_browser(tmp)
            env["HALVEX_OPENER_SLEEP"] = "30"
            port = harness.free_port()
            first = harness.Server(["--port", str(port)], env=env)
            try:
                self.assertTrue(harness.wait_until(lambda: os.path.exists(record + ".tmp"), 20))
                first.stop()
                with harness.Server(["--port", str(port), "--no-open"]) as second:
                    got = send_in_one_piece(second.port, b"GET / HTTP/1.0\r\n\r\n")
                    self.assertEqual(got, expected_response(False))
            finally:
                first.stop()
                if os.path.exists(record + ".pid"):
                    with open(record + ".pid") as f:
                        subprocess.run(["pkill", "-P", f.read().strip()], check=False)


harness.add_row_tests(Announcement, ANNOUNCEMENTS, Announcement.banner_url_and_browser)


class HeldPort(unittest.TestCase):
    def test_a_port_in_use_fails_the_bind(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        try:
            code, out, err = harness.run(["--port", str(port), "--no-open"], timeout=30)
        finally:
            holder.close()
        self.assertEqual((code, out), (1, b""))
        # Wine's message tables lack the Windows Sockets errors, so the .exe gives its own words.
        self.assertEqual(err, harness.text("bind/listen: Address already in use\n"))

    def test_a_second_launcher_on_the_same_port_fails(self):
        with harness.Server() as first:
            code, out, err = harness.run(["--port", str(first.port), "--no-open"], timeout=30)
            self.assertEqual((code, out), (1, b""))
            self.assertRegex(err, rb"^bind/listen: [^\r\n]+\r?\n$")
            got = send_in_one_piece(first.port, b"GET / HTTP/1.0\r\n\r\n")
            self.assertEqual(got, expected_response(False))


if __name__ == "__main__":
    unittest.main(verbosity=2)
