// Whole files on Windows: the target opened once and its final path taken from that handle, a
// new file made in the directory that the path names (held open meanwhile, so that it cannot be
// moved away), put over the target by ReplaceFileW (or moved into place where there was none);
// or the target itself. Every path goes to the wide calls as UTF-16, long ones in the form
// that begins with \\?\ and reaches 32,767 units, so that no name and no length depends on
// the code page or on the system's long-path policy.
// The runtime declares rand_s only when asked by this name.
#define _CRT_RAND_S // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#include "file.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

// The longest path the wide calls take, with room for a prefix.
static constexpr size_t WIDE_MAX = 32768 + 8;
struct wide_name {
    wchar_t text[WIDE_MAX];
};
static wide_name target_wide, temp_wide, backup_wide, scratch_wide;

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

// Replaces `out` with its full form behind \\?\ (\\?\UNC\ for a share), which also turns its
// slashes and dots into what that form needs, when that full form is at least `from` units
// long; a path in the \\?\ or \\.\ form stays as it is. False when the full form would be
// longer than the longest path.
static bool to_full_form(wide_name* out, DWORD from) {
    if (wcsncmp(out->text, L"\\\\?\\", 4) == 0 || wcsncmp(out->text, L"\\\\.\\", 4) == 0)
        return true;
    DWORD full = GetFullPathNameW(out->text, WIDE_MAX - 8, scratch_wide.text, nullptr);
    if (full == 0 || full >= WIDE_MAX - 8) return false;
    if (full < from) return true;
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

// `path` (UTF-8) as the wide calls take it: in its full \\?\ form when that reaches MAX_PATH;
// a shorter one, a device name among them, stays as it is. False with errno set when it
// cannot be.
static bool to_wide(const char* path, wide_name* out) {
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, out->text, WIDE_MAX - 8) ==
        0) {
        errno = GetLastError() == ERROR_INSUFFICIENT_BUFFER ? ENAMETOOLONG : ENOENT;
        return false;
    }
    // One without a full form is left to the call that takes it to report.
    to_full_form(out, MAX_PATH);
    return true;
}

// Runs on a thread of its own when the console sends its signal; returning FALSE lets the next
// handler, in the end the system's, end the process as before. The staging file is open with
// delete sharing, so that it goes once the process's handle closes. The lock keeps the removal
// and the replacement apart: a replacement that comes after it finds the staging file gone and
// does not begin (Wine's ReplaceFileW would lose the old file then), and one under way ends
// first.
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

// The one target of this process's export, from `open` to `finish`; its path is target_wide.
static struct {
    HANDLE dir = INVALID_HANDLE_VALUE;  // the directory that holds it, or is to hold it
    size_t dir_length;                  // of the directory's part of target_wide, with its '\'
    HANDLE file = INVALID_HANDLE_VALUE; // the target open for writing in place
    HANDLE temp = INVALID_HANDLE_VALUE; // the staged file, temp_wide
    HANDLE writing = INVALID_HANDLE_VALUE;
    bool exists;
    DWORD keep; // the attributes that the staged file gets
} target;

static void close_handle(HANDLE* h) {
    if (*h != INVALID_HANDLE_VALUE) CloseHandle(*h);
    *h = INVALID_HANDLE_VALUE;
}

// Where the last name of `path` begins: after its last separator, or after a drive ("C:").
static size_t last_name_at(const wchar_t* path) {
    size_t at = 0;
    for (size_t i = 0; path[i]; ++i)
        if (path[i] == L'/' || path[i] == L'\\') at = i + 1;
    if (at == 0 && path[0] && path[1] == L':') at = 2;
    return at;
}

// Opens the directory part of target_wide, which keeps it where it is until the export ends:
// it is opened without delete sharing.
static int open_directory() {
    target.dir_length = last_name_at(target_wide.text);
    // Without its last separator, unless that is a drive's root ("C:\").
    size_t length = target.dir_length;
    if (length >= 2 && target_wide.text[length - 2] != L':' &&
        (target_wide.text[length - 1] == L'\\' || target_wide.text[length - 1] == L'/'))
        --length;
    if (length == 0) {
        wcscpy(scratch_wide.text, L".");
    } else {
        wmemcpy(scratch_wide.text, target_wide.text, length);
        scratch_wide.text[length] = 0;
    }
    target.dir =
        CreateFileW(scratch_wide.text, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // One that this user may add files to but not list is held without that (it can then be
    // moved meanwhile).
    if (target.dir == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        target.dir = CreateFileW(scratch_wide.text, FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    return target.dir == INVALID_HANDLE_VALUE ? errno_for(GetLastError()) : 0;
}

// Replaces target_wide with the full path of the file that `h` is, as the system resolved it
// (through a Windows link, or a Unix one under Wine, which shows no reparse point).
static void take_final_path(HANDLE h) {
    DWORD n = GetFinalPathNameByHandleW(h, scratch_wide.text, WIDE_MAX - 8,
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n > 0 && n < WIDE_MAX - 8) wcscpy(target_wide.text, scratch_wide.text);
}

static int open_target(const char* path, FileKind* kind) {
    target.keep = FILE_ATTRIBUTE_NORMAL;
    target.exists = false;
    if (path[0] == 0) return ENOENT;
    if (!to_wide(path, &target_wide)) return errno;
    // A name with a colon is a stream of a file, which only a write in place reaches: a
    // temporary named from it would be a stream of the target itself.
    const wchar_t* name = target_wide.text + last_name_at(target_wide.text);
    if (wcschr(name, L':')) {
        *kind = FILE_OTHER;
        return 0;
    }
    // A file that another program replaces right now may be missing for a moment between the
    // looks below; it is looked at again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD attributes = GetFileAttributesW(target_wide.text);
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            // What has no attributes to show (a Unix device or FIFO under Wine) is written in
            // place, where the open tells what it is.
            DWORD error = GetLastError();
            if (error == ERROR_PATH_NOT_FOUND) return ENOENT;
            *kind = FILE_OTHER;
            if (error != ERROR_FILE_NOT_FOUND) return 0;
            // The temporary's name, longer than the file's, must not reach MAX_PATH either.
            if (!to_full_form(&target_wide, 0)) return ENAMETOOLONG;
            *kind = FILE_ABSENT;
            return open_directory();
        }
        // A read-only file refuses the open, and must not lose its attribute to a replacement.
        *kind = FILE_OTHER;
        if (attributes &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY))
            return 0;
        // Device names (NUL, CON, COM1) have attributes too; only a file on a disk is regular.
        HANDLE h = CreateFileW(target_wide.text, GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) continue;
        if (h == INVALID_HANDLE_VALUE) return 0;
        BY_HANDLE_FILE_INFORMATION info;
        if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info)) {
            CloseHandle(h);
            return 0;
        }
        take_final_path(h);
        CloseHandle(h);
        target.exists = true;
        DWORD kept = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
        if (kept) target.keep = kept;
        *kind = info.nNumberOfLinks > 1 ? FILE_LINKED : FILE_REGULAR;
        return open_directory();
    }
    return EAGAIN;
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

// Puts into `out` the name `name` (with one %08x for a number) in the target's directory.
static bool name_in_directory(wide_name* out, const wchar_t* name, unsigned number) {
    if (target.dir_length + 40 > WIDE_MAX - 8) return false;
    wmemcpy(out->text, target_wide.text, target.dir_length);
    swprintf(out->text + target.dir_length, 40, name, number);
    return true;
}

static int stage() {
    if (target.exists) {
        // A program that holds the file open without delete sharing (a viewer) stops the
        // replacement; asked first, so that a refused ReplaceFileW leaves nothing of its own.
        HANDLE h = CreateFileW(target_wide.text, DELETE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        // One that another program removed or replaced just now is a file to move into place.
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND)
            return errno_for(GetLastError());
        if (h == INVALID_HANDLE_VALUE)
            target.exists = false;
        else
            CloseHandle(h);
    }
    DWORD error = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 16 && error == ERROR_FILE_EXISTS; ++attempt) {
        if (!name_in_directory(&temp_wide, L".zorvane-halvex-%08x", temp_number()))
            return ENAMETOOLONG;
        target.temp =
            CreateFileW(temp_wide.text, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                        nullptr, CREATE_NEW, target.keep, nullptr);
        error = target.temp == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    }
    if (error != 0) return errno_for(error);
    AcquireSRWLockExclusive(&guard_lock);
    wcscpy(guarded_temp.text, temp_wide.text);
    guarding = true;
    temp_removed = false;
    ReleaseSRWLockExclusive(&guard_lock);
    SetConsoleCtrlHandler(remove_temp_on_signal, TRUE);
    target.writing = target.temp;
    return 0;
}

static int open_in_place() {
    target.file = CreateFileW(target_wide.text, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (target.file == INVALID_HANDLE_VALUE) return errno_for(GetLastError());
    target.writing = target.file;
    return 0;
}

static int room_for(unsigned long long size) {
    LARGE_INTEGER have;
    if (GetFileType(target.writing) != FILE_TYPE_DISK || !GetFileSizeEx(target.writing, &have))
        return 0;
    // The file's own bytes are written over; the rest must be free, for this user.
    DWORD n = GetFullPathNameW(target_wide.text, WIDE_MAX - 8, scratch_wide.text, nullptr);
    if (n == 0 || n >= WIDE_MAX - 8) return 0;
    scratch_wide.text[last_name_at(scratch_wide.text)] = 0;
    ULARGE_INTEGER free_bytes;
    if (!GetDiskFreeSpaceExW(scratch_wide.text, &free_bytes, nullptr, nullptr)) return 0;
    return size > (unsigned long long)have.QuadPart + free_bytes.QuadPart ? ENOSPC : 0;
}

static int write_data(const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        DWORD part = size > 0x40000000 ? 0x40000000 : (DWORD)size, written = 0;
        if (!WriteFile(target.writing, at, part, &written, nullptr))
            return errno_for(GetLastError());
        if (written == 0) return EIO;
        at += written;
        size -= written;
    }
    return 0;
}

static int cut(unsigned long long size) {
    if (GetFileType(target.writing) != FILE_TYPE_DISK) return 0;
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)size;
    if (!SetFilePointerEx(target.writing, at, nullptr, FILE_BEGIN) || !SetEndOfFile(target.writing))
        return errno_for(GetLastError());
    return 0;
}

static int flush() {
    if (GetFileType(target.writing) != FILE_TYPE_DISK) return 0;
    return FlushFileBuffers(target.writing) ? 0 : errno_for(GetLastError());
}

// Whether a refused ReplaceFileW met another program at the same file a moment ago: one that
// holds it open, replaces it or removes it right now. Asked again after a pause.
static bool changed_under_it(DWORD error) {
    switch (error) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_ACCESS_DENIED:
    case ERROR_LOCK_VIOLATION:
    case ERROR_UNABLE_TO_REMOVE_REPLACED:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
    case ERROR_FILE_NOT_FOUND:
        return true;
    default:
        return false;
    }
}

// Puts the staged file over the target: ReplaceFileW, which keeps the old file's attributes,
// security and creation time, where there is one; else a move. The old file goes to a name of
// this export's own beside it, removed afterwards, so that none of ReplaceFileW's own names is
// ever left. A target that another program changes meanwhile (another export replacing or
// removing it) is met again a few times before the failure counts.
static DWORD put_over_target() {
    DWORD error = 0;
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (attempt > 0) Sleep(attempt < 10 ? 1 : 20);
        BOOL done;
        if (GetFileAttributesW(target_wide.text) != INVALID_FILE_ATTRIBUTES) {
            done = ReplaceFileW(target_wide.text, temp_wide.text, backup_wide.text,
                                REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
        } else {
            done = MoveFileExW(temp_wide.text, target_wide.text,
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        }
        error = done ? 0 : GetLastError();
        // The old file under the backup name goes once replaced; one that nothing replaced
        // goes back, unless another file has its name by now.
        if (GetFileAttributesW(backup_wide.text) != INVALID_FILE_ATTRIBUTES &&
            (done || !MoveFileExW(backup_wide.text, target_wide.text, 0)))
            DeleteFileW(backup_wide.text);
        if (done || !changed_under_it(error) ||
            GetFileAttributesW(temp_wide.text) == INVALID_FILE_ATTRIBUTES)
            break;
    }
    return error;
}

static int replace() {
    close_handle(&target.temp);
    if (!name_in_directory(&backup_wide, L".zorvane-halvex-%08x.old", temp_number()))
        return ENAMETOOLONG;
    AcquireSRWLockExclusive(&guard_lock);
    DWORD error = ERROR_OPERATION_ABORTED;
    if (!temp_removed) {
        error = put_over_target();
        if (error == 0) guarding = false;
    }
    ReleaseSRWLockExclusive(&guard_lock);
    if (error != 0) return error == ERROR_OPERATION_ABORTED ? EINTR : errno_for(error);
    release_temp();
    return 0;
}

// Windows gives a program no flush of a directory's entries (FlushFileBuffers takes a file or
// a volume); the move into a new name is written through, and NTFS journals its renames.
static int flush_directory() {
    return 0;
}

static void discard() {
    close_handle(&target.temp);
    DeleteFileW(temp_wide.text);
    release_temp();
}

static void finish(bool /*whole*/) {
    close_handle(&target.temp);
    close_handle(&target.file);
    close_handle(&target.dir);
    target.writing = INVALID_HANDLE_VALUE;
}

const FileCalls FILE_CALLS = {open_target, stage,   open_in_place,   room_for, write_data, cut,
                              flush,       replace, flush_directory, discard,  finish};
