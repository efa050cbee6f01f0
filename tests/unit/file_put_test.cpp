// The sequence of putting a whole file in place, over stand-ins for the platform's calls: which
// steps run, in which order, for every kind of target and with each step failing in turn.
#include "file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// What the stand-ins are to do, and what they saw.
struct Scene {
    FileKind kind;
    const char* failing; // the step that fails, or null
    int error;           // with this errno
    std::string steps;   // the steps taken, each followed by a blank
    const void* data;
    size_t size;
    bool sizes_match; // every size that room_for, write and cut saw was the whole data's
};
Scene scene;

int step(const char* name) {
    scene.steps += name;
    scene.steps += ' ';
    return scene.failing && strcmp(scene.failing, name) == 0 ? scene.error : 0;
}

void saw_size(unsigned long long size) {
    if (size != scene.size) scene.sizes_match = false;
}

int stand_in_open(const char* path, FileKind* kind) {
    EXPECT_STREQ(path, "shot.png");
    *kind = scene.kind;
    return step("open");
}
int stand_in_stage() {
    return step("stage");
}
int stand_in_open_in_place() {
    return step("in_place");
}
int stand_in_room_for(unsigned long long size) {
    saw_size(size);
    return step("room");
}
int stand_in_write(const void* data, size_t size) {
    EXPECT_EQ(data, scene.data);
    saw_size(size);
    return step("write");
}
int stand_in_cut(unsigned long long size) {
    saw_size(size);
    return step("cut");
}
int stand_in_flush() {
    return step("flush");
}
int stand_in_replace() {
    return step("replace");
}
int stand_in_flush_directory() {
    return step("flush_dir");
}
void stand_in_discard() {
    step("discard");
}
void stand_in_finish(bool whole) {
    step(whole ? "finish(whole)" : "finish(failed)");
}

const FileCalls STAND_INS = {stand_in_open,     stand_in_stage,   stand_in_open_in_place,
                             stand_in_room_for, stand_in_write,   stand_in_cut,
                             stand_in_flush,    stand_in_replace, stand_in_flush_directory,
                             stand_in_discard,  stand_in_finish};

struct PutCase {
    const char* what;
    FileKind kind;
    const char* failing;
    int error;
    const char* steps;
    int result;
};

#define REPLACED "open stage write flush replace "
#define IN_PLACE "in_place room write cut flush "

} // namespace

TEST(FilePutWhole, Sequence) {
    const PutCase cases[] = {
        {"a new file", FILE_ABSENT, nullptr, 0, REPLACED "flush_dir finish(whole) ", 0},
        {"a file replaced", FILE_REGULAR, nullptr, 0, REPLACED "flush_dir finish(whole) ", 0},
        {"hard links: in place", FILE_LINKED, nullptr, 0, "open " IN_PLACE "finish(whole) ", 0},
        {"no name: in place", FILE_UNNAMED, nullptr, 0, "open " IN_PLACE "finish(whole) ", 0},
        {"a device: in place", FILE_OTHER, nullptr, 0, "open " IN_PLACE "finish(whole) ", 0},
        // The open: nothing else is tried, also when the names kept changing under it.
        {"no directory", FILE_ABSENT, "open", ENOENT, "open finish(failed) ", ENOENT},
        {"a refused link", FILE_ABSENT, "open", EACCES, "open finish(failed) ", EACCES},
        {"names that keep changing", FILE_REGULAR, "open", EAGAIN, "open finish(failed) ", EAGAIN},
        // The staging: what the directory or the file's owner refuses goes in place; what would
        // stop a write in place too ends the export, with nothing to discard.
        {"an owner not kept", FILE_REGULAR, "stage", EPERM, "open stage " IN_PLACE "finish(whole) ",
         0},
        {"an unwritable directory", FILE_REGULAR, "stage", EACCES,
         "open stage " IN_PLACE "finish(whole) ", 0},
        {"an attribute not kept", FILE_REGULAR, "stage", ENOTSUP,
         "open stage " IN_PLACE "finish(whole) ", 0},
        {"no inode", FILE_REGULAR, "stage", ENOSPC, "open stage finish(failed) ", ENOSPC},
        {"a new file in an unwritable directory", FILE_ABSENT, "stage", EACCES,
         "open stage finish(failed) ", EACCES},
        // The write and its flush: the staged file goes, and nothing is written in place.
        {"a full disk", FILE_REGULAR, "write", ENOSPC, "open stage write discard finish(failed) ",
         ENOSPC},
        {"a file-size limit", FILE_REGULAR, "write", EFBIG,
         "open stage write discard finish(failed) ", EFBIG},
        {"a write refused", FILE_REGULAR, "write", EPERM,
         "open stage write discard finish(failed) ", EPERM},
        {"a flush that fails", FILE_REGULAR, "flush", EIO,
         "open stage write flush discard finish(failed) ", EIO},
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
        {"an unwritable file", FILE_OTHER, "in_place", EACCES, "open in_place finish(failed) ",
         EACCES},
        {"no room", FILE_LINKED, "room", EFBIG, "open in_place room finish(failed) ", EFBIG},
        {"a full device", FILE_OTHER, "write", ENOSPC, "open in_place room write finish(failed) ",
         ENOSPC},
        {"a cut that fails", FILE_UNNAMED, "cut", EIO,
         "open in_place room write cut finish(failed) ", EIO},
        {"an in-place flush that fails", FILE_UNNAMED, "flush", EIO,
         "open " IN_PLACE "finish(failed) ", EIO},
    };
    static const char DATA[] = "\x89PNG whole";
    for (const PutCase& c : cases) {
        scene = Scene{c.kind, c.failing, c.error, "", DATA, sizeof DATA, true};
        int result = file_put_whole(&STAND_INS, "shot.png", DATA, sizeof DATA);
        EXPECT_EQ(scene.steps, c.steps) << c.what;
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_TRUE(scene.sizes_match) << c.what;
    }
}
