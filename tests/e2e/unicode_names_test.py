"""File names and other argument texts outside ASCII, run on the real binary: the export writes
exactly the file the user named, and every message carries the argument's bytes unchanged. Under
Wine the .exe sees such names whole only through its manifest's UTF-8 code page; without it the
characters outside the ANSI code page reach it as "?"."""
import os
import tempfile
import unittest

import harness

# (what the name shows, the path given to --screenshot)
NAMES = [
    ("Latin-1", "zoë-ñandú.png"),
    ("Cyrillic", "снимок-экрана.png"),
    ("CJK", "截图-スクリーン-화면.png"),
    ("emoji outside the BMP", "shot-\U0001F600\U0001F3AC.png"),
    # "e" and a combining acute accent: two code points that must not be composed into one.
    ("combining accent", "cafe\u0301.png"),
    ("a folder so named", "Рабочий стол/日本.png"),
]

# (what, arguments, exit code, standard error): the rejected value is named byte for byte.
MESSAGES = [
    ("a Latin-1 theme", ["--theme", "ë"], 2, "invalid theme ë\nThemes (20): "),
    ("a CJK skin", ["--skin=大理石"], 2, "invalid skin 大理石\n"),
    ("an emoji option", ["--\U0001F600"], 2, "unknown option --\U0001F600\n"),
]


def shot_message(path):
    return f"screenshot: {path} (embedded demo-playing capture, theme=github-dark)\n"


class UnicodeNames(unittest.TestCase):
    def export_writes_exactly_the_named_file(self, what, name):
        picture = harness.asset("screenshot.png")
        with tempfile.TemporaryDirectory() as tmp:
            folder = os.path.dirname(name)
            if folder:
                os.mkdir(os.path.join(tmp, folder))
            code, out, err = harness.run(["--screenshot", name], cwd=tmp)
            self.assertEqual((code, err), (0, b""))
            self.assertEqual(out, harness.text(shot_message(name)))
            # Bytes, so that a name changed in any way (composed, replaced) shows.
            where = os.path.join(tmp, folder).encode()
            self.assertEqual(os.listdir(where), [os.path.basename(name).encode()])
            with open(os.path.join(tmp, name), "rb") as f:
                self.assertEqual(f.read(), picture)

    def messages_name_the_argument_unchanged(self, what, args, code, err):
        with tempfile.TemporaryDirectory() as tmp:
            got_code, got_out, got_err = harness.run(args, cwd=tmp)
            self.assertEqual((got_code, got_out), (code, b""))
            self.assertTrue(got_err.startswith(harness.text(err)), got_err[:80])
            self.assertEqual(os.listdir(tmp), [])


harness.add_row_tests(UnicodeNames, NAMES, UnicodeNames.export_writes_exactly_the_named_file)
harness.add_row_tests(UnicodeNames, MESSAGES, UnicodeNames.messages_name_the_argument_unchanged)


if __name__ == "__main__":
    unittest.main(verbosity=2)
