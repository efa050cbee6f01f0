"""The .exe's resources, read back the way Windows reads them: the resource directory of the PE
file, its application manifest (type 24, id 1) and its version information (type 16, id 1).
Each version field must agree with the project version, which `--version` prints too.

    windows_resources_test.py --project-version X.Y.Z

Needs Debian's python3-pefile; when the interpreter that runs this lacks it (a pyenv one, say),
the system's python3 is tried.
"""
import os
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

RT_VERSION, RT_MANIFEST = 16, 24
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


class Resources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(harness.binary_path())
        if not hasattr(cls.pe, "DIRECTORY_ENTRY_RESOURCE"):
            raise AssertionError("the .exe has no resource section")
        cls.resources = resources(cls.pe)

    def test_only_the_manifest_and_the_version(self):
        self.assertEqual(sorted(self.resources), [(RT_VERSION, 1), (RT_MANIFEST, 1)])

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
