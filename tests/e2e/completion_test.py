"""The shell completions in packaging/completions/, each driven the way its shell completes:
bash through bash-completion's framework (COMP_LINE, COMP_WORDS and COMP_CWORD set as bash sets
them, then the function called), fish with `complete -C`, and zsh typing a Tab into an
interactive shell under compinit on a pseudo-terminal. One table of typed lines and the matches
they must give serves all three.

    completion_test.py --target native

The names of themes and skins must come from the launcher being completed: a stand-in launcher
with other catalogues shows that no shell copies them. The menu command, which passes the
launcher's options on, completes as the launcher does, its names coming through it from the
launcher it runs; a launcher whose listing fails offers nothing and keeps no shell waiting.
"""
import os
import pty
import shutil
import subprocess
import tempfile
import unittest

import harness

COMPLETIONS = os.path.join(harness.ROOT, "packaging", "completions")
MENU = os.path.join(harness.ROOT, "packaging", "zorvane-halvex-menu")
COMMANDS = ["zorvane-halvex", "zorvane-halvex-menu"]
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
ZSH_DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "zsh_complete.zsh")
OPTIONS = {"--help", "--version", "--theme", "--skin", "--geometry", "--fullscreen", "--port",
           "--no-open", "--verbose", "--quiet", "--screenshot"}


def listing(option):
    code, out, _ = harness.run([option])
    if code != 0:
        raise AssertionError(f"{option} exits {code}")
    return set(out.decode().split())


THEMES, SKINS = listing("--theme"), listing("--skin")
MARBLE_CLIFFS = {f"marble_cliff_0{n}" for n in range(1, 7)}
# In the working directory of every case.
FILES = {"picture.png", "pixels.txt", "pic"}

# (typed line after "zorvane-halvex ", the words bash makes of it, the matches)
CASES = [
    ("--th", ["--th"], {"--theme"}),
    ("--", ["--"], OPTIONS),
    ("--no", ["--no"], {"--no-open"}),
    ("--theme nord --sk", ["--theme", "nord", "--sk"], {"--skin"}),
    ("--theme ", ["--theme", ""], THEMES),
    ("--theme dr", ["--theme", "dr"], {"dracula"}),
    ("--theme=dr", ["--theme", "=", "dr"], {"dracula"}),
    ("--skin marble_c", ["--skin", "marble_c"], MARBLE_CLIFFS),
    ("--skin=marble_c", ["--skin", "=", "marble_c"], MARBLE_CLIFFS),
    ("--skin ", ["--skin", ""], SKINS),
    ("--screenshot pi", ["--screenshot", "pi"], FILES),
    ("--screenshot=pi", ["--screenshot", "=", "pi"], FILES),
    ("--port ", ["--port", ""], set()),
    ("--port=", ["--port", "=", ""], set()),
    ("--geometry ", ["--geometry", ""], set()),
    ("--geometry=1", ["--geometry", "=", "1"], set()),
    ("dr", ["dr"], set()),
]

# A launcher with catalogues of its own, for the case that shows where the names come from.
STAND_IN = """#!/bin/sh
case "$1" in
--theme) echo "aurora borealis dusk" ;;
--skin) printf 'amber_01\\namber_02\\nslate\\n' ;;
*) exit 2 ;;
esac
"""
STAND_IN_CASES = [
    ("--theme a", ["--theme", "a"], {"aurora"}),
    ("--skin=am", ["--skin", "=", "am"], {"amber_01", "amber_02"}),
]
# A launcher whose listings fail: nothing to offer, and no wait for a key (the menu command holds
# a failure whose input is a terminal, as an interactive shell's is: bash's is one here).
FAILING = "#!/bin/sh\necho \"unknown option $1\" >&2\nexit 2\n"
FAILING_CASES = [
    ("--theme ", ["--theme", ""], set()),
    ("--skin=", ["--skin", "=", ""], set()),
]



def matches(lines):
    """The set of offered names: without fish's descriptions, the "--option=" that fish repeats
    before a value, and the slash after a folder's name."""
    found = set()
    for line in lines:
        word = line.split("\t")[0]
        if word.startswith("--") and "=" in word:
            word = word.split("=", 1)[1]
        if word:
            found.add(word.rstrip("/"))
    return found


class Completion:
    """One shell's run of the table; the subclasses say how their shell completes a line."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="halvex-complete-")
        self.addCleanup(shutil.rmtree, self.work)
        self.cwd = os.path.join(self.work, "cwd")
        for name in FILES:
            path = os.path.join(self.cwd, name)
            if "." in name:
                os.makedirs(self.cwd, exist_ok=True)
                open(path, "w").close()
            else:
                os.makedirs(path)
        # The launcher under test, a stand-in and a failing one, each as `zorvane-halvex` on
        # PATH, with a link to the menu command beside it, which runs the zorvane-halvex on PATH
        # (none is beside the file the link leads to).
        self.real_bin = os.path.join(self.work, "real")
        self.stand_in_bin = os.path.join(self.work, "stand-in")
        self.failing_bin = os.path.join(self.work, "failing")
        os.makedirs(self.real_bin)
        os.symlink(harness.binary_path(), os.path.join(self.real_bin, "zorvane-halvex"))
        for folder, script in ((self.stand_in_bin, STAND_IN), (self.failing_bin, FAILING)):
            os.makedirs(folder)
            with open(os.path.join(folder, "zorvane-halvex"), "w") as f:
                f.write(script)
            os.chmod(os.path.join(folder, "zorvane-halvex"), 0o755)
        for folder in (self.real_bin, self.stand_in_bin, self.failing_bin):
            os.symlink(MENU, os.path.join(folder, "zorvane-halvex-menu"))

    def environment(self, bin_dir):
        env = dict(os.environ)
        env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")
        env["HOME"] = self.work
        env["XDG_CONFIG_HOME"] = os.path.join(self.work, "config")
        env["XDG_DATA_HOME"] = os.path.join(self.work, "data")
        return env

    def check(self, cases, bin_dir, commands=COMMANDS):
        for command in commands:
            for typed, bash_words, expected in cases:
                with self.subTest(command=command, typed=typed):
                    line = f"{command} {typed}"
                    got = self.complete(line, [command] + bash_words,
                                        self.environment(bin_dir))
                    self.assertEqual(matches(got), expected)

    def test_table(self):
        self.check(CASES, self.real_bin)

    def test_names_come_from_the_launcher(self):
        self.check(STAND_IN_CASES, self.stand_in_bin)

    def test_a_failing_listing_offers_nothing_and_waits_for_nothing(self):
        self.check(FAILING_CASES, self.failing_bin)


class Bash(Completion, unittest.TestCase):
    DRIVER = r"""
source "$1" || exit 3
source "$2" || exit 3
COMP_LINE=$3
shift 3
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
# The function that the file registered for the command.
spec=$(complete -p "${COMP_WORDS[0]}") || exit 4
[[ $spec =~ -F\ ([^ ]+) ]] || exit 4
"${BASH_REMATCH[1]}" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" \
    "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
"""

    def complete(self, line, words, env):
        if not os.path.isfile(BASH_COMPLETION):
            harness.fail_setup("bash-completion's framework is missing; install Debian's "
                               "bash-completion")
        # Input from a terminal, as an interactive shell's completion has it.
        master, terminal = pty.openpty()
        self.addCleanup(os.close, master)
        try:
            p = subprocess.run([harness.tool("bash", "bash"), "--norc", "--noprofile", "-c",
                                self.DRIVER, "bash", BASH_COMPLETION,
                                os.path.join(COMPLETIONS, "zorvane-halvex.bash"), line, *words],
                               stdin=terminal, cwd=self.cwd, env=env, capture_output=True,
                               text=True, timeout=30)
        except subprocess.TimeoutExpired as e:
            raise AssertionError(f"completing {line!r} did not end within 30 s with input from "
                                 f"a terminal: something waits for a key there (output so far "
                                 f"{e.stdout!r}, errors {e.stderr!r})") from None
        finally:
            os.close(terminal)
        self.assertEqual((p.returncode, p.stderr), (0, ""), line)
        return p.stdout.splitlines()


class Fish(Completion, unittest.TestCase):
    def complete(self, line, words, env):
        # Loaded by the command's name from a folder on fish_complete_path, as the installed
        # vendor_completions.d is: the menu command's file wraps the launcher's.
        env = dict(env, HALVEX_LINE=line, HALVEX_COMPLETIONS=COMPLETIONS)
        script = 'set -p fish_complete_path "$HALVEX_COMPLETIONS"; complete -C "$HALVEX_LINE"'
        p = subprocess.run([harness.tool("fish", "fish"), "--no-config", "-c", script],
                           cwd=self.cwd, env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual((p.returncode, p.stderr), (0, ""), line)
        return p.stdout.splitlines()


class Zsh(Completion, unittest.TestCase):
    def complete(self, line, words, env):
        out = os.path.join(self.work, "zsh-matches")
        for name in (out, out + ".ready", out + ".done"):
            if os.path.exists(name):
                os.remove(name)
        p = subprocess.run([harness.tool("zsh", "zsh"), "-f", ZSH_DRIVER, COMPLETIONS, out, line],
                           cwd=self.cwd, env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual((p.returncode, p.stderr), (0, ""), line)
        with open(out) as f:
            return f.read().splitlines()

    def test_parses(self):
        p = subprocess.run([harness.tool("zsh", "zsh"), "-n",
                            os.path.join(COMPLETIONS, "_zorvane-halvex")],
                           capture_output=True, text=True)
        self.assertEqual((p.returncode, p.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main(verbosity=2)
