// Files: a whole file put in place so that a failure leaves the old one, or none, and a crash
// leaves the old one or the new one whole. One source per platform implements the calls
// (file_posix.cpp with file_linux.cpp, file_win32.cpp) on what it opened, never on a name looked
// up again; the sequence of those calls and the choice between replacing the file and writing it
// in place are portable (file_way.cpp).
#pragma once

#include <cstddef>

/// What a path names, for writing a whole file to it.
enum FileKind {
    FILE_ABSENT,     // nothing yet (the file is made there)
    FILE_REGULAR,    // a regular file on a disk, with one name, that this process may write
    FILE_LINKED,     // such a file with more than one name (hard links)
    FILE_UNNAMED,    // such a file that no directory names (deleted, or never named: a memfd)
    FILE_FOREIGN,    // such a file whose owner or group a new file of this process cannot get
    FILE_PINNED,     // a regular file in a directory that lets no name be removed or moved
                     // (append-only, immutable): written where it is
    FILE_NEW_PINNED, // nothing yet, in such a directory: made there without a name and given
                     // its name once whole, where the file system can; else made where it is
    FILE_OTHER,      // anything else: a device, a FIFO, a directory, a file it may not write
};

/// How a whole file gets to its path.
enum FileWay {
    WAY_REPLACE,  // a new file beside it, moved over it when whole
    WAY_IN_PLACE, // the file itself, opened without truncation and cut to length afterwards
    WAY_FAIL,     // neither: the export ends with the error, the path as it was
};

/// The way for a path of `kind`, once staging or moving the new file in place has failed with
/// the errno `error` (0 before anything has failed). Writing in place is chosen only where a
/// replacement cannot keep what the file is, or where the directory alone refuses it; never
/// after a failure that would stop a write in place as well.
FileWay file_way_for(FileKind kind, int error);

/// One export's state, from `open` to `finish`: what the platform opened and made. Each platform
/// source defines it; the sequence only hands it from call to call.
struct FileExport;

/// The platform's steps of putting a whole file at a path, all on one target that `open`
/// opened and every later step keeps using; the unit tests put stand-ins in their place. Each
/// returns 0 or the C runtime's errno, which is always a system error with a system text.
struct FileCalls {
    /// Opens what `path` leads to, as the system resolves it (links included, with the
    /// system's own protections), and the directory that holds it or is to hold it, deciding
    /// `kind` by looking only: nothing is opened for writing and nothing is made. Returns the
    /// export's state, which every later call takes and `finish` ends, also when `*error` (0 or
    /// the errno) says it failed; null only when there is no memory for it (`*error` ENOMEM).
    /// From here to `finish`, a write beyond the process's file-size limit fails with EFBIG
    /// and one into a pipe without a reader with EPIPE, instead of ending the process (POSIX:
    /// SIGXFSZ and SIGPIPE are ignored, then set back).
    FileExport* (*open)(const char* path, FileKind* kind, int* error);
    /// Creates the new file exclusively in that directory and gives it the target's owner and
    /// group (POSIX), or for a new target what any new file gets there (POSIX: the mode 0666
    /// under the umask or the directory's default access list). For FILE_NEW_PINNED it has no
    /// name until `replace` (ENOTSUP where the file system makes no such file). On failure
    /// nothing of it is left. From before it exists until `replace` or `discard`, an ending
    /// signal (POSIX: SIGINT, SIGTERM, SIGHUP; Windows: the console's Ctrl-C, Ctrl-Break or
    /// close) removes it first; SIGKILL cannot (a file without a name goes with the process).
    int (*stage)(FileExport* e);
    /// Gives the staged file, once written, the rest of what the target is, which a write
    /// would take away (POSIX: extended attributes, capabilities included, and the permission
    /// bits with set-user-ID, set-group-ID and sticky; Windows: the attributes, hidden and
    /// system too, and the security descriptor where it can be read).
    int (*keep)(FileExport* e);
    /// Opens the target itself for writing, without emptying it and without waiting (a FIFO
    /// without a reader is ENXIO); a FILE_NEW_PINNED target is made, as any new file is. From
    /// here to `finish`, the ending signals are held off for a regular file (POSIX: blocked,
    /// then delivered; a SIGKILL can still cut the write short).
    int (*open_in_place)(FileExport* e);
    /// Whether the file being written (the staged one, else the target) has room for `size`
    /// bytes: 0 when it has or when that cannot be known (a device, a FIFO), EFBIG beyond the
    /// process's file-size limit, ENOSPC beyond the free space.
    int (*room_for)(FileExport* e, unsigned long long size);
    /// Writes all of `data` to the file being written, at its current offset.
    int (*write)(FileExport* e, const void* data, size_t size);
    /// Cuts the file being written to `size` bytes when it is a regular file.
    int (*cut)(FileExport* e, unsigned long long size);
    /// Puts what was written to the file being written on the disk; 0 for a file that has no
    /// disk (a device, a FIFO).
    int (*flush)(FileExport* e);
    /// Closes the staged file and moves it over the target in one step (a file without a name
    /// is given the target's, which must still be free: EEXIST otherwise). On failure the
    /// staged file is left for `discard`.
    int (*replace)(FileExport* e);
    /// Puts the directory's new entry on the disk, after `replace`.
    int (*flush_directory)(FileExport* e);
    /// Closes and removes the staged file.
    void (*discard)(FileExport* e);
    /// Closes everything `open` opened, sets back what it set and ends the state (null: none).
    void (*finish)(FileExport* e, bool whole);
};

/// The platform's calls.
extern const FileCalls FILE_CALLS;

/// Puts `size` bytes of `data` at `path` through `calls`: a new file moved over the old one
/// once whole and on the disk, or the file itself where file_way_for says so (beginning only
/// with room for all of it); a new file that another export named first is written in place
/// then. Returns 0 or the errno of the step that decided the failure.
int file_put_whole(const FileCalls* calls, const char* path, const void* data, size_t size);
