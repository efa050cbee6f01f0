#include "file.h"

#include <gtest/gtest.h>

#include <cerrno>

struct WayCase {
    FileKind kind;
    int error; // of the staging step or the move into place; 0 before anything failed
    FileWay way;
};

// The rule that both platforms share: replace where a replacement keeps what the file is,
// write in place where only the directory or what the file carries stands in the way, and
// never write in place after a failure that a write in place would meet as well.
TEST(FileWay, Table) {
    const WayCase cases[] = {
        {FILE_ABSENT, 0, WAY_REPLACE},
        {FILE_REGULAR, 0, WAY_REPLACE},
        // Devices, FIFOs, unwritable files: the open in place says what is wrong, or writes.
        {FILE_OTHER, 0, WAY_IN_PLACE},
        {FILE_OTHER, ENOSPC, WAY_IN_PLACE},
        // Other hard links keep the picture only when the file itself is written.
        {FILE_LINKED, 0, WAY_IN_PLACE},
        // A file without a name (deleted, a memfd) has no directory to stage in.
        {FILE_UNNAMED, 0, WAY_IN_PLACE},
        {FILE_UNNAMED, EROFS, WAY_IN_PLACE},
        // What a new file cannot be given, and a directory that refuses it or the rename.
        {FILE_REGULAR, ENOTSUP, WAY_IN_PLACE},
        {FILE_REGULAR, EACCES, WAY_IN_PLACE},
        {FILE_REGULAR, EPERM, WAY_IN_PLACE},
        {FILE_REGULAR, EBUSY, WAY_IN_PLACE},
        // Failures that would stop a write in place too, or leave it half done.
        {FILE_REGULAR, ENOSPC, WAY_FAIL},
#ifdef EDQUOT // POSIX's; the Windows runtime has no quota error
        {FILE_REGULAR, EDQUOT, WAY_FAIL},
#endif
        {FILE_REGULAR, EMFILE, WAY_FAIL},
        {FILE_REGULAR, EROFS, WAY_FAIL},
        {FILE_REGULAR, ENAMETOOLONG, WAY_FAIL},
        {FILE_REGULAR, EIO, WAY_FAIL},
        {FILE_REGULAR, EINTR, WAY_FAIL},
        // Nothing there to write in place: the new file's own error is the answer.
        {FILE_ABSENT, EACCES, WAY_FAIL},
        {FILE_ABSENT, ENOENT, WAY_FAIL},
        {FILE_ABSENT, ENOSPC, WAY_FAIL},
    };
    for (const WayCase& c : cases)
        EXPECT_EQ(file_way_for(c.kind, c.error), c.way)
            << "kind " << c.kind << " error " << c.error;
}
