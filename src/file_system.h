// What the whole files of file_posix.cpp need from the system beyond POSIX: each Unix-like
// system gives these in its own source (file_linux.cpp for Linux), chosen by CMake.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

/// `name` in the directory `dir`, opened only to look at it and to act through (Linux: O_PATH),
/// never for reading or writing; the kernel follows links with its own protections. A
/// descriptor closed on exec, or -1 with errno set.
int file_system_open_found(int dir, const char* name);

/// The directory `name` in `dir`, opened the same way; -1 with errno set.
int file_system_open_directory(int dir, const char* name);

/// The link `name` in `dir` itself: its status into `st` and its text into `text` (terminated),
/// both of the one link that was opened. The text's length, or -1 with errno set (EINVAL when
/// `name` is not a link, ENAMETOOLONG when the text does not fit).
ssize_t file_system_read_link(int dir, const char* name, struct stat* st, char* text, size_t size);

/// The file that `fd` (from file_system_open_found) is, opened anew with `flags`; where that
/// cannot be done through the descriptor, through `path` again, accepted only when it still
/// leads to the file `st`. A descriptor closed on exec, or -1 with errno set.
int file_system_reopen(int fd, int flags, const struct stat& st, const char* path);

/// 0 when this process may write the file that `fd` (from file_system_open_found) is, by its
/// effective ids, else the errno of the check (EACCES, EROFS); the file is not opened. Where
/// that cannot be asked through the descriptor, it is asked of `path`, accepted only when it
/// still leads to the file `st` (EAGAIN otherwise).
int file_system_may_write(int fd, const struct stat& st, const char* path);

/// A new regular file in the directory `dir` that no name leads to yet, open for writing, with
/// `mode` under the umask or the directory's default access list; it goes with its last
/// descriptor. -1 with errno set, ENOTSUP where the file system makes no such file.
int file_system_make_unnamed(int dir, mode_t mode);

/// Gives the file `fd` (from file_system_make_unnamed) the name `name` in `dir`, which must be
/// free (EEXIST otherwise). 0, or the errno; ENOTSUP where this process cannot name such a
/// file at all.
int file_system_name_unnamed(int fd, int dir, const char* name);

/// Whether the directory `dir` lets no name in it be removed or moved (append-only, immutable).
bool file_system_keeps_names(int dir);

/// Gives the new file `to` (open for writing) the extended attributes of the file `from` (from
/// file_system_open_found, `st`, `path` as for file_system_reopen), access lists included, and
/// only those. Returns 0 or the errno of the attribute that could not be read or given.
int file_system_keep_xattrs(int from, const struct stat& st, const char* path, int to);

/// What a write takes from the regular file open as `fd` and only its writer can give back
/// (Linux: the file capability, `security.capability`), saved into `saved` before the write.
/// `file_system_give_back` sets it again afterwards where the write took it and this process
/// may (CAP_SETFCAP); nothing is reported, as the data is whole either way.
struct FileSystemSaved {
    unsigned char value[64];
    int length = -1; // -1: nothing to give back
};
void file_system_save(int fd, FileSystemSaved* saved);
void file_system_give_back(int fd, const FileSystemSaved& saved);

/// Fills `bytes` from the kernel's random source; false when it has none to give now.
bool file_system_random(unsigned char* bytes, size_t size);
