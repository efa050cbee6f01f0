// Whole files on Windows: the target opened once and its final path taken from that handle, a
// new file made in the directory that the path names (held open meanwhile, so that it cannot be
// moved away), given what the target carries, and renamed over it in one step (MoveFileExW);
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
#include <new>

// The longest path the wide calls take, with room for a prefix.
static constexpr size_t WIDE_MAX = 32768 + 8;
struct wide_name {
    wchar_t text[WIDE_MAX];
};

// One export, from `open` to `finish`; its target's path is target_wide.
struct FileExport {
    wide_name target_wide, temp_wide, backup_wide, scratch_wide;
    HANDLE dir = INVALID_HANDLE_VALUE;  // the directory that holds it, or is to hold it
    size_t dir_length = 0;              // of the directory's part of target_wide, with its '\\'
    HANDLE file = INVALID_HANDLE_VALUE; // the target open for writing in place
    HANDLE temp = INVALID_HANDLE_VALUE; // the staged file, temp_wide
    HANDLE writing = INVALID_HANDLE_VALUE;
    bool exists = false;
    DWORD keep = FILE_ATTRIBUTE_NORMAL; // the attributes that the staged file gets
    // While `guarding`, the console's handler removes temp_wide; `temp_removed` once it did.
    bool guarding = false, temp_removed = false;
    bool armed = false; // the console's handler is in place
};

// The export whose staged file the console's handler removes, under the lock.
static SRWLOCK guard_lock = SRWLOCK_INIT;
static FileExport* guarded = nullptr;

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
static bool to_full_form(wide_name* out, DWORD from, wide_name* scratch) {
    if (wcsncmp(out->text, L"\\\\?\\", 4) == 0 || wcsncmp(out->text, L"\\\\.\\", 4) == 0)
        return true;
    DWORD full = GetFullPathNameW(out->text, WIDE_MAX - 8, (*scratch).text, nullptr);
    if (full == 0 || full >= WIDE_MAX - 8) return false;
    if (full < from) return true;
    const wchar_t* rest = (*scratch).text;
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
static bool to_wide(const char* path, wide_name* out, wide_name* scratch) {
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, out->text, WIDE_MAX - 8) ==
        0) {
        errno = GetLastError() == ERROR_INSUFFICIENT_BUFFER ? ENAMETOOLONG : ENOENT;
        return false;
    }
    // One without a full form is left to the call that takes it to report.
    to_full_form(out, MAX_PATH, scratch);
    return true;
}

// Runs on a thread of its own when the console sends its signal; returning FALSE lets the next
// handler, in the end the system's, end the process as before. The staging file is open with
// delete sharing, so that it goes once the process's handle closes. The lock keeps the removal
// and the replacement apart: a replacement that comes after it finds the staging file gone and
// does not begin, and one under way ends first.
static BOOL WINAPI remove_temp_on_signal(DWORD /*signal*/) {
    AcquireSRWLockExclusive(&guard_lock);
    FileExport* e = guarded;
    if (e != nullptr && e->guarding) {
        DeleteFileW(e->temp_wide.text);
        e->guarding = false;
        e->temp_removed = true;
    }
    ReleaseSRWLockExclusive(&guard_lock);
    return FALSE;
}

static void release_temp(FileExport* e) {
    AcquireSRWLockExclusive(&guard_lock);
    e->guarding = false;
    guarded = nullptr;
    ReleaseSRWLockExclusive(&guard_lock);
    if (e->armed) SetConsoleCtrlHandler(remove_temp_on_signal, FALSE);
    e->armed = false;
}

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
static int open_directory(FileExport* e) {
    e->dir_length = last_name_at(e->target_wide.text);
    // Without its last separator, unless that is a drive's root ("C:\").
    size_t length = e->dir_length;
    if (length >= 2 && e->target_wide.text[length - 2] != L':' &&
        (e->target_wide.text[length - 1] == L'\\' || e->target_wide.text[length - 1] == L'/'))
        --length;
    if (length == 0) {
        wcscpy(e->scratch_wide.text, L".");
    } else {
        wmemcpy(e->scratch_wide.text, e->target_wide.text, length);
        e->scratch_wide.text[length] = 0;
    }
    e->dir =
        CreateFileW(e->scratch_wide.text, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // One that this user may add files to but not list is held without that (it can then be
    // moved meanwhile).
    if (e->dir == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        e->dir = CreateFileW(e->scratch_wide.text, FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    return e->dir == INVALID_HANDLE_VALUE ? errno_for(GetLastError()) : 0;
}

// Replaces target_wide with the full path of the file that `h` is, as the system resolved it
// (through a Windows link, or a Unix one under Wine, which shows no reparse point).
static void take_final_path(FileExport* e, HANDLE h) {
    DWORD n = GetFinalPathNameByHandleW(h, e->scratch_wide.text, WIDE_MAX - 8,
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n > 0 && n < WIDE_MAX - 8) wcscpy(e->target_wide.text, e->scratch_wide.text);
}

// Decides what `path` is by looking only: its attributes, and what a handle that may read
// nothing but them tells, so that no program that holds the file open (sharing anything but
// writing, as picture viewers do) stands in the way of the look.
static int find_target(FileExport* e, const char* path, FileKind* kind) {
    if (path[0] == 0) return ENOENT;
    if (!to_wide(path, &e->target_wide, &e->scratch_wide)) return errno;
    // A name with a colon is a stream of a file, which only a write in place reaches: a
    // temporary named from it would be a stream of the target itself.
    const wchar_t* name = e->target_wide.text + last_name_at(e->target_wide.text);
    if (wcschr(name, L':')) {
        *kind = FILE_OTHER;
        return 0;
    }
    // A file that another program replaces right now may be missing for a moment between the
    // looks below; it is looked at again. What keeps showing attributes that no open finds (a
    // device name that leads nowhere, as LPT1 under Wine) fails as that open did.
    DWORD open_error = ERROR_FILE_NOT_FOUND;
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD attributes = GetFileAttributesW(e->target_wide.text);
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            // What has no attributes to show is no Windows file: under Wine, a Unix FIFO,
            // socket or device (ERROR_INVALID_PARAMETER), whose open could wait for ever; it
            // fails as the look did. Anything else is left to the open in place to tell.
            DWORD error = GetLastError();
            if (error == ERROR_PATH_NOT_FOUND) return ENOENT;
            if (error == ERROR_INVALID_PARAMETER) return errno_for(error);
            *kind = FILE_OTHER;
            if (error != ERROR_FILE_NOT_FOUND) return 0;
            // The temporary's name, longer than the file's, must not reach MAX_PATH either.
            if (!to_full_form(&e->target_wide, 0, &e->scratch_wide)) return ENAMETOOLONG;
            *kind = FILE_ABSENT;
            return open_directory(e);
        }
        // A read-only file goes to the open in place, which refuses it: a replacement would
        // lose its attribute.
        *kind = FILE_OTHER;
        if (attributes &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY))
            return 0;
        // Device names (NUL, CON, COM1) have attributes too; only a file on a disk is regular.
        HANDLE h = CreateFileW(e->target_wide.text, FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        open_error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (open_error == ERROR_FILE_NOT_FOUND) continue;
        if (h == INVALID_HANDLE_VALUE) return 0;
        BY_HANDLE_FILE_INFORMATION info;
        if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info)) {
            CloseHandle(h);
            return 0;
        }
        take_final_path(e, h);
        CloseHandle(h);
        e->exists = true;
        DWORD kept = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
        if (kept) e->keep = kept;
        *kind = info.nNumberOfLinks > 1 ? FILE_LINKED : FILE_REGULAR;
        return open_directory(e);
    }
    return errno_for(open_error);
}

static FileExport* open_target(const char* path, FileKind* kind, int* error) {
    FileExport* e = new (std::nothrow) FileExport();
    if (e == nullptr) {
        *error = ENOMEM;
        return nullptr;
    }
    *kind = FILE_OTHER;
    *error = find_target(e, path, kind);
    return e;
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
static bool name_in_directory(FileExport* e, wide_name* out, const wchar_t* name, unsigned number) {
    if (e->dir_length + 40 > WIDE_MAX - 8) return false;
    wmemcpy(out->text, e->target_wide.text, e->dir_length);
    swprintf(out->text + e->dir_length, 40, name, number);
    return true;
}

static int stage(FileExport* e) {
    if (e->exists) {
        // A program that holds the file open without delete sharing (a viewer) stops the
        // replacement; asked first, so that nothing is staged for a rename it would refuse.
        HANDLE h = CreateFileW(e->target_wide.text, DELETE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        // One that another program removed or replaced just now is a file to move into place.
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND)
            return errno_for(GetLastError());
        if (h == INVALID_HANDLE_VALUE)
            e->exists = false;
        else
            CloseHandle(h);
    }
    // The handler is in place before the file exists, and waits for the lock while it is made
    // and guarded.
    if (!e->armed) e->armed = SetConsoleCtrlHandler(remove_temp_on_signal, TRUE) != 0;
    DWORD error = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 16 && error == ERROR_FILE_EXISTS; ++attempt) {
        if (!name_in_directory(e, &e->temp_wide, L".zorvane-halvex-%08x", temp_number()))
            return ENAMETOOLONG;
        AcquireSRWLockExclusive(&guard_lock);
        e->temp =
            CreateFileW(e->temp_wide.text, GENERIC_WRITE | DELETE,
                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW, e->keep, nullptr);
        error = e->temp == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (error == 0) {
            guarded = e;
            e->guarding = true;
            e->temp_removed = false;
        }
        ReleaseSRWLockExclusive(&guard_lock);
    }
    if (error != 0) return errno_for(error);
    e->writing = e->temp;
    return 0;
}

// What the rename does not carry over from the file it replaces: its creation time and its
// access list, where this user may read the one and give the other; the attributes (hidden
// and system) were given at the staging. Nothing of it is reason to fail: the picture is whole.
static int keep(FileExport* e) {
    if (!e->exists) return 0;
    HANDLE old = CreateFileW(e->target_wide.text, FILE_READ_ATTRIBUTES | READ_CONTROL,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (old == INVALID_HANDLE_VALUE) return 0;
    FILETIME created;
    if (GetFileTime(old, &created, nullptr, nullptr))
        SetFileTime(e->temp, &created, nullptr, nullptr);
    DWORD needed = 0;
    GetFileSecurityW(e->target_wide.text, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    if (needed > 0 && needed < 65536) {
        void* descriptor = malloc(needed);
        if (descriptor != nullptr &&
            GetFileSecurityW(e->target_wide.text, DACL_SECURITY_INFORMATION, descriptor, needed,
                             &needed))
            SetFileSecurityW(e->temp_wide.text, DACL_SECURITY_INFORMATION, descriptor);
        free(descriptor);
    }
    CloseHandle(old);
    return 0;
}

static int open_in_place(FileExport* e) {
    e->file = CreateFileW(e->target_wide.text, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (e->file == INVALID_HANDLE_VALUE) return errno_for(GetLastError());
    e->writing = e->file;
    return 0;
}

static int room_for(FileExport* e, unsigned long long size) {
    LARGE_INTEGER have;
    if (GetFileType(e->writing) != FILE_TYPE_DISK || !GetFileSizeEx(e->writing, &have)) return 0;
    // The file's own bytes are written over; the rest must be free, for this user.
    DWORD n = GetFullPathNameW(e->target_wide.text, WIDE_MAX - 8, e->scratch_wide.text, nullptr);
    if (n == 0 || n >= WIDE_MAX - 8) return 0;
    e->scratch_wide.text[last_name_at(e->scratch_wide.text)] = 0;
    ULARGE_INTEGER free_bytes;
    if (!GetDiskFreeSpaceExW(e->scratch_wide.text, &free_bytes, nullptr, nullptr)) return 0;
    return size > (unsigned long long)have.QuadPart + free_bytes.QuadPart ? ENOSPC : 0;
}

static int write_data(FileExport* e, const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        DWORD part = size > 0x40000000 ? 0x40000000 : (DWORD)size, written = 0;
        if (!WriteFile(e->writing, at, part, &written, nullptr)) return errno_for(GetLastError());
        if (written == 0) return EIO;
        at += written;
        size -= written;
    }
    return 0;
}

static int cut(FileExport* e, unsigned long long size) {
    if (GetFileType(e->writing) != FILE_TYPE_DISK) return 0;
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)size;
    if (!SetFilePointerEx(e->writing, at, nullptr, FILE_BEGIN) || !SetEndOfFile(e->writing))
        return errno_for(GetLastError());
    return 0;
}

static int flush(FileExport* e) {
    if (GetFileType(e->writing) != FILE_TYPE_DISK) return 0;
    return FlushFileBuffers(e->writing) ? 0 : errno_for(GetLastError());
}

// Whether a refused rename met another program at the same file a moment ago: one that holds
// it open or replaces it right now. Asked again after a pause.
static bool changed_under_it(DWORD error) {
    switch (error) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_ACCESS_DENIED:
    case ERROR_LOCK_VIOLATION:
        return true;
    default:
        return false;
    }
}

// FILE_INFO_BY_HANDLE_CLASS's FileRenameInfoEx, its flags and the layout of FILE_RENAME_INFO
// that it takes (Windows 10 1607 and later), as Microsoft documents them; the headers declare
// them only for a later _WIN32_WINNT.
static constexpr int RENAME_INFO_EX = 22;
static constexpr DWORD RENAME_REPLACE_IF_EXISTS = 0x1, RENAME_POSIX_SEMANTICS = 0x2;
struct RenameInfoEx {
    DWORD flags;
    HANDLE root;
    DWORD length; // of `name`, in bytes
    WCHAR name[1];
};

// Renames the open staged file over target_wide by its handle, with POSIX semantics: a program
// that holds the old file open sharing delete keeps reading it, as a rename over it on POSIX
// lets it. The target's NT name ("\??\C:\..."), as the call takes it. Returns 0 or the error;
// ERROR_INVALID_PARAMETER where the system has no such rename.
static DWORD rename_by_handle(FileExport* e) {
    DWORD n = GetFullPathNameW(e->target_wide.text, WIDE_MAX - 8, e->scratch_wide.text, nullptr);
    if (n == 0 || n >= WIDE_MAX - 8) return ERROR_FILENAME_EXCED_RANGE;
    const wchar_t* rest = e->scratch_wide.text;
    const wchar_t* prefix = L"\\??\\";
    if (wcsncmp(rest, L"\\\\?\\", 4) == 0) {
        rest += 4;
    } else if (wcsncmp(rest, L"\\\\", 2) == 0) {
        prefix = L"\\??\\UNC\\";
        rest += 2;
    }
    size_t length = wcslen(prefix) + wcslen(rest);
    size_t size = sizeof(RenameInfoEx) + length * sizeof(WCHAR);
    RenameInfoEx* info = static_cast<RenameInfoEx*>(calloc(1, size));
    if (info == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    info->flags = RENAME_REPLACE_IF_EXISTS | RENAME_POSIX_SEMANTICS;
    info->root = nullptr;
    info->length = (DWORD)(length * sizeof(WCHAR));
    wcscpy(info->name, prefix);
    wcscat(info->name, rest);
    BOOL done = SetFileInformationByHandle(e->temp, (FILE_INFO_BY_HANDLE_CLASS)RENAME_INFO_EX, info,
                                           (DWORD)size);
    DWORD error = done ? 0 : GetLastError();
    free(info);
    return error;
}

// Whether a refused rename by handle means that the system has none of that kind.
static bool no_rename_by_handle(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION ||
           error == ERROR_NOT_SUPPORTED || error == ERROR_CALL_NOT_IMPLEMENTED;
}

// FILE_INFO_BY_HANDLE_CLASS's FileDispositionInfoEx and its flags (Windows 10 1607 and later),
// as Microsoft documents them; the headers declare them only for a later _WIN32_WINNT.
static constexpr int DISPOSITION_INFO_EX = 21;
static constexpr DWORD DISPOSITION_DELETE = 0x1, DISPOSITION_POSIX_SEMANTICS = 0x2;

// Removes `path` and its name at once, also while another program holds the file open sharing
// delete (a viewer of the old picture), where the system can; else as DeleteFileW does, whose
// name stays until that program closes it.
static void remove_now(const wchar_t* path) {
    HANDLE h = CreateFileW(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        DWORD flags = DISPOSITION_DELETE | DISPOSITION_POSIX_SEMANTICS;
        BOOL done = SetFileInformationByHandle(h, (FILE_INFO_BY_HANDLE_CLASS)DISPOSITION_INFO_EX,
                                               &flags, sizeof flags);
        CloseHandle(h);
        if (done) return;
    }
    DeleteFileW(path);
}

// Where no rename can go over a file that another program holds open (sharing delete), as
// under Wine: the old file is moved aside to a name of this export's own, the staged file to
// the target's name, and the old file removed; the name is missing between the two moves, and
// a failure of the second moves the old file back.
static DWORD put_over_a_held_target(FileExport* e) {
    if (!name_in_directory(e, &e->backup_wide, L".zorvane-halvex-%08x.old", temp_number()))
        return ERROR_FILENAME_EXCED_RANGE;
    if (!MoveFileExW(e->target_wide.text, e->backup_wide.text, 0)) return GetLastError();
    if (MoveFileExW(e->temp_wide.text, e->target_wide.text, MOVEFILE_WRITE_THROUGH)) {
        remove_now(e->backup_wide.text);
        return 0;
    }
    DWORD error = GetLastError();
    MoveFileExW(e->backup_wide.text, e->target_wide.text, 0);
    return error;
}

// Renames the staged file over the target in one step, which a reader of the name never finds
// missing: by its handle where the system can, else by MoveFileExW. A target that another
// program holds or replaces meanwhile (another export) is met again a few times; one still
// held then is replaced in two moves. Closes the staged file.
static DWORD put_over_target(FileExport* e) {
    DWORD error = 0;
    bool by_handle = true;
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (attempt > 0) Sleep(attempt < 10 ? 1 : 20);
        if (by_handle) {
            error = rename_by_handle(e);
            if (no_rename_by_handle(error)) {
                by_handle = false;
                close_handle(&e->temp);
            }
        }
        if (!by_handle)
            error = MoveFileExW(e->temp_wide.text, e->target_wide.text,
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                        ? 0
                        : GetLastError();
        if (error == 0 || !changed_under_it(error) ||
            GetFileAttributesW(e->temp_wide.text) == INVALID_FILE_ATTRIBUTES)
            break;
    }
    close_handle(&e->temp);
    if (error != 0 && changed_under_it(error) &&
        GetFileAttributesW(e->temp_wide.text) != INVALID_FILE_ATTRIBUTES &&
        GetFileAttributesW(e->target_wide.text) != INVALID_FILE_ATTRIBUTES)
        error = put_over_a_held_target(e);
    return error;
}

static int replace(FileExport* e) {
    AcquireSRWLockExclusive(&guard_lock);
    DWORD error = ERROR_OPERATION_ABORTED;
    if (!e->temp_removed) {
        error = put_over_target(e);
        if (error == 0) e->guarding = false;
    }
    ReleaseSRWLockExclusive(&guard_lock);
    if (error != 0) return error == ERROR_OPERATION_ABORTED ? EINTR : errno_for(error);
    release_temp(e);
    return 0;
}

// Windows gives a program no flush of a directory's entries (FlushFileBuffers takes a file or
// a volume); the move into a new name is written through, and NTFS journals its renames.
static int flush_directory(FileExport* /*e*/) {
    return 0;
}

static void discard(FileExport* e) {
    close_handle(&e->temp);
    DeleteFileW(e->temp_wide.text);
    release_temp(e);
}

static void finish(FileExport* e, bool /*whole*/) {
    if (e == nullptr) return;
    release_temp(e);
    close_handle(&e->temp);
    close_handle(&e->file);
    close_handle(&e->dir);
    delete e;
}

const FileCalls FILE_CALLS = {open_target, stage, keep,    open_in_place,   room_for, write_data,
                              cut,         flush, replace, flush_directory, discard,  finish};
