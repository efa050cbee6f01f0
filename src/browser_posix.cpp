// The browser through xdg-open.
#include "browser.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// Without an X display or a Wayland compositor only a browser named in BROWSER can show a page;
// xdg-open would otherwise fall through to a text browser, which would fight the launcher for
// its terminal. An empty variable names nothing.
static bool browser_has_somewhere_to_show() {
    const char* names[] = {"DISPLAY", "WAYLAND_DISPLAY", "BROWSER"};
    for (const char* name : names) {
        const char* value = getenv(name);
        if (value != nullptr && value[0] != '\0') return true;
    }
    return false;
}

// Starts xdg-open through an intermediate child that exits at once, so the opener is adopted by
// init and never becomes a zombie of ours, and serving never waits for it. The opener leads a
// session of its own, without a controlling terminal, and its standard streams are /dev/null:
// whatever it runs can neither read, write nor take over the launcher's terminal, and no signal
// for the launcher's process group (SIGTTOU, SIGINT from the terminal) stops or ends it with us.
bool open_in_browser(const char* url) {
    if (!browser_has_somewhere_to_show()) return false;
    pid_t child = fork();
    if (child < 0) return true;
    if (child == 0) {
        if (fork() == 0) {
            setsid();
            // The browser starts with the signals as usual, not with the launcher's choice.
            signal(SIGPIPE, SIG_DFL);
            int null_fd = open("/dev/null", O_RDWR);
            if (null_fd < 0) _exit(127);
            for (int fd = 0; fd < 3; ++fd)
                if (null_fd != fd) dup2(null_fd, fd);
            if (null_fd > 2) close(null_fd);
            char* const argv[] = {(char*)"xdg-open", (char*)url, nullptr};
            execvp("xdg-open", argv);
            _exit(127);
        }
        _exit(0);
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return true;
}
