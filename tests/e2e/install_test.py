"""The installed tree: `cmake --install` of a build tree into a DESTDIR under /usr/local, and
under a user's own prefix without DESTDIR, gives exactly the listed files with their modes; the
installed launcher is the build's and runs; the desktop entry is valid, and names the installed
menu command and icon; the AppStream metainfo validates pedantically and agrees with the entry,
the install and the changelog.

    install_test.py --target native BUILD-TREE
"""
import configparser
import email.utils
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
from xml.etree import ElementTree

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


APP_ID = "org.zorvane.halvex"


def desktop_fields():
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(DesktopEntry.ENTRY, encoding="utf-8")
    return entry["Desktop Entry"]


class DesktopEntry(unittest.TestCase):
    ENTRY = os.path.join(harness.ROOT, "packaging", APP_ID + ".desktop")

    def test_validates_cleanly(self):
        validate = harness.tool("desktop-file-validate", "desktop-file-utils")
        p = subprocess.run([validate, self.ENTRY], capture_output=True, text=True)
        self.assertEqual((p.returncode, p.stdout + p.stderr), (0, ""))

    def test_runs_the_installed_menu_command_in_a_terminal_with_the_installed_icon(self):
        fields = desktop_fields()
        self.assertEqual(fields["Type"], "Application")
        self.assertEqual(fields["Name"], "Halvex Player")
        self.assertEqual(fields["Terminal"], "true")  # it serves until Ctrl-C, with a banner
        self.assertEqual(fields["Categories"].split(";"), ["AudioVideo", "Video", "Player", ""])
        installed = {os.path.basename(path) for path, _, _ in INSTALLED}
        self.assertEqual(fields["Exec"], "zorvane-halvex-menu")
        self.assertIn(fields["Exec"], installed)
        self.assertIn(fields["Icon"] + ".png", installed)
        self.assertIn(fields["Icon"] + ".svg", installed)


class Metainfo(unittest.TestCase):
    """The software centres' entry: valid for AppStream with its pedantic checks, named after
    the desktop entry, and telling the same icon, command and release as the rest."""
    FILE = os.path.join(harness.ROOT, "packaging", APP_ID + ".metainfo.xml")

    def test_validates_pedantically_without_a_finding(self):
        appstreamcli = harness.tool("appstreamcli", "appstream")
        p = subprocess.run([appstreamcli, "validate", "--pedantic", "--no-net", "--no-color",
                            self.FILE], capture_output=True, text=True)
        findings = [l for l in p.stdout.splitlines() if re.match(r"^[EWIP]: ", l)]
        self.assertEqual((p.returncode, findings), (0, []), p.stdout + p.stderr)

    def test_agrees_with_the_desktop_entry_the_install_and_the_changelog(self):
        root = ElementTree.parse(self.FILE).getroot()
        fields = desktop_fields()
        installed = {path for path, _, _ in INSTALLED}
        release = root.find("releases/release")
        with open(os.path.join(harness.ROOT, "debian", "changelog"), encoding="utf-8") as f:
            changelog = f.read()
        version = re.match(r"^zorvane-halvex \(([^)]+)\) ", changelog).group(1)
        date = email.utils.parsedate_to_datetime(
            re.search(r"^ -- .+>  (.+)$", changelog, re.MULTILINE).group(1))
        for what, got, expected in (
                ("id", root.findtext("id"), APP_ID),
                ("launchable", root.findtext("launchable[@type='desktop-id']"), APP_ID + ".desktop"),
                ("name", root.findtext("name"), fields["Name"]),
                ("icon", root.findtext("icon[@type='stock']"), fields["Icon"]),
                ("installed entry", f"share/applications/{APP_ID}.desktop" in installed, True),
                ("installed metainfo", f"share/metainfo/{APP_ID}.metainfo.xml" in installed, True),
                ("binary", f"bin/{root.findtext('provides/binary')}" in installed, True),
                ("licence", root.findtext("project_license"), "LicenseRef-proprietary"),
                ("release", release.get("version"), version),
                ("release date", release.get("date"), date.strftime("%Y-%m-%d"))):
            with self.subTest(what):
                self.assertEqual(got, expected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
