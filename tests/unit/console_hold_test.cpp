// The hold of a window of the program's own, through a stand-in for the console calls: what the
// console reports, what the rule does with it, and the exit code that comes back.
#include "console.h"
#include "table.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct StandIn {
    unsigned long processes;
    ConsoleStream error;
    ConsoleStream input;
    std::string shown; // what show_and_wait wrote, once per call
    int waits;
    int held_code; // the exit code show_and_wait was given
};

unsigned long stand_in_processes(void* state) {
    return static_cast<StandIn*>(state)->processes;
}

ConsoleStream stand_in_error(void* state) {
    return static_cast<StandIn*>(state)->error;
}

ConsoleStream stand_in_input(void* state) {
    return static_cast<StandIn*>(state)->input;
}

void stand_in_show_and_wait(void* state, const char* line, int exit_code) {
    StandIn* s = static_cast<StandIn*>(state);
    s->shown += line;
    ++s->waits;
    s->held_code = exit_code;
}

struct HoldRow {
    const char* what;
    unsigned long processes;
    ConsoleStream error;
    ConsoleStream input;
    int exit_code;
    bool holds;
};

const HoldRow HOLD_ROWS[] = {
    // A console of its own, as Explorer, the Start menu or a shortcut gives it.
    {"own console, port held (exit 1)", 1, CONSOLE_STREAM_CONSOLE, CONSOLE_STREAM_CONSOLE, 1, true},
    {"own console, unknown option (exit 2)", 1, CONSOLE_STREAM_CONSOLE, CONSOLE_STREAM_CONSOLE, 2,
     true},
    {"own console, help or version (exit 0)", 1, CONSOLE_STREAM_CONSOLE, CONSOLE_STREAM_CONSOLE, 0,
     false},
    // Started from cmd, PowerShell or Windows Terminal: the shell shares the console.
    {"shared console, exit 1", 2, CONSOLE_STREAM_CONSOLE, CONSOLE_STREAM_CONSOLE, 1, false},
    {"shared console, exit 2", 3, CONSOLE_STREAM_CONSOLE, CONSOLE_STREAM_CONSOLE, 2, false},
    {"shared console, exit 0", 2, CONSOLE_STREAM_CONSOLE, CONSOLE_STREAM_CONSOLE, 0, false},
    // Its own console, but the message goes where another program or a file takes it.
    {"own console, error to a pipe, exit 1", 1, CONSOLE_STREAM_PIPE, CONSOLE_STREAM_CONSOLE, 1,
     false},
    {"own console, error to a pipe, exit 2", 1, CONSOLE_STREAM_PIPE, CONSOLE_STREAM_CONSOLE, 2,
     false},
    {"own console, error to a file, exit 1", 1, CONSOLE_STREAM_FILE, CONSOLE_STREAM_CONSOLE, 1,
     false},
    {"own console, error to a file, exit 2", 1, CONSOLE_STREAM_FILE, CONSOLE_STREAM_CONSOLE, 2,
     false},
    {"own console, error to a file, exit 0", 1, CONSOLE_STREAM_FILE, CONSOLE_STREAM_CONSOLE, 0,
     false},
    {"shared console, error to a pipe, exit 2", 2, CONSOLE_STREAM_PIPE, CONSOLE_STREAM_CONSOLE, 2,
     false},
    // No console at all: a service, a program started detached.
    {"no console, error to a pipe, exit 1", 0, CONSOLE_STREAM_PIPE, CONSOLE_STREAM_PIPE, 1, false},
    {"no console, no error stream, exit 2", 0, CONSOLE_STREAM_NONE, CONSOLE_STREAM_NONE, 2, false},
    // Its own console for the message, but input from elsewhere: nobody types into it.
    {"own console, input from NUL or a file, exit 2", 1, CONSOLE_STREAM_CONSOLE,
     CONSOLE_STREAM_FILE, 2, false},
    {"own console, input from a pipe, exit 1", 1, CONSOLE_STREAM_CONSOLE, CONSOLE_STREAM_PIPE, 1,
     false},
    {"own console, no input stream, exit 2", 1, CONSOLE_STREAM_CONSOLE, CONSOLE_STREAM_NONE, 2,
     false},
    {"shared console, input from a file, exit 1", 2, CONSOLE_STREAM_CONSOLE, CONSOLE_STREAM_FILE, 1,
     false},
    {"own console, error to a file and input from a file, exit 2", 1, CONSOLE_STREAM_FILE,
     CONSOLE_STREAM_FILE, 2, false},
    // Exit codes the program never gives are no failure it knows to hold for.
    {"own console, exit 3", 1, CONSOLE_STREAM_CONSOLE, CONSOLE_STREAM_CONSOLE, 3, false},
    {"own console, exit 255", 1, CONSOLE_STREAM_CONSOLE, CONSOLE_STREAM_CONSOLE, 255, false},
};

class ConsoleHold : public ::testing::TestWithParam<HoldRow> {};

TEST_P(ConsoleHold, ShowsTheLineAndWaitsOnlyInAWindowOfItsOwnOnAFailure) {
    const HoldRow& row = GetParam();
    StandIn console{row.processes, row.error, row.input, "", 0, -1};
    ConsoleCalls calls{&console, stand_in_processes, stand_in_error, stand_in_input,
                       stand_in_show_and_wait};
    EXPECT_EQ(console_holds(row.exit_code, row.processes, row.error, row.input), row.holds);
    EXPECT_EQ(console_finish(row.exit_code, calls), row.exit_code);
    EXPECT_EQ(console.waits, row.holds ? 1 : 0);
    // The code a console closed during the wait ends the program with.
    EXPECT_EQ(console.held_code, row.holds ? row.exit_code : -1);
    EXPECT_EQ(console.shown, row.holds ? "Press any key to close this window.\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Rows, ConsoleHold, ::testing::ValuesIn(HOLD_ROWS), name_by_what<HoldRow>);

} // namespace
