// The rule that both platforms share: replace where a replacement keeps what the file is,
// write in place where only the directory or what the file carries stands in the way, and
// never write in place after a failure that a write in place would meet as well.
#include "file.h"
#include "table.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

struct WayCase {
    const char* what;
    FileKind kind;
    int error; // of the staging step or the move into place; 0 before anything failed
    FileWay way;
};

const WayCase WAY_CASES[] = {
    {"a new file is made beside and moved", FILE_ABSENT, 0, WAY_REPLACE},
    {"a file is replaced", FILE_REGULAR, 0, WAY_REPLACE},
    // Devices, FIFOs, unwritable files: the open in place says what is wrong, or writes.
    {"a device in place", FILE_OTHER, 0, WAY_IN_PLACE},
    {"a full device in place", FILE_OTHER, ENOSPC, WAY_IN_PLACE},
    // Other hard links keep the picture only when the file itself is written.
    {"hard links in place", FILE_LINKED, 0, WAY_IN_PLACE},
    // A file without a name (deleted, a memfd) has no directory to stage in.
    {"no name in place", FILE_UNNAMED, 0, WAY_IN_PLACE},
    {"no name on a read-only file system in place", FILE_UNNAMED, EROFS, WAY_IN_PLACE},
    // Another owner or group, which a new file of this process cannot be given.
    {"another owner in place", FILE_FOREIGN, 0, WAY_IN_PLACE},
    // A directory that lets no name be removed or moved: nothing is staged there.
    {"an append-only directory in place", FILE_PINNED, 0, WAY_IN_PLACE},
    // Nothing there yet in such a directory: made without a name and named once whole; where
    // the file system makes no such file, made where it is; any other failure is final.
    {"a new file in an append-only directory is staged", FILE_NEW_PINNED, 0, WAY_REPLACE},
    {"no file without a name: made in place", FILE_NEW_PINNED, ENOTSUP, WAY_IN_PLACE},
    {"an unwritable append-only directory fails", FILE_NEW_PINNED, EACCES, WAY_FAIL},
    {"a full append-only directory fails", FILE_NEW_PINNED, ENOSPC, WAY_FAIL},
    {"a name taken meanwhile fails", FILE_NEW_PINNED, EEXIST, WAY_FAIL},
    // What a new file cannot be given, and a directory that refuses it or the rename.
    {"an attribute not kept", FILE_REGULAR, ENOTSUP, WAY_IN_PLACE},
    {"an unwritable directory", FILE_REGULAR, EACCES, WAY_IN_PLACE},
    {"an owner not kept or a sticky directory", FILE_REGULAR, EPERM, WAY_IN_PLACE},
    {"a mount point", FILE_REGULAR, EBUSY, WAY_IN_PLACE},
    // A read-only directory, which may hold a writable file bound onto it from elsewhere.
    {"a read-only directory", FILE_REGULAR, EROFS, WAY_IN_PLACE},
    // Failures that would stop a write in place too, or leave it half done.
    {"a full disk fails", FILE_REGULAR, ENOSPC, WAY_FAIL},
#ifdef EDQUOT // POSIX's; the Windows runtime has no quota error
    {"a quota fails", FILE_REGULAR, EDQUOT, WAY_FAIL},
#endif
    {"no descriptor fails", FILE_REGULAR, EMFILE, WAY_FAIL},
    {"a name too long fails", FILE_REGULAR, ENAMETOOLONG, WAY_FAIL},
    {"an input error fails", FILE_REGULAR, EIO, WAY_FAIL},
    {"an interruption fails", FILE_REGULAR, EINTR, WAY_FAIL},
    // Nothing there to write in place: the new file's own error is the answer.
    {"a new file refused fails", FILE_ABSENT, EACCES, WAY_FAIL},
    {"a new file in no directory fails", FILE_ABSENT, ENOENT, WAY_FAIL},
    {"a new file on a full disk fails", FILE_ABSENT, ENOSPC, WAY_FAIL},
    {"a new file on a read-only file system fails", FILE_ABSENT, EROFS, WAY_FAIL},
};

class FileWayFor : public ::testing::TestWithParam<WayCase> {};

TEST_P(FileWayFor, Table) {
    const WayCase& c = GetParam();
    EXPECT_EQ(file_way_for(c.kind, c.error), c.way);
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Rows, FileWayFor, ::testing::ValuesIn(WAY_CASES), name_by_what<WayCase>);
