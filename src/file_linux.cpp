// Whole files on Linux (O_PATH, /proc/self/fd, xattrs): the target opened once as the kernel
// resolves its path, a new file made beside it in the directory that holds it, and every later
// step taken relative to that directory's descriptor or through the target's own; or the target
// itself, written through the descriptor that the kernel gave.
#include "file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/limits.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

static const char TEMP_PREFIX[] = ".zorvane-halvex-";
static constexpr size_t TEMP_NAME_MAX = sizeof TEMP_PREFIX + 6;

// The one target of this process's export, from `open` to `finish`.
static struct {
    const char* path;
    int found = -1;          // O_PATH: the file as the kernel reached it, when it existed
    struct stat st;          // of `found`, or of `file` when the export made it
    int dir = -1;            // the directory that holds the target, or is to hold it
    char name[NAME_MAX + 1]; // the target's name in `dir`
    int file = -1;           // the target open for writing, once it is known to be writable
    int file_error = 0;      // why it is not, when the open found it was not
    bool made = false;       // the export made the target itself (through a dangling link)
    int temp = -1;           // the staged file, in `dir`
    char temp_name[TEMP_NAME_MAX];
    int writing = -1; // the file being written: `temp`, else `file`
} target;

// What the signal handler removes: the staged file while `guarding`, and while `guarding_made`
// the target that the export made, both by name in the directory it holds.
static volatile sig_atomic_t guarding = 0, guarding_made = 0;
static int guarded_dir = -1;
static char guarded_temp[TEMP_NAME_MAX], guarded_made[NAME_MAX + 1];
static const int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
static struct sigaction former_action[3];
static bool handled[3];
static struct sigaction former_xfsz;

// Removes what the export made, then ends the process as the signal would have: the handler
// runs once, with the default action back in place and the signal not blocked.
static void remove_temp_and_end(int signal) {
    if (guarding) unlinkat(guarded_dir, guarded_temp, 0);
    if (guarding_made) unlinkat(guarded_dir, guarded_made, 0);
    raise(signal);
}

static void block_ending_signals(sigset_t* former) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : ENDING_SIGNALS)
        sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, former);
}

// A signal that the process ignores (nohup) stays ignored: it ends nothing.
static bool handling = false;
static void handle_ending_signals() {
    if (handling) return;
    handling = true;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = remove_temp_and_end;
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER); // glibc spells them unsigned
    sigemptyset(&action.sa_mask);
    for (int s : ENDING_SIGNALS)
        sigaddset(&action.sa_mask, s);
    for (size_t i = 0; i < 3; ++i) {
        handled[i] = sigaction(ENDING_SIGNALS[i], nullptr, &former_action[i]) == 0 &&
                     former_action[i].sa_handler != SIG_IGN &&
                     sigaction(ENDING_SIGNALS[i], &action, nullptr) == 0;
    }
}

static void release_ending_signals() {
    for (size_t i = 0; i < 3; ++i)
        if (handled[i]) sigaction(ENDING_SIGNALS[i], &former_action[i], nullptr);
    memset(handled, 0, sizeof handled);
    handling = false;
}

// Sets what the handler removes, with the ending signals held back meanwhile.
static void guard(volatile sig_atomic_t* flag, int on) {
    sigset_t former;
    block_ending_signals(&former);
    guarded_dir = target.dir;
    *flag = on;
    sigprocmask(SIG_SETMASK, &former, nullptr);
}

void file_writes_begin() {
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &former_xfsz);
}

void file_writes_end() {
    sigaction(SIGXFSZ, &former_xfsz, nullptr);
}

static bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

static void close_fd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Opens the file that `fd` (an O_PATH descriptor) is, anew with `flags`, through the kernel's
// own link to it; where /proc is not mounted, through the path again, accepted only when it
// still leads to the same file. The descriptor, or -1 with errno set.
static int reopen(int fd, int flags) {
    char link[32];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    int opened = open(link, flags | O_CLOEXEC | O_NOCTTY);
    if (opened >= 0 || errno != ENOENT || access("/proc/self/fd", F_OK) == 0) return opened;
    opened = open(target.path, flags | O_CLOEXEC | O_NOCTTY);
    struct stat st;
    if (opened >= 0 && (fstat(opened, &st) != 0 || !same_file(st, target.st))) {
        close(opened);
        errno = EAGAIN;
        return -1;
    }
    return opened;
}

// Splits `path` into its directory (into `dir`, "." when it names none) and its last name
// (into `name`, empty for a path that ends in a slash). Returns 0 or ENAMETOOLONG.
static int split_path(const char* path, char* dir, size_t dir_size, char* name) {
    const char* slash = strrchr(path, '/');
    const char* last = slash ? slash + 1 : path;
    size_t dir_length = slash ? (size_t)(slash - path) + 1 : 0, name_length = strlen(last);
    if (dir_length + 2 > dir_size || name_length > NAME_MAX) return ENAMETOOLONG;
    if (dir_length == 0)
        memcpy(dir, ".", 2);
    else {
        memcpy(dir, path, dir_length);
        dir[dir_length] = 0;
    }
    memcpy(name, last, name_length + 1);
    return 0;
}

// Opens the directory `path` for reading, one name at a time, each the last name of its own
// open: a link on the way is then followed by the kernel as a path's last link, which its
// protection for links in sticky world-writable directories covers (a link in the middle of a
// path it follows unchecked). The descriptor, or -1 with errno set.
static int open_directory(char* path) {
    int dir = open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (char* name = strtok(path, "/"); name && dir >= 0; name = strtok(nullptr, "/")) {
        int next = openat(dir, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
        int error = errno;
        close(dir);
        dir = next;
        errno = error;
    }
    if (dir < 0) return -1;
    // Readable, so that it can be flushed; a directory that this process may only write to and
    // search stays as it was opened.
    int readable = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0) return dir;
    close(dir);
    return readable;
}

// Whether `name` in the directory `dir` is the file `st` itself (not a link to it).
static bool holds(int dir, const char* name, const struct stat& st) {
    struct stat there;
    return fstatat(dir, name, &there, AT_SYMLINK_NOFOLLOW) == 0 && same_file(there, st);
}

// Finds the directory that holds the file `st`, open as `fd`, under one of its names: `dir`,
// the one that the argument's last name is in, else the one that the kernel names for the open
// file. Puts it into target.dir (taking `dir` when it is that one, closing it otherwise) and
// the name into target.name. False when none of them holds it now: it has no name (deleted, a
// memfd), or the names changed meanwhile.
static bool find_directory(int fd, const struct stat& st, int dir) {
    if (holds(dir, target.name, st)) {
        target.dir = dir;
        return true;
    }
    close(dir);
    char link[32], named[PATH_MAX], parent[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, named, sizeof named - 1);
    if (n <= 0 || named[0] != '/') return false;
    named[n] = 0;
    if (split_path(named, parent, sizeof parent, target.name) != 0) return false;
    target.dir = open_directory(parent);
    if (target.dir >= 0 && holds(target.dir, target.name, st)) return true;
    close_fd(&target.dir);
    return false;
}

// The target that the kernel reached from `dir`, the directory of the argument's last name:
// what it is, and for a regular file the descriptor to write it in place with (or why there
// is none). Takes `dir`.
static FileKind open_found(int found, int dir) {
    target.found = found;
    if (fstat(found, &target.st) != 0 || !S_ISREG(target.st.st_mode)) {
        close(dir);
        return FILE_OTHER;
    }
    target.file = reopen(found, O_WRONLY);
    if (target.file < 0) target.file_error = errno;
    if (target.file < 0 || target.st.st_nlink != 1) {
        close(dir);
        return target.file < 0 ? FILE_OTHER : target.st.st_nlink > 1 ? FILE_LINKED : FILE_UNNAMED;
    }
    return find_directory(target.file, target.st, dir) ? FILE_REGULAR : FILE_UNNAMED;
}

// The target that a dangling link as `name` in `dir` names, made by the kernel as it follows
// the link (with its protection for links in sticky directories), so that it can be replaced
// in the directory where it now is. A file that appeared there meanwhile counts as made here
// only when it is empty and this process's: removing it after a failure loses nothing. Takes
// `dir`.
static int open_through_dangling_link(int dir, FileKind* kind) {
    mode_t mask = umask(0);
    umask(mask);
    int fd = openat(dir, target.name, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    0666 & ~mask);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0 && (fstat(fd, &target.st) != 0 || !S_ISREG(target.st.st_mode))) {
        close(fd);
        error = EAGAIN;
    }
    if (error != 0) {
        close(dir);
        return error;
    }
    fcntl(fd, F_SETFL, 0);
    target.file = fd;
    target.made =
        target.st.st_size == 0 && target.st.st_nlink == 1 && target.st.st_uid == geteuid();
    *kind = find_directory(fd, target.st, dir) ? FILE_REGULAR : FILE_UNNAMED;
    if (target.made && *kind == FILE_REGULAR) {
        handle_ending_signals();
        memcpy(guarded_made, target.name, sizeof guarded_made);
        guard(&guarding_made, 1);
    }
    return 0;
}

static int open_target(const char* path, FileKind* kind) {
    target.path = path;
    if (path[0] == 0) return ENOENT;
    char dir_path[PATH_MAX];
    int error = split_path(path, dir_path, sizeof dir_path, target.name);
    if (error != 0) return error;
    // A path that ends in a slash names a directory, or nothing that can be made.
    if (target.name[0] == 0) memcpy(target.name, ".", 2);
    // A name that changes between the looks below is looked at again, a few times.
    for (int attempt = 0; attempt < 4; ++attempt) {
        char walked[PATH_MAX]; // open_directory takes it apart
        memcpy(walked, dir_path, strlen(dir_path) + 1);
        int dir = open_directory(walked);
        if (dir < 0) return errno;
        int found = openat(dir, target.name, O_PATH | O_CLOEXEC);
        if (found >= 0) {
            *kind = open_found(found, dir);
            return 0;
        }
        error = errno;
        struct stat st;
        if (error == ENOENT && fstatat(dir, target.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Nothing by that name: the new file goes there.
            error = errno;
            if (error == ENOENT && strcmp(target.name, ".") != 0) {
                target.dir = dir;
                *kind = FILE_ABSENT;
                return 0;
            }
        } else if (error == ENOENT && S_ISLNK(st.st_mode)) {
            error = open_through_dangling_link(dir, kind);
            if (error != EAGAIN) return error;
            continue;
        }
        close(dir);
        if (error != ENOENT) return error;
    }
    return EAGAIN;
}

// Sized for the largest list and value that Linux allows.
static char xattr_names[XATTR_LIST_MAX], xattr_fresh[XATTR_LIST_MAX];
static char xattr_value[XATTR_SIZE_MAX], xattr_current[XATTR_SIZE_MAX];

static bool listed(const char* name, const char* list, ssize_t length) {
    for (const char* n = list; n < list + length; n += strlen(n) + 1)
        if (strcmp(n, name) == 0) return true;
    return false;
}

// Gives the new file `fd` the extended attributes of the file `from`, access lists included,
// and only those. Returns 0 or the errno of the attribute that could not be read or given.
static int keep_xattrs(int from, int fd) {
    ssize_t length = flistxattr(from, xattr_names, sizeof xattr_names);
    if (length < 0) return errno == ENOTSUP ? 0 : errno; // a file system without them
    for (const char* name = xattr_names; name < xattr_names + length; name += strlen(name) + 1) {
        ssize_t size = fgetxattr(from, name, xattr_value, sizeof xattr_value);
        if (size < 0) return errno;
        ssize_t have = fgetxattr(fd, name, xattr_current, sizeof xattr_current);
        if (have == size && memcmp(xattr_value, xattr_current, (size_t)size) == 0) continue;
        if (fsetxattr(fd, name, xattr_value, (size_t)size, 0) != 0) return errno;
    }
    // What the new file got from its directory alone (a default access list) is not the file's.
    ssize_t fresh = flistxattr(fd, xattr_fresh, sizeof xattr_fresh);
    if (fresh < 0) return errno == ENOTSUP ? 0 : errno;
    for (const char* name = xattr_fresh; name < xattr_fresh + fresh; name += strlen(name) + 1)
        if (!listed(name, xattr_names, length) && fremovexattr(fd, name) != 0) return errno;
    return 0;
}

// Gives the new file `fd` what the target, open as `from` and described by `st`, is.
static int keep_what_it_is(int fd, int from, const struct stat& st) {
    // Only a privileged process hands a file to another owner; others may still keep its group.
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        int ignored = fchown(fd, (uid_t)-1, st.st_gid);
        (void)ignored;
    }
    struct stat now;
    if (fstat(fd, &now) != 0) return errno;
    if (now.st_uid != st.st_uid || now.st_gid != st.st_gid) return EPERM;
    int error = keep_xattrs(from, fd);
    if (error != 0) return error;
    // After the access lists, which carry the permission bits too.
    return fchmod(fd, st.st_mode & 0777) == 0 ? 0 : errno;
}

// A staging name that no run repeats, from the kernel's random source (or, without one, the
// clock, the process and a counter).
static void temp_name(char* out) {
    static const char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != (ssize_t)sizeof bytes) {
        static unsigned counter = 0;
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        unsigned long long r = (unsigned long long)now.tv_nsec * 2654435761u ^
                               (unsigned long long)getpid() << 20 ^ ++counter;
        for (unsigned char& b : bytes) {
            b = (unsigned char)r;
            r = r >> 8 | r << 56;
        }
    }
    memcpy(out, TEMP_PREFIX, sizeof TEMP_PREFIX - 1);
    for (size_t i = 0; i < sizeof bytes; ++i)
        out[sizeof TEMP_PREFIX - 1 + i] = LETTERS[bytes[i] % (sizeof LETTERS - 1)];
    out[sizeof TEMP_PREFIX - 1 + sizeof bytes] = 0;
}

static int stage() {
    // No signal between the file's creation and its guard.
    handle_ending_signals();
    int error = EEXIST;
    for (int attempt = 0; attempt < 64 && error == EEXIST; ++attempt) {
        temp_name(target.temp_name);
        sigset_t former;
        block_ending_signals(&former);
        target.temp = openat(target.dir, target.temp_name,
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        error = target.temp < 0 ? errno : 0;
        if (target.temp >= 0) {
            memcpy(guarded_temp, target.temp_name, sizeof guarded_temp);
            guarded_dir = target.dir;
            guarding = 1;
        }
        sigprocmask(SIG_SETMASK, &former, nullptr);
    }
    if (error != 0) return error;
    if (target.file >= 0) {
        error = keep_what_it_is(target.temp, target.file, target.st);
    } else {
        mode_t mask = umask(0);
        umask(mask);
        error = fchmod(target.temp, 0666 & ~mask) == 0 ? 0 : errno;
    }
    if (error != 0) {
        close_fd(&target.temp);
        unlinkat(target.dir, target.temp_name, 0);
        guard(&guarding, 0);
        return error;
    }
    target.writing = target.temp;
    return 0;
}

static int open_in_place() {
    if (target.file < 0 && target.file_error == 0 && target.found >= 0) {
        target.file = reopen(target.found, O_WRONLY);
        if (target.file < 0) target.file_error = errno;
    }
    if (target.file < 0) return target.file_error != 0 ? target.file_error : ENOENT;
    target.writing = target.file;
    return 0;
}

static int room_for(unsigned long long size) {
    struct stat st;
    if (fstat(target.writing, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < size)
        return EFBIG;
    // The file's own blocks are written over; the rest must be free, for this process.
    struct statvfs fs;
    // A file system that reports no size (the one memfds live on) sets no bound here.
    if (fstatvfs(target.writing, &fs) != 0 || fs.f_blocks == 0) return 0;
    unsigned long long blocks = geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
    unsigned long long room = (unsigned long long)st.st_blocks * 512 + blocks * fs.f_frsize;
    return size > room ? ENOSPC : 0;
}

static int write_data(const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(target.writing, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        at += n;
        size -= (size_t)n;
    }
    return 0;
}

static int cut(unsigned long long size) {
    struct stat st;
    if (fstat(target.writing, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return 0;
    return ftruncate(target.writing, (off_t)size) == 0 ? 0 : errno;
}

static int flush() {
    struct stat st;
    if (fstat(target.writing, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return 0;
    return fsync(target.writing) == 0 ? 0 : errno;
}

static int replace() {
    int error = close(target.temp) == 0 ? 0 : errno;
    target.temp = -1;
    if (error != 0) return error;
    sigset_t former;
    block_ending_signals(&former);
    error = renameat(target.dir, target.temp_name, target.dir, target.name) == 0 ? 0 : errno;
    if (error == 0) guarding = guarding_made = 0;
    sigprocmask(SIG_SETMASK, &former, nullptr);
    if (error == 0) target.made = false;
    return error;
}

static int flush_directory() {
    // A file system that cannot flush a directory on its own (EINVAL) keeps its entries with
    // the file's data; a directory that this process may not read (EBADF: it holds it only as
    // a path) is not its to flush.
    return fsync(target.dir) == 0 || errno == EINVAL || errno == EBADF ? 0 : errno;
}

static void discard() {
    close_fd(&target.temp);
    unlinkat(target.dir, target.temp_name, 0);
    guard(&guarding, 0);
}

static void finish(bool whole) {
    if (!whole && target.made) {
        // Only while its name there is still the file that this export made.
        struct stat there;
        if (fstatat(target.dir, target.name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(there, target.st))
            unlinkat(target.dir, target.name, 0);
    }
    guard(&guarding_made, 0);
    guard(&guarding, 0);
    release_ending_signals();
    close_fd(&target.temp);
    close_fd(&target.file);
    close_fd(&target.found);
    close_fd(&target.dir);
    target.made = false;
    target.file_error = 0;
    target.writing = -1;
}

const FileCalls FILE_CALLS = {open_target, stage,   open_in_place,   room_for, write_data, cut,
                              flush,       replace, flush_directory, discard,  finish};
