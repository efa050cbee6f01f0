// Whole files on Windows: a new file beside the target, moved over it.
#include "file.h"

#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

file_kind file_kind_of(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FILE_ABSENT
                                                                              : FILE_OTHER;
    }
    // A link is written through, as a plain open would: replacing it would replace the link. A
    // read-only file refuses the open, and must not lose its attribute to a replacement.
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                      FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY))
        return FILE_OTHER;
    // Device names (NUL, CON, COM1) have attributes too; only a file on a disk is regular.
    HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FILE_OTHER;
    bool disk = GetFileType(h) == FILE_TYPE_DISK;
    CloseHandle(h);
    return disk ? FILE_REGULAR : FILE_OTHER;
}

bool file_stage(const char* path, file_staging* staging) {
    static const char NAME[] = ".zorvane-halvex-XXXXXX";
    size_t length = strlen(path);
    if (length == 0 || length >= sizeof staging->target) return false;
    memcpy(staging->target, path, length + 1);
    size_t dir_length = 0;
    for (size_t i = 0; i < length; ++i)
        if (path[i] == '/' || path[i] == '\\' || path[i] == ':') dir_length = i + 1;
    if (dir_length + sizeof NAME > sizeof staging->temp) return false;
    memcpy(staging->temp, path, dir_length);
    memcpy(staging->temp + dir_length, NAME, sizeof NAME);
    int fd = mkstemp(staging->temp); // created exclusively, in binary mode
    if (fd < 0) return false;
    staging->stream = _fdopen(fd, "wb");
    if (!staging->stream) {
        _close(fd);
        remove(staging->temp);
        return false;
    }
    return true;
}

// The C runtime's errno for a Win32 error, as the runtime maps the errors of its own file calls.
static int errno_for(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_WRITE_PROTECT:
    case ERROR_NETWORK_ACCESS_DENIED:
        return EACCES;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
        return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
        return ENOMEM;
    default:
        return EINVAL;
    }
}

// The C runtime's rename refuses an existing target here; MoveFileEx replaces it.
bool file_commit(const file_staging* staging) {
    if (MoveFileExA(staging->temp, staging->target, MOVEFILE_REPLACE_EXISTING)) return true;
    errno = errno_for(GetLastError());
    return false;
}
