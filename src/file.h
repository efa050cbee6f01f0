// Files: a whole file put in place so that a failure leaves the old one, or none. One source per
// platform implements the calls (file_posix.cpp, file_win32.cpp); the choice between replacing
// the file and writing it in place is portable (file_way.cpp).
#pragma once

#include <cstdio>

/// What a path names, for writing a whole file to it.
enum FileKind {
    FILE_ABSENT,  // nothing yet, or a link that leads nowhere (the file it names is made)
    FILE_REGULAR, // a regular file on a disk, with one name, that this process may write
    FILE_LINKED,  // such a file with more than one name (hard links)
    FILE_OTHER,   // anything else: a device, a FIFO, a directory, a file it may not write
};

/// The error of a staging step whose new file cannot be given what the old one is: its owner
/// and group, its extended attributes or access lists (POSIX). Not an errno value.
constexpr int FILE_NOT_KEPT = -1;

/// How a whole file gets to its path.
enum FileWay {
    WAY_REPLACE,  // a new file beside it, moved over it when whole
    WAY_IN_PLACE, // the file itself, opened without truncation and cut to length afterwards
    WAY_FAIL,     // neither: the export ends with the error, the path as it was
};

/// The way for a path of `kind`, once staging or moving the new file in place has failed with
/// `error` (0 before anything has failed). Writing in place is chosen only where a replacement
/// cannot keep what the file is, or where the directory alone refuses it; never after a failure
/// that would stop a write in place as well.
FileWay file_way_for(FileKind kind, int error);

/// From here to file_writes_end, a write beyond the process's file-size limit fails with EFBIG
/// instead of ending the process (POSIX: SIGXFSZ is ignored, then set back).
void file_writes_begin();
void file_writes_end();

/// What `path` names; changes nothing there. A link counts as the file that it leads to.
FileKind file_kind_of(const char* path);

/// A new file that is to replace `target` once it is whole.
struct FileStaging {
    FILE* stream;      // open for binary writing
    char temp[4096];   // the new file's path, in the directory of `target`
    char target[4096]; // the file it replaces: the path, or the file that a link there names
};

/// Creates a new file, exclusively (it never opens an existing one), in the directory of the
/// file that `path` names, gives it what the file there is (owner, group, permissions and
/// extended attributes on POSIX; the hidden and system attributes on Windows) or what a new
/// file gets, and opens it for binary writing. Until file_commit or file_discard, an end of the
/// process by SIGINT, SIGTERM or SIGHUP (POSIX) or by the console's Ctrl-C, Ctrl-Break or close
/// (Windows) removes it first; SIGKILL cannot. Returns 0, or the C runtime's errno, or
/// FILE_NOT_KEPT, with nothing left behind.
int file_stage(const char* path, FileStaging* staging);

/// Moves the closed staging file over its target in one step. Returns 0, or the C runtime's
/// errno with the staging file left for file_discard.
int file_commit(const FileStaging* staging);

/// Removes the staging file after a failure.
void file_discard(const FileStaging* staging);

/// Opens the file at `path` for binary writing without emptying it, creating it if it is
/// absent. Null on failure, with errno set.
FILE* file_open_in_place(const char* path);

/// Whether the file at `path`, open as `stream`, has room to reach `size` bytes: 0 when it has
/// or when that cannot be known (a device, a FIFO), or the errno that writing that much would
/// end with (EFBIG beyond the process's file-size limit, ENOSPC beyond the free space).
int file_room_for(const char* path, FILE* stream, unsigned long long size);

/// Cuts the open file `stream`, flushed, to `size` bytes when it is a regular file. Returns 0 or
/// errno.
int file_cut(FILE* stream, unsigned long long size);
