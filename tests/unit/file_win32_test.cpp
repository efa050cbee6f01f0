// The Windows file calls that the export is built on, in a directory of the test's own.
#include "file.h"
#include "table.h"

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

// An export opened on `path`, whose look found nothing wrong; null, with the failure recorded,
// when the open or the look failed.
FileExport* opened(const std::string& path) {
    FileKind kind;
    int error = -1;
    FileExport* e = FILE_CALLS.open(path.c_str(), &kind, &error);
    EXPECT_NE(e, nullptr) << path;
    EXPECT_EQ(error, 0) << path;
    if (e != nullptr && error != 0) {
        FILE_CALLS.finish(e, false);
        return nullptr;
    }
    return e;
}

struct LookCase {
    const char* what;
    const char* name; // in the scratch directory; "" for the directory itself
    bool device;      // `name` is a device name, not a file in the directory
    DWORD held_share; // another program holds the file open for reading with this sharing; 0: none
    FileKind kind;
    int error;
};

const LookCase LOOK_CASES[] = {
    {"nothing there", "absent", false, 0, FILE_ABSENT, 0},
    {"a plain file", "plain", false, 0, FILE_REGULAR, 0},
    // The look reads attributes only: a reader's sharing, whatever it is, does not stand in its
    // way (the replacement then finds out what it allows).
    {"a file a viewer holds sharing read and delete", "plain", false,
     FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_REGULAR, 0},
    {"a file a viewer holds sharing read only", "plain", false, FILE_SHARE_READ, FILE_REGULAR, 0},
    {"a read-only file", "read-only", false, 0, FILE_OTHER, 0},      // keeps its attribute in place
    {"a stream of a file", "plain:stream", false, 0, FILE_OTHER, 0}, // only in place reaches it
    {"the directory itself", "", false, 0, FILE_OTHER, 0},
    {"the null device", "NUL", true, 0, FILE_OTHER, 0},
};

class FileWin32Look : public ::testing::TestWithParam<LookCase> {};

TEST_P(FileWin32Look, WhatAPathNames) {
    const LookCase& c = GetParam();
    Scratch s;
    write_whole(s.path("plain"), "x");
    write_whole(s.path("read-only"), "x");
    SetFileAttributesA(s.path("read-only").c_str(), FILE_ATTRIBUTE_READONLY);
    std::string path = c.device ? c.name : c.name[0] ? s.path(c.name) : s.dir;
    HANDLE held = INVALID_HANDLE_VALUE;
    if (c.held_share != 0) {
        held = CreateFileA(path.c_str(), GENERIC_READ, c.held_share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE) << path;
    }
    FileKind kind = FILE_ABSENT;
    int error = -1;
    FileExport* e = FILE_CALLS.open(path.c_str(), &kind, &error);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(error, c.error) << path;
    EXPECT_EQ(kind, c.kind) << path;
    FILE_CALLS.finish(e, true);
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    SetFileAttributesA(s.path("read-only").c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(s.entries(), 2) << "a look at a path left something behind";
}

INSTANTIATE_TEST_SUITE_P(Rows, FileWin32Look, ::testing::ValuesIn(LOOK_CASES),
                         name_by_what<LookCase>);

struct StageCase {
    const char* what;
    const char* before; // the target's text, or null for none
    bool replace;
    const char* after;
};

const StageCase STAGE_CASES[] = {
    {"moved over an old file", "old", true, "new"},
    {"moved where there was none", nullptr, true, "new"},
    {"discarded: the old file stays", "old", false, "old"},
    {"discarded where there was none: nothing", nullptr, false, "<absent>"},
};

class FileWin32Stage : public ::testing::TestWithParam<StageCase> {};

TEST_P(FileWin32Stage, AStagedFileReplacesTheTargetOnlyWhenMoved) {
    const StageCase& c = GetParam();
    Scratch s;
    std::string target = s.path("picture.png");
    if (c.before) write_whole(target, c.before);
    FileExport* e = opened(target);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(FILE_CALLS.stage(e), 0);
    ASSERT_EQ(FILE_CALLS.write(e, "new", 3), 0);
    ASSERT_EQ(FILE_CALLS.keep(e), 0);
    ASSERT_EQ(FILE_CALLS.flush(e), 0);
    EXPECT_EQ(read_whole(target), c.before ? c.before : "<absent>") << "touched before the move";
    if (c.replace) {
        EXPECT_EQ(FILE_CALLS.replace(e), 0);
        EXPECT_EQ(FILE_CALLS.flush_directory(e), 0);
    } else {
        FILE_CALLS.discard(e);
    }
    FILE_CALLS.finish(e, c.replace);
    EXPECT_EQ(read_whole(target), c.after);
    EXPECT_EQ(s.entries(), c.before || c.replace ? 1 : 0) << "a staged or moved-aside file left";
}

INSTANTIATE_TEST_SUITE_P(Rows, FileWin32Stage, ::testing::ValuesIn(STAGE_CASES),
                         name_by_what<StageCase>);

// The one rename carries no attributes: the staged file has the old one's before it.
TEST(FileWin32, AHiddenSystemFileStaysHiddenAndSystem) {
    Scratch s;
    std::string target = s.path("picture.png");
    write_whole(target, "old");
    ASSERT_TRUE(SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    EXPECT_EQ(file_put_whole(&FILE_CALLS, target.c_str(), "new", 3), 0);
    DWORD attributes = GetFileAttributesA(target.c_str());
    EXPECT_EQ(attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
              (DWORD)(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))
        << std::hex << attributes;
    EXPECT_EQ(read_whole(target), "new");
    SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(s.entries(), 1) << "a staged or moved-aside file left";
}

TEST(FileWin32, AFileWrittenInPlaceKeepsItsBytesUntilCut) {
    Scratch s;
    std::string target = s.path("in-place");
    write_whole(target, "0123456789");
    FileExport* e = opened(target);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(FILE_CALLS.open_in_place(e), 0);
    EXPECT_EQ(FILE_CALLS.room_for(e, 10), 0);
    ASSERT_EQ(FILE_CALLS.write(e, "abc", 3), 0);
    EXPECT_EQ(read_whole(target), "abc3456789") << "emptied on opening";
    EXPECT_EQ(FILE_CALLS.cut(e, 3), 0);
    EXPECT_EQ(FILE_CALLS.flush(e), 0);
    FILE_CALLS.finish(e, true);
    EXPECT_EQ(read_whole(target), "abc");
}

// Two exports at once, each with its own state: neither's steps reach the other's files.
TEST(FileWin32, TwoExportsHoldTheirOwnState) {
    Scratch s;
    std::string first = s.path("first.png"), second = s.path("second.png");
    write_whole(first, "old");
    FileKind kind;
    int error = -1;
    FileExport* a = FILE_CALLS.open(first.c_str(), &kind, &error);
    ASSERT_NE(a, nullptr);
    FileExport* b = FILE_CALLS.open(second.c_str(), &kind, &error);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(FILE_CALLS.stage(a), 0);
    ASSERT_EQ(FILE_CALLS.stage(b), 0);
    ASSERT_EQ(FILE_CALLS.write(a, "one", 3), 0);
    ASSERT_EQ(FILE_CALLS.write(b, "two", 3), 0);
    EXPECT_EQ(FILE_CALLS.replace(b), 0);
    FILE_CALLS.discard(a);
    FILE_CALLS.finish(a, false);
    FILE_CALLS.finish(b, true);
    EXPECT_EQ(read_whole(first), "old");
    EXPECT_EQ(read_whole(second), "two");
    EXPECT_EQ(s.entries(), 2);
}

TEST(FileWin32, APathInAMissingDirectoryFailsWithTheRuntimesError) {
    Scratch s;
    FileKind kind;
    for (std::string path : {s.dir + "\\missing\\x.png", std::string()}) {
        int error = -1;
        FileExport* e = FILE_CALLS.open(path.c_str(), &kind, &error);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(error, ENOENT) << path;
        FILE_CALLS.finish(e, false);
    }
    // The whole sequence reports it as it came, with nothing made.
    EXPECT_EQ(file_put_whole(&FILE_CALLS, (s.dir + "\\missing\\x.png").c_str(), "new", 3), ENOENT);
    EXPECT_EQ(s.entries(), 0);
}

} // namespace
