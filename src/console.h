// The console that the program's text goes to. One source per platform implements it
// (console_posix.cpp, console_win32.cpp); the rule for holding a window of the program's own is
// written once, in console_hold.cpp.
#pragma once

/// Lets a console that standard output or standard error writes to show the program's text as
/// the UTF-8 it is, for as long as the program runs: the console's former output code page comes
/// back when the program ends by returning, by exit(), by Ctrl-C or Ctrl-Break, or when the
/// console is closed. Does nothing when neither stream is a console, when the program's own text
/// is not UTF-8 (a system that ignores the manifest), and where terminals take the bytes as they
/// are (POSIX).
void console_use_utf8();

/// What a standard stream leads to.
enum ConsoleStream {
    CONSOLE_STREAM_NONE,    // no stream at all
    CONSOLE_STREAM_CONSOLE, // a console, which shows the text to the user
    CONSOLE_STREAM_PIPE,    // a pipe to another program
    CONSOLE_STREAM_FILE,    // a file or a device that is not a console
};

/// The console calls that the hold rule asks; `state` goes to each call.
struct ConsoleCalls {
    void* state;
    /// The number of processes attached to the program's console, the program included; 0 when
    /// it has none.
    unsigned long (*attached_processes)(void* state);
    /// What standard error leads to.
    ConsoleStream (*error_stream)(void* state);
    /// What standard input comes from.
    ConsoleStream (*input_stream)(void* state);
    /// Drops what was typed on the console so far, writes `line` to standard error and returns
    /// once one key has been pressed on the console. Should the console be closed meanwhile, the
    /// program ends there with `exit_code`.
    void (*show_and_wait)(void* state, const char* line, int exit_code);
};

/// The line that a held window shows under the program's failure message.
extern const char CONSOLE_HOLD_LINE[];

/// Whether a program that ends with `exit_code` holds its window until a key: only on a failure
/// (1 or 2), only when it is the one process on its console, so that the console closes as soon as
/// it ends (started from Explorer, the Start menu or a shortcut), only when its messages go to
/// that console, and only when its input comes from it, so that the key pressed there is the
/// program's to read.
bool console_holds(int exit_code, unsigned long attached_processes, ConsoleStream error_stream,
                   ConsoleStream input_stream);

/// Asks `calls` what console_holds needs and, when it holds, shows CONSOLE_HOLD_LINE and waits
/// for a key pressed after it. Returns `exit_code`, unchanged, also when the console is closed
/// during the wait.
int console_finish(int exit_code, const ConsoleCalls& calls);

/// The platform's console calls (a console of the program's own exists on Windows alone: on POSIX
/// they report none).
ConsoleCalls console_platform_calls();

/// The program's last step: console_finish over the platform's calls. Returns `exit_code`.
int console_end(int exit_code);
