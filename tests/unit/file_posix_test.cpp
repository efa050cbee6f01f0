// The POSIX file calls that the export is built on, in a directory of the test's own: what the
// look finds for each kind of target, each step's failure, and the guard against ending
// signals. Rows that only a process without the superuser's overrides can show say so and are
// skipped under root; none needs root.
#include "file.h"
#include "table.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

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

void write_whole(const std::string& path, const std::string& text, mode_t mode = 0644) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path << ": " << strerror(errno);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// The names that the directory `dir` holds besides . and ..
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> found;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return {"<unreadable>"};
    while (dirent* entry = readdir(d))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            found.insert(entry->d_name);
    closedir(d);
    return found;
}

// A fresh directory under the system's temporary one, removed with what is left in it.
struct Scratch {
    std::string dir;
    Scratch() {
        const char* top = getenv("TMPDIR");
        std::string pattern = std::string(top && *top ? top : "/tmp") + "/halvex-unit-XXXXXX";
        char* made = mkdtemp(&pattern[0]);
        EXPECT_NE(made, nullptr) << pattern << ": " << strerror(errno);
        dir = pattern;
    }
    ~Scratch() {
        remove_tree(dir);
    }
    static void remove_tree(const std::string& path) {
        chmod(path.c_str(), 0700);
        DIR* d = opendir(path.c_str());
        if (d != nullptr) {
            while (dirent* entry = readdir(d)) {
                std::string name = entry->d_name;
                if (name == "." || name == "..") continue;
                std::string inner = path + "/" + name;
                struct stat st;
                if (lstat(inner.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                    remove_tree(inner);
                else
                    unlink(inner.c_str());
            }
            closedir(d);
        }
        rmdir(path.c_str());
    }
    std::string path(const char* name) const {
        return dir + "/" + name;
    }
    std::set<std::string> names() const {
        return names_in(dir);
    }
};

bool privileged() {
    return geteuid() == 0;
}

// An export opened on `path`, whose look found nothing wrong; null, with the failure recorded,
// when the open or the look failed.
FileExport* opened(const std::string& path, FileKind* kind = nullptr) {
    FileKind found;
    int error = -1;
    FileExport* e = FILE_CALLS.open(path.c_str(), &found, &error);
    EXPECT_NE(e, nullptr) << path;
    EXPECT_EQ(error, 0) << path << ": " << strerror(error);
    if (kind != nullptr) *kind = found;
    if (e != nullptr && error != 0) {
        FILE_CALLS.finish(e, false);
        return nullptr;
    }
    return e;
}

// What the scratch directory holds for the look rows, each name a kind of target.
void build_look_scene(const Scratch& s) {
    write_whole(s.path("plain"), "x");
    write_whole(s.path("linked"), "x");
    ASSERT_EQ(link(s.path("linked").c_str(), s.path("other-name").c_str()), 0);
    write_whole(s.path("read-only"), "x", 0444);
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(s.path("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("plain", s.path("link").c_str()), 0);
    ASSERT_EQ(symlink("sub/new.png", s.path("dangling").c_str()), 0);
}

struct LookCase {
    const char* what;
    const char* name;       // in the scratch directory, or an absolute path when it begins with '/'
    bool unprivileged_only; // the superuser's overrides make it another kind
    FileKind kind;
    int error;
};

const LookCase LOOK_CASES[] = {
    {"nothing there", "absent", false, FILE_ABSENT, 0},
    {"a plain file", "plain", false, FILE_REGULAR, 0},
    {"a link to a plain file", "link", false, FILE_REGULAR, 0},
    {"a dangling link: made where its text leads", "dangling", false, FILE_ABSENT, 0},
    {"a hard-linked file", "linked", false, FILE_LINKED, 0},
    // The open in place says why such a file is not written.
    {"a read-only file", "read-only", true, FILE_OTHER, 0},
    {"a FIFO", "fifo", false, FILE_OTHER, 0},
    {"a directory", "sub", false, FILE_OTHER, 0},
    {"the null device", "/dev/null", false, FILE_OTHER, 0},
    // A path that ends in a slash, once the directory before it is found, as open says.
    {"a directory with a slash", "sub/", false, FILE_OTHER, EISDIR},
    {"a missing name with a slash", "new/", false, FILE_OTHER, EISDIR},
    {"a file's name with a slash", "plain/", false, FILE_OTHER, EISDIR},
    {"a missing directory", "missing/new.png", false, FILE_OTHER, ENOENT},
    {"a file as a directory", "plain/new.png", false, FILE_OTHER, ENOTDIR},
    {"an empty path", "", false, FILE_OTHER, ENOENT},
};

class FilePosixLook : public ::testing::TestWithParam<LookCase> {};

TEST_P(FilePosixLook, WhatAPathNames) {
    const LookCase& c = GetParam();
    if (c.unprivileged_only && privileged()) GTEST_SKIP() << "the superuser may write any file";
    Scratch s;
    build_look_scene(s);
    std::set<std::string> before = s.names();
    std::string path = c.name[0] == '/' ? c.name : c.name[0] ? s.path(c.name) : "";
    FileKind kind = FILE_ABSENT;
    int error = -1;
    FileExport* e = FILE_CALLS.open(path.c_str(), &kind, &error);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(error, c.error) << path << ": " << strerror(error);
    if (c.error == 0) {
        EXPECT_EQ(kind, c.kind) << path;
    }
    FILE_CALLS.finish(e, true);
    EXPECT_EQ(s.names(), before) << "a look at a path left something behind";
}

INSTANTIATE_TEST_SUITE_P(Rows, FilePosixLook, ::testing::ValuesIn(LOOK_CASES),
                         name_by_what<LookCase>);

// A file that no directory names, reached through the process's own link to it.
TEST(FilePosix, ADeletedFileHeldOpenHasNoName) {
    Scratch s;
    int fd = open(s.path("held").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(unlink(s.path("held").c_str()), 0);
    FileKind kind = FILE_ABSENT;
    FileExport* e = opened("/proc/self/fd/" + std::to_string(fd), &kind);
    close(fd);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(kind, FILE_UNNAMED);
    FILE_CALLS.finish(e, true);
}

struct StageCase {
    const char* what;
    const char* before; // the target's text, or null for none
    mode_t mode;        // the target's permissions
    bool replace;
    const char* after;
};

const StageCase STAGE_CASES[] = {
    {"moved over an old file", "old", 0640, true, "new"},
    {"moved where there was none", nullptr, 0, true, "new"},
    // Kept, as the write in place keeps them: given after the data, which would take them.
    {"set-user-ID kept", "old", 04750, true, "new"},
    {"set-group-ID kept", "old", 02750, true, "new"},
    {"sticky kept", "old", 01640, true, "new"},
    {"discarded: the old file stays", "old", 0640, false, "old"},
    {"discarded where there was none: nothing", nullptr, 0, false, "<absent>"},
};

class FilePosixStage : public ::testing::TestWithParam<StageCase> {};

TEST_P(FilePosixStage, AStagedFileReplacesTheTargetOnlyWhenMoved) {
    const StageCase& c = GetParam();
    Scratch s;
    std::string target = s.path("picture.png");
    if (c.before) write_whole(target, c.before, c.mode);
    struct stat old {};
    if (c.before) {
        ASSERT_EQ(stat(target.c_str(), &old), 0);
    }
    FileKind kind;
    FileExport* e = opened(target, &kind);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(kind, c.before ? FILE_REGULAR : FILE_ABSENT);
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
    EXPECT_EQ(s.names().size(), c.before || c.replace ? 1u : 0u) << "a staged file left";
    struct stat now;
    if (c.before && c.replace && stat(target.c_str(), &now) == 0) {
        EXPECT_NE(now.st_ino, old.st_ino) << "written in place, not replaced";
        EXPECT_EQ(now.st_mode & 07777, c.mode) << std::oct << (now.st_mode & 07777);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FilePosixStage, ::testing::ValuesIn(STAGE_CASES),
                         name_by_what<StageCase>);

// An extended attribute of the user's own is given to the replacement, after its data.
TEST(FilePosix, TheReplacementKeepsExtendedAttributes) {
    Scratch s;
    std::string target = s.path("picture.png");
    write_whole(target, "old");
    if (setxattr(target.c_str(), "user.origin", "kept", 4, 0) != 0)
        GTEST_SKIP() << s.dir << " keeps no user attributes: " << strerror(errno);
    EXPECT_EQ(file_put_whole(&FILE_CALLS, target.c_str(), "new", 3), 0);
    char value[16] = {};
    EXPECT_EQ(getxattr(target.c_str(), "user.origin", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
    EXPECT_EQ(read_whole(target), "new");
}

TEST(FilePosix, AFileWrittenInPlaceKeepsItsBytesUntilCut) {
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
TEST(FilePosix, TwoExportsHoldTheirOwnState) {
    Scratch s;
    std::string first = s.path("first.png"), second = s.path("second.png");
    write_whole(first, "old");
    FileExport* a = opened(first);
    FileExport* b = opened(second);
    ASSERT_NE(a, nullptr);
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
    EXPECT_EQ(s.names(), (std::set<std::string>{"first.png", "second.png"}));
}

// Each step's failure, as the system gives it, with nothing left behind.
TEST(FilePosixFails, AStageInAnUnwritableDirectoryIsRefused) {
    if (privileged()) GTEST_SKIP() << "the superuser may write any directory";
    Scratch s;
    ASSERT_EQ(mkdir(s.path("closed").c_str(), 0755), 0);
    write_whole(s.path("closed/picture.png"), "old");
    ASSERT_EQ(chmod(s.path("closed").c_str(), 0555), 0);
    FileExport* e = opened(s.path("closed/picture.png"));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(FILE_CALLS.stage(e), EACCES);
    FILE_CALLS.finish(e, false);
    // The whole sequence then writes the file itself.
    EXPECT_EQ(file_put_whole(&FILE_CALLS, s.path("closed/picture.png").c_str(), "new", 3), 0);
    EXPECT_EQ(read_whole(s.path("closed/picture.png")), "new");
}

// Lowers the file-size limit for the life of the object.
struct SizeLimit {
    struct rlimit former {};
    explicit SizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &former);
        struct rlimit lower = former;
        lower.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lower), 0);
    }
    ~SizeLimit() {
        setrlimit(RLIMIT_FSIZE, &former);
    }
};

TEST(FilePosixFails, AWriteBeyondTheFileSizeLimitFailsWithoutEndingTheProcess) {
    Scratch s;
    std::string target = s.path("picture.png");
    write_whole(target, "old");
    std::string big(8192, 'p');
    SizeLimit limit(4096);
    FileExport* e = opened(target);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(FILE_CALLS.stage(e), 0);
    EXPECT_EQ(FILE_CALLS.write(e, big.data(), big.size()), EFBIG);
    FILE_CALLS.discard(e);
    FILE_CALLS.finish(e, false);
    EXPECT_EQ(read_whole(target), "old");
    EXPECT_EQ(s.names(), std::set<std::string>{"picture.png"});
    // In place, it does not begin.
    e = opened(target);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(FILE_CALLS.open_in_place(e), 0);
    EXPECT_EQ(FILE_CALLS.room_for(e, big.size()), EFBIG);
    FILE_CALLS.finish(e, false);
    EXPECT_EQ(read_whole(target), "old");
}

TEST(FilePosixFails, AFifoWithoutAReaderIsRefusedAtOnce) {
    Scratch s;
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0644), 0);
    FileExport* e = opened(s.path("fifo"));
    ASSERT_NE(e, nullptr);
    // A wait here is the fault: the suite's own time limit would end it.
    EXPECT_EQ(FILE_CALLS.open_in_place(e), ENXIO);
    FILE_CALLS.finish(e, false);
}

TEST(FilePosixFails, AFifoWhoseReaderWentIsABrokenPipe) {
    Scratch s;
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0644), 0);
    int reader = open(s.path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    FileExport* e = opened(s.path("fifo"));
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(FILE_CALLS.open_in_place(e), 0);
    close(reader);
    // SIGPIPE, at its default, would end this test's process here.
    EXPECT_EQ(FILE_CALLS.write(e, "new", 3), EPIPE);
    FILE_CALLS.finish(e, false);
}

TEST(FilePosixFails, AMissingDirectoryFailsWithNothingMade) {
    Scratch s;
    EXPECT_EQ(file_put_whole(&FILE_CALLS, s.path("missing/x.png").c_str(), "new", 3), ENOENT);
    EXPECT_TRUE(s.names().empty());
}

// A directory that lets no name be removed or moved (chattr +a), for the life of the object;
// only the superuser may set that.
struct AppendOnly {
    std::string dir;
    bool set = false;
    explicit AppendOnly(const std::string& path) : dir(path) {
        EXPECT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
        set = flags(FS_APPEND_FL);
    }
    ~AppendOnly() {
        if (set) flags(0);
    }
    bool flags(int value) const {
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return false;
        int was = 0;
        bool done = ioctl(fd, FS_IOC_GETFLAGS, &was) == 0;
        int now = (was & ~FS_APPEND_FL) | value;
        done = done && ioctl(fd, FS_IOC_SETFLAGS, &now) == 0;
        close(fd);
        return done;
    }
};

// The stage of a file system that makes no file without a name.
int no_unnamed_file(FileExport* /*e*/) {
    return ENOTSUP;
}

struct AppendOnlyCase {
    const char* what;
    bool unnamed_files; // the file system makes files without a name
    bool fits;          // the file-size limit lets the whole picture be written
    int result;
    const char* left; // what the directory holds after
};

const AppendOnlyCase APPEND_ONLY_CASES[] = {
    {"a new file is named once whole", true, true, 0, "whole"},
    {"a failed write leaves nothing", true, false, EFBIG, "nothing"},
    // What remains without such files: the file is made where it is, and one that a failure
    // cut short stays, as nothing can remove it from there.
    {"without unnamed files the file is made where it is", false, true, 0, "whole"},
    {"without unnamed files a failed write leaves it short for good", false, false, EFBIG, "short"},
};

class FilePosixAppendOnly : public ::testing::TestWithParam<AppendOnlyCase> {};

TEST_P(FilePosixAppendOnly, ANewFileAppearsWholeOrNotAtAll) {
    const AppendOnlyCase& c = GetParam();
    if (!privileged()) GTEST_SKIP() << "only the superuser sets the append-only attribute";
    Scratch s;
    AppendOnly kept(s.path("kept"));
    if (!kept.set) GTEST_SKIP() << s.dir << " keeps no append-only attribute";
    std::string target = s.path("kept/new.png");
    FileKind kind = FILE_ABSENT;
    FileExport* e = opened(target, &kind);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(kind, FILE_NEW_PINNED);
    FILE_CALLS.finish(e, false);
    FileCalls calls = FILE_CALLS;
    if (!c.unnamed_files) calls.stage = no_unnamed_file;
    std::string data(8192, 'p');
    int result;
    if (c.fits) {
        result = file_put_whole(&calls, target.c_str(), data.data(), data.size());
    } else {
        SizeLimit limit(4096);
        result = file_put_whole(&calls, target.c_str(), data.data(), data.size());
    }
    EXPECT_EQ(result, c.result) << strerror(result);
    std::string now = read_whole(target);
    std::string left = now == data ? "whole" : now == "<absent>" ? "nothing" : "short";
    EXPECT_EQ(left, c.left) << now.size() << " bytes";
    std::set<std::string> expected;
    if (left != "nothing") expected.insert("new.png");
    EXPECT_EQ(names_in(kept.dir), expected) << "something else was made there";
    if (left == "short") {
        EXPECT_NE(unlink(target.c_str()), 0) << "the short file was removable after all";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FilePosixAppendOnly, ::testing::ValuesIn(APPEND_ONLY_CASES),
                         name_by_what<AppendOnlyCase>);

// What the export sets for itself is set back by `finish`.
TEST(FilePosix, FinishSetsBackTheSignalsItChanged) {
    Scratch s;
    struct sigaction pipe_before, xfsz_before, term_before, pipe_after, xfsz_after, term_after;
    sigaction(SIGPIPE, nullptr, &pipe_before);
    sigaction(SIGXFSZ, nullptr, &xfsz_before);
    sigaction(SIGTERM, nullptr, &term_before);
    sigset_t mask_before, mask_after;
    sigprocmask(SIG_SETMASK, nullptr, &mask_before);
    write_whole(s.path("linked"), "old");
    ASSERT_EQ(link(s.path("linked").c_str(), s.path("other").c_str()), 0);
    EXPECT_EQ(file_put_whole(&FILE_CALLS, s.path("picture.png").c_str(), "new", 3), 0);
    EXPECT_EQ(file_put_whole(&FILE_CALLS, s.path("linked").c_str(), "new", 3), 0);
    sigaction(SIGPIPE, nullptr, &pipe_after);
    sigaction(SIGXFSZ, nullptr, &xfsz_after);
    sigaction(SIGTERM, nullptr, &term_after);
    sigprocmask(SIG_SETMASK, nullptr, &mask_after);
    EXPECT_EQ(pipe_after.sa_handler, pipe_before.sa_handler);
    EXPECT_EQ(xfsz_after.sa_handler, xfsz_before.sa_handler);
    EXPECT_EQ(term_after.sa_handler, term_before.sa_handler);
    EXPECT_EQ(sigismember(&mask_after, SIGTERM), sigismember(&mask_before, SIGTERM));
}

// The guard, in a child process that the signal ends: how it ended, and what it left.
struct Ending {
    bool by_signal;
    int signal;
};

template <typename Steps> Ending in_child(Steps steps) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGTERM, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        steps();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFSIGNALED(status), WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status)};
}

TEST(FilePosixGuard, AnEndingSignalDuringTheStageRemovesTheStagedFile) {
    Scratch s;
    std::string target = s.path("picture.png");
    write_whole(target, "old");
    Ending ended = in_child([&] {
        FileKind kind;
        int error;
        FileExport* e = FILE_CALLS.open(target.c_str(), &kind, &error);
        if (e == nullptr || error != 0 || FILE_CALLS.stage(e) != 0) _exit(2);
        if (FILE_CALLS.write(e, "new", 3) != 0) _exit(3);
        raise(SIGTERM);
        _exit(4); // not reached: the signal ends it
    });
    EXPECT_TRUE(ended.by_signal) << "exit " << ended.signal;
    EXPECT_EQ(ended.signal, SIGTERM);
    EXPECT_EQ(read_whole(target), "old");
    EXPECT_EQ(s.names(), std::set<std::string>{"picture.png"}) << "the staged file was left";
}

TEST(FilePosixGuard, AnEndingSignalDuringAWriteInPlaceWaitsForTheWholeFile) {
    Scratch s;
    std::string target = s.path("picture.png");
    write_whole(target, "0123456789");
    Ending ended = in_child([&] {
        FileKind kind;
        int error;
        FileExport* e = FILE_CALLS.open(target.c_str(), &kind, &error);
        if (e == nullptr || error != 0 || FILE_CALLS.open_in_place(e) != 0) _exit(2);
        raise(SIGTERM); // held off until finish
        if (FILE_CALLS.write(e, "abc", 3) != 0 || FILE_CALLS.cut(e, 3) != 0) _exit(3);
        if (FILE_CALLS.flush(e) != 0) _exit(4);
        FILE_CALLS.finish(e, true);
        _exit(5); // not reached: the held signal ends it at the finish
    });
    EXPECT_TRUE(ended.by_signal) << "exit " << ended.signal;
    EXPECT_EQ(ended.signal, SIGTERM);
    EXPECT_EQ(read_whole(target), "abc");
}

} // namespace
