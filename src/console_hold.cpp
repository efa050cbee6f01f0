// Holding a window of the program's own on a failure, over the platform's console calls.
#include "console.h"

const char CONSOLE_HOLD_LINE[] = "Press any key to close this window.\n";

bool console_holds(int exit_code, unsigned long attached_processes, ConsoleStream error_stream,
                   ConsoleStream input_stream) {
    // A console shared with a shell stays after the program, and a stream that leads elsewhere
    // holds the message for whoever reads it there. Input from elsewhere (a file, NUL, a pipe)
    // says that whoever started the program does not type into its console.
    return (exit_code == 1 || exit_code == 2) && attached_processes == 1 &&
           error_stream == CONSOLE_STREAM_CONSOLE && input_stream == CONSOLE_STREAM_CONSOLE;
}

int console_finish(int exit_code, const ConsoleCalls& calls) {
    if (console_holds(exit_code, calls.attached_processes(calls.state),
                      calls.error_stream(calls.state), calls.input_stream(calls.state)))
        calls.show_and_wait(calls.state, CONSOLE_HOLD_LINE, exit_code);
    return exit_code;
}

int console_end(int exit_code) {
    return console_finish(exit_code, console_platform_calls());
}
