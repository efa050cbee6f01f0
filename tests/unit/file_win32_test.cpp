// The Windows file calls that the export is built on, in a directory of the test's own.
#include "file.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

// A file that can't be opened reads as "<absent>", so a missing target stays distinct from an
// empty one, which reads as "". Binary mode keeps the runtime from translating line ends, so the
// tests compare the bytes on disk.
std::string read_whole(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "<absent>";
    std::string text;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    fclose(f);
    return text;
}

// A failed ASSERT_NE returns from this helper only; the calling test is marked as failed but runs
// on.
void write_whole(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// A fresh directory under the system's temporary one, removed with what is left in it.
struct Scratch {
    std::string dir;
    Scratch() {
        char temp[MAX_PATH];
        GetTempPathA(sizeof temp, temp);
        // GetTempPathA's result ends in a backslash, so none is added here. The process id keeps
        // parallel runs apart and the tick count tells successive directories apart; a name that
        // already exists fails the check below instead of being shared silently.
        dir = std::string(temp) + "halvex-unit-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(GetTickCount64());
        EXPECT_TRUE(CreateDirectoryA(dir.c_str(), nullptr)) << dir;
    }
    // RemoveDirectoryA takes only an empty directory, so the files go first. The listing also
    // yields . and .., on which DeleteFileA merely fails. A read-only file would survive and keep
    // the directory alive, so a test that makes one must clear the attribute before the end.
    ~Scratch() {
        WIN32_FIND_DATAA found;
        HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &found);
        if (h != INVALID_HANDLE_VALUE) {
            do
                DeleteFileA((dir + "\\" + found.cFileName).c_str());
            while (FindNextFileA(h, &found));
            // The search handle must be closed before the removal, since an open one keeps the
            // directory in use.
            FindClose(h);
        }
        RemoveDirectoryA(dir.c_str());
    }
    std::string path(const char* name) const {
        return dir + "\\" + name;
    }
    // How many entries the directory holds besides . and ..
    int entries() const {
        int n = 0;
        WIN32_FIND_DATAA found;
        HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &found);
        // -1 matches no expected count, so a listing that fails can't pass for an empty directory.
        if (h == INVALID_HANDLE_VALUE) return -1;
        do
            n += strcmp(found.cFileName, ".") != 0 && strcmp(found.cFileName, "..") != 0;
        while (FindNextFileA(h, &found));
        FindClose(h);
        return n;
    }
};

TEST(FileWin32, WhatAPathNames) {
    Scratch s;
    write_whole(s.path("plain"), "x");
    write_whole(s.path("read-only"), "x");
    SetFileAttributesA(s.path("read-only").c_str(), FILE_ATTRIBUTE_READONLY);
    struct Case {
        std::string path;
        FileKind kind;
    } cases[] = {
        {s.path("absent"), FILE_ABSENT},
        {s.path("plain"), FILE_REGULAR},
        {s.path("read-only"), FILE_OTHER},    // its attribute must not be lost to a replacement
        {s.path("plain:stream"), FILE_OTHER}, // only a write in place reaches a stream
        {s.dir, FILE_OTHER},
        {"NUL", FILE_OTHER},
    };
    for (const Case& c : cases) {
        FileKind kind = FILE_ABSENT;
        EXPECT_EQ(FILE_CALLS.open(c.path.c_str(), &kind), 0) << c.path;
        EXPECT_EQ(kind, c.kind) << c.path;
        // The calls after open take no handle or path, so what open found is held between calls;
        // finish ends that before the next case opens another path.
        FILE_CALLS.finish(true);
    }
    SetFileAttributesA(s.path("read-only").c_str(), FILE_ATTRIBUTE_NORMAL);
    // The two are the files written above: the stream would belong to "plain", and looking at
    // "absent" must not create it.
    EXPECT_EQ(s.entries(), 2) << "a look at a path left something behind";
}

struct StageCase {
    const char* what;
    const char* before; // the target's text, or null for none
    bool replace;
    const char* after;
};

// Runs the calls by hand in the order stage, write, flush, then either replace or discard. The
// target is read once before that choice and once after finish, so a write that reached it too
// early shows up separately from a wrong end result.
TEST(FileWin32, AStagedFileReplacesTheTargetOnlyWhenMoved) {
    const StageCase cases[] = {
        {"moved over an old file", "old", true, "new"},
        {"moved where there was none", nullptr, true, "new"},
        {"discarded: the old file stays", "old", false, "old"},
        {"discarded where there was none: nothing", nullptr, false, "<absent>"},
    };
    for (const StageCase& c : cases) {
        Scratch s;
        std::string target = s.path("picture.png");
        if (c.before) write_whole(target, c.before);
        FileKind kind;
        ASSERT_EQ(FILE_CALLS.open(target.c_str(), &kind), 0) << c.what;
        ASSERT_EQ(FILE_CALLS.stage(), 0) << c.what;
        ASSERT_EQ(FILE_CALLS.write("new", 3), 0) << c.what;
        ASSERT_EQ(FILE_CALLS.flush(), 0) << c.what;
        EXPECT_EQ(read_whole(target), c.before ? c.before : "<absent>")
            << c.what << ": touched before the move";
        if (c.replace) {
            EXPECT_EQ(FILE_CALLS.replace(), 0) << c.what;
            EXPECT_EQ(FILE_CALLS.flush_directory(), 0) << c.what;
        } else {
            FILE_CALLS.discard();
        }
        FILE_CALLS.finish(c.replace);
        EXPECT_EQ(read_whole(target), c.after) << c.what;
        // The condition groups as (before || replace) ? 1 : 0. Only the case with no old file and
        // no move expects an empty directory; a leftover staged file would make it 1 there and 2
        // elsewhere.
        EXPECT_EQ(s.entries(), c.before || c.replace ? 1 : 0)
            << c.what << ": a staged or moved-aside file left";
    }
}

TEST(FileWin32, AFileWrittenInPlaceKeepsItsBytesUntilCut) {
    Scratch s;
    std::string target = s.path("in-place");
    write_whole(target, "0123456789");
    FileKind kind;
    ASSERT_EQ(FILE_CALLS.open(target.c_str(), &kind), 0);
    ASSERT_EQ(FILE_CALLS.open_in_place(), 0);
    EXPECT_EQ(FILE_CALLS.room_for(10), 0);
    ASSERT_EQ(FILE_CALLS.write("abc", 3), 0);
    // Three bytes over "0123456789" change positions 0 to 2 and leave the seven after them. The
    // old tail goes only with cut(3), which makes the file "abc".
    EXPECT_EQ(read_whole(target), "abc3456789") << "emptied on opening";
    EXPECT_EQ(FILE_CALLS.cut(3), 0);
    EXPECT_EQ(FILE_CALLS.flush(), 0);
    FILE_CALLS.finish(true);
    EXPECT_EQ(read_whole(target), "abc");
}

TEST(FileWin32, APathInAMissingDirectoryFailsWithTheRuntimesError) {
    Scratch s;
    FileKind kind;
    EXPECT_EQ(FILE_CALLS.open((s.dir + "\\missing\\x.png").c_str(), &kind), ENOENT);
    // finish follows a failed open as well, before the next path is tried.
    FILE_CALLS.finish(false);
    EXPECT_EQ(FILE_CALLS.open("", &kind), ENOENT);
    FILE_CALLS.finish(false);
    // The whole sequence reports it as it came, with nothing made.
    EXPECT_EQ(file_put_whole(&FILE_CALLS, (s.dir + "\\missing\\x.png").c_str(), "new", 3), ENOENT);
    EXPECT_EQ(s.entries(), 0);
}

} // namespace
