// The browser through xdg-open.
#include "browser.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts xdg-open through an intermediate child that exits at once, so the opener is adopted by
// init and never becomes a zombie of ours, and serving never waits for it.
void open_in_browser(const char* url) {
    pid_t child = fork();
    if (child < 0) return;
    if (child == 0) {
        if (fork() == 0) {
            // The browser starts with the signals as usual, not with the launcher's choice.
            signal(SIGPIPE, SIG_DFL);
            int null_fd = open("/dev/null", O_RDONLY);
            if (null_fd >= 0) dup2(null_fd, 0);
            char* const argv[] = {(char*)"xdg-open", (char*)url, nullptr};
            execvp("xdg-open", argv);
            _exit(127);
        }
        _exit(0);
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}
