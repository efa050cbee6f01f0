// Files: a whole file written so that a failure never leaves a part of it. One source per
// platform implements it (file_posix.cpp, file_win32.cpp).
#pragma once

#include <cstdio>

/// What a path names, for writing a whole file to it.
enum file_kind {
    FILE_ABSENT,  // nothing yet; a link that leads nowhere is not absent
    FILE_REGULAR, // a regular file that this process may open for writing
    FILE_OTHER,   // anything else: a device, a FIFO, a directory, a file it may not write
};

/// What `path` names; changes nothing there. Where a replacement can keep a link (POSIX), a link
/// to a regular file counts as one; elsewhere a link, like a read-only file, is FILE_OTHER.
file_kind file_kind_of(const char* path);

/// A new file that is to replace `target` once it is whole.
struct file_staging {
    FILE* stream;      // open for binary writing
    char temp[4096];   // the new file's path, in the directory of `target`
    char target[4096]; // the file it replaces: the path, or the file that a link there names
};

/// Creates a new file, exclusively (it never opens an existing one), in the directory of the
/// file that `path` names, and opens it for binary writing. On POSIX it gets the owner and the
/// permissions of the file it replaces, or those a new file gets. False on failure, with nothing
/// left behind.
bool file_stage(const char* path, file_staging* staging);

/// Moves the closed staging file over its target, replacing the target in one step. False on
/// failure, with errno set to the C runtime's code for the error; the staging file is left.
bool file_commit(const file_staging* staging);
