"""The Windows download: builds the release target of the .exe's build tree, then checks the
archive's members, that the .exe inside is the build's, that the checksum file verifies, and that
the .exe runs from an otherwise empty directory under Wine and serves with no file beside it.

    release_archive_test.py --target windows --project-version X.Y.Z
"""
import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile

import harness


VERSION = harness.project_version()
if not harness.WINDOWS:
    harness.fail_setup("the archive holds the Windows executable: run with --target windows")
EXE = harness.binary_path()
BUILD = os.path.dirname(EXE)
ARCHIVE_NAME = f"zorvane-halvex-{VERSION}-win64.zip"
ARCHIVE = os.path.join(BUILD, "release", ARCHIVE_NAME)
SUMS = os.path.join(BUILD, "release", "SHA256SUMS")
MEMBERS = ["zorvane-halvex.exe", "README.md"]


class ReleaseArchive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.build_release(BUILD, "windows")
        cls.archive = zipfile.ZipFile(ARCHIVE)

    @classmethod
    def tearDownClass(cls):
        cls.archive.close()

    def test_members(self):
        infos = self.archive.infolist()
        self.assertEqual([i.filename for i in infos], MEMBERS)
        self.assertEqual(self.archive.read("zorvane-halvex.exe"), harness.read(EXE))
        self.assertEqual(self.archive.read("README.md"), harness.read(os.path.join(harness.ROOT,
                                                                            "README.md")))
        # Nothing of the machine that wrote it: one fixed time, fixed modes, no extra fields.
        self.assertEqual(len({i.date_time for i in infos}), 1)
        self.assertEqual([(i.external_attr >> 16, i.extra) for i in infos],
                         [(0o100755, b""), (0o100644, b"")])
        self.assertIsNone(self.archive.testzip())

    def test_checksum_file_verifies(self):
        digest = hashlib.sha256(harness.read(ARCHIVE)).hexdigest()
        self.assertEqual(harness.read(SUMS), f"{digest}  {ARCHIVE_NAME}\n".encode())
        sha256sum = shutil.which("sha256sum")
        if not sha256sum:
            harness.fail_setup("sha256sum is missing; install Debian's coreutils")
        p = subprocess.run([sha256sum, "--check", "--strict", "SHA256SUMS"],
                           cwd=os.path.dirname(SUMS), capture_output=True)
        self.assertEqual((p.returncode, p.stdout), (0, f"{ARCHIVE_NAME}: OK\n".encode()))

    def test_runs_from_an_empty_directory(self):
        with tempfile.TemporaryDirectory() as tmp:
            self.archive.extractall(tmp)
            unpacked = os.path.join(tmp, "zorvane-halvex.exe")
            os.environ["HALVEX_WINDOWS"] = unpacked
            try:
                line = f"halvex {VERSION} (ZORVANE player-620, 620/620)\n"
                self.assertEqual(harness.run(["--version"], cwd=tmp),
                                 (0, harness.text(line), b""))
                with harness.Server(cwd=tmp) as server:
                    for path, name, kind in (("/", "index.html", "text/html; charset=utf-8"),
                                             ("/screenshot.png", "screenshot.png", "image/png")):
                        body = harness.asset(name)
                        got = harness.exchange(server.port,
                                               f"GET {path} HTTP/1.1\r\n\r\n".encode())
                        self.assertEqual(got, harness.header_for(kind, len(body)) + body)
            finally:
                os.environ["HALVEX_WINDOWS"] = EXE
            self.assertEqual(sorted(os.listdir(tmp)), sorted(MEMBERS))


if __name__ == "__main__":
    unittest.main(verbosity=2)
