// The sequence of putting a whole file in place, over stand-ins for the platform's calls: which
// steps run, in which order, for every kind of target and with each step failing in turn, each
// on the one export state that `open` gave.
#include "file.h"
#include "table.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// What the stand-ins are to do, and what they saw: the export state that their `open` gives.
struct Scene {
    FileKind kind;
    const char* failing; // the step that fails, or null
    int error;           // with this errno
    std::string steps;   // the steps taken, each followed by a blank
    const void* data;
    size_t size;
    bool sizes_match;    // every size that room_for, write and cut saw was the whole data's
    bool states_match;   // every later call took the state that open gave
    int later_kind = -1; // the kind that every open after the first finds, when set
};
Scene scene;

// The stand-ins' export state is the scene itself.
FileExport* state_of_scene() {
    return reinterpret_cast<FileExport*>(&scene);
}

int step(FileExport* e, const char* name) {
    if (e != state_of_scene()) scene.states_match = false;
    scene.steps += name;
    scene.steps += ' ';
    return scene.failing && strcmp(scene.failing, name) == 0 ? scene.error : 0;
}

void saw_size(unsigned long long size) {
    if (size != scene.size) scene.sizes_match = false;
}

// As the contract says: a state also for a failed open, none only without memory for it.
FileExport* stand_in_open(const char* path, FileKind* kind, int* error) {
    EXPECT_STREQ(path, "shot.png");
    bool again = scene.steps.find("open ") != std::string::npos;
    *kind = again && scene.later_kind >= 0 ? static_cast<FileKind>(scene.later_kind) : scene.kind;
    *error = step(state_of_scene(), "open");
    return *error == ENOMEM ? nullptr : state_of_scene();
}
int stand_in_stage(FileExport* e) {
    return step(e, "stage");
}
int stand_in_keep(FileExport* e) {
    return step(e, "keep");
}
int stand_in_open_in_place(FileExport* e) {
    return step(e, "in_place");
}
int stand_in_room_for(FileExport* e, unsigned long long size) {
    saw_size(size);
    return step(e, "room");
}
int stand_in_write(FileExport* e, const void* data, size_t size) {
    EXPECT_EQ(data, scene.data);
    saw_size(size);
    return step(e, "write");
}
int stand_in_cut(FileExport* e, unsigned long long size) {
    saw_size(size);
    return step(e, "cut");
}
int stand_in_flush(FileExport* e) {
    return step(e, "flush");
}
int stand_in_replace(FileExport* e) {
    return step(e, "replace");
}
int stand_in_flush_directory(FileExport* e) {
    return step(e, "flush_dir");
}
void stand_in_discard(FileExport* e) {
    step(e, "discard");
}
void stand_in_finish(FileExport* e, bool whole) {
    step(e, whole ? "finish(whole)" : "finish(failed)");
}

const FileCalls STAND_INS = {
    stand_in_open,     stand_in_stage,           stand_in_keep,    stand_in_open_in_place,
    stand_in_room_for, stand_in_write,           stand_in_cut,     stand_in_flush,
    stand_in_replace,  stand_in_flush_directory, stand_in_discard, stand_in_finish};

struct PutCase {
    const char* what;
    FileKind kind;
    const char* failing;
    int error;
    const char* steps;
    int result;
};

#define REPLACED "open stage write keep flush replace "
#define IN_PLACE "in_place room write cut flush "

const PutCase PUT_CASES[] = {
    {"a new file", FILE_ABSENT, nullptr, 0, REPLACED "flush_dir finish(whole) ", 0},
    {"a file replaced", FILE_REGULAR, nullptr, 0, REPLACED "flush_dir finish(whole) ", 0},
    {"hard links: in place", FILE_LINKED, nullptr, 0, "open " IN_PLACE "finish(whole) ", 0},
    {"no name: in place", FILE_UNNAMED, nullptr, 0, "open " IN_PLACE "finish(whole) ", 0},
    {"another owner: in place, nothing staged", FILE_FOREIGN, nullptr, 0,
     "open " IN_PLACE "finish(whole) ", 0},
    // A directory that keeps its names (append-only): nothing is staged there, which could
    // not be moved or removed after; the file is written, or made, where it is.
    {"an append-only directory: in place", FILE_PINNED, nullptr, 0,
     "open " IN_PLACE "finish(whole) ", 0},
    {"an append-only directory that refuses the file", FILE_PINNED, "in_place", EPERM,
     "open in_place finish(failed) ", EPERM},
    // Nothing there yet in such a directory: a file without a name, named once whole; where
    // the file system makes none, made where it is.
    {"a new file in an append-only directory", FILE_NEW_PINNED, nullptr, 0,
     REPLACED "flush_dir finish(whole) ", 0},
    {"no file without a name in an append-only directory: made in place", FILE_NEW_PINNED, "stage",
     ENOTSUP, "open stage " IN_PLACE "finish(whole) ", 0},
    {"a full disk in an append-only directory fails", FILE_NEW_PINNED, "write", ENOSPC,
     "open stage write discard finish(failed) ", ENOSPC},
    {"no inode in an append-only directory fails", FILE_NEW_PINNED, "stage", ENOSPC,
     "open stage finish(failed) ", ENOSPC},
    {"a device: in place", FILE_OTHER, nullptr, 0, "open " IN_PLACE "finish(whole) ", 0},
    // The open: nothing else is tried, also when the names kept changing under it.
    {"no directory", FILE_ABSENT, "open", ENOENT, "open finish(failed) ", ENOENT},
    {"a refused link", FILE_ABSENT, "open", EACCES, "open finish(failed) ", EACCES},
    {"names that keep changing", FILE_REGULAR, "open", EAGAIN, "open finish(failed) ", EAGAIN},
    // No memory for the export's state: there is nothing to finish.
    {"no state", FILE_ABSENT, "open", ENOMEM, "open ", ENOMEM},
    // The staging: what the directory or the file's owner refuses goes in place; what would
    // stop a write in place too ends the export, with nothing to discard.
    {"an owner not kept", FILE_REGULAR, "stage", EPERM, "open stage " IN_PLACE "finish(whole) ", 0},
    {"an unwritable directory", FILE_REGULAR, "stage", EACCES,
     "open stage " IN_PLACE "finish(whole) ", 0},
    // What the written file cannot be given goes in place too, the staged file discarded.
    {"an attribute not kept", FILE_REGULAR, "keep", ENOTSUP,
     "open stage write keep discard " IN_PLACE "finish(whole) ", 0},
    {"an attribute that cannot be read", FILE_REGULAR, "keep", EACCES,
     "open stage write keep discard " IN_PLACE "finish(whole) ", 0},
    {"no memory for the attributes fails", FILE_REGULAR, "keep", ENOMEM,
     "open stage write keep discard finish(failed) ", ENOMEM},
    {"no inode", FILE_REGULAR, "stage", ENOSPC, "open stage finish(failed) ", ENOSPC},
    {"a new file in an unwritable directory", FILE_ABSENT, "stage", EACCES,
     "open stage finish(failed) ", EACCES},
    // The write and its flush: the staged file goes, and nothing is written in place.
    {"a full disk", FILE_REGULAR, "write", ENOSPC, "open stage write discard finish(failed) ",
     ENOSPC},
    {"a file-size limit", FILE_REGULAR, "write", EFBIG, "open stage write discard finish(failed) ",
     EFBIG},
    {"a write refused", FILE_REGULAR, "write", EPERM, "open stage write discard finish(failed) ",
     EPERM},
    {"a flush that fails", FILE_REGULAR, "flush", EIO,
     "open stage write keep flush discard finish(failed) ", EIO},
    // The move: a mount point or a sticky directory goes in place, anything else fails.
    {"a bind-mounted file", FILE_REGULAR, "replace", EBUSY,
     REPLACED "discard " IN_PLACE "finish(whole) ", 0},
    {"a sticky directory", FILE_REGULAR, "replace", EPERM,
     REPLACED "discard " IN_PLACE "finish(whole) ", 0},
    {"a directory gone meanwhile", FILE_REGULAR, "replace", ENOENT,
     REPLACED "discard finish(failed) ", ENOENT},
    {"a new file not moved", FILE_ABSENT, "replace", EACCES, REPLACED "discard finish(failed) ",
     EACCES},
    // After the move: the picture is there, but not known to be on the disk.
    {"a directory not flushed", FILE_REGULAR, "flush_dir", EIO,
     REPLACED "flush_dir finish(failed) ", EIO},
    // In place: it begins only with room for all of it, and each step's failure ends it.
    {"an unwritable file", FILE_OTHER, "in_place", EACCES, "open in_place finish(failed) ", EACCES},
    {"no room", FILE_LINKED, "room", EFBIG, "open in_place room finish(failed) ", EFBIG},
    {"a full device", FILE_OTHER, "write", ENOSPC, "open in_place room write finish(failed) ",
     ENOSPC},
    {"a cut that fails", FILE_UNNAMED, "cut", EIO, "open in_place room write cut finish(failed) ",
     EIO},
    {"an in-place flush that fails", FILE_UNNAMED, "flush", EIO, "open " IN_PLACE "finish(failed) ",
     EIO},
};

class FilePutWhole : public ::testing::TestWithParam<PutCase> {};

TEST_P(FilePutWhole, Sequence) {
    const PutCase& c = GetParam();
    static const char DATA[] = "\x89PNG whole";
    scene = Scene{c.kind, c.failing, c.error, "", DATA, sizeof DATA, true, true};
    int result = file_put_whole(&STAND_INS, "shot.png", DATA, sizeof DATA);
    EXPECT_EQ(scene.steps, c.steps);
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(scene.sizes_match);
    EXPECT_TRUE(scene.states_match) << "a call took another state than the one open gave";
}

// Two exports make one new file at once in a directory that keeps its names: the one named
// second finds the first's file there and writes it in place; the picture is the same.
TEST(FilePutWholeAgain, ANewFileNamedFirstByAnotherIsWrittenInPlace) {
    static const char DATA[] = "\x89PNG whole";
    scene = Scene{FILE_NEW_PINNED, "replace", EEXIST, "", DATA, sizeof DATA, true, true};
    scene.later_kind = FILE_PINNED;
    EXPECT_EQ(file_put_whole(&STAND_INS, "shot.png", DATA, sizeof DATA), 0);
    EXPECT_EQ(scene.steps, REPLACED "discard finish(failed) open " IN_PLACE "finish(whole) ");
}

// Where every attempt meets another's new name, the last one's error is the answer, after a
// few attempts, each finished.
TEST(FilePutWholeAgain, ANameTakenEveryTimeEndsWithItsError) {
    static const char DATA[] = "\x89PNG whole";
    scene = Scene{FILE_NEW_PINNED, "replace", EEXIST, "", DATA, sizeof DATA, true, true};
    EXPECT_EQ(file_put_whole(&STAND_INS, "shot.png", DATA, sizeof DATA), EEXIST);
    std::string once = REPLACED "discard finish(failed) ";
    EXPECT_EQ(scene.steps, once + once + once + once);
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Rows, FilePutWhole, ::testing::ValuesIn(PUT_CASES), name_by_what<PutCase>);
