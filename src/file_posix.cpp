// Whole files on POSIX: a new file beside the target, renamed over it.
#include "file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

file_kind file_kind_of(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) {
        // A link that leads nowhere is left to be written through, as a plain open would.
        if (errno != ENOENT) return FILE_OTHER;
        return lstat(path, &st) != 0 && errno == ENOENT ? FILE_ABSENT : FILE_OTHER;
    }
    if (!S_ISREG(st.st_mode)) return FILE_OTHER;
    return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0 ? FILE_REGULAR : FILE_OTHER;
}

bool file_stage(const char* path, file_staging* staging) {
    static const char NAME[] = ".zorvane-halvex-XXXXXX";
    struct stat st;
    bool exists = lstat(path, &st) == 0;
    // A link stays a link: the file it names is the one replaced.
    const char* target = path;
    char resolved[PATH_MAX];
    if (exists && S_ISLNK(st.st_mode)) {
        if (!realpath(path, resolved) || stat(resolved, &st) != 0) return false;
        target = resolved;
    }
    size_t length = strlen(target);
    if (length == 0 || length >= sizeof staging->target) return false;
    memcpy(staging->target, target, length + 1);
    const char* slash = strrchr(staging->target, '/');
    size_t dir_length = slash ? (size_t)(slash - staging->target) + 1 : 0;
    if (dir_length + sizeof NAME > sizeof staging->temp) return false;
    memcpy(staging->temp, staging->target, dir_length);
    memcpy(staging->temp + dir_length, NAME, sizeof NAME);
    int fd = mkostemp(staging->temp, O_CLOEXEC);
    if (fd < 0) return false;
    // The replacement is what writing the file in place would have left: its owner (where this
    // process may give it) and its permissions.
    mode_t mode;
    if (exists) {
        mode = st.st_mode & 0777;
        // Only a privileged process can hand the file to another owner; others keep their own.
        int ignored = fchown(fd, st.st_uid, st.st_gid);
        (void)ignored;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    staging->stream = fchmod(fd, mode) == 0 ? fdopen(fd, "wb") : nullptr;
    if (!staging->stream) {
        close(fd);
        unlink(staging->temp);
        return false;
    }
    return true;
}

bool file_commit(const file_staging* staging) {
    return rename(staging->temp, staging->target) == 0;
}
