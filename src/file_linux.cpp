// What whole files need from Linux beyond POSIX: O_PATH descriptors, the kernel's own links to
// open files in /proc/self/fd (with a way without /proc for each use), the directory's
// attributes (FS_IOC_GETFLAGS), files without a name (O_TMPFILE), extended attributes and the
// kernel's random source.
#include "file_system.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/limits.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

int file_system_open_found(int dir, const char* name) {
    return openat(dir, name, O_PATH | O_CLOEXEC);
}

int file_system_open_directory(int dir, const char* name) {
    return openat(dir, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

ssize_t file_system_read_link(int dir, const char* name, struct stat* st, char* text, size_t size) {
    int fd = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = -1;
    if (fstat(fd, st) == 0) {
        if (!S_ISLNK(st->st_mode))
            errno = EINVAL;
        else
            n = readlinkat(fd, "", text, size);
    }
    int error = errno;
    close(fd);
    if (n >= 0 && (size_t)n >= size) {
        n = -1;
        error = ENAMETOOLONG;
    }
    if (n >= 0) text[n] = 0;
    errno = error;
    return n;
}

static void proc_link(int fd, char* out, size_t size) {
    snprintf(out, size, "/proc/self/fd/%d", fd);
}

static bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether a failure to reach /proc/self/fd/N came from /proc not being there.
static bool no_proc() {
    return access("/proc/self/fd", F_OK) != 0;
}

int file_system_reopen(int fd, int flags, const struct stat& st, const char* path) {
    char link[32];
    proc_link(fd, link, sizeof link);
    int opened = open(link, flags | O_CLOEXEC | O_NOCTTY);
    if (opened >= 0 || errno != ENOENT || !no_proc()) return opened;
    // The path may lead to a FIFO now, which must not be waited on; a regular file is opened
    // as asked, so that its open waits for a lease's end as the descriptor's would.
    int wait = S_ISREG(st.st_mode) ? 0 : O_NONBLOCK;
    opened = open(path, flags | wait | O_CLOEXEC | O_NOCTTY);
    struct stat now;
    if (opened >= 0 && (fstat(opened, &now) != 0 || !same_file(now, st))) {
        close(opened);
        errno = EAGAIN;
        return -1;
    }
    return opened;
}

int file_system_may_write(int fd, const struct stat& st, const char* path) {
    // Through the descriptor itself (Linux 5.8 and later), else its link in /proc, else the
    // path, checked to lead to the same file after the answer.
    if (faccessat(fd, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    char link[32];
    proc_link(fd, link, sizeof link);
    if (faccessat(AT_FDCWD, link, W_OK, AT_EACCESS) == 0) return 0;
    if (errno != ENOENT || !no_proc()) return errno;
    int error = faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0 ? 0 : errno;
    struct stat now;
    return stat(path, &now) == 0 && same_file(now, st) ? error : EAGAIN;
}

int file_system_make_unnamed(int dir, mode_t mode) {
    int fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    // A kernel or file system without them: EISDIR (the flag read as O_DIRECTORY alone) or
    // EOPNOTSUPP.
    if (fd < 0 && (errno == EISDIR || errno == EOPNOTSUPP)) errno = ENOTSUP;
    return fd;
}

int file_system_name_unnamed(int fd, int dir, const char* name) {
    // Through the descriptor where this process may (CAP_DAC_READ_SEARCH, or a kernel that
    // lets the file's creator), else through its link in /proc.
    if (linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return errno;
    char link[32];
    proc_link(fd, link, sizeof link);
    if (linkat(AT_FDCWD, link, dir, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    return errno == ENOENT && no_proc() ? ENOTSUP : errno;
}

bool file_system_keeps_names(int dir) {
    // The flags need a descriptor opened for reading; a directory held only as a path shows
    // them to statx.
    int flags = 0;
    int readable = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable >= 0) {
        int got = ioctl(readable, FS_IOC_GETFLAGS, &flags);
        close(readable);
        if (got == 0) return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
    }
    struct statx sx;
    if (statx(dir, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) != 0) return false;
    return (sx.stx_attributes & sx.stx_attributes_mask &
            (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0;
}

// Sized for the largest list and value that Linux allows.
struct XattrBuffers {
    char names[XATTR_LIST_MAX], fresh[XATTR_LIST_MAX];
    char value[XATTR_SIZE_MAX], current[XATTR_SIZE_MAX];
};

static bool listed(const char* name, const char* list, ssize_t length) {
    for (const char* n = list; n < list + length; n += strlen(n) + 1)
        if (strcmp(n, name) == 0) return true;
    return false;
}

// The attributes of `from` are read through the kernel's link to it (an O_PATH descriptor
// carries none), so that nothing opens the file itself.
static int copy_xattrs(const char* from, int to, XattrBuffers* b) {
    ssize_t length = listxattr(from, b->names, sizeof b->names);
    if (length < 0) return errno == ENOTSUP ? 0 : errno; // a file system without them
    for (const char* name = b->names; name < b->names + length; name += strlen(name) + 1) {
        ssize_t size = getxattr(from, name, b->value, sizeof b->value);
        if (size < 0) return errno;
        ssize_t have = fgetxattr(to, name, b->current, sizeof b->current);
        if (have == size && memcmp(b->value, b->current, (size_t)size) == 0) continue;
        if (fsetxattr(to, name, b->value, (size_t)size, 0) != 0) return errno;
    }
    // What the new file got from its directory alone (a default access list) is not the file's.
    ssize_t fresh = flistxattr(to, b->fresh, sizeof b->fresh);
    if (fresh < 0) return errno == ENOTSUP ? 0 : errno;
    for (const char* name = b->fresh; name < b->fresh + fresh; name += strlen(name) + 1)
        if (!listed(name, b->names, length) && fremovexattr(to, name) != 0) return errno;
    return 0;
}

int file_system_keep_xattrs(int from, const struct stat& st, const char* path, int to) {
    XattrBuffers* b = static_cast<XattrBuffers*>(malloc(sizeof(XattrBuffers)));
    if (b == nullptr) return ENOMEM;
    char link[32];
    proc_link(from, link, sizeof link);
    int error = copy_xattrs(link, to, b);
    if (error == ENOENT && no_proc()) {
        // Without /proc, through the path again, accepted only when it is still the file.
        struct stat now;
        error = stat(path, &now) == 0 && same_file(now, st) ? copy_xattrs(path, to, b) : EAGAIN;
    }
    free(b);
    return error;
}

void file_system_save(int fd, FileSystemSaved* saved) {
    ssize_t n = fgetxattr(fd, "security.capability", saved->value, sizeof saved->value);
    saved->length = n > 0 ? (int)n : -1;
}

void file_system_give_back(int fd, const FileSystemSaved& saved) {
    if (saved.length < 0) return;
    unsigned char now[sizeof saved.value];
    ssize_t n = fgetxattr(fd, "security.capability", now, sizeof now);
    if (n == saved.length && memcmp(now, saved.value, (size_t)n) == 0) return;
    int ignored = fsetxattr(fd, "security.capability", saved.value, (size_t)saved.length, 0);
    (void)ignored;
}

bool file_system_random(unsigned char* bytes, size_t size) {
    return getrandom(bytes, size, GRND_NONBLOCK) == (ssize_t)size;
}
