"""Builds the launcher with substitute assets and shows that what it serves and exports follows
the files: bytes and lengths, also after one of them changes and the build runs again. The
substitute picture is larger than the loopback socket buffers, so the misbehaving-client cases
run again against it, where a reader that stalls really fills them."""
import os
import random
import subprocess
import sys
import tempfile
import unittest

import harness

BUILD = os.path.join(harness.ROOT, "build", "substitute")
ASSET_DIR = os.path.join(BUILD, "assets")
BINARY = os.path.join(BUILD, "zorvane-halvex")


def write(name, data):
    with open(os.path.join(ASSET_DIR, name), "wb") as f:
        f.write(data)


def build():
    subprocess.run(["cmake", "--build", BUILD, "--target", "zorvane-halvex"], check=True,
                   stdout=subprocess.DEVNULL)


class AssetRebuild(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ASSET_DIR, exist_ok=True)
        rng = random.Random(9350)
        write("index.html", "<!doctype html><title>stand-in \u25b6</title>\n".encode())
        # Zero bytes and every other byte value, so nothing may stop at a terminator.
        write("screenshot.png", b"\x89PNG\r\n\x1a\n\x00\x00" + rng.randbytes(6 * 1024 * 1024))
        subprocess.run(["cmake", "-S", harness.ROOT, "-B", BUILD, "-DHALVEX_TESTS=OFF",
                        "-DHALVEX_INDEX_HTML=" + os.path.join(ASSET_DIR, "index.html"),
                        "-DHALVEX_SCREENSHOT_PNG=" + os.path.join(ASSET_DIR, "screenshot.png")],
                       check=True, stdout=subprocess.DEVNULL)
        build()
        os.environ["HALVEX_NATIVE"] = BINARY
        harness.ASSETS = ASSET_DIR

    def check_serves_and_exports_the_files(self):
        page, picture = harness.asset("index.html"), harness.asset("screenshot.png")
        with harness.Server() as server:
            for path, body, content_type in (("/", page, "text/html; charset=utf-8"),
                                             ("/screenshot.png", picture, "image/png")):
                got = harness.exchange(server.port, f"GET {path} HTTP/1.0\r\n\r\n".encode())
                self.assertEqual(got, harness.header_for(content_type, len(body)) + body)
        with tempfile.TemporaryDirectory() as tmp:
            code, _, _ = harness.run(["--screenshot", "out.png"], cwd=tmp)
            self.assertEqual(code, 0)
            with open(os.path.join(tmp, "out.png"), "rb") as f:
                self.assertEqual(f.read(), picture)

    def test_a_changed_asset_is_rebuilt_with_its_new_length(self):
        self.check_serves_and_exports_the_files()
        write("index.html", b"<!doctype html><p>a longer stand-in page, changed</p>" * 3)
        write("screenshot.png", harness.asset("screenshot.png")[:-12345])
        build()
        self.check_serves_and_exports_the_files()

    def test_misbehaving_clients_against_a_large_picture(self):
        env = dict(os.environ, HALVEX_NATIVE=BINARY, HALVEX_ASSETS=ASSET_DIR)
        suite = os.path.join(os.path.dirname(os.path.abspath(__file__)), "server_test.py")
        p = subprocess.run([sys.executable, suite, "--target", "native", "MisbehavingClients"],
                           env=env, capture_output=True, text=True, timeout=600)
        self.assertEqual(p.returncode, 0, p.stderr[-3000:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
