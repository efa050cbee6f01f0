// POSIX terminals take the program's bytes as they are, and a terminal that a program runs in
// belongs to whoever started it: nothing to switch, no window of the program's own to hold (the
// desktop entry's command, zorvane-halvex-menu, holds the terminal that the menu opened).
#include "console.h"

void console_use_utf8() {}

static unsigned long posix_attached_processes(void* /*state*/) {
    return 0;
}

static ConsoleStream posix_error_stream(void* /*state*/) {
    return CONSOLE_STREAM_NONE;
}

static void posix_show_and_wait(void* /*state*/, const char* /*line*/, int /*exit_code*/) {}

ConsoleCalls console_platform_calls() {
    return ConsoleCalls{nullptr, posix_attached_processes, posix_error_stream, posix_error_stream,
                        posix_show_and_wait};
}
