"""The installed tree: `cmake --install` of a build tree into a DESTDIR under /usr/local, and
under a user's own prefix without DESTDIR, gives exactly the listed files with their modes; the
installed launcher is the build's and runs; the desktop entry is valid, and names the installed
command and icon.

    install_test.py --target native BUILD-TREE
"""
import configparser
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import harness
from installed_files import INSTALLED

if len(sys.argv) != 2:
    harness.fail_setup("pass the build tree to install from")
BUILD = sys.argv.pop(1)

def files_under(top):
    """{relative path: mode} of every file under top; a directory that holds none is listed
    with a trailing slash, so that stray empty folders show too."""
    found = {}
    for folder, dirs, files in os.walk(top):
        if not dirs and not files:
            found[os.path.relpath(folder, top) + "/"] = None
        for name in files:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, top)] = stat.S_IMODE(os.lstat(path).st_mode)
    return found


def install(prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    p = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], env=env,
                       capture_output=True, text=True)
    if p.returncode != 0:
        raise AssertionError(f"cmake --install failed:\n{p.stdout}{p.stderr}")


class InstalledTree(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="halvex-install-")
        self.addCleanup(shutil.rmtree, self.work)

    def check_tree(self, prefix_dir):
        expected = {path: mode for path, mode, _ in INSTALLED}
        self.assertEqual(files_under(prefix_dir), expected)
        for path, _, source in INSTALLED:
            with self.subTest(path):
                from_source = os.path.join(BUILD, "zorvane-halvex") if source is None else \
                    os.path.join(harness.ROOT, source)
                self.assertEqual(harness.read(os.path.join(prefix_dir, path)),
                                 harness.read(from_source))

    def test_destdir_under_usr_local(self):
        destdir = os.path.join(self.work, "stage")
        install("/usr/local", destdir)
        self.assertEqual(os.listdir(destdir), ["usr"])
        self.assertEqual(os.listdir(os.path.join(destdir, "usr")), ["local"])
        self.check_tree(os.path.join(destdir, "usr", "local"))

    def test_a_users_own_prefix_without_root(self):
        prefix = os.path.join(self.work, "home", ".local")
        install(prefix)
        self.check_tree(prefix)
        p = subprocess.run([os.path.join(prefix, "bin", "zorvane-halvex"), "--version"],
                           capture_output=True)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assertRegex(p.stdout, rb"^halvex \d+\.\d+\.\d+ ")


class DesktopEntry(unittest.TestCase):
    ENTRY = os.path.join(harness.ROOT, "packaging", "zorvane-halvex.desktop")

    def test_validates_cleanly(self):
        validate = shutil.which("desktop-file-validate")
        if not validate:
            harness.fail_setup("desktop-file-validate is missing; install Debian's "
                               "desktop-file-utils")
        p = subprocess.run([validate, self.ENTRY], capture_output=True, text=True)
        self.assertEqual((p.returncode, p.stdout + p.stderr), (0, ""))

    def test_runs_the_installed_command_in_a_terminal_with_the_installed_icon(self):
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(self.ENTRY, encoding="utf-8")
        fields = entry["Desktop Entry"]
        self.assertEqual(fields["Type"], "Application")
        self.assertEqual(fields["Terminal"], "true")  # it serves until Ctrl-C, with a banner
        self.assertEqual(fields["Categories"].split(";"), ["AudioVideo", "Video", "Player", ""])
        installed = {os.path.basename(path) for path, _, _ in INSTALLED}
        self.assertEqual(fields["Exec"], "zorvane-halvex")
        self.assertIn(fields["Exec"], installed)
        self.assertIn(fields["Icon"] + ".png", installed)
        self.assertIn(fields["Icon"] + ".svg", installed)


if __name__ == "__main__":
    unittest.main(verbosity=2)
