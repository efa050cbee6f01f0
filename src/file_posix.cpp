// Whole files on POSIX: a new file beside the target, renamed over it; or the target itself.
#include "file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

// The staging file that the signal handler removes, while `guarding` is set.
static char guarded_temp[4096];
static volatile sig_atomic_t guarding = 0;
static const int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
static struct sigaction former_action[3];
static bool handled[3];
static struct sigaction former_xfsz;

// Removes the staging file, then ends the process as the signal would have: the handler runs
// once, with the default action back in place and the signal not blocked.
static void remove_temp_and_end(int signal) {
    if (guarding) unlink(guarded_temp);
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
static void handle_ending_signals() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = remove_temp_and_end;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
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
    guarding = 0;
    for (size_t i = 0; i < 3; ++i)
        if (handled[i]) sigaction(ENDING_SIGNALS[i], &former_action[i], nullptr);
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

FileKind file_kind_of(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return errno == ENOENT ? FILE_ABSENT : FILE_OTHER;
    if (!S_ISREG(st.st_mode) || faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0) return FILE_OTHER;
    return st.st_nlink > 1 ? FILE_LINKED : FILE_REGULAR;
}

// Follows `path` through links, also a last one that leads nowhere, to the file that a write
// there reaches; puts its path into `out`. Returns 0 or errno.
static int resolve_links(const char* path, char* out, size_t size) {
    size_t length = strlen(path);
    if (length >= size) return ENAMETOOLONG;
    memcpy(out, path, length + 1);
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (lstat(out, &st) != 0) return errno == ENOENT ? 0 : errno;
        if (!S_ISLNK(st.st_mode)) return 0;
        if (hops == 40) return ELOOP;
        char link[PATH_MAX];
        ssize_t n = readlink(out, link, sizeof link - 1);
        if (n < 0) return errno;
        link[n] = 0;
        // A relative link is read from the directory that holds it.
        const char* slash = strrchr(out, '/');
        size_t dir = link[0] != '/' && slash ? (size_t)(slash - out) + 1 : 0;
        if (dir + (size_t)n >= size) return ENAMETOOLONG;
        memcpy(out + dir, link, (size_t)n + 1);
    }
}

// Sized for the largest list and value that Linux allows.
static char xattr_names[XATTR_LIST_MAX], xattr_fresh[XATTR_LIST_MAX];
static char xattr_value[XATTR_SIZE_MAX], xattr_current[XATTR_SIZE_MAX];

static bool listed(const char* name, const char* list, ssize_t length) {
    for (const char* n = list; n < list + length; n += strlen(n) + 1)
        if (strcmp(n, name) == 0) return true;
    return false;
}

// Gives the new file `fd` the extended attributes of `from`, access lists included, and only
// those. False when one cannot be read or given.
static bool keep_xattrs(const char* from, int fd) {
    ssize_t length = listxattr(from, xattr_names, sizeof xattr_names);
    if (length < 0) return errno == ENOTSUP; // a file system without them: none to keep
    for (const char* name = xattr_names; name < xattr_names + length; name += strlen(name) + 1) {
        ssize_t size = getxattr(from, name, xattr_value, sizeof xattr_value);
        if (size < 0) return false;
        ssize_t have = fgetxattr(fd, name, xattr_current, sizeof xattr_current);
        if (have == size && memcmp(xattr_value, xattr_current, (size_t)size) == 0) continue;
        if (fsetxattr(fd, name, xattr_value, (size_t)size, 0) != 0) return false;
    }
    // What the new file got from its directory alone (a default access list) is not the file's.
    ssize_t fresh = flistxattr(fd, xattr_fresh, sizeof xattr_fresh);
    if (fresh < 0) return errno == ENOTSUP;
    for (const char* name = xattr_fresh; name < xattr_fresh + fresh; name += strlen(name) + 1)
        if (!listed(name, xattr_names, length) && fremovexattr(fd, name) != 0) return false;
    return true;
}

// Gives the new file `fd` what the file `from`, described by `st`, is. Returns 0, errno, or
// FILE_NOT_KEPT.
static int keep_what_it_is(int fd, const char* from, const struct stat& st) {
    // Only a privileged process hands a file to another owner; others may still keep its group.
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        int ignored = fchown(fd, (uid_t)-1, st.st_gid);
        (void)ignored;
    }
    struct stat now;
    if (fstat(fd, &now) != 0) return errno;
    if (now.st_uid != st.st_uid || now.st_gid != st.st_gid) return FILE_NOT_KEPT;
    if (!keep_xattrs(from, fd)) return FILE_NOT_KEPT;
    // After the access lists, which carry the permission bits too.
    return fchmod(fd, st.st_mode & 0777) == 0 ? 0 : errno;
}

int file_stage(const char* path, FileStaging* staging) {
    static const char NAME[] = ".zorvane-halvex-XXXXXX";
    if (path[0] == 0) return ENOENT;
    int error = resolve_links(path, staging->target, sizeof staging->target);
    if (error != 0) return error;
    struct stat st;
    bool exists = stat(staging->target, &st) == 0;
    if (!exists && errno != ENOENT) return errno;
    const char* slash = strrchr(staging->target, '/');
    size_t dir_length = slash ? (size_t)(slash - staging->target) + 1 : 0;
    if (dir_length + sizeof NAME > sizeof staging->temp) return ENAMETOOLONG;
    memcpy(staging->temp, staging->target, dir_length);
    memcpy(staging->temp + dir_length, NAME, sizeof NAME);

    // No signal between the file's creation and its guard.
    handle_ending_signals();
    sigset_t former;
    block_ending_signals(&former);
    int fd = mkostemp(staging->temp, O_CLOEXEC);
    error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        memcpy(guarded_temp, staging->temp, sizeof guarded_temp);
        guarding = 1;
    }
    sigprocmask(SIG_SETMASK, &former, nullptr);
    if (fd < 0) {
        release_ending_signals();
        return error;
    }

    if (exists) {
        error = keep_what_it_is(fd, staging->target, st);
    } else {
        mode_t mask = umask(0);
        umask(mask);
        error = fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
    }
    if (error == 0) {
        staging->stream = fdopen(fd, "wb");
        if (!staging->stream) error = errno;
    }
    if (error != 0) {
        close(fd);
        file_discard(staging);
    }
    return error;
}

int file_commit(const FileStaging* staging) {
    sigset_t former;
    block_ending_signals(&former);
    int error = rename(staging->temp, staging->target) == 0 ? 0 : errno;
    if (error == 0) release_ending_signals();
    sigprocmask(SIG_SETMASK, &former, nullptr);
    return error;
}

void file_discard(const FileStaging* staging) {
    sigset_t former;
    block_ending_signals(&former);
    unlink(staging->temp);
    release_ending_signals();
    sigprocmask(SIG_SETMASK, &former, nullptr);
}

FILE* file_open_in_place(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    FILE* stream = fdopen(fd, "wb"); // empties nothing
    if (!stream) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return stream;
}

int file_room_for(const char* /*path*/, FILE* stream, unsigned long long size) {
    struct stat st;
    if (fstat(fileno(stream), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < size)
        return EFBIG;
    // The file's own blocks are written over; the rest must be free, for this process.
    struct statvfs fs;
    if (fstatvfs(fileno(stream), &fs) != 0) return 0;
    unsigned long long blocks = geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
    unsigned long long room = (unsigned long long)st.st_blocks * 512 + blocks * fs.f_frsize;
    return size > room ? ENOSPC : 0;
}

int file_cut(FILE* stream, unsigned long long size) {
    struct stat st;
    if (fstat(fileno(stream), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return 0;
    return ftruncate(fileno(stream), (off_t)size) == 0 ? 0 : errno;
}
