"""Writes the Linux downloads from a native build tree's install rules:

    zorvane-halvex-VERSION-linux-ARCH.tar.gz     the installed tree under one top folder
    zorvane-halvex_VERSION~static_DEB-ARCH.deb   the same files under /usr, as Debian ships them
    SHA256SUMS                                   both checksums

    linux_release.py OUT-DIR BUILD-TREE VERSION ARCH DEB-ARCH [CMAKE]
    linux_release.py --combine OUT-DIR RELEASE-DIR...

The second form gathers the releases of several build trees (one per processor) into OUT-DIR with
one SHA256SUMS for all of them, after checking each file against its own tree's SHA256SUMS.

ARCH is the processor's name (x86_64, aarch64, riscv64), DEB-ARCH Debian's (amd64, arm64,
riscv64); CMake passes both from the processor it builds for, and the launcher's ELF machine must
be that processor, so that no package names another machine than the one its launcher runs on. The same
build gives the same bytes: every member carries one fixed time (SOURCE_DATE_EPOCH when it is
set, otherwise the date of the changelog's newest entry), owner root:root and a fixed mode, the
members go in sorted order, and gzip writes neither a name nor a time. The package's control
fields, description, copyright and changelog are those of the source package in debian/, so that
the hand-made .deb and the one Debian builds say the same; what the static link adds is this
package's own: the version, VERSION~static, which tells the two packages apart and lets the one
built from debian/ of the same VERSION replace this one; the lintian override
(packaging/deb/lintian-overrides); the Static-Built-Using field that names the Debian source
packages of the C and C++ libraries linked in, and Built-Using that names the C library's, whose
licence asks that its source stay available; and, after the source package's copyright, those
libraries' own copyright and licence notices.
"""
import glob
import hashlib
import io
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
from email.utils import parsedate_to_datetime

HERE = os.path.dirname(os.path.abspath(__file__))
DEBIAN = os.path.join(os.path.dirname(HERE), "debian")
OVERRIDES = os.path.join(HERE, "deb", "lintian-overrides")
PACKAGE = "zorvane-halvex"
# The binary package's fields that the hand-made .deb takes from debian/control, in the order
# dpkg-gencontrol writes them; Depends is left out, since the static launcher needs no library.
# The processor names of each ELF machine the launcher is built for: the tarball's, Debian's.
MACHINES = {62: ("x86_64", "amd64"), 183: ("aarch64", "arm64"), 243: ("riscv64", "riscv64")}
FIELDS = ["Package", "Version", "Architecture", "Maintainer", "Installed-Size", "Recommends",
          "Built-Using", "Static-Built-Using", "Section", "Priority", "Description"]
# The archives that a static link of the launcher takes code from: the C library's first, then
# GCC's C++ and support libraries.
STATIC_ARCHIVES = ["libc.a", "libstdc++.a", "libgcc.a", "libgcc_eh.a"]
# The release .deb's version after the project's: "~" sorts it before the package that Debian
# builds from debian/ at the same version, and after any earlier version of either.
DEB_VERSION_SUFFIX = "~static"


def fail(message):
    print(f"linux_release: {message}", file=sys.stderr)
    sys.exit(1)


def epoch(changelog_date):
    return int(os.environ.get("SOURCE_DATE_EPOCH", changelog_date))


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


def elf(path):
    """The contents of a 64-bit little-endian ELF file."""
    data = read(path)
    if data[:6] != b"\x7fELF\x02\x01":
        fail(f"{path} is no 64-bit little-endian ELF file")
    return data


def machine_names(path):
    """MACHINES' names for the ELF executable's machine."""
    number, = struct.unpack_from("<H", elf(path), 18)
    if number not in MACHINES:
        fail(f"{path} is built for ELF machine {number}, which has no release names here")
    return MACHINES[number]


def has_interpreter(path):
    """Whether an ELF executable names a program interpreter, that is, links dynamically."""
    data = elf(path)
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


def changelog_date(version):
    """The time of the changelog's newest entry, which must be this version's, in seconds."""
    text = read(os.path.join(DEBIAN, "changelog")).decode()
    head = re.match(rf"^{PACKAGE} \(([^)]+)\) ", text)
    if not head or head.group(1) != version:
        fail(f"debian/changelog's newest entry is not for {version}: add one")
    trailer = re.search(r"^ -- .+ <[^>]+>  (.+)$", text, re.MULTILINE)
    if not trailer:
        fail("debian/changelog's entry has no maintainer line")
    try:
        return int(parsedate_to_datetime(trailer.group(1)).timestamp())
    except (TypeError, ValueError):
        fail(f"debian/changelog's entry has no RFC 5322 date: {trailer.group(1)!r}")


def control_paragraphs():
    """debian/control as {field: value} paragraphs; a continued value keeps its lines."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", read(os.path.join(DEBIAN, "control")).decode().strip()):
        fields = {}
        for line in block.splitlines():
            if line.startswith("#"):
                continue
            if line[:1] in (" ", "\t"):
                fields[name] += "\n" + line
            else:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        paragraphs.append(fields)
    return paragraphs


def compiler_of(build):
    """The C++ compiler that CMake found for the build tree (a toolchain file's too)."""
    for found in sorted(glob.glob(os.path.join(build, "CMakeFiles", "*",
                                               "CMakeCXXCompiler.cmake"))):
        m = re.search(r'^set\(CMAKE_CXX_COMPILER "([^"]+)"\)$', read(found).decode(),
                      re.MULTILINE)
        if m:
            return m.group(1)
    fail(f"{build} names no C++ compiler (CMakeFiles/*/CMakeCXXCompiler.cmake): configure it")


def dpkg_query(*args):
    dpkg = shutil.which("dpkg-query") or fail("dpkg-query is missing: install Debian's dpkg")
    p = subprocess.run([dpkg, *args], capture_output=True, text=True)
    return p.stdout if p.returncode == 0 else None


def static_libraries(build):
    """The Debian packages that hold the archives the tree's compiler links statically, as
    [(source package, its version, binary package)], in STATIC_ARCHIVES' order, each once."""
    compiler = compiler_of(build)
    found = []
    for archive in STATIC_ARCHIVES:
        path = subprocess.run([compiler, f"-print-file-name={archive}"], capture_output=True,
                              text=True, check=True).stdout.strip()
        owner = None
        for candidate in dict.fromkeys((os.path.normpath(path), os.path.realpath(path))):
            owner = dpkg_query("--search", candidate)
            if owner:
                break
        if not owner:
            fail(f"{archive} ({path}) belongs to no Debian package: the release names the "
                 "packages whose libraries it links in")
        # "package[:arch]: path", one line per package that holds it
        binary = owner.splitlines()[0].split(": ")[0].split(",")[0].strip()
        info = dpkg_query("--show", "--showformat=${source:Package}\t${source:Version}", binary)
        if not info:
            fail(f"dpkg-query knows no package {binary}")
        source_name, source_version = info.split("\t")
        library = (source_name, source_version, binary.split(":")[0])
        if library not in found:
            found.append(library)
    return found


def static_built_using(libraries):
    return ", ".join(sorted({f"{name} (= {version})" for name, version, _ in libraries}))


def built_using(libraries):
    """The glibc source of the C library linked in (the first of libraries): its licence, the
    LGPL, asks that the source stay available beside the binary, which Built-Using makes the
    archive keep. GCC's libraries are under the GCC Runtime Library Exception, which asks no such
    thing, so Static-Built-Using alone names them. A cross compiler's C library comes from
    cross-toolchain-base, whose own Built-Using names the glibc it was built from."""
    name, version, binary = libraries[0]
    if name == "glibc":
        return f"glibc (= {version})"
    recorded = dpkg_query("--show", "--showformat=${Built-Using}", binary) or ""
    m = re.search(r"(?:^|, )glibc \(= ([^)]+)\)", recorded)
    if not m:
        fail(f"{binary} (source {name}) names no glibc in its Built-Using ({recorded!r}): the "
             "release names the C library's source")
    return f"glibc (= {m.group(1)})"


def static_copyright(libraries):
    """The copyright and licence notices of the libraries linked in, from their packages' own
    copyright files, as paragraphs that follow the source package's."""
    sources = ", ".join(sorted({f"{name} {version}" for name, version, _ in libraries}))
    text = ("\nFiles: usr/bin/zorvane-halvex\n"
            "Copyright: 2026 The zorvane-halvex authors\n"
            " The GNU C Library's and GCC's authors, as below\n"
            "License: none and the-linked-libraries\n"
            "Comment: The launcher is linked statically: it carries the parts that it calls of the\n"
            " GNU C Library and of GCC's libstdc++, libgcc and libgcc_eh, from Debian's\n"
            f" {sources} (the package's Static-Built-Using field), whose\n"
            " sources Debian's archive keeps. Their notices follow, as those packages ship them.\n"
            "\nLicense: the-linked-libraries\n")
    # One copy of each text: GCC's packages ship the same file.
    files = {}
    for _, _, binary in sorted(libraries):
        path = f"/usr/share/doc/{binary}/copyright"
        if not os.path.isfile(path):
            fail(f"{path} is missing: the release carries {binary}'s notices")
        files.setdefault(read(path), []).append(binary)
    for content, binaries in files.items():
        text += f" The copyright file of {' and '.join(binaries)}:\n .\n"
        for line in content.decode(errors="replace").expandtabs().splitlines():
            text += f" {line.rstrip()}\n" if line.strip() else " .\n"
        text += " .\n"
    return text.rstrip(" .\n").rstrip() + "\n"


def control_file(version, arch, size, libraries):
    """DEBIAN/control for the package that debian/control's binary paragraph describes, with
    the source paragraph's Maintainer, Section and Priority where the binary one has none."""
    source, binary = control_paragraphs()[:2]
    if binary.get("Package") != PACKAGE:
        fail(f"debian/control's first binary paragraph is not {PACKAGE}'s")
    fields = {**{k: source[k] for k in ("Maintainer", "Section", "Priority") if k in source},
              **binary, "Version": version, "Architecture": arch, "Installed-Size": str(size),
              "Built-Using": built_using(libraries),
              "Static-Built-Using": static_built_using(libraries)}
    return "".join(f"{k}: {fields[k]}\n" for k in FIELDS if k in fields).encode()


def installed_size(top):
    """In KiB, counted as dpkg-gencontrol counts: each file rounded up, each folder one."""
    size = 0
    for folder, dirs, files in os.walk(top):
        size += len(dirs)
        size += sum((os.lstat(os.path.join(folder, n)).st_size + 1023) // 1024 for n in files)
    return size


def gzip_in_place(path):
    write(path + ".gz", gzip_best(read(path)))
    os.remove(path)


def debian_tree(root, version, arch, when, libraries):
    """Turns an install under root/usr into a package tree: the man pages and README compressed,
    as dh_compress does, the package's documents and override added, and DEBIAN/control and
    md5sums written."""
    man1 = os.path.join(root, "usr/share/man/man1")
    for name in sorted(os.listdir(man1)):
        gzip_in_place(os.path.join(man1, name))
    doc = os.path.join(root, "usr/share/doc", PACKAGE)
    gzip_in_place(os.path.join(doc, "README.md"))
    write(os.path.join(doc, "copyright"),
          read(os.path.join(DEBIAN, "copyright")) + static_copyright(libraries).encode())
    write(os.path.join(doc, "changelog.gz"), gzip_best(read(os.path.join(DEBIAN, "changelog"))))
    write(os.path.join(root, "usr/share/lintian/overrides", PACKAGE), read(OVERRIDES))
    normalise(root, when)
    sums = []
    for name in members(root):
        path = os.path.join(root, name)
        if os.path.isfile(path):
            sums.append(f"{hashlib.md5(read(path)).hexdigest()}  {name}\n")
    write(os.path.join(root, "DEBIAN/control"),
          control_file(version, arch, installed_size(root), libraries))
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


def combine(out_dir, release_dirs):
    """Copies every file that each release folder's SHA256SUMS names into out_dir, checked
    against its sum, and writes one SHA256SUMS for them all, sorted by name."""
    sums = {}
    for folder in release_dirs:
        path = os.path.join(folder, "SHA256SUMS")
        if not os.path.isfile(path):
            fail(f"{path} is missing: build that tree's release first")
        for line in read(path).decode().splitlines():
            digest, _, name = line.partition("  ")
            if hashlib.sha256(read(os.path.join(folder, name))).hexdigest() != digest:
                fail(f"{os.path.join(folder, name)} does not match {path}")
            if name in sums:
                fail(f"{name} is in two of the releases")
            sums[name] = digest
            shutil.copyfile(os.path.join(folder, name), os.path.join(out_dir, name + ".partial"))
    for name in sums:
        os.replace(os.path.join(out_dir, name + ".partial"), os.path.join(out_dir, name))
    write(os.path.join(out_dir, "SHA256SUMS"),
          "".join(f"{sums[n]}  {n}\n" for n in sorted(sums)).encode())


def main(argv):
    if len(argv) >= 3 and argv[1] == "--combine":
        shutil.rmtree(argv[2], ignore_errors=True)
        os.makedirs(argv[2])
        combine(argv[2], argv[3:])
        return 0
    if len(argv) not in (6, 7):
        print("\n".join(__doc__.strip().splitlines()[6:8]), file=sys.stderr)
        return 2
    out_dir, build, version, arch, deb_arch = argv[1:6]
    cmake = argv[6] if len(argv) == 7 else "cmake"
    binary = os.path.join(build, PACKAGE)
    if not os.path.isfile(binary):
        fail(f"{binary} is missing: build the tree first")
    if has_interpreter(binary):
        fail(f"{binary} is linked dynamically; the release ships the static launcher "
             "(configure without HALVEX_SANITIZE and with HALVEX_STATIC=ON)")
    if machine_names(binary) != (arch, deb_arch):
        fail(f"{binary} runs on {'/'.join(machine_names(binary))}, not on {arch}/{deb_arch}")
    when = epoch(changelog_date(version))
    staging = os.path.join(out_dir, ".staging")
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging)

    top = f"{PACKAGE}-{version}-linux-{arch}"
    tarball = os.path.join(out_dir, top + ".tar.gz")
    install(cmake, build, os.path.join(staging, "tar", top))
    normalise(os.path.join(staging, "tar", top), when)
    build_tarball(os.path.join(staging, "tar", top), top, tarball + ".partial", when)

    deb_version = version + DEB_VERSION_SUFFIX
    deb = os.path.join(out_dir, f"{PACKAGE}_{deb_version}_{deb_arch}.deb")
    root = os.path.join(staging, "deb")
    install(cmake, build, "/usr", root)
    debian_tree(root, deb_version, deb_arch, when, static_libraries(build))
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
