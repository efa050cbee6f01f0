"""The command line, run on the real binary: arguments in; exit code, standard output, standard
error and files written out."""
import os
import re
import resource
import signal
import stat
import subprocess
import tempfile
import threading
import unittest

import harness

THEMES = ("github-dark one-dark dracula monokai tokyo-night catppuccin-mocha nord solarized-dark "
          "gruvbox-dark github-light catppuccin-latte solarized-light flower toy hot-pink boy-blue "
          "muscle-car candy rainbow vintage-radio")
SKINS = """anti_slip_concrete asphalt_floor beige_wall_001 beige_wall_002 blue_plaster_wall
brick_wall_04 brushed_concrete brushed_concrete_03 pebble_cemented_floor scuffed_cement
green_metal_rust metal_grate_rusty rust_coarse_01 rusted_shutter rustic_stone_wall
rustic_stone_wall_02 rusty_corrugated_iron rusty_metal aerial_wood_snips american_walnut_veneer
angli_veneer ash_veneer bamboo_veneer bamboo_wall bamboo_wall_02 bamboo_wall_03
leaf_scattered_gravel leafy_grass blue_metal_plate box_profile_metal_sheet container_side
corrugated_iron corrugated_iron_02 corrugated_iron_03 factory_wall aerial_beach_01 aerial_beach_02
aerial_beach_03 aerial_sand baseball_playground coast_land_rocks_01 coast_sand_01 coast_sand_02
blue_floor_tiles_01 brick_4 brick_crosswalk brick_floor brick_floor_003 brick_floor_02
brick_floor_04 brick_gravel brick_pavement cobblestone_01 cobblestone_02 cobblestone_03
cobblestone_04 cobblestone_05 cobblestone_color cobblestone_embedded_asphalt marble_01
marble_cliff_01 marble_cliff_02 marble_cliff_03 marble_cliff_04 marble_cliff_05 marble_cliff_06
marble_mosaic_tiles brown_leather fabric_leather_01 fabric_leather_02 leather_red_02
leather_red_03 leather_white bi_stretch book_pattern caban cotton_jersey crepe_georgette
crepe_satin curly_teddy_checkered aerial_asphalt_01 asphalt_01 asphalt_02 asphalt_03 asphalt_04
asphalt_05 asphalt_06 asphalt_07 bicolour_gravel coral_gravel flower_scattered_gravel gravel
gravel_concrete gravel_concrete_02 gravel_concrete_03 anti_skid_tiles brown_floor_tiles
checkered_pavement_tiles clay_roof_tiles clay_roof_tiles_02""".split()

HELP = ("Usage: zorvane-halvex [--theme NAME] [--geometry WxH] [--fullscreen]\n"
        "       [--skin NAME] [--screenshot FILE.png] [--port N] [--no-open] [--verbose|--quiet]"
        " [--version]\n"
        f"Themes (20): {THEMES}\n"
        "List themes: zorvane-halvex --theme\n"
        "Self-contained: embeds the player, inherits browser codecs/drivers, no install needed.\n")
VERSION = "halvex 1.0.0 (ZORVANE player-620, 620/620)\n"
THEME_LIST = THEMES + "\n"
SKIN_LIST = "".join(name + "\n" for name in SKINS)


def bad_theme(value):
    return f"invalid theme {value}\nThemes (20): {THEMES}\n"


def shot_message(path, theme="github-dark"):
    return f"screenshot: {path} (embedded demo-playing capture, theme={theme})\n"


NOT_FOUND = "screenshot: No such file or directory\n"

UMASK = os.umask(0)
os.umask(UMASK)


def run_with_file_limit(args, cwd, limit):
    """Runs the launcher with files limited to `limit` bytes and SIGXFSZ ignored, so that a write
    beyond the limit fails with EFBIG instead of ending the process."""
    def limit_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    if harness.WINDOWS:
        # A wineserver started by the limited run would inherit the limit and fail to save the
        # prefix's registry; one that already runs (as the suite's fixture keeps one) does not,
        # and then this start fails, as it may.
        subprocess.run(["wineserver", "-p"], env=harness.environment(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    p = subprocess.run(harness.command(args), cwd=cwd, env=harness.environment(),
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       preexec_fn=limit_files, timeout=60)
    return p.returncode, p.stdout, p.stderr

# (arguments, exit code, standard output, standard error, file the run must leave)
# The file column: None for none written; a name for a file equal to the embedded picture.
CASES = [
    # Options that end the program at once.
    (["--help"], 0, HELP, "", None),
    (["--help", "--bogus"], 0, HELP, "", None),
    (["--bogus", "--help"], 2, "", "unknown option --bogus\n", None),
    (["--version"], 0, VERSION, "", None),
    (["--version", "--theme", "nope"], 0, VERSION, "", None),
    # Theme: listing, acceptance, rejection.
    (["--theme"], 0, THEME_LIST, "", None),
    (["--theme", "--quiet"], 0, THEME_LIST, "", None),
    (["--theme", "-"], 0, THEME_LIST, "", None),
    (["--theme", "Nord"], 2, "", bad_theme("Nord"), None),
    (["--theme", ""], 2, "", bad_theme(""), None),
    (["--theme="], 2, "", bad_theme(""), None),
    (["--theme=-x"], 2, "", bad_theme("-x"), None),
    (["--theme=a=b"], 2, "", bad_theme("a=b"), None),
    (["--theme", "bogus", "--theme", "nord"], 2, "", bad_theme("bogus"), None),
    (["--theme", "nord", "--theme=dark"], 2, "", bad_theme("dark"), None),
    (["--theme", "nord", "--version"], 0, VERSION, "", None),
    (["--theme", "nord solarized-dark", "--help"], 0, HELP, "", None),
    (["--theme=solarized-dark nord", "--help"], 2, "", bad_theme("solarized-dark nord"), None),
    # Skin: listing, acceptance, rejection.
    (["--skin"], 0, SKIN_LIST, "", None),
    (["--skin", "-"], 0, SKIN_LIST, "", None),
    (["--skin", "--help"], 0, SKIN_LIST, "", None),
    (["--skin", "none"], 2, "", "invalid skin none\n", None),
    (["--skin=Marble_01"], 2, "", "invalid skin Marble_01\n", None),
    (["--skin", "", "--version"], 0, VERSION, "", None),
    (["--skin=", "--version"], 0, VERSION, "", None),
    (["--skin", "marble_01 marble_cliff_01", "--version"], 0, VERSION, "", None),
    (["--skin", "clay_roof_tiles_02 ", "--version"], 0, VERSION, "", None),
    (["--skin", "anti_slip_concrete ", "--version"], 2, "", "invalid skin anti_slip_concrete \n",
     None),
    # Value-taking options without a value, and with values that look like options.
    (["--geometry"], 2, "", "--geometry needs WxH\n", None),
    (["--port"], 2, "", "--port needs N\n", None),
    (["--screenshot"], 2, "", "--screenshot needs FILE.png\n", None),
    (["--theme", "nord", "--port"], 2, "", "--port needs N\n", None),
    (["--geometry", "--fullscreen", "--help"], 0, HELP, "", None),
    (["--geometry=", "--port=", "--help"], 0, HELP, "", None),
    (["--port", "--quiet", "--bogus"], 2, "", "unknown option --bogus\n", None),
    # Port texts beyond what a socket can take are refused once the arguments are read, and the
    # message names the last port text as it was typed.
    (["--port", "-1"], 2, "", "invalid port -1\n", None),
    (["--port=65536"], 2, "", "invalid port 65536\n", None),
    (["--port=99999999999"], 2, "", "invalid port 99999999999\n", None),
    (["--port", "99999999999999"], 2, "", "invalid port 99999999999999\n", None),
    (["--port", "-99999999999999"], 2, "", "invalid port -99999999999999\n", None),
    (["--port", "  -7x"], 2, "", "invalid port   -7x\n", None),
    (["--port=", "--port", "70000"], 2, "", "invalid port 70000\n", None),
    (["--port", "70000", "--port=80", "--port", "+100000x"], 2, "", "invalid port +100000x\n",
     None),
    (["--port", "70000", "--help"], 0, HELP, "", None),
    (["--port", "70000", "--theme", "bad"], 2, "", bad_theme("bad"), None),
    # Flags never take values.
    (["--fullscreen=1"], 2, "", "unknown option --fullscreen=1\n", None),
    (["--no-open=yes"], 2, "", "unknown option --no-open=yes\n", None),
    (["--quiet", "--verbose", "--no-open", "--fullscreen", "--version"], 0, VERSION, "", None),
    # Unknown arguments.
    (["-h"], 2, "", "unknown option -h\n", None),
    (["--"], 2, "", "unknown option --\n", None),
    (["help"], 2, "", "unknown option help\n", None),
    ([""], 2, "", "unknown option \n", None),
    (["--Help"], 2, "", "unknown option --Help\n", None),
    (["--themes"], 2, "", "unknown option --themes\n", None),
    (["--theme-x=nord"], 2, "", "unknown option --theme-x=nord\n", None),
    # The export.
    (["--screenshot", "shot.png"], 0, shot_message("shot.png"), "", "shot.png"),
    (["--screenshot=out=1.png"], 0, shot_message("out=1.png"), "", "out=1.png"),
    (["--screenshot", "-dash.png"], 0, shot_message("-dash.png"), "", "-dash.png"),
    (["--theme", "dracula", "--screenshot", "d.png"], 0, shot_message("d.png", "dracula"), "",
     "d.png"),
    (["--screenshot", "x.png", "--theme", "bogus"], 0, shot_message("x.png"), "", "x.png"),
    (["--theme", "bogus", "--screenshot", "x.png"], 2, "", bad_theme("bogus"), None),
    (["--screenshot="], 1, "", NOT_FOUND, None),
    (["--screenshot", "missing-dir/shot.png"], 1, "", NOT_FOUND, None),
]


SPELT = {"-": " minus ", "=": " is ", " ": " space ", ".": " dot ", "/": " slash "}


def case_name(row):
    """A row's name from its arguments as typed: an option by its name without the leading
    "--", any other argument after "word", with "-", "=", " ", "." and "/" spelt out, so that
    no two rows share a name: test_cases__theme_is_minus_x is `--theme=-x`."""
    words = []
    for arg in row[0]:
        if arg in ("", "--"):
            words.append("empty" if arg == "" else "end of options")
            continue
        text = re.sub(r"[-= ./]", lambda m: SPELT[m.group(0)], arg[2:] if arg[:2] == "--" else arg)
        words.append(text if arg[:2] == "--" else "word " + text)
    return " ".join(words)


class CommandLine(unittest.TestCase):
    def cases(self, args, code, out, err, written):
        picture = harness.asset("screenshot.png")
        with tempfile.TemporaryDirectory() as tmp:
            got_code, got_out, got_err = harness.run(args, cwd=tmp)
            self.assertEqual(got_err, harness.text(err))
            self.assertEqual(got_out, harness.text(out))
            self.assertEqual(got_code, code)
            files = sorted(os.listdir(tmp))
            if written is None:
                self.assertEqual(files, [])
            else:
                self.assertEqual(files, [written])
                with open(os.path.join(tmp, written), "rb") as f:
                    self.assertEqual(f.read(), picture)
                if not harness.WINDOWS:
                    mode = stat.S_IMODE(os.stat(os.path.join(tmp, written)).st_mode)
                    self.assertEqual(mode, 0o666 & ~UMASK)

    def test_export_replaces_a_longer_file(self):
        picture = harness.asset("screenshot.png")
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "old.png")
            with open(path, "wb") as f:
                f.write(b"\xff" * (len(picture) + 4096))
            os.chmod(path, 0o640)
            # A privileged run can show that the file also keeps its owner.
            owner = (65534, 65534) if os.geteuid() == 0 and not harness.WINDOWS else None
            if owner:
                os.chown(path, *owner)
            code, out, _ = harness.run(["--screenshot", "old.png"], cwd=tmp)
            self.assertEqual(code, 0)
            self.assertEqual(out, harness.text(shot_message("old.png")))
            self.assertEqual(os.listdir(tmp), ["old.png"])
            with open(path, "rb") as f:
                self.assertEqual(f.read(), picture)
            if not harness.WINDOWS:
                st = os.stat(path)
                self.assertEqual(stat.S_IMODE(st.st_mode), 0o640)
                if owner:
                    self.assertEqual((st.st_uid, st.st_gid), owner)

    @unittest.skipIf(harness.WINDOWS, "links are written through there, as a plain open does")
    def test_export_through_a_link_keeps_the_link(self):
        picture = harness.asset("screenshot.png")
        with tempfile.TemporaryDirectory() as tmp:
            os.mkdir(os.path.join(tmp, "real"))
            real = os.path.join(tmp, "real", "shot.png")
            with open(real, "wb") as f:
                f.write(b"old")
            os.symlink("real/shot.png", os.path.join(tmp, "link.png"))
            code, out, err = harness.run(["--screenshot", "link.png"], cwd=tmp)
            self.assertEqual((code, out, err), (0, harness.text(shot_message("link.png")), b""))
            self.assertEqual(os.readlink(os.path.join(tmp, "link.png")), "real/shot.png")
            self.assertEqual(sorted(os.listdir(tmp)), ["link.png", "real"])
            self.assertEqual(os.listdir(os.path.join(tmp, "real")), ["shot.png"])
            with open(real, "rb") as f:
                self.assertEqual(f.read(), picture)

    def test_failed_export_leaves_the_target_as_it_was(self):
        # (what, content at the target before the run or None, file size limit in bytes)
        cases = [
            ("a new file cut by the size limit", None, 100 * 1024),
            ("an existing file and the size limit", b"\x89PNG old picture\n" * 300, 100 * 1024),
        ]
        # The system's text for a write beyond the limit: the C library's natively; Wine's
        # runtime words it its own way.
        too_large = rb"^screenshot: File too large\n$" if not harness.WINDOWS else \
            rb"^screenshot: [^\r\n]+\r\n$"
        for what, before, limit in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "shot.png")
                if before is not None:
                    with open(path, "wb") as f:
                        f.write(before)
                code, out, err = run_with_file_limit(["--screenshot", "shot.png"], tmp, limit)
                self.assertEqual((code, out), (1, b""))
                self.assertRegex(err, too_large)
                # Neither the picture's start nor the new file it was written to is left.
                self.assertEqual(os.listdir(tmp), [] if before is None else ["shot.png"])
                if before is not None:
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), before)

    def test_export_to_a_directory_fails(self):
        with tempfile.TemporaryDirectory() as tmp:
            os.mkdir(os.path.join(tmp, "dir.png"))
            code, out, err = harness.run(["--screenshot", "dir.png"], cwd=tmp)
            self.assertEqual((code, out), (1, b""))
            self.assertRegex(err, rb"^screenshot: [^\r\n]+\r?\n$")
            self.assertEqual(os.listdir(tmp), ["dir.png"])
            self.assertEqual(os.listdir(os.path.join(tmp, "dir.png")), [])

    def test_export_into_a_fifo_writes_through_it(self):
        picture = harness.asset("screenshot.png")
        with tempfile.TemporaryDirectory() as tmp:
            fifo = os.path.join(tmp, "pipe.png")
            os.mkfifo(fifo)
            received = []

            def read_all():
                with open(fifo, "rb") as f:
                    received.append(f.read())
            reader = threading.Thread(target=read_all, daemon=True)
            reader.start()
            code, out, err = harness.run(["--screenshot", "pipe.png"], cwd=tmp)
            if harness.WINDOWS:
                # Under Wine a Unix FIFO is no Windows file: it shows no attributes, and the
                # export refuses it without opening it, which could wait for ever.
                with open(fifo, "wb"):
                    pass
                reader.join(30)
                self.assertEqual((code, out, err),
                                 (1, b"", harness.text("screenshot: Invalid argument\n")))
                self.assertEqual(received, [b""])
            else:
                reader.join(30)
                self.assertEqual((code, out, err),
                                 (0, harness.text(shot_message("pipe.png")), b""))
                self.assertEqual(received, [picture])
            self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
            self.assertEqual(os.listdir(tmp), ["pipe.png"])

    def test_export_to_a_full_device_fails(self):
        # Opening /dev/full succeeds; only the write fails. That must not pass for success, and a
        # device is written in place, never replaced by a file.
        before = set(os.listdir("/dev"))
        code, out, err = harness.run(["--screenshot", "/dev/full"])
        # Under Wine a Unix device is no Windows file, refused as it is looked at.
        told = "Invalid argument" if harness.WINDOWS else "No space left on device"
        self.assertEqual((code, out, err), (1, b"", harness.text(f"screenshot: {told}\n")))
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/full").st_mode))
        new_files = [name for name in set(os.listdir("/dev")) - before
                     if os.path.isfile(os.path.join("/dev", name))]
        self.assertEqual(new_files, [])


harness.add_row_tests(CommandLine, CASES, CommandLine.cases, name=case_name)


if __name__ == "__main__":
    unittest.main(verbosity=1)
