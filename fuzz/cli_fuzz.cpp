// The argument parse over any argv. The input is the arguments after the program's name,
// separated by zero bytes. Every run must end in one of the parse's outcomes (go on, or exit
// 0, 1 or 2), and that outcome, and the settings handed on, must be the ones an independent
// reading of the option table gives. The arguments live in allocations of their own exact size,
// so that any read or write past one is caught.
//
// What the parse prints goes to /dev/null, and sanitizer reports to the saved standard error.
// The call runs inside the scratch directory, so libFuzzer's -artifact_prefix must be absolute.
// "/" never reaches the parse (it becomes "_"), so every file that --screenshot writes lands in
// a private scratch directory, which is entered only for the call and emptied after it.
#include "catalog.h"
#include "cli.h"
#include "reference.h"
#include "serve.h"

#include <sanitizer/common_interface_defs.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static constexpr size_t MAX_ARGS = 64;

static int saved_stdout = -1, saved_stderr = -1, null_fd = -1, home_fd = -1, scratch_fd = -1;
static char scratch[64];

// Empties and removes `dir` in `base`, a scratch directory of an earlier run.
static void remove_dir(const char* base, const char* name) {
    std::string dir = std::string(base) + "/" + name;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(dir.c_str());
}

// libFuzzer ends with _Exit, so nothing runs at the end: the scratch directory carries the
// process id, and each start removes those of processes that are gone.
static void remove_stale_scratch(const char* base) {
    DIR* d = opendir(base);
    if (!d) return;
    static const char PREFIX[] = "halvex-fuzz-cli-";
    while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, PREFIX, sizeof PREFIX - 1) != 0) continue;
        long pid = strtol(e->d_name + sizeof PREFIX - 1, nullptr, 10);
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            remove_dir(base, e->d_name);
    }
    closedir(d);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Memory-backed when the system has it: an export writes the whole picture every time.
    struct stat st;
    const char* base =
        stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0
            ? "/dev/shm"
            : "/tmp";
    remove_stale_scratch(base);
    snprintf(scratch, sizeof scratch, "%s/halvex-fuzz-cli-%ld", base, static_cast<long>(getpid()));
    remove_dir(base, strrchr(scratch, '/') + 1); // left by a gone process that had our id
    if (mkdir(scratch, 0700) != 0) {
        perror(scratch);
        abort();
    }
    home_fd = open(".", O_RDONLY | O_DIRECTORY);
    scratch_fd = open(scratch, O_RDONLY | O_DIRECTORY);
    null_fd = open("/dev/null", O_WRONLY);
    saved_stdout = dup(1);
    saved_stderr = dup(2);
    if (home_fd < 0 || scratch_fd < 0 || null_fd < 0 || saved_stdout < 0 || saved_stderr < 0) {
        perror("fuzz set-up");
        abort();
    }
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(saved_stderr)));
    return 0;
}

static void fail(const std::string& what, const std::vector<std::string>& args) {
    std::string line = what + "; arguments:";
    for (const std::string& a : args)
        line += " [" + a + "]";
    line += "\n";
    ssize_t ignored = write(saved_stderr, line.data(), line.size());
    (void)ignored;
    abort();
}

// The files in the scratch directory, each with its size; the directory is emptied.
static std::vector<std::pair<std::string, long long>> take_scratch_files() {
    std::vector<std::pair<std::string, long long>> files;
    DIR* dir = fdopendir(dup(scratch_fd));
    if (!dir) abort();
    rewinddir(dir);
    while (dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        long long size = fstatat(scratch_fd, e->d_name, &st, 0) == 0 ? st.st_size : -1;
        files.emplace_back(e->d_name, size);
        unlinkat(scratch_fd, e->d_name, 0);
    }
    closedir(dir);
    return files;
}

static bool begins(const std::string& arg, const char* prefix) {
    return arg.compare(0, strlen(prefix), prefix) == 0;
}

// The outcome that the option table gives, with the settings when the parse goes on. A
// --screenshot outcome is only known to be 0 or 1 here (EXPORT); the file system decides which.
static constexpr int EXPORT = 100;

struct Expected {
    int outcome = PARSE_CONTINUE;
    std::string theme = "github-dark", skin = "", geometry = "1600x1100", path;
    int fullscreen = 0, open_browser = 1, quiet = 0;
    bool port_in_range = true; // the last port text names 0 to 65535
    long long port = 9350;
};

// A port text's value, read without any integer arithmetic that could overflow: only whether it
// lies in 0 to 65535 matters beyond that range.
static void read_port(const std::string& text, Expected& e) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::string digits;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        digits += text[i++];
    size_t first = digits.find_first_not_of('0');
    digits = first == std::string::npos ? "" : digits.substr(first);
    long long value = digits.size() <= 5 ? (digits.empty() ? 0 : std::stoll(digits)) : 99999999;
    e.port = negative ? -value : value;
    e.port_in_range = e.port >= 0 && e.port <= 65535;
}

static Expected expect(const std::vector<std::string>& args) {
    static const std::vector<std::string> themes = pieces(THEME_NAMES);
    static const std::vector<std::string> skins = pieces(SKIN_NAMES);
    Expected e;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const std::string* next = i + 1 < args.size() ? &args[i + 1] : nullptr;
        if (a == "--help" || a == "--version") {
            e.outcome = 0;
        } else if (a == "--theme" || begins(a, "--theme=")) {
            if (a == "--theme" && (!next || begins(*next, "-"))) {
                e.outcome = 0;
            } else {
                e.theme = a == "--theme" ? args[++i] : a.substr(8);
                if (!member_of(e.theme, themes)) e.outcome = 2;
            }
        } else if (a == "--skin" || begins(a, "--skin=")) {
            if (a == "--skin" && (!next || begins(*next, "-"))) {
                e.outcome = 0;
            } else {
                e.skin = a == "--skin" ? args[++i] : a.substr(7);
                if (!member_of(e.skin, skins)) e.outcome = 2;
            }
        } else if (a == "--geometry") {
            if (!next)
                e.outcome = 2;
            else
                e.geometry = args[++i];
        } else if (begins(a, "--geometry=")) {
            e.geometry = a.substr(11);
        } else if (a == "--fullscreen") {
            e.fullscreen = 1;
        } else if (a == "--port") {
            if (!next)
                e.outcome = 2;
            else
                read_port(args[++i], e);
        } else if (begins(a, "--port=")) {
            read_port(a.substr(7), e);
        } else if (a == "--no-open") {
            e.open_browser = 0;
        } else if (a == "--verbose" || a == "--quiet") {
            e.quiet = a == "--quiet";
        } else if (a == "--screenshot") {
            if (!next) {
                e.outcome = 2;
            } else {
                e.outcome = EXPORT;
                e.path = *next;
            }
        } else if (begins(a, "--screenshot=")) {
            e.outcome = EXPORT;
            e.path = a.substr(13);
        } else {
            e.outcome = 2;
        }
        if (e.outcome != PARSE_CONTINUE) return e;
    }
    // This launcher refuses, as a usage error, a port that no socket can take.
    if (!e.port_in_range) e.outcome = 2;
    return e;
}

// Whether `text` is `expected` and lies where a setting may point: at its default or inside one
// of the arguments.
static bool points_well(const char* text, const std::string& expected, const char* fallback,
                        const std::vector<char*>& argv) {
    if (!text || expected != text) return false;
    if (text == fallback) return true;
    for (size_t i = 1; i + 1 < argv.size(); ++i) {
        const char* a = argv[i];
        if (text >= a && text <= a + strlen(a)) return true;
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            if (args.size() == MAX_ARGS) break;
            args.emplace_back();
        } else {
            args.back() += data[i] == '/' ? '_' : static_cast<char>(data[i]);
        }
    }
    if (size == 0) args.clear();

    std::vector<char*> argv;
    argv.push_back(strdup("zorvane-halvex"));
    for (const std::string& a : args) {
        char* copy = static_cast<char*>(malloc(a.size() + 1));
        memcpy(copy, a.c_str(), a.size() + 1);
        argv.push_back(copy);
    }
    argv.push_back(nullptr);
    const LaunchSettings defaults;

    fflush(stdout);
    fflush(stderr);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    if (fchdir(scratch_fd) != 0) abort();
    LaunchSettings s;
    int outcome = parse_command_line(static_cast<int>(argv.size() - 1), argv.data(), &s);
    fflush(stdout);
    fflush(stderr);
    if (fchdir(home_fd) != 0) abort();
    dup2(saved_stdout, 1);
    dup2(saved_stderr, 2);

    std::vector<std::pair<std::string, long long>> files = take_scratch_files();
    Expected e = expect(args);

    if (outcome != PARSE_CONTINUE && outcome != 0 && outcome != 1 && outcome != 2)
        fail("outcome " + std::to_string(outcome) + " is none of the parse's", args);
    if (e.outcome == EXPORT) {
        if (outcome == 0 && (files.size() != 1 || files[0].first != e.path ||
                             files[0].second != static_cast<long long>(SCREENSHOT_PNG_ASSET.size)))
            fail("an export that succeeded left no whole picture at [" + e.path + "]", args);
        if (outcome == 1 && !files.empty())
            fail("an export that failed left a file [" + files[0].first + "]", args);
        if (outcome != 0 && outcome != 1) fail("export outcome " + std::to_string(outcome), args);
    } else {
        if (outcome != e.outcome)
            fail("outcome " + std::to_string(outcome) + ", expected " + std::to_string(e.outcome),
                 args);
        if (!files.empty()) fail("a file [" + files[0].first + "] without an export", args);
    }

    if (outcome == PARSE_CONTINUE) {
        if (!points_well(s.theme, e.theme, defaults.theme, argv) ||
            !points_well(s.skin, e.skin, defaults.skin, argv) ||
            !points_well(s.geometry, e.geometry, defaults.geometry, argv))
            fail("settings texts [" + std::string(s.theme ? s.theme : "(null)") + "] [" +
                     std::string(s.skin ? s.skin : "(null)") + "] [" +
                     std::string(s.geometry ? s.geometry : "(null)") + "]",
                 args);
        if (s.port != e.port || s.fullscreen != e.fullscreen || s.open_browser != e.open_browser ||
            s.quiet != e.quiet)
            fail("settings port " + std::to_string(s.port) + " fullscreen " +
                     std::to_string(s.fullscreen) + " open " + std::to_string(s.open_browser) +
                     " quiet " + std::to_string(s.quiet),
                 args);
        // The settings that go on must make a start URL that fits its buffer cut and terminated.
        char url[256];
        memset(url, 'x', sizeof url);
        format_start_url(url, sizeof url, s, s.port);
        std::string full = "http://127.0.0.1:" + std::to_string(s.port) + "/?theme=" + e.theme +
                           "&skin=" + e.skin + (e.fullscreen ? "&fullscreen" : "");
        if (strnlen(url, sizeof url) == sizeof url || full.compare(0, 255, url) != 0)
            fail("start URL [" + std::string(url, strnlen(url, sizeof url)) + "]", args);
    }

    for (char* a : argv)
        free(a);
    return 0;
}
