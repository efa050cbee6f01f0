// The Windows console calls, on the suite's own process: the code page left alone without a
// console, and what the hold rule is told about standard error when it leads to a pipe, a file,
// the null device or nothing.
#include "console.h"
#include "table.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace {

TEST(ConsoleWin32, WithoutAConsoleTheCodePageStays) {
    // The suite's streams are pipes or files: neither is a console.
    DWORD mode;
    ASSERT_FALSE(GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) ||
                 GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode))
        << "run the suite with its output redirected";
    UINT before = GetConsoleOutputCP();
    console_use_utf8();
    EXPECT_EQ(GetConsoleOutputCP(), before);
}

TEST(ConsoleWin32, WithoutAConsoleNoProcessIsAttached) {
    DWORD mode;
    ASSERT_FALSE(GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode))
        << "run the suite with its output redirected";
    ConsoleCalls calls = console_platform_calls();
    EXPECT_EQ(calls.attached_processes(calls.state), 0u);
}

enum ErrorTarget { TO_PIPE, TO_FILE, TO_NUL, TO_NOTHING };

struct StreamRow {
    const char* what;
    DWORD which; // the standard stream swapped
    ErrorTarget target;
    ConsoleStream expected;
};

const StreamRow STREAM_ROWS[] = {
    {"error to a pipe", STD_ERROR_HANDLE, TO_PIPE, CONSOLE_STREAM_PIPE},
    {"error to a file on disk", STD_ERROR_HANDLE, TO_FILE, CONSOLE_STREAM_FILE},
    {"error to the null device, a character device but no console", STD_ERROR_HANDLE, TO_NUL,
     CONSOLE_STREAM_FILE},
    {"error to no handle at all", STD_ERROR_HANDLE, TO_NOTHING, CONSOLE_STREAM_NONE},
    {"input from a pipe", STD_INPUT_HANDLE, TO_PIPE, CONSOLE_STREAM_PIPE},
    {"input from a file on disk", STD_INPUT_HANDLE, TO_FILE, CONSOLE_STREAM_FILE},
    {"input from the null device", STD_INPUT_HANDLE, TO_NUL, CONSOLE_STREAM_FILE},
    {"input from no handle at all", STD_INPUT_HANDLE, TO_NOTHING, CONSOLE_STREAM_NONE},
};

class ConsoleErrorStream : public ::testing::TestWithParam<StreamRow> {};

// The row's standard stream is swapped for its handle while the call looks, then put back.
TEST_P(ConsoleErrorStream, NamesWhatTheStreamLeadsTo) {
    const StreamRow& row = GetParam();
    HANDLE made = NULL;
    HANDLE other = NULL;
    switch (row.target) {
    case TO_PIPE:
        ASSERT_TRUE(CreatePipe(&other, &made, NULL, 0));
        break;
    case TO_FILE: {
        wchar_t dir[MAX_PATH];
        wchar_t path[MAX_PATH];
        ASSERT_NE(GetTempPathW(MAX_PATH, dir), 0u);
        ASSERT_NE(GetTempFileNameW(dir, L"hlv", 0, path), 0u);
        made = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, NULL);
        ASSERT_NE(made, INVALID_HANDLE_VALUE);
        break;
    }
    case TO_NUL:
        made = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                           OPEN_EXISTING, 0, NULL);
        ASSERT_NE(made, INVALID_HANDLE_VALUE);
        break;
    case TO_NOTHING:
        break;
    }
    // A pipe's writing end for standard error, its reading end for standard input.
    if (row.target == TO_PIPE && row.which == STD_INPUT_HANDLE) {
        HANDLE swap = made;
        made = other;
        other = swap;
    }
    HANDLE former = GetStdHandle(row.which);
    ASSERT_TRUE(SetStdHandle(row.which, made));
    ConsoleCalls calls = console_platform_calls();
    ConsoleStream seen = row.which == STD_INPUT_HANDLE ? calls.input_stream(calls.state)
                                                       : calls.error_stream(calls.state);
    SetStdHandle(row.which, former);
    if (made != NULL) CloseHandle(made);
    if (other != NULL) CloseHandle(other);
    EXPECT_EQ(seen, row.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, ConsoleErrorStream, ::testing::ValuesIn(STREAM_ROWS),
                         name_by_what<StreamRow>);

} // namespace
