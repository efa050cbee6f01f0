// The choice between replacing a file and writing it in place, shared by both platforms.
#include "file.h"

#include <cerrno>

FileWay file_way_for(FileKind kind, int error) {
    // A device or a FIFO cannot be replaced, and a file that may not be written must not be:
    // the open in place reports why. A file with other names keeps them only when written in
    // place.
    if (kind == FILE_OTHER || kind == FILE_LINKED) return WAY_IN_PLACE;
    if (error == 0) return WAY_REPLACE;
    // Nothing is there to write in place; opening a new file would fail the same way.
    if (kind == FILE_ABSENT) return WAY_FAIL;
    // What the replacement could not keep, and a directory that refuses a new file or the
    // rename (no write access, a sticky directory, a mount point, a file held open on Windows),
    // leave the file itself writable. A full disk, a quota, a lack of descriptors, a read-only
    // file system or a name too long would stop a write in place too, or leave it half done.
    switch (error) {
    case FILE_NOT_KEPT:
    case EACCES:
    case EPERM:
    case EBUSY:
        return WAY_IN_PLACE;
    default:
        return WAY_FAIL;
    }
}
