"""The man page, packaging/zorvane-halvex.1: groff reads it without a warning, it has the sections
a section-1 page has, in order, its header names the project's version, and every option that the
launcher's --help prints is an entry under OPTIONS, so that the page and the program cannot drift
apart; KEYS has an entry for every key of the player page's key table; ENVIRONMENT names what reaches xdg-open, FILES the installed files beside the launcher,
and REPORTING BUGS gives no address that does not work.

    man_page_test.py --target native --project-version X.Y.Z
"""
import os
import re
import shutil
import subprocess
import unittest

import harness
from installed_files import INSTALLED

VERSION = harness.project_version()
PAGE = os.path.join(harness.ROOT, "packaging", "zorvane-halvex.1")
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "KEYS", "EXIT STATUS", "ENVIRONMENT", "FILES",
            "EXAMPLES", "REPORTING BUGS", "SEE ALSO"]
GROFF = shutil.which("groff")
if not GROFF:
    harness.fail_setup("groff is missing; install Debian's groff-base")


def groff(*options):
    p = subprocess.run([GROFF, "-man", *options, PAGE], capture_output=True, text=True)
    return p.returncode, p.stdout, p.stderr


def rendered():
    """The page as a terminal shows it, without wrapping, bold or underlining."""
    code, out, err = groff("-Tascii", "-rLL=300n", "-P-cbu")
    if code != 0:
        raise AssertionError(err)
    return out


HEADING = re.compile(r"^[A-Z][A-Z ]*$")


def section(text, name):
    lines = text.splitlines()
    start = lines.index(name) + 1
    end = next((i for i in range(start, len(lines)) if HEADING.match(lines[i])),
               len(lines))
    return lines[start:end]


class ManPage(unittest.TestCase):
    def test_groff_warns_about_nothing(self):
        self.assertEqual(groff("-Tutf8", "-ww", "-z"), (0, "", ""))

    def test_sections_in_order(self):
        headings = [line for line in rendered().splitlines() if HEADING.match(line)]
        self.assertEqual(headings, SECTIONS)

    def test_header_names_the_project_version(self):
        with open(PAGE, encoding="utf-8") as f:
            header = next(line for line in f if line.startswith(".TH "))
        self.assertIn(f'"zorvane-halvex {VERSION}"', header)

    def test_every_option_of_help_is_an_entry_under_options(self):
        code, out, _ = harness.run(["--help"])
        self.assertEqual(code, 0)
        printed = set(re.findall(r"--[a-z][a-z-]*", out.decode()))
        self.assertGreaterEqual(len(printed), 10, "the help names fewer options than it did")
        # An entry's tag is the line that stands at the section's own indent.
        tags = [line for line in section(rendered(), "OPTIONS") if re.match(r"^ {7}-", line)]
        tagged = {opt for tag in tags for opt in re.findall(r"--[a-z][a-z-]*", tag)}
        self.assertEqual(printed - tagged, set(), "options that --help prints and the page lacks")
        self.assertIn("--help", tagged)

    def test_every_key_of_the_page_is_an_entry_under_keys(self):
        with open(os.path.join(harness.ROOT, "tools", "page", "keys.mjs"), encoding="utf-8") as f:
            shown = re.findall(r"shown: '([^']*)'", f.read())
        self.assertGreaterEqual(len(shown), 20, "the page's key table has fewer rows than it did")
        names = {word for keys in shown for word in re.split(r", | to ", keys)}
        names |= {"Enter"}  # Enter in the address field
        code, out, err = groff("-Tutf8", "-rLL=300n", "-P-cbu")
        self.assertEqual(code, 0, err)
        # A tag stands alone on its line when the body follows at the deeper indent, else it
        # takes the tag column, before the body on the same line.
        lines = section(out, "KEYS")
        tags = [line.strip() if re.match(r"^ {14}\S", after) else line[7:14].strip()
                for line, after in zip(lines, lines[1:]) if re.match(r"^ {7}\S", line)]
        tagged = {word for tag in tags for word in re.split(r", | to ", tag)}
        self.assertEqual(names - tagged, set(), "keys of the page that the man page lacks")

    def test_sections_name_what_they_document(self):
        text = rendered()
        # The variables that reach xdg-open, and the installed files beside the launcher.
        installed = [f"{path}" for path, _, _ in INSTALLED
                     if re.search(r"menu$|\.desktop$|metainfo|README", path)]
        for name, words in (("ENVIRONMENT", ["PATH", "BROWSER", "DISPLAY", "WAYLAND_DISPLAY"]),
                            ("FILES", installed)):
            tags = {line.split()[0] for line in section(text, name) if re.match(r"^ {7}\S", line)}
            with self.subTest(name):
                self.assertEqual(set(words) - tags, set())

    def test_reporting_bugs_gives_no_address_that_does_not_work(self):
        text = "\n".join(section(rendered(), "REPORTING BUGS"))
        self.assertNotRegex(text, r"@|https?://|\.invalid\b|\.example\b")
        self.assertIn("--version", text)

    def test_the_menu_command_page_is_this_one(self):
        with open(os.path.join(harness.ROOT, "packaging", "zorvane-halvex-menu.1"),
                  encoding="utf-8") as f:
            self.assertEqual(f.read(), ".so man1/zorvane-halvex.1\n")
        self.assertIn("zorvane-halvex-menu", section(rendered(), "NAME")[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
