// The console's output code page: left alone when the program's text goes to no console.
#include "console.h"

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

} // namespace
