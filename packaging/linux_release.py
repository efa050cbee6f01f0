"""Writes the Linux downloads from a native build tree's install rules:

    zorvane-halvex-VERSION-linux-x86_64.tar.gz   the installed tree under one top folder
    zorvane-halvex_VERSION_amd64.deb             the same files under /usr, as Debian ships them
    SHA256SUMS                                   both checksums

    linux_release.py OUT-DIR BUILD-TREE VERSION [CMAKE]

The same build gives the same bytes: every member carries one fixed time (SOURCE_DATE_EPOCH when
it is set), owner root:root and a fixed mode, the members go in sorted order, and gzip writes
neither a name nor a time. The package's own files (control, copyright, changelog, lintian
overrides) come from packaging/deb/; its maintainer is the one the changelog's entry names.
"""
import hashlib
import io
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
DEB = os.path.join(HERE, "deb")
PACKAGE = "zorvane-halvex"
# 2026-01-01 00:00:00 UTC, as the Windows archive has.
DEFAULT_EPOCH = 1767225600


def fail(message):
    print(f"linux_release: {message}", file=sys.stderr)
    sys.exit(1)


def epoch():
    return int(os.environ.get("SOURCE_DATE_EPOCH", DEFAULT_EPOCH))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def gzip_best(data):
    """gzip -9n: the smallest stream, with no file name and no time in its header."""
    gzip = shutil.which("gzip") or fail("gzip is missing: install Debian's gzip")
    return subprocess.run([gzip, "-9n"], input=data, stdout=subprocess.PIPE, check=True).stdout


def has_interpreter(path):
    """Whether an ELF executable names a program interpreter, that is, links dynamically."""
    data = read(path)
    if data[:5] != b"\x7fELF\x02":
        fail(f"{path} is no 64-bit ELF file")
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    return any(struct.unpack_from("<I", data, phoff + i * phentsize)[0] == 3  # PT_INTERP
               for i in range(phnum))


def install(cmake, build, prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    subprocess.run([cmake, "--install", build, "--prefix", prefix], env=env, check=True,
                   stdout=subprocess.DEVNULL)


def normalise(top, when):
    """Fixed modes and one time for everything under top: folders and programs 0755, the rest
    0644."""
    for folder, dirs, files in os.walk(top):
        for name in files:
            path = os.path.join(folder, name)
            executable = os.stat(path).st_mode & 0o100
            os.chmod(path, 0o755 if executable else 0o644)
            os.utime(path, (when, when))
        os.chmod(folder, 0o755)
    for folder, _, _ in os.walk(top, topdown=False):
        os.utime(folder, (when, when))


def members(top):
    """Every path under top, relative and sorted, folders before what they hold."""
    found = []
    for folder, dirs, files in os.walk(top):
        dirs.sort()
        found.extend(os.path.relpath(os.path.join(folder, n), top) for n in dirs + files)
    return sorted(found)


def changelog_entry(version):
    """The maintainer of the changelog's newest entry, which must be this version's."""
    text = read(os.path.join(DEB, "changelog")).decode()
    head = re.match(rf"^{PACKAGE} \(([^)]+)\) ", text)
    if not head or head.group(1) != version:
        fail(f"packaging/deb/changelog's newest entry is not for {version}: add one")
    trailer = re.search(r"^ -- (.+ <[^>]+>)  ", text, re.MULTILINE)
    if not trailer:
        fail("packaging/deb/changelog's entry has no maintainer line")
    return trailer.group(1)


def installed_size(top):
    """In KiB, counted as dpkg-gencontrol counts: each file rounded up, each folder one."""
    size = 0
    for folder, dirs, files in os.walk(top):
        size += len(dirs)
        size += sum((os.lstat(os.path.join(folder, n)).st_size + 1023) // 1024 for n in files)
    return size


def debian_tree(root, version, when):
    """Turns an install under root/usr into a package tree: the man page compressed, the
    package's documents and overrides added, and DEBIAN/control and md5sums written."""
    maintainer = changelog_entry(version)
    page = os.path.join(root, "usr/share/man/man1", PACKAGE + ".1")
    write(page + ".gz", gzip_best(read(page)))
    os.remove(page)
    doc = os.path.join(root, "usr/share/doc", PACKAGE)
    write(os.path.join(doc, "copyright"),
          read(os.path.join(DEB, "copyright")).replace(b"@MAINTAINER@", maintainer.encode()))
    write(os.path.join(doc, "changelog.gz"), gzip_best(read(os.path.join(DEB, "changelog"))))
    write(os.path.join(root, "usr/share/lintian/overrides", PACKAGE),
          read(os.path.join(DEB, "lintian-overrides")))
    normalise(root, when)
    sums = []
    for name in members(root):
        path = os.path.join(root, name)
        if os.path.isfile(path):
            sums.append(f"{hashlib.md5(read(path)).hexdigest()}  {name}\n")
    control = read(os.path.join(DEB, "control.in")).decode()
    for key, value in (("VERSION", version), ("MAINTAINER", maintainer),
                       ("INSTALLED_SIZE", str(installed_size(root)))):
        control = control.replace(f"@{key}@", value)
    write(os.path.join(root, "DEBIAN/control"), control.encode())
    write(os.path.join(root, "DEBIAN/md5sums"), "".join(sums).encode())
    normalise(os.path.join(root, "DEBIAN"), when)


def build_deb(root, out, when):
    dpkg_deb = shutil.which("dpkg-deb") or fail("dpkg-deb is missing: install Debian's dpkg")
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(when))
    subprocess.run([dpkg_deb, "--root-owner-group", "-Zxz", "--build", root, out], env=env,
                   check=True, stdout=subprocess.DEVNULL)


def build_tarball(top, name, out, when):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for member in [""] + members(top):
            path = os.path.join(top, member)
            info = tar.gettarinfo(path, os.path.join(name, member).rstrip("/"))
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            info.mtime = when
            if info.isfile():
                with open(path, "rb") as f:
                    tar.addfile(info, f)
            else:
                tar.addfile(info)
    write(out, gzip_best(buffer.getvalue()))


def main(argv):
    if len(argv) not in (4, 5):
        print(__doc__.strip().splitlines()[6].strip(), file=sys.stderr)
        return 2
    out_dir, build, version = argv[1:4]
    cmake = argv[4] if len(argv) == 5 else "cmake"
    binary = os.path.join(build, PACKAGE)
    if not os.path.isfile(binary):
        fail(f"{binary} is missing: build the tree first")
    if has_interpreter(binary):
        fail(f"{binary} is linked dynamically; the release ships the static launcher "
             "(configure without HALVEX_SANITIZE and with HALVEX_STATIC=ON)")
    when = epoch()
    staging = os.path.join(out_dir, ".staging")
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging)

    top = f"{PACKAGE}-{version}-linux-x86_64"
    tarball = os.path.join(out_dir, top + ".tar.gz")
    install(cmake, build, os.path.join(staging, "tar", top))
    normalise(os.path.join(staging, "tar", top), when)
    build_tarball(os.path.join(staging, "tar", top), top, tarball + ".partial", when)

    deb = os.path.join(out_dir, f"{PACKAGE}_{version}_amd64.deb")
    root = os.path.join(staging, "deb")
    install(cmake, build, "/usr", root)
    debian_tree(root, version, when)
    build_deb(root, deb + ".partial", when)

    sums = "".join(f"{hashlib.sha256(read(p + '.partial')).hexdigest()}  {os.path.basename(p)}\n"
                   for p in sorted((tarball, deb)))
    for path in (tarball, deb):
        os.replace(path + ".partial", path)
    write(os.path.join(out_dir, "SHA256SUMS"), sums.encode())
    shutil.rmtree(staging)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
