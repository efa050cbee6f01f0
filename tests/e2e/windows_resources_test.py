"""The .exe's resources, read back the way Windows reads them: the resource directory of the PE
file, its icon (the first icon group, type 14, and its images, type 3), its application manifest
(type 24, id 1) and its version information (type 16, id 1). The icon's images must be those of
packaging/zorvane-halvex.ico, in its sizes; each version field must agree with the project
version, which `--version` prints too.

    windows_resources_test.py --project-version X.Y.Z

Needs Debian's python3-pefile; when the interpreter that runs this lacks it (a pyenv one, say),
the system's python3 is tried.
"""
import os
import struct
import sys
import unittest
import xml.etree.ElementTree as ET

try:
    import pefile
except ImportError:
    SYSTEM_PYTHON = "/usr/bin/python3"
    if (os.access(SYSTEM_PYTHON, os.X_OK)
            and os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON)):
        os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON] + sys.argv)
    print("setup: pefile is missing; install Debian's python3-pefile (scripts/setup.sh)",
          file=sys.stderr)
    sys.exit(2)

import harness

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
ICON_SIZES = [16, 24, 32, 48, 64, 256]
ICO_FILE = os.path.join(harness.ROOT, "packaging", "zorvane-halvex.ico")
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPAT = "urn:schemas-microsoft-com:compatibility.v1"
SMI_2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"
SMI_2019 = "http://schemas.microsoft.com/SMI/2019/WindowsSettings"
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


VERSION = harness.project_version()


def resources(pe):
    """{(type, id): data} for every resource, whatever its language."""
    found = {}
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for entry in kind.directory.entries:
            for language in entry.directory.entries:
                rva, size = language.data.struct.OffsetToData, language.data.struct.Size
                found[(kind.id, entry.id)] = pe.get_data(rva, size)
    return found


def icon_directory(data, entry_size):
    """[(width, height, bit count, bytes, id or file offset)] of an icon file's or an icon
    group's directory; the two differ only in the last field's width (4 or 2 bytes)."""
    reserved, kind, count = struct.unpack_from("<HHH", data)
    if (reserved, kind) != (0, 1):
        raise AssertionError(f"no icon directory: reserved {reserved}, type {kind}")
    last = "I" if entry_size == 16 else "H"
    entries = []
    for i in range(count):
        width, height, _, _, _, bits, size, where = struct.unpack_from(
            "<BBBBHHI" + last, data, 6 + i * entry_size)
        entries.append((width or 256, height or 256, bits, size, where))
    return entries


def image_size(image):
    """(width, height) of one icon image: a PNG's header, or a bitmap's, whose height counts the
    colour and the mask rows."""
    if image.startswith(b"\x89PNG\r\n\x1a\n"):
        return struct.unpack_from(">II", image, 16)
    header, width, height = struct.unpack_from("<Iii", image)
    if header != 40:
        raise AssertionError(f"an icon image that is neither PNG nor a bitmap (header {header})")
    return width, height // 2


class Resources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(harness.binary_path())
        if not hasattr(cls.pe, "DIRECTORY_ENTRY_RESOURCE"):
            raise AssertionError("the .exe has no resource section")
        cls.resources = resources(cls.pe)

    def test_only_the_icon_the_manifest_and_the_version(self):
        icons = [(RT_ICON, i) for i in range(1, len(ICON_SIZES) + 1)]
        self.assertEqual(sorted(self.resources),
                         icons + [(RT_GROUP_ICON, 1), (RT_VERSION, 1), (RT_MANIFEST, 1)])

    def test_first_icon_group_is_the_project_icon_in_its_sizes(self):
        groups = sorted(i for kind, i in self.resources if kind == RT_GROUP_ICON)
        self.assertTrue(groups, "the .exe has no icon group")
        group = icon_directory(self.resources[(RT_GROUP_ICON, groups[0])], 14)
        self.assertEqual([(w, h) for w, h, *_ in group], [(n, n) for n in ICON_SIZES])
        with open(ICO_FILE, "rb") as f:
            ico = f.read()
        images = [ico[offset:offset + size] for *_, size, offset in icon_directory(ico, 16)]
        self.assertEqual(len(images), len(group))
        for (width, height, bits, size, icon_id), from_file in zip(group, images):
            with self.subTest(size=width):
                image = self.resources[(RT_ICON, icon_id)]
                self.assertEqual((len(image), bits), (size, 32))
                self.assertEqual(image, from_file)
                self.assertEqual(image_size(image), (width, height))

    def test_manifest(self):
        text = self.resources[(RT_MANIFEST, 1)]
        root = ET.fromstring(text)  # raises on XML that is not well-formed
        self.assertEqual(root.tag, "{urn:schemas-microsoft-com:asm.v1}assembly")
        settings = root.find(f"{{{ASM_V3}}}application/{{{ASM_V3}}}windowsSettings")
        self.assertIsNotNone(settings)
        self.assertEqual(settings.findtext(f"{{{SMI_2019}}}activeCodePage"), "UTF-8")
        self.assertEqual(settings.findtext(f"{{{SMI_2016}}}longPathAware"), "true")
        systems = [e.get("Id") for e in root.iter(f"{{{COMPAT}}}supportedOS")]
        self.assertEqual(systems, [WINDOWS_10_AND_11])

    def test_version_information(self):
        major, minor, patch = (int(n) for n in VERSION.split("."))
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        packed = ((major << 16) | minor, patch << 16)
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), packed)
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS), packed)
        self.assertEqual(fixed.FileType, 1)  # VFT_APP
        tables = {}
        translations = []
        for info in self.pe.FileInfo[0]:
            for table in getattr(info, "StringTable", []):
                tables[table.LangID.decode().lower()] = table.entries
            for var in getattr(info, "Var", []):
                translations.extend(var.entry.values())
        # The one string table is the one that Translation names (US English, UTF-16).
        self.assertEqual(list(tables), ["040904b0"])
        self.assertEqual(translations, ["0x0409 0x04b0"])
        strings = {k.decode(): v.decode() for k, v in tables["040904b0"].items()}
        self.assertEqual(strings.pop("FileVersion"), VERSION)
        self.assertEqual(strings.pop("ProductVersion"), VERSION)
        self.assertEqual(strings.pop("OriginalFilename"), "zorvane-halvex.exe")
        self.assertEqual(strings.pop("InternalName"), "zorvane-halvex")
        self.assertEqual(strings.pop("ProductName"), "zorvane-halvex")
        self.assertEqual(sorted(strings), ["Comments", "FileDescription"])
        for name, value in strings.items():
            self.assertRegex(value, r"^\S.*\S$", name)

    def test_version_line_names_the_same_version(self):
        line = f"halvex {VERSION} (ZORVANE player-620, 620/620)\n"
        self.assertEqual(harness.run(["--version"]), (0, harness.text(line), b""))


if __name__ == "__main__":
    unittest.main(verbosity=2)
