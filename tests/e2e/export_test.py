"""The export's promise, run on the real binary: a file is replaced by a whole new one that keeps
what the old one was, or written in place where a replacement cannot keep it, and a failure
leaves the old file (or none) and no temporary behind.

Natively, each row builds a scene in a fresh directory (some on a small tmpfs of their own, to
fill the disk or its inodes), runs the launcher (as root, or through setpriv as `nobody`), and
checks the exit code, both streams' bytes, the target's bytes, owner, mode and inode (replaced
or kept) and that no temporary is left. The rows that need root (mounts, other users, files
owned by others) say so and are reported as skipped with that reason when the suite is not
root; the other unprivileged rows then run as the suite's own user. Signals arrive during the
write: strace holds it back for a few seconds once the temporary is made, or sends the signal
itself as the write begins. Other rows meet FIFOs (without a reader, with one that goes), devices, paths that
end in a slash, and /proc unmounted in a mount namespace of the launcher's own (unshare). strace
also shows the order of the flushes: the new file's before its rename, its directory's after it,
and a write in place's before the end. Each row asks for the tools it uses (strace, setpriv,
mount, unshare) when it uses them.

Under Wine, with the suite's own prefix: long paths, a hidden target (also under fifty exports
at once), a file held open by another program (file_probe.c, compiled here with MinGW), a Unix
symlink, a hard link and a FIFO, exports running at once to one target, a reader that looks at
the name all through twenty exports, and Ctrl-C typed into a Wine console during the write,
which an LD_PRELOAD shim (slow_write.c) holds back.

Each row is a test of its own, named after it: `export_test.py --target native
NativeExport.test_exported__a_new_file_under_a_default_access_list_gets_what_touch_gives` runs
one.
"""
import errno
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import harness

PICTURE = harness.asset("screenshot.png")
OLD = b"\x89PNG old picture\n"  # 17 bytes, as small as a file gets
# Longer than the picture: a write in place that is not cut to length leaves its tail.
LONGER = b"\xff" * (len(PICTURE) + 4096)
TEMP_PREFIX = ".zorvane-halvex-"
ROOT = os.geteuid() == 0 if hasattr(os, "geteuid") else False
UMASK = os.umask(0)
os.umask(UMASK)
NOBODY = 65534
USERS = 100
ROOT_IDS = (0, 0)
# Who runs the rows that need an unprivileged user: nobody (through setpriv) when the suite is
# root, else the suite's own user; and the owner of a directory that user cannot write to.
UNPRIVILEGED = (NOBODY, 65534) if ROOT else (os.getuid(), os.getgid())
DIR_OWNER = ROOT_IDS if ROOT else UNPRIVILEGED


def shot_message(path):
    return f"screenshot: {path} (embedded demo-playing capture, theme=github-dark)\n"


def error_message(code):
    return f"screenshot: {os.strerror(code)}\n"


def temporaries(top):
    found = []
    for where, dirs, files in os.walk(top):
        found += [os.path.join(where, n) for n in dirs + files if n.startswith(TEMP_PREFIX)]
    return found


class Scene:
    """What a row's set-up made: the argument, the file whose bytes the row checks, and that
    file's state before the run (None when it did not exist)."""

    def __init__(self, arg, target, cleanup=None):
        self.arg = arg
        self.target = target
        self.cleanup = cleanup
        self.before = os.stat(target) if os.path.lexists(target) and os.path.exists(target) else None


def write(path, data=OLD, mode=0o644, owner=None):
    with open(path, "wb") as f:
        f.write(data)
    if owner:
        os.chown(path, *owner)
    os.chmod(path, mode)


def mount(*args):
    subprocess.run([harness.tool("mount", "mount")] + list(args), check=True)


def unmount(where):
    subprocess.run([harness.tool("umount", "mount"), "-l", where], check=True)


def mount_tmpfs(where, options):
    os.mkdir(where)
    mount("-t", "tmpfs", "-o", options, "tmpfs", where)
    return lambda: unmount(where)


# Scenes: each takes the row's directory (the current directory of the run) and returns a Scene.
def new_file(d):
    return Scene("shot.png", os.path.join(d, "shot.png"))


def existing(mode=0o644, owner=None, data=OLD, name="shot.png"):
    def scene(d):
        write(os.path.join(d, name), data, mode, owner)
        return Scene(name, os.path.join(d, name))
    return scene


def fill_inodes(where):
    """Takes every inode left on the file system of `where`."""
    for n in range(10000):
        try:
            os.close(os.open(os.path.join(where, f"fill-{n}"), os.O_CREAT | os.O_WRONLY, 0o644))
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
            return
    raise AssertionError(f"{where} has inodes without end")


def on_tmpfs(options, data=OLD, no_inode=False):
    def scene(d):
        cleanup = mount_tmpfs(os.path.join(d, "mnt"), options)
        write(os.path.join(d, "mnt", "shot.png"), data)
        if no_inode:
            fill_inodes(os.path.join(d, "mnt"))
        return Scene("mnt/shot.png", os.path.join(d, "mnt", "shot.png"), cleanup)
    return scene


def dangling_link(options=None):
    def scene(d):
        cleanup = None
        if options:
            cleanup = mount_tmpfs(os.path.join(d, "mnt"), options)
        else:
            os.mkdir(os.path.join(d, "mnt"))
        os.symlink("mnt/new.png", os.path.join(d, "link.png"))
        return Scene("link.png", os.path.join(d, "mnt", "new.png"), cleanup)
    return scene


def link_to_file(d):
    os.mkdir(os.path.join(d, "real"))
    write(os.path.join(d, "real", "shot.png"), OLD, 0o640)
    os.symlink("real/shot.png", os.path.join(d, "link.png"))
    return Scene("link.png", os.path.join(d, "real", "shot.png"))


def in_directory(dir_mode, dir_owner, file_mode, file_owner):
    def scene(d):
        sub = os.path.join(d, "dir")
        os.mkdir(sub)
        write(os.path.join(sub, "shot.png"), OLD, file_mode, file_owner)
        os.chown(sub, *dir_owner)
        os.chmod(sub, dir_mode)
        return Scene("dir/shot.png", os.path.join(sub, "shot.png"))
    return scene


# An access list as the kernel stores it (version 2; tag, permissions, id): the owner rw, the
# user nobody rw, the group r, the mask rw, others r. The file's mode becomes 0664.
ACL = (b"\x02\x00\x00\x00" + b"\x01\x00\x06\x00\xff\xff\xff\xff" + b"\x02\x00\x06\x00\xfe\xff\x00\x00"
       + b"\x04\x00\x04\x00\xff\xff\xff\xff" + b"\x10\x00\x06\x00\xff\xff\xff\xff"
       + b"\x20\x00\x04\x00\xff\xff\xff\xff")
XATTRS = {"user.comment": b"a picture of the player", "system.posix_acl_access": ACL}


def with_xattrs(d):
    path = os.path.join(d, "shot.png")
    write(path, OLD, 0o644)
    for name, value in XATTRS.items():
        os.setxattr(path, name, value)
    return Scene("shot.png", path)


def unreadable_xattr(d):
    # Write-only for its owner, so that its extended attribute cannot be read to be copied.
    os.chown(d, *UNPRIVILEGED)
    path = os.path.join(d, "shot.png")
    write(path, OLD, 0o222, UNPRIVILEGED)
    os.setxattr(path, "user.origin", b"kept")
    return Scene("shot.png", path)


def hard_linked(d):
    write(os.path.join(d, "shot.png"), LONGER, 0o644)
    os.link(os.path.join(d, "shot.png"), os.path.join(d, "other.png"))
    return Scene("shot.png", os.path.join(d, "shot.png"))


def bind_mounted(d):
    write(os.path.join(d, "volume.png"), OLD, 0o644)
    write(os.path.join(d, "shot.png"), b"", 0o644)
    mount("--bind", os.path.join(d, "volume.png"), os.path.join(d, "shot.png"))
    return Scene("shot.png", os.path.join(d, "shot.png"),
                 lambda: unmount(os.path.join(d, "shot.png")))


def read_only_fs(d):
    cleanup = mount_tmpfs(os.path.join(d, "mnt"), "size=4m")
    write(os.path.join(d, "mnt", "shot.png"))
    mount("-o", "remount,ro", os.path.join(d, "mnt"))
    return Scene("mnt/shot.png", os.path.join(d, "mnt", "shot.png"), cleanup)


# A directory's default access list, as a user found it: with umask 077, `touch` gives
# 664 with the mask rw-, so that user 40001 may read and write every new file there.
DEFAULT_ACL = "d:u::rwx,d:u:40001:rw-,d:g::r-x,d:m::rwx,d:o::r-x"


def access_list(path):
    """The access list of `path` as getfacl shows it, without its header."""
    return subprocess.run([harness.tool("getfacl", "acl"), "--omit-header", "--numeric",
                           "--absolute-names", path],
                          check=True, stdout=subprocess.PIPE).stdout


def default_acl(d):
    sub = os.path.join(d, "acl")
    os.mkdir(sub)
    subprocess.run([harness.tool("setfacl", "acl"), "-m", DEFAULT_ACL, sub], check=True)
    # What any program's new file gets there under the row's umask.
    subprocess.run(["touch", os.path.join(sub, "touched.png")], check=True,
                   preexec_fn=lambda: os.umask(0o077))
    return Scene("acl/shot.png", os.path.join(sub, "shot.png"))


def acl_as_touch_gives(t, d):
    t.assertEqual(access_list(os.path.join(d, "acl", "shot.png")),
                  access_list(os.path.join(d, "acl", "touched.png")))


def append_only(present, tmpfs=None):
    """A directory that lets no name be removed or moved (chattr +a), with the target in it or
    not, on a small tmpfs of its own with `tmpfs` as its options. Needs root and a file system
    that keeps the attribute."""
    def scene(d):
        sub = os.path.join(d, "kept")
        cleanup = mount_tmpfs(sub, tmpfs) if tmpfs else None
        if not tmpfs:
            os.mkdir(sub)
        if present:
            write(os.path.join(sub, "shot.png"), LONGER)
        p = subprocess.run([harness.tool("chattr", "e2fsprogs"), "+a", sub],
                           stderr=subprocess.PIPE)
        if p.returncode != 0:
            raise unittest.SkipTest(f"the file system of {d} keeps no append-only attribute: "
                                    f"{p.stderr.decode().strip()}")
        def undo():
            subprocess.run(["chattr", "-a", sub], check=True)
            if cleanup:
                cleanup()
        return Scene("kept/shot.png", os.path.join(sub, "shot.png"), undo)
    return scene


# Holds a read lease on the file in argv[1] (as a program that reads it may) and reports on its
# standard output whether the kernel asked for it back: "broken" at the lease-break signal, or
# "held" when told to end (SIGTERM) without one.
LEASE_HOLDER = r"""
import fcntl, os, signal, sys, time
F_SETLEASE = getattr(fcntl, "F_SETLEASE", 1024)
fd = os.open(sys.argv[1], os.O_RDONLY)
def ended(how):
    def handler(signum, frame):
        print(how, flush=True)
        os._exit(0)
    return handler
signal.signal(signal.SIGIO, ended("broken"))
signal.signal(signal.SIGTERM, ended("held"))
fcntl.fcntl(fd, F_SETLEASE, fcntl.F_RDLCK)
print("leased", flush=True)
while True:
    time.sleep(1)
"""


def leased(d):
    path = os.path.join(d, "shot.png")
    write(path)
    holder = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, path],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    assert holder.stdout.readline() == b"leased\n"

    def cleanup():
        harness.end(holder)
        holder.stdout.close()
    scene = Scene("shot.png", path, cleanup)
    scene.holder = holder
    return scene


def lease_not_broken(t, d, scene):
    scene.holder.terminate()
    t.assertEqual(scene.holder.stdout.readline(), b"held\n",
                  "the export took the reader's lease away")


def running_program(d):
    """A copy of a program, running, as the target."""
    path = os.path.join(d, "shot.png")
    shutil.copy(shutil.which("sleep"), path)
    os.chmod(path, 0o755)
    program = subprocess.Popen([path, "60"], stdin=subprocess.DEVNULL)

    def cleanup():
        program.kill()
        program.wait(30)
    return Scene("shot.png", path, cleanup)


def long_real_path(d):
    """A file whose real path is over 5,000 bytes, reached by a link whose text, through two
    more links, is short: link.png -> l1/l2/shot.png, each of l1 and l2 ten names of 250."""
    link_text, top = [], os.open(d, os.O_RDONLY | os.O_DIRECTORY)
    fd = top
    for level in ("l1", "l2"):
        names = [chr(ord("a") + i) * 250 for i in range(10)]
        start = fd
        for name in names:
            os.mkdir(name, dir_fd=fd)
            deeper = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            if fd != start:
                os.close(fd)
            fd = deeper
        os.symlink("/".join(names), level, dir_fd=start)
        if start != top:
            os.close(start)
        link_text.append(level)
    with open(os.open("shot.png", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "wb") as f:
        f.write(OLD)
    os.close(fd)
    os.close(top)
    os.symlink("/".join(link_text) + "/shot.png", os.path.join(d, "link.png"))
    assert len(d) + 2 * 10 * 251 > 5000
    return Scene("link.png", os.path.join(d, "link.png"))


def fifo(reader=False, owner=None, sticky=False):
    """A FIFO as the target: without a reader, or with one that takes 100 bytes and closes it;
    owned by `owner`, in a sticky world-writable directory when `sticky`."""
    def scene(d):
        where = os.path.join(d, "shared") if sticky else d
        if sticky:
            os.mkdir(where)
            os.chmod(where, 0o1777)
        path = os.path.join(where, "shot.png")
        os.mkfifo(path, 0o666)
        if owner:
            os.chown(path, *owner)
        arg = os.path.relpath(path, d)
        if not reader:
            return Scene(arg, path)
        # Open for reading and writing, so that its open waits for no writer; once it has read
        # 100 bytes and closed, nothing reads the FIFO any more.
        holder = subprocess.Popen([sys.executable, "-c", FIFO_READER, path],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        assert holder.stdout.readline() == b"open\n"

        def cleanup():
            harness.end(holder)
            holder.stdout.close()
        return Scene(arg, path, cleanup)
    return scene


FIFO_READER = r"""
import os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
print("open", flush=True)
got = b""
while len(got) < 100:
    got += os.read(fd, 100 - len(got))
os.close(fd)
print(len(got), flush=True)
"""


# A file capability as the kernel stores it (revision 2, effective): CAP_NET_RAW permitted.
CAPABILITY = (0x02000001).to_bytes(4, "little") + (1 << 13).to_bytes(4, "little") + bytes(12)


def with_capability(d):
    path = os.path.join(d, "shot.png")
    write(path, OLD, 0o755)
    os.setxattr(path, "security.capability", CAPABILITY)
    return Scene("shot.png", path)


def with_capability_linked(d):
    scene = with_capability(d)
    os.link(scene.target, os.path.join(d, "other.png"))
    return scene


def capability_kept(t, d):
    t.assertEqual(os.getxattr(os.path.join(d, "shot.png"), "security.capability"), CAPABILITY)


def hard_linked_as(mode, owner):
    """A hard-linked file of `mode` and `owner`, written in place."""
    def scene(d):
        write(os.path.join(d, "shot.png"), LONGER, mode, owner)
        os.link(os.path.join(d, "shot.png"), os.path.join(d, "other.png"))
        return Scene("shot.png", os.path.join(d, "shot.png"))
    return scene


def bound_into_read_only_directory(d):
    """A writable file bound onto a name in a directory that is mounted read-only."""
    write(os.path.join(d, "volume.png"), OLD, 0o644)
    sub = os.path.join(d, "ro")
    os.mkdir(sub)
    write(os.path.join(sub, "shot.png"), b"", 0o644)
    mount("--bind", sub, sub)
    mount("-o", "remount,bind,ro", sub)
    mount("--bind", os.path.join(d, "volume.png"), os.path.join(sub, "shot.png"))

    def cleanup():
        unmount(os.path.join(sub, "shot.png"))
        unmount(sub)
    return Scene("ro/shot.png", os.path.join(d, "volume.png"), cleanup)


def long_directory_path(d):
    """A path of 4,095 bytes that ends in a slash and names a directory."""
    os.mkdir(os.path.join(d, "sub"))
    arg = "./" * 2045 + "sub/"
    arg = "." + arg if len(arg) < 4095 else arg
    assert len(arg) == 4095, len(arg)
    return Scene(arg, os.path.join(d, "sub"))


def ends_in_slash(arg, link=None, make=None):
    """`arg`, ending in a slash; `link` a link's text put at link.png, `make` a directory or
    file ("dir", "file") made as `arg` without its slash."""
    def scene(d):
        if link:
            os.symlink(link, os.path.join(d, "link.png"))
        if make == "dir":
            os.mkdir(os.path.join(d, arg.rstrip("/")))
        elif make == "file":
            write(os.path.join(d, arg.rstrip("/")))
        return Scene(arg, os.path.join(d, "shot.png"))
    return scene


PROTECTED_SYMLINKS = "/proc/sys/fs/protected_symlinks"


def other_users_link_in_sticky_directory(protection):
    """Root's own 0600 file, and nobody's link to it in a sticky world-writable directory, with
    fs.protected_symlinks at `protection` for the row."""
    def scene(d):
        os.mkdir(os.path.join(d, "root"), 0o700)
        secret = os.path.join(d, "root", "secret.png")
        write(secret, OLD, 0o600)
        sticky = os.path.join(d, "shared")
        os.mkdir(sticky)
        os.chmod(sticky, 0o1777)
        os.symlink(secret, os.path.join(sticky, "shot.png"))
        os.lchown(os.path.join(sticky, "shot.png"), NOBODY, USERS)
        with open(PROTECTED_SYMLINKS) as f:
            former = f.read().strip()
        with open(PROTECTED_SYMLINKS, "w") as f:
            f.write(protection)

        def cleanup():
            with open(PROTECTED_SYMLINKS, "w") as f:
                f.write(former)
        return Scene("shared/shot.png", secret, cleanup)
    return scene


# Extra checks a row may add, given the scene's directory.
def link_stays(to):
    def check(t, d):
        t.assertEqual(os.readlink(os.path.join(d, "link.png")), to)
    return check


def other_name_has_picture(t, d):
    with open(os.path.join(d, "other.png"), "rb") as f:
        t.assertEqual(f.read(), PICTURE)


def xattrs_kept(names):
    def check(t, d):
        path = os.path.join(d, "shot.png")
        have = {name: os.getxattr(path, name) for name in os.listxattr(path)}
        t.assertEqual(have, {name: XATTRS.get(name, b"kept") for name in names})
    return check


def volume_has_picture(t, d):
    with open(os.path.join(d, "volume.png"), "rb") as f:
        t.assertEqual(f.read(), PICTURE)


AS_NOBODY = ["--reuid=nobody", "--regid=nogroup", "--clear-groups"]
AS_NOBODY_IN_USERS = ["--reuid=nobody", "--regid=nogroup", "--groups=users"]

# (fault or what holds, scene, run as (setpriv arguments, for a root suite), limits, expected:
#  exit code, standard error, the target's bytes ("picture", "old" or None for absent), its
#  inode ("new", "kept" or None), owner (None: the runner's for a new file, else unchanged),
#  mode (None: unchanged, or what a new file gets), extra check)
# A row whose scene or user needs root says so in `root`.
ROWS = [
    dict(what="a new file", scene=new_file, code=0, data="picture", inode="new",
         mode=0o666 & ~UMASK),
    dict(what="an existing file is replaced, keeping owner and mode", root=True,
         scene=existing(0o640, (NOBODY, USERS)), code=0, data="picture", inode="new"),
    dict(what="fault 1: no free inode for the temporary", root=True,
         scene=on_tmpfs("size=1m,nr_inodes=16", no_inode=True), code=1, err=errno.ENOSPC, data="old",
         inode="kept"),
    dict(what="a full disk with inodes to spare", root=True, scene=on_tmpfs("size=1m"), code=1,
         err=errno.ENOSPC, data="old", inode="kept"),
    dict(what="fault 3: a dangling link on a full disk", root=True,
         scene=dangling_link("size=1m"), code=1, err=errno.ENOSPC, data=None,
         check=link_stays("mnt/new.png")),
    dict(what="a dangling link makes the file it names", scene=dangling_link(), code=0,
         data="picture", inode="new", mode=0o666 & ~UMASK, check=link_stays("mnt/new.png")),
    dict(what="a link to a file: the file is replaced, the link stays", scene=link_to_file,
         code=0, data="picture", inode="new", check=link_stays("real/shot.png")),
    dict(what="fault 5: owner and group (nobody in users, over root:users 0664)", root=True,
         scene=in_directory(0o775, (0, USERS), 0o664, (0, USERS)), user=AS_NOBODY_IN_USERS,
         code=0, data="picture", inode="kept"),
    dict(what="the group is given where the owner is the runner", root=True,
         scene=in_directory(0o775, (0, USERS), 0o664, (NOBODY, USERS)),
         user=AS_NOBODY_IN_USERS, code=0, data="picture", inode="new"),
    dict(what="fault 6: extended attributes and an access list", scene=with_xattrs, code=0,
         data="picture", inode="new", mode=0o664, check=xattrs_kept(XATTRS)),
    dict(what="an extended attribute that cannot be copied", scene=unreadable_xattr,
         user=AS_NOBODY, code=0, data="picture", inode="kept",
         check=xattrs_kept(["user.origin"])),
    dict(what="fault 7: hard links", scene=hard_linked, code=0, data="picture", inode="kept",
         check=other_name_has_picture),
    dict(what="fault 10: root's 0666 file in a sticky directory, as nobody", root=True,
         scene=in_directory(0o1777, ROOT_IDS, 0o666, ROOT_IDS), user=AS_NOBODY, code=0,
         data="picture", inode="kept"),
    dict(what="fault 11: a bind-mounted file", root=True, scene=bind_mounted, code=0,
         data="picture", inode="kept", check=volume_has_picture),
    dict(what="a writable file in an unwritable directory",
         scene=in_directory(0o555, DIR_OWNER, 0o644, UNPRIVILEGED), user=AS_NOBODY, code=0,
         data="picture", inode="kept"),
    dict(what="a directory that may be written and searched but not read",
         scene=in_directory(0o733, DIR_OWNER, 0o644, UNPRIVILEGED), user=AS_NOBODY, code=0,
         data="picture", inode="new"),
    dict(what="the same under ulimit -f 100",
         scene=in_directory(0o555, DIR_OWNER, 0o644, UNPRIVILEGED), user=AS_NOBODY,
         fsize=100 * 1024, code=1, err=errno.EFBIG, data="old", inode="kept"),
    dict(what="an unwritable file in an unwritable directory",
         scene=in_directory(0o555, DIR_OWNER, 0o444, DIR_OWNER), user=AS_NOBODY, code=1,
         err=errno.EACCES, data="old", inode="kept"),
    dict(what="fault 4: ulimit -f 100 with SIGXFSZ at its default", scene=existing(),
         fsize=100 * 1024, code=1, err=errno.EFBIG, data="old", inode="kept"),
    dict(what="a read-only file system", root=True, scene=read_only_fs, code=1,
         err=errno.EROFS, data="old", inode="kept"),
    dict(what="a new file under a default access list gets what touch gives", scene=default_acl,
         umask=0o077, code=0, data="picture", inode="new", mode=0o664, check=acl_as_touch_gives),
    dict(what="an append-only directory: the file is written in place, nothing left",
         root=True, scene=append_only(True), code=0, data="picture", inode="kept"),
    dict(what="an append-only directory: a new file is made there, nothing left", root=True,
         scene=append_only(False), code=0, data="picture", inode="new", mode=0o666 & ~UMASK),
    dict(what="a file another program holds a read lease on is replaced, the lease kept",
         scene=leased, code=0, data="picture", inode="new", scene_check=lease_not_broken),
    dict(what="a running program is replaced", scene=running_program, code=0, data="picture",
         inode="new"),
    dict(what="a real path over 5,000 bytes behind a link is replaced, the link kept",
         scene=long_real_path, code=0, data="picture", inode="new",
         check=link_stays("l1/l2/shot.png")),
] + [
    dict(what=f"fault 4: {signal.Signals(s).name} during the write", scene=existing(), signal=s,
         code=-s, data="old", inode="kept", out_any=True)
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
] + [
    dict(what="SIGTERM during the write of the file a dangling link names, which goes too",
         scene=dangling_link(), signal=signal.SIGTERM, code=-signal.SIGTERM, data=None,
         out_any=True, check=link_stays("mnt/new.png")),
    # A directory that keeps its names, without the file: it appears whole or not at all.
    dict(what="an append-only directory without the file under ulimit -f 97: still absent",
         root=True, scene=append_only(False), fsize=97 * 1024, code=1, err=errno.EFBIG,
         data=None),
    dict(what="an append-only directory without the file on a full disk: still absent",
         root=True, scene=append_only(False, tmpfs="size=1m"), code=1, err=errno.ENOSPC,
         data=None),
    # Only files are written: a FIFO is not waited on, and a reader that goes ends nothing.
    dict(what="a FIFO without a reader is refused at once", scene=fifo(), timeout=10, code=1,
         err=errno.ENXIO, data="untouched"),
    dict(what="another user's FIFO in a sticky directory is refused at once", root=True,
         scene=fifo(owner=(NOBODY, USERS), sticky=True), timeout=10, code=1, err=errno.ENXIO,
         data="untouched"),
    dict(what="a FIFO whose reader takes 100 bytes and goes: Broken pipe", scene=fifo(True),
         timeout=10, code=1, err=errno.EPIPE, data="untouched"),
    dict(what="the null device is written", scene=lambda d: Scene("/dev/null", "/dev/null"),
         code=0, data="untouched"),
    dict(what="/dev/stdout into a pipe gets the picture, then the message",
         scene=lambda d: Scene("/dev/stdout", "/dev/null"), code=0, data="untouched",
         stdout=PICTURE + shot_message("/dev/stdout").encode()),
    # Without /proc, the same decision as with it.
    dict(what="without /proc a file is replaced as with it", root=True, scene=existing(),
         no_proc=True, code=0, data="picture", inode="new"),
    dict(what="without /proc an unwritable file in an unwritable directory is refused",
         root=True, scene=in_directory(0o555, ROOT_IDS, 0o444, ROOT_IDS), user=AS_NOBODY,
         no_proc=True, code=1, err=errno.EACCES, data="old", inode="kept"),
    # What a write would take away is given after the data; the set-ID and sticky bits stay.
    dict(what="a file capability is kept", root=True, scene=with_capability, code=0,
         data="picture", inode="new", check=capability_kept),
    dict(what="a file capability is kept by the write in place", root=True,
         scene=with_capability_linked, code=0, data="picture", inode="kept",
         check=capability_kept),
] + [
    dict(what=f"mode {mode:o} is kept by the replacement", root=True, scene=existing(mode),
         code=0, data="picture", inode="new")
    for mode in (0o4755, 0o2755, 0o1644)
] + [
    dict(what=f"mode {mode:o} is kept by its owner's write in place",
         scene=hard_linked_as(mode, UNPRIVILEGED), user=AS_NOBODY, code=0, data="picture",
         inode="kept", check=other_name_has_picture)
    for mode in (0o4755, 0o2775)
] + [
    # A read-only directory, and paths that end in a slash, as the system's open has them.
    dict(what="a writable file bound into a read-only directory is written in place",
         root=True, scene=bound_into_read_only_directory, code=0, data="picture",
         inode="kept"),
    dict(what="a 4,095-byte path naming a directory with a slash: Is a directory",
         scene=long_directory_path, code=1, err=errno.EISDIR, data="untouched"),
    dict(what="a missing name with a slash: Is a directory", scene=ends_in_slash("new/"),
         code=1, err=errno.EISDIR, data=None),
    dict(what="a file's name with a slash: Is a directory",
         scene=ends_in_slash("file/", make="file"), code=1, err=errno.EISDIR, data=None),
    dict(what="a name with a slash in a missing directory: No such file or directory",
         scene=ends_in_slash("missing/new/"), code=1, err=errno.ENOENT, data=None),
    dict(what="a dangling link whose text ends in a slash: Is a directory",
         scene=ends_in_slash("link.png", link="nowhere/"), code=1, err=errno.EISDIR, data=None),
    dict(what="a dangling link to a slash in a missing directory: No such file or directory",
         scene=ends_in_slash("link.png", link="missing/new/"), code=1, err=errno.ENOENT,
         data=None),
] + [
    # One rule for a last link in a sticky world-writable directory, dangling or not.
    dict(what=f"another user's link to root's file in a sticky directory is refused, "
              f"fs.protected_symlinks={protection}", root=True,
         scene=other_users_link_in_sticky_directory(protection), code=1, err=errno.EACCES,
         data="old", inode="kept")
    for protection in ("0", "1")
] + [
    # The write in place holds the ending signals off until the file is whole.
    dict(what=f"{signal.Signals(s).name} during the write in place of a hard-linked file: "
              "the picture whole", scene=hard_linked, signal=s, at_write=True, code=-s,
         data="picture", inode="kept", out_any=True, check=other_name_has_picture)
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
] + [
    dict(what=f"{signal.Signals(s).name} during the write in place in an append-only "
              "directory: the picture whole", root=True, scene=append_only(True), signal=s,
         at_write=True, code=-s, data="picture", inode="kept", out_any=True)
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
] + [
    dict(what=f"{signal.Signals(s).name} during the write of a new file in an append-only "
              "directory: still absent", root=True, scene=append_only(False), signal=s,
         at_write=True, code=-s, data=None, out_any=True)
    for s in (signal.SIGTERM, signal.SIGKILL)
]


def preexec(row):
    def limits():
        # As a shell leaves it: SIGXFSZ at its default (Python ignores it).
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        if row.get("umask") is not None:
            os.umask(row["umask"])
        if row.get("fsize"):
            resource.setrlimit(resource.RLIMIT_FSIZE, (row["fsize"], row["fsize"]))
    return limits


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def run_native(row, scene, d):
    args = harness.command(["--screenshot", scene.arg])
    if row.get("user") and ROOT:
        args = [harness.tool("setpriv", "util-linux")] + row["user"] + args
    if row.get("no_proc"):
        # In a mount namespace of its own, /proc unmounted before the launcher starts.
        args = [harness.tool("unshare", "util-linux"), "--mount", "--propagation", "private",
                "sh", "-c", 'umount -l /proc && test ! -e /proc/self && exec "$@"', "sh"] + args
    if row.get("signal") and row.get("at_write"):
        # strace sends the signal as the picture's write, the program's first, begins: the
        # file is open for writing then, or the temporary made. strace ends as the program did.
        name = signal.Signals(row["signal"]).name
        args = [harness.tool("strace", "strace"), "-o", "/dev/null", "-e", "trace=write", "-e",
                f"inject=write:signal={name}:when=1"] + args
        p = subprocess.run(args, cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, preexec_fn=preexec(row), timeout=60)
        return p.returncode, p.stdout, p.stderr
    if row.get("signal"):
        # The picture's write is the program's first: it waits 4 s before it starts, with the
        # temporary already made.
        args = [harness.tool("strace", "strace"), "-o", "/dev/null", "-e", "trace=write", "-e",
                "inject=write:delay_enter=4s:when=1"] + args
        p = subprocess.Popen(args, cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=preexec(row))
        seen = harness.wait_until(lambda: temporaries(d) and children(p.pid), seconds=20)
        if seen:
            for child in children(p.pid):
                os.kill(child, row["signal"])
        try:
            out, err = p.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            harness.end(p)
            raise
        return (p.returncode if seen else "no temporary seen"), out, err
    timeout = row.get("timeout", 60)
    try:
        p = subprocess.run(args, cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, preexec_fn=preexec(row), timeout=timeout)
    except subprocess.TimeoutExpired as e:
        return f"still running after {timeout} s (waiting on the target?)", e.stdout, e.stderr
    return p.returncode, p.stdout, p.stderr


@unittest.skipIf(harness.WINDOWS, "the native table")
class NativeExport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # An emulator opens the launcher as the row's user, who cannot reach it where root built
        # it (under /root, say): those rows run a copy that every user may read.
        cls.copy = None
        if ROOT and harness.EMULATOR:
            cls.copy = tempfile.mkdtemp()
            os.chmod(cls.copy, 0o755)
            binary = os.path.join(cls.copy, "zorvane-halvex")
            shutil.copy2(harness.binary_path(), binary)
            os.chmod(binary, 0o755)
            cls.native = os.environ.get("HALVEX_NATIVE")
            os.environ["HALVEX_NATIVE"] = binary

    @classmethod
    def tearDownClass(cls):
        if cls.copy:
            if cls.native is None:
                os.environ.pop("HALVEX_NATIVE", None)
            else:
                os.environ["HALVEX_NATIVE"] = cls.native
            shutil.rmtree(cls.copy)

    def exported(self, row):
        if row.get("root") and not ROOT:
            print(f"\nnot shown without root: {row['what']}", flush=True)
            self.skipTest(f"needs root: {row['what']}")
        with tempfile.TemporaryDirectory() as d:
            os.chmod(d, 0o755)
            scene = row["scene"](d)
            try:
                self.check_row(row, scene, d)
            finally:
                if scene.cleanup:
                    scene.cleanup()

    def check_row(self, row, scene, d):
        before = scene.before
        code, out, err = run_native(row, scene, d)
        self.assertEqual(code, row["code"], (out, err))
        expected_err = error_message(row["err"]).encode() if row.get("err") else b""
        if not row.get("out_any"):
            self.assertEqual(err, expected_err)
            self.assertEqual(out, row.get("stdout", shot_message(scene.arg).encode())
                             if code == 0 else b"")
        self.assertEqual(temporaries(d), [])
        if row["data"] is None:
            self.assertFalse(os.path.lexists(scene.target),
                             f"{scene.target} left: {os.lstat(scene.target) if os.path.lexists(scene.target) else ''}")
        elif row["data"] == "untouched":
            # A FIFO, a device or a directory: still the one it was.
            after = os.lstat(scene.target)
            self.assertEqual((stat.S_IFMT(after.st_mode), after.st_ino),
                             (stat.S_IFMT(before.st_mode), before.st_ino))
        else:
            after = os.stat(scene.target)
            if not os.access(scene.target, os.R_OK):  # a write-only file of the suite's user
                os.chmod(scene.target, stat.S_IMODE(after.st_mode) | 0o400)
            with open(scene.target, "rb") as f:
                data = f.read()
            self.assertEqual(len(data), len(PICTURE if row["data"] == "picture" else OLD))
            self.assertEqual(data, PICTURE if row["data"] == "picture" else OLD)
            if before is not None:
                self.assertEqual(after.st_ino == before.st_ino, row["inode"] == "kept",
                                 "inode " + row["inode"])
                self.assertEqual((after.st_uid, after.st_gid), (before.st_uid, before.st_gid))
            mode = row.get("mode", stat.S_IMODE(before.st_mode) if before else None)
            self.assertEqual(oct(stat.S_IMODE(after.st_mode)), oct(mode))
        if row.get("check"):
            row["check"](self, d)
        if row.get("scene_check"):
            row["scene_check"](self, d, scene)


harness.add_row_tests(NativeExport, ROWS, NativeExport.exported)


# What the export's flushes and renames are, in the order strace saw them: (call, arguments).
SYSCALL = re.compile(r"^(?:\d+ +)?(openat|fsync|fdatasync|rename|renameat|renameat2)\((.*)\) += (-?\d+)")


def traced_calls(args, cwd):
    with tempfile.NamedTemporaryFile() as log:
        subprocess.run([harness.tool("strace", "strace"), "-f", "-o", log.name, "-e",
                        "trace=openat,fsync,fdatasync,rename,renameat,renameat2"] + args,
                       cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True,
                       timeout=60)
        lines = log.read().decode().splitlines()
    calls = []
    for line in lines:
        m = SYSCALL.match(line)
        if m:
            calls.append((m.group(1), m.group(2), int(m.group(3))))
    return calls


@unittest.skipIf(harness.WINDOWS, "the native table")
class NativeFlush(unittest.TestCase):
    """A crash at any moment leaves the old file or the new one whole: the new file is on the
    disk before the rename puts it in place, and the rename before the export ends."""

    def test_replacement_is_flushed_before_the_rename_and_its_directory_after(self):
        for what, scene in (("a new file", new_file), ("an existing file", existing())):
            with self.subTest(what), tempfile.TemporaryDirectory() as d:
                scene(d)
                calls = traced_calls(harness.command(["--screenshot", "shot.png"]), d)
                temp = [int(result) for call, args, result in calls
                        if call == "openat" and TEMP_PREFIX in args]
                renames = [i for i, (call, _, _) in enumerate(calls) if call.startswith("rename")]
                self.assertEqual(len(temp), 1, calls)
                self.assertEqual(len(renames), 1, calls)
                rename = renames[0]
                directory = int(calls[rename][1].split(",")[0])
                flushes = {int(args): i for i, (call, args, result) in enumerate(calls)
                           if call in ("fsync", "fdatasync") and result == 0}
                self.assertLess(flushes.get(temp[0], len(calls)), rename, calls)
                self.assertGreater(flushes.get(directory, -1), rename, calls)

    def test_write_in_place_is_flushed(self):
        with tempfile.TemporaryDirectory() as d:
            hard_linked(d)
            calls = traced_calls(harness.command(["--screenshot", "shot.png"]), d)
            written = [int(result) for call, args, result in calls
                       if call == "openat" and "O_WRONLY" in args and int(result) >= 0]
            flushed = [int(args) for call, args, result in calls
                       if call in ("fsync", "fdatasync") and result == 0]
            self.assertEqual([c for c in calls if c[0].startswith("rename")], [])
            self.assertEqual(len(written), 1, calls)
            self.assertIn(written[0], flushed, calls)


# Under Wine: what a Windows program sees, on the same Unix files.
def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def long_path(top, name="shot.png", length=300):
    """A path of `length` characters in its Windows form, under `top`, its folders made."""
    head = windows_path(top) + "\\" + "a" * 100 + "\\" + "b" * 100 + "\\"
    folder = "c" * (length - len(head) - 1 - len(name))
    os.makedirs(os.path.join(top, "a" * 100, "b" * 100, folder))
    path = head + folder + "\\" + name
    assert len(path) == length, len(path)
    return path, os.path.join(top, "a" * 100, "b" * 100, folder, name)


def build_slow_write(where):
    gcc = harness.tool("gcc", "gcc")
    shim = os.path.join(where, "slow_write.so")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "slow_write.c")
    subprocess.run([gcc, "-O", "-Wall", "-Wextra", "-Werror", "-shared", "-fPIC", "-o", shim,
                    source, "-ldl"], check=True)
    return shim


def all_names(top):
    return sorted(os.path.relpath(os.path.join(w, n), top)
                  for w, dirs, files in os.walk(top) for n in dirs + files)


@unittest.skipUnless(harness.WINDOWS, "the Wine table")
class WineExport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tools = tempfile.TemporaryDirectory()
        cls.probe = harness.build_windows_probe("file_probe", cls.tools.name, "-municode")
        cls.wine = harness.command([])[0]

    @classmethod
    def tearDownClass(cls):
        cls.tools.cleanup()

    def probe_run(self, *args):
        p = subprocess.run([self.wine, self.probe] + list(args), env=harness.environment(),
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout)
        return p.stdout

    def export(self, d, arg, code, err=b"", data="picture", target=None, before=None,
               inode=None, names_later=False, timeout=60):
        """Runs the export of `arg` in `d` and checks what every Wine row checks; with
        `names_later`, what is left in `d` is left to the caller to check."""
        names = all_names(d)
        # A Wine start that ends with no word at all, exit code 1 or SIGQUIT, is Wine's, not
        # the launcher's, which says why on every failure (harness.Server tries it again too).
        for attempt in range(3):
            got_code, out, got_err = harness.run(["--screenshot", arg], cwd=d, timeout=timeout)
            if (out, got_err) != (b"", b"") or got_code not in (1, -signal.SIGQUIT):
                break
            print(f"\nWine's start ended with {got_code} and no word; tried again", flush=True)
        if err is None:  # a failure that Wine's runtime words its own way
            self.assertEqual(got_code, code)
            self.assertRegex(got_err, rb"^screenshot: [^\r\n]+\r\n$")
        else:
            self.assertEqual((got_code, got_err), (code, harness.text(err)))
        self.assertEqual(out, harness.text(shot_message(arg)) if code == 0 else b"")
        if not names_later:
            self.names_left(d, names, target if code == 0 else None)
        if target:
            with open(target, "rb") as f:
                self.assertEqual(f.read(), PICTURE if data == "picture" else OLD)
            if before is not None:
                self.assertEqual(os.stat(target).st_ino == before.st_ino, inode == "kept",
                                 "inode " + str(inode))
        return names

    def names_left(self, d, names, target):
        """Checks that `d` holds what it held (`names`) and `target`, and nothing else."""
        self.assertEqual(temporaries(d), [])
        # Nothing else either (Wine's ReplaceFileW leaves files of its own when refused).
        made = {os.path.relpath(target, d)} if target else set()
        self.assertEqual(set(all_names(d)) - set(names), made - set(names))

    def test_long_path_replaces_an_existing_file(self):
        with tempfile.TemporaryDirectory() as d:
            arg, target = long_path(d)
            write(target)
            self.export(d, arg, 0, target=target, before=os.stat(target), inode="new")

    def test_long_path_makes_a_new_file(self):
        with tempfile.TemporaryDirectory() as d:
            arg, target = long_path(d)
            self.export(d, arg, 0, target=target)

    def test_long_path_on_a_full_disk_keeps_the_old_file(self):
        if not ROOT:
            print("\nnot shown without root: a long path on a full disk", flush=True)
            self.skipTest("needs root to mount a small tmpfs")
        with tempfile.TemporaryDirectory() as d:
            cleanup = mount_tmpfs(os.path.join(d, "mnt"), "size=1m")
            try:
                arg, target = long_path(os.path.join(d, "mnt"))
                write(target)
                # Wine's runtime reports the full disk as "Invalid argument".
                self.export(d, arg, 1, err=None, data="old",
                            target=target, before=os.stat(target), inode="kept")
            finally:
                cleanup()

    def test_hidden_target_stays_hidden(self):
        with tempfile.TemporaryDirectory() as d:
            target = os.path.join(d, "shot.png")
            write(target)
            self.probe_run("hide", windows_path(target))
            self.export(d, "shot.png", 0, target=target, before=os.stat(target), inode="new")
            attributes = int(self.probe_run("attributes", windows_path(target)), 16)
            self.assertEqual(attributes & 0x6, 0x6, hex(attributes))  # hidden, system

    # A viewer that holds the file open: (row, how it holds it, what the export does). One that
    # lets nothing delete the file leaves only the write in place; one that lets it be deleted
    # but not written is no reason for a write, and the file is replaced under it. The old
    # file, removed, keeps a name until its last handle closes (as Windows' delete does but for
    # its POSIX semantics, which Wine lacks): what is left is checked once the viewer is gone.
    VIEWER_ROWS = [
        ("a viewer sharing read and write: written in place", "hold", "kept"),
        ("a viewer sharing read and delete: replaced", "hold-deletable", "new"),
    ]

    def held_by_a_viewer(self, what, hold, inode):
        with tempfile.TemporaryDirectory() as d:
            target = os.path.join(d, "shot.png")
            write(target, LONGER)
            before = os.stat(target)
            viewer = subprocess.Popen([self.wine, self.probe, hold, windows_path(target)],
                                      env=harness.environment(), stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE)
            try:
                self.assertEqual(viewer.stdout.readline().strip(), b"held")
                names = self.export(d, "shot.png", 0, target=target, before=before,
                                    inode=inode, names_later=True)
            finally:
                viewer.stdin.close()
                viewer.wait(60)
                viewer.stdout.close()
            self.assertEqual(viewer.returncode, 0)
            self.names_left(d, names, target)

    # LPT1 leads nowhere under Wine: the open's own "No such file or directory", not the text
    # of the looks it gave up on.
    DEVICE_ROWS = [("LPT1 fails as its open does", "LPT1"),
                   ("lpt2.png fails as its open does", "lpt2.png")]

    def device_name(self, what, name):
        with tempfile.TemporaryDirectory() as d:
            self.export(d, name, 1, err=error_message(errno.ENOENT))

    # A Unix FIFO is no Windows file: refused as the look at it fails, without waiting for a
    # reader (a wait here ends in the run's time limit, a failure).
    def test_unix_fifo_is_refused_without_waiting(self):
        with tempfile.TemporaryDirectory() as d:
            os.mkfifo(os.path.join(d, "shot.png"))
            self.export(d, "shot.png", 1, err=error_message(errno.EINVAL), timeout=30)
            self.assertTrue(stat.S_ISFIFO(os.lstat(os.path.join(d, "shot.png")).st_mode))

    def test_unix_symlink_is_written_through(self):
        with tempfile.TemporaryDirectory() as d:
            os.mkdir(os.path.join(d, "real"))
            target = os.path.join(d, "real", "shot.png")
            write(target)
            os.symlink("real/shot.png", os.path.join(d, "link.png"))
            self.export(d, "link.png", 0, target=target, before=os.stat(target), inode="new")
            self.assertEqual(os.readlink(os.path.join(d, "link.png")), "real/shot.png")

    def test_hard_link_is_written_in_place(self):
        with tempfile.TemporaryDirectory() as d:
            scene = hard_linked(d)
            self.export(d, "shot.png", 0, target=scene.target, before=scene.before,
                        inode="kept")
            other_name_has_picture(self, d)

    def test_concurrent_exports_to_one_target(self):
        # Each export's ReplaceFileW meets the others' at the same file: every one must end
        # with the whole picture there, and none may leave its temporary or a move-aside file.
        for at_once, rounds in ((2, 30), (10, 10)):
            with self.subTest(at_once=at_once), tempfile.TemporaryDirectory() as d:
                target = os.path.join(d, "shot.png")
                write(target)
                args = harness.command(["--screenshot", "shot.png"])
                for _ in range(rounds):
                    runs = [subprocess.Popen(args, cwd=d, env=harness.environment(),
                                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE) for _ in range(at_once)]
                    ends = [(p.wait(60), p.stdout.read(), p.stderr.read()) for p in runs]
                    for p in runs:
                        p.stdout.close()
                        p.stderr.close()
                    self.assertEqual(ends, [(0, harness.text(shot_message("shot.png")), b"")]
                                     * at_once)
                    self.assertEqual(os.listdir(d), ["shot.png"])
                    with open(target, "rb") as f:
                        self.assertEqual(f.read(), PICTURE)

    def test_name_is_never_missing_to_a_reader(self):
        # One rename over the old name: a reader that looks all the while always finds a file
        # there, the old one or the picture.
        import threading
        with tempfile.TemporaryDirectory() as d:
            target = os.path.join(d, "shot.png")
            write(target)
            looks = {"found": 0, "missing": 0}
            done = threading.Event()

            def reader():
                while not done.is_set():
                    try:
                        os.lstat(target)
                        looks["found"] += 1
                    except FileNotFoundError:
                        looks["missing"] += 1
            thread = threading.Thread(target=reader)
            thread.start()
            try:
                for run in range(20):
                    code, out, err = harness.run(["--screenshot", "shot.png"], cwd=d)
                    self.assertEqual((code, err), (0, b""), f"export {run}")
            finally:
                done.set()
                thread.join()
            self.assertEqual(looks["missing"], 0, f"the name was missing in {looks['missing']} "
                             f"of {looks['missing'] + looks['found']} looks over 20 exports")
            self.assertGreater(looks["found"], 0)
            self.assertEqual(os.listdir(d), ["shot.png"])

    def test_hidden_and_system_kept_under_fifty_exports_at_once(self):
        with tempfile.TemporaryDirectory() as d:
            target = os.path.join(d, "shot.png")
            write(target)
            self.probe_run("hide", windows_path(target))
            args = harness.command(["--screenshot", "shot.png"])
            for round_ in range(3):
                runs = [subprocess.Popen(args, cwd=d, env=harness.environment(),
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE) for _ in range(50)]
                ends = [(p.wait(120), p.stderr.read()) for p in runs]
                for p in runs:
                    p.stderr.close()
                self.assertEqual(ends, [(0, b"")] * 50, f"round {round_}")
                attributes = int(self.probe_run("attributes", windows_path(target)), 16)
                self.assertEqual(attributes & 0x6, 0x6, f"round {round_}: {attributes:#x}")
                self.assertEqual(os.listdir(d), ["shot.png"], f"round {round_}")
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), PICTURE, f"round {round_}")

    def test_ctrl_c_during_the_write_leaves_no_temporary(self):
        import pty
        shim = build_slow_write(self.tools.name)
        with tempfile.TemporaryDirectory() as d:
            target = os.path.join(d, "shot.png")
            write(target)
            before = os.stat(target)
            env = harness.environment({"LD_PRELOAD": shim, "SLOW_WRITE_SECONDS": "6"})
            args = harness.command(["--screenshot", "shot.png"])
            pid, fd = pty.fork()
            if pid == 0:
                try:
                    os.chdir(d)
                    os.execve(args[0], args, env)
                finally:
                    os._exit(127)
            typed = False
            try:
                typed = harness.wait_until(lambda: temporaries(d), seconds=30)
                if typed:
                    time.sleep(0.5)  # the export is in its write now, which waits
                    os.write(fd, b"\x03")
                os.waitpid(pid, 0)
            finally:
                os.close(fd)
            self.assertTrue(typed, "the export's temporary never showed")
            self.assertEqual(temporaries(d), [])
            with open(target, "rb") as f:
                self.assertEqual(f.read(), OLD)
            # The old file itself: the export ended at the Ctrl-C (Wine gives the terminal's
            # program no exit code to tell that by).
            self.assertEqual(os.stat(target).st_ino, before.st_ino)


harness.add_row_tests(WineExport, WineExport.VIEWER_ROWS, WineExport.held_by_a_viewer)
harness.add_row_tests(WineExport, WineExport.DEVICE_ROWS, WineExport.device_name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
