"""Writes the Windows download: a zip holding the .exe and the README, and SHA256SUMS beside it.

    release.py OUT.zip ZORVANE-HALVEX.EXE README.md

The same inputs give the same archive bytes: the members go in a fixed order, under fixed names,
with one fixed time (SOURCE_DATE_EPOCH when it is set) and fixed permissions, and with no extra
fields, so nothing of the machine, the user or the moment of the build enters the archive.
"""
import hashlib
import os
import sys
import time
import zipfile

# 2026-01-01 00:00:00 UTC; the zip format cannot hold times before 1980.
DEFAULT_EPOCH = 1767225600


def member_time():
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", DEFAULT_EPOCH))
    return max(time.gmtime(epoch)[:6], (1980, 1, 1, 0, 0, 0))


def add(archive, name, path, mode, when):
    info = zipfile.ZipInfo(name, date_time=when)
    info.create_system = 3  # Unix, so that the permissions below are read back
    info.external_attr = (0o100000 | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    with open(path, "rb") as f:
        archive.writestr(info, f.read(), compresslevel=9)


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    out, exe, readme = argv[1:]
    when = member_time()
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    partial = out + ".partial"
    with zipfile.ZipFile(partial, "w") as archive:
        add(archive, "zorvane-halvex.exe", exe, 0o755, when)
        add(archive, "README.md", readme, 0o644, when)
    with open(partial, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    os.replace(partial, out)
    sums = os.path.join(os.path.dirname(out), "SHA256SUMS")
    with open(sums + ".partial", "w", newline="\n") as f:
        f.write(f"{digest}  {os.path.basename(out)}\n")
    os.replace(sums + ".partial", sums)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
