// The sequence of putting a whole file in place, and the choice between replacing a file and
// writing it in place, shared by both platforms.
#include "file.h"

#include <cerrno>

FileWay file_way_for(FileKind kind, int error) {
    // A device or a FIFO cannot be replaced, and a file that may not be written must not be:
    // the open in place reports why. A file with other names keeps them only when written in
    // place, and one without a name can only be written in place.
    // A directory that keeps every name lets nothing be staged and moved, nor removed after;
    // a file of another owner or group keeps them only when written in place.
    if (kind == FILE_OTHER || kind == FILE_LINKED || kind == FILE_UNNAMED || kind == FILE_FOREIGN ||
        kind == FILE_PINNED)
        return WAY_IN_PLACE;
    if (error == 0) return WAY_REPLACE;
    // Where the file system makes no file without a name, the new file can only be made where
    // it is, and a failure can then leave it short.
    if (kind == FILE_NEW_PINNED) return error == ENOTSUP ? WAY_IN_PLACE : WAY_FAIL;
    // Nothing is there to write in place; opening a new file would fail the same way.
    if (kind == FILE_ABSENT) return WAY_FAIL;
    // What the replacement could not keep (an owner, a group, an extended attribute or access
    // list that cannot be read or given), and a directory that refuses a new file or the
    // rename (no write access, a sticky directory, a mount point, a file held open on
    // Windows), leave the file itself writable. A full disk, a quota, a lack of descriptors, a
    // read-only file system or a name too long would stop a write in place too, or leave it
    // half done. A read-only file system refuses the staging, yet a file bound onto it from
    // another can be written: the open in place finds out.
    switch (error) {
    case EACCES:
    case EPERM:
    case EBUSY:
    case ENOTSUP:
    case EROFS:
        return WAY_IN_PLACE;
    default:
        return WAY_FAIL;
    }
}

// Writes the whole of `data` over the file being written in place, cuts it to length and puts
// it on the disk.
static int write_whole(const FileCalls* calls, FileExport* e, const void* data, size_t size) {
    int error = calls->write(e, data, size);
    if (error == 0) error = calls->cut(e, size);
    if (error == 0) error = calls->flush(e);
    return error;
}

// One attempt of file_put_whole, which tells the kind that `open` found in `*kind`.
static int put_once(const FileCalls* calls, const char* path, const void* data, size_t size,
                    FileKind* kind) {
    *kind = FILE_OTHER;
    int error = 0;
    FileExport* e = calls->open(path, kind, &error);
    if (e == nullptr) return error;
    FileWay way = error == 0 ? file_way_for(*kind, 0) : WAY_FAIL;
    if (way == WAY_REPLACE) {
        error = calls->stage(e);
        // A failure of the write or of its flush ends the export, whatever the way: a write in
        // place would meet it too. What the staged file cannot be given is given after the
        // data, which would take it away again.
        bool write_failed = false;
        if (error == 0) {
            error = calls->write(e, data, size);
            write_failed = error != 0;
            if (error == 0) error = calls->keep(e);
            if (error == 0) {
                error = calls->flush(e);
                write_failed = error != 0;
            }
            if (error == 0) error = calls->replace(e);
            if (error != 0) calls->discard(e);
        }
        if (error == 0)
            error = calls->flush_directory(e);
        else if (!write_failed)
            way = file_way_for(*kind, error);
    }
    if (way == WAY_IN_PLACE) {
        error = calls->open_in_place(e);
        if (error == 0) error = calls->room_for(e, size);
        if (error == 0) error = write_whole(calls, e, data, size);
    }
    calls->finish(e, error == 0);
    return error;
}

int file_put_whole(const FileCalls* calls, const char* path, const void* data, size_t size) {
    // In a directory that keeps its names, another export may name the new file first: it is
    // there then, and written in place.
    FileKind kind = FILE_OTHER;
    int error = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        error = put_once(calls, path, data, size, &kind);
        if (error != EEXIST || kind != FILE_NEW_PINNED) break;
    }
    return error;
}
