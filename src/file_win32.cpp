// Whole files on Windows: a new file beside the target, put over it by ReplaceFileW (or moved
// into place where there was none); or the target itself. Every path goes to the wide calls as
// UTF-16, long ones in their \\?\ form, so that no name and no length depends on the code page
// or on the system's long-path policy.
// The runtime declares rand_s only when asked by this name.
#define _CRT_RAND_S // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#include "file.h"

#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

// The longest path the wide calls take, with room for a prefix.
static constexpr size_t WIDE_MAX = 32768 + 8;
struct wide_name {
    wchar_t text[WIDE_MAX];
};
static wide_name target_wide, temp_wide, scratch_wide;

// The staging file that the console's handler removes, while `guarding` is set.
static wide_name guarded_temp;
static SRWLOCK guard_lock = SRWLOCK_INIT;
static bool guarding = false, temp_removed = false;

// The C runtime's errno for a Win32 error, as the runtime maps the errors of its own file calls.
static int errno_for(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_WRITE_PROTECT:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    // ReplaceFileW's own: the old file is still there, under its name.
    case ERROR_UNABLE_TO_REMOVE_REPLACED:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
        return EACCES;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
        return ENOMEM;
    default:
        return EINVAL;
    }
}

// `path` (UTF-8) as the wide calls take it: a path whose full form reaches MAX_PATH becomes
// that full form behind \\?\ (\\?\UNC\ for a share), which also turns its slashes and dots into
// what that form needs; a shorter one, a device name among them, stays as it is. False with
// errno set when it cannot be.
static bool to_wide(const char* path, wide_name* out) {
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, out->text, WIDE_MAX - 8) ==
        0) {
        errno = GetLastError() == ERROR_INSUFFICIENT_BUFFER ? ENAMETOOLONG : ENOENT;
        return false;
    }
    if (wcsncmp(out->text, L"\\\\?\\", 4) == 0 || wcsncmp(out->text, L"\\\\.\\", 4) == 0)
        return true;
    DWORD full = GetFullPathNameW(out->text, WIDE_MAX - 8, scratch_wide.text, nullptr);
    if (full == 0 || full >= WIDE_MAX - 8 || full < MAX_PATH) return true;
    const wchar_t* rest = scratch_wide.text;
    const wchar_t* prefix = L"\\\\?\\";
    if (wcsncmp(rest, L"\\\\", 2) == 0) {
        prefix = L"\\\\?\\UNC\\";
        rest += 2;
    }
    wcscpy(out->text, prefix);
    wcscat(out->text, rest);
    return true;
}

static bool to_utf8(const wchar_t* path, char* out, size_t size) {
    if (WideCharToMultiByte(CP_UTF8, 0, path, -1, out, (int)size, nullptr, nullptr) == 0) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// Runs on a thread of its own when the console sends its signal; returning FALSE lets the next
// handler, in the end the system's, end the process as before. The staging file is open with
// delete sharing, so that it goes once the process's handle closes. The lock keeps the removal
// and the commit apart: a commit that comes after it finds the staging file gone and does not
// begin (Wine's ReplaceFileW would lose the old file then), and one under way ends first.
static BOOL WINAPI remove_temp_on_signal(DWORD /*signal*/) {
    AcquireSRWLockExclusive(&guard_lock);
    if (guarding) {
        DeleteFileW(guarded_temp.text);
        guarding = false;
        temp_removed = true;
    }
    ReleaseSRWLockExclusive(&guard_lock);
    return FALSE;
}

static void release_temp() {
    AcquireSRWLockExclusive(&guard_lock);
    guarding = false;
    ReleaseSRWLockExclusive(&guard_lock);
    SetConsoleCtrlHandler(remove_temp_on_signal, FALSE);
}

// Windows has no file-size signal.
void file_writes_begin() {}
void file_writes_end() {}

FileKind file_kind_of(const char* path) {
    if (!to_wide(path, &target_wide)) return FILE_OTHER;
    DWORD attributes = GetFileAttributesW(target_wide.text);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FILE_ABSENT
                                                                              : FILE_OTHER;
    }
    // A read-only file refuses the open, and must not lose its attribute to a replacement.
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY))
        return FILE_OTHER;
    // Device names (NUL, CON, COM1) have attributes too; only a file on a disk is regular.
    HANDLE h = CreateFileW(target_wide.text, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FILE_OTHER;
    bool disk = GetFileType(h) == FILE_TYPE_DISK;
    BY_HANDLE_FILE_INFORMATION info;
    bool linked = disk && GetFileInformationByHandle(h, &info) && info.nNumberOfLinks > 1;
    CloseHandle(h);
    return !disk ? FILE_OTHER : linked ? FILE_LINKED : FILE_REGULAR;
}

// Puts into `target_wide` the file that a write to it reaches: for a link (a Windows link, or
// a Unix one under Wine, which shows no reparse point), the file the link leads to.
static void follow_to_final(wide_name* target) {
    HANDLE h = CreateFileW(target->text, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD n = GetFinalPathNameByHandleW(h, scratch_wide.text, WIDE_MAX - 8,
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(h);
    if (n > 0 && n < WIDE_MAX - 8) wcscpy(target->text, scratch_wide.text);
}

// A staging name that no run repeats: drawn from the system's random source where the runtime
// has it, otherwise from the process, the clock and a counter.
static unsigned temp_number() {
    unsigned r = 0;
    if (rand_s(&r) != 0) {
        static unsigned counter = 0;
        r = (unsigned)GetCurrentProcessId() * 2654435761u ^ (unsigned)GetTickCount64() ^ ++counter;
    }
    return r;
}

int file_stage(const char* path, FileStaging* staging) {
    if (path[0] == 0) return ENOENT;
    if (!to_wide(path, &target_wide)) return errno;
    DWORD attributes = GetFileAttributesW(target_wide.text);
    DWORD keep = FILE_ATTRIBUTE_NORMAL;
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        follow_to_final(&target_wide);
        // A program that holds the file open without delete sharing (a viewer) stops the
        // replacement; asked first, so that a refused ReplaceFileW leaves nothing of its own.
        HANDLE h = CreateFileW(target_wide.text, DELETE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return errno_for(GetLastError());
        CloseHandle(h);
        DWORD kept = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
        if (kept) keep = kept;
    }
    if (!to_utf8(target_wide.text, staging->target, sizeof staging->target)) return errno;

    size_t length = wcslen(target_wide.text), dir_length = 0;
    for (size_t i = 0; i < length; ++i)
        if (target_wide.text[i] == L'/' || target_wide.text[i] == L'\\' ||
            target_wide.text[i] == L':')
            dir_length = i + 1;
    if (dir_length + 32 > WIDE_MAX) return ENAMETOOLONG;
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD error = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 16 && error == ERROR_FILE_EXISTS; ++attempt) {
        wmemcpy(temp_wide.text, target_wide.text, dir_length);
        swprintf(temp_wide.text + dir_length, 32, L".zorvane-halvex-%08x", temp_number());
        h = CreateFileW(temp_wide.text, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                        nullptr, CREATE_NEW, keep, nullptr);
        error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    }
    if (h == INVALID_HANDLE_VALUE) return errno_for(error);
    AcquireSRWLockExclusive(&guard_lock);
    wcscpy(guarded_temp.text, temp_wide.text);
    guarding = true;
    ReleaseSRWLockExclusive(&guard_lock);
    SetConsoleCtrlHandler(remove_temp_on_signal, TRUE);

    int fd = _open_osfhandle((intptr_t)h, _O_WRONLY | _O_BINARY);
    if (fd < 0) CloseHandle(h);
    staging->stream = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    int result = 0;
    if (!staging->stream)
        result = errno != 0 ? errno : EMFILE;
    else if (!to_utf8(temp_wide.text, staging->temp, sizeof staging->temp))
        result = errno;
    if (result != 0) {
        if (staging->stream)
            fclose(staging->stream);
        else if (fd >= 0)
            _close(fd);
        DeleteFileW(temp_wide.text);
        release_temp();
    }
    return result;
}

int file_commit(const FileStaging* staging) {
    if (!to_wide(staging->target, &target_wide) || !to_wide(staging->temp, &temp_wide))
        return errno;
    AcquireSRWLockExclusive(&guard_lock);
    BOOL done = FALSE;
    DWORD error = ERROR_OPERATION_ABORTED;
    if (!temp_removed) {
        // ReplaceFileW keeps the old file's attributes, security and creation time; it needs
        // one.
        done = GetFileAttributesW(target_wide.text) != INVALID_FILE_ATTRIBUTES
                   ? ReplaceFileW(target_wide.text, temp_wide.text, nullptr, 0, nullptr, nullptr)
                   : MoveFileExW(temp_wide.text, target_wide.text, MOVEFILE_REPLACE_EXISTING);
        error = done ? 0 : GetLastError();
        if (done) guarding = false;
    }
    ReleaseSRWLockExclusive(&guard_lock);
    if (!done) return error == ERROR_OPERATION_ABORTED ? EINTR : errno_for(error);
    release_temp();
    return 0;
}

void file_discard(const FileStaging* staging) {
    if (to_wide(staging->temp, &temp_wide)) DeleteFileW(temp_wide.text);
    release_temp();
}

FILE* file_open_in_place(const char* path) {
    if (!to_wide(path, &target_wide)) return nullptr;
    HANDLE h = CreateFileW(target_wide.text, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = errno_for(GetLastError());
        return nullptr;
    }
    int fd = _open_osfhandle((intptr_t)h, _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
        return nullptr;
    }
    FILE* stream = _fdopen(fd, "wb"); // empties nothing
    if (!stream) _close(fd);
    return stream;
}

int file_room_for(const char* path, FILE* stream, unsigned long long size) {
    struct _stati64 st;
    if (_fstati64(_fileno(stream), &st) != 0 || !(st.st_mode & _S_IFREG)) return 0;
    if (!to_wide(path, &target_wide)) return 0;
    DWORD n = GetFullPathNameW(target_wide.text, WIDE_MAX - 8, scratch_wide.text, nullptr);
    if (n == 0 || n >= WIDE_MAX - 8) return 0;
    wchar_t* slash = wcsrchr(scratch_wide.text, L'\\');
    if (slash) slash[1] = 0;
    // The file's own bytes are written over; the rest must be free, for this user.
    ULARGE_INTEGER free_bytes;
    if (!GetDiskFreeSpaceExW(scratch_wide.text, &free_bytes, nullptr, nullptr)) return 0;
    return size > (unsigned long long)st.st_size + free_bytes.QuadPart ? ENOSPC : 0;
}

int file_cut(FILE* stream, unsigned long long size) {
    struct _stati64 st;
    if (_fstati64(_fileno(stream), &st) != 0) return errno;
    if (!(st.st_mode & _S_IFREG)) return 0;
    return _chsize_s(_fileno(stream), (long long)size);
}
