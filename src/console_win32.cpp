// The Windows console's output code page, switched to UTF-8 while the program runs.
#include "console.h"

#include <windows.h>

#include <cstdlib>

static UINT console_former_page;

static void console_restore_page() {
    if (console_former_page != 0) SetConsoleOutputCP(console_former_page);
}

// Runs on a thread of its own when the console sends its signal; returning FALSE lets the next
// handler, the system's, end the process as before.
static BOOL WINAPI console_restore_on_signal(DWORD /*signal*/) {
    console_restore_page();
    return FALSE;
}

void console_use_utf8() {
    DWORD mode;
    bool console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) ||
                   GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode);
    if (!console || GetACP() != CP_UTF8) return;
    UINT page = GetConsoleOutputCP();
    if (page == 0 || page == CP_UTF8) return;
    // The handlers go in first, so that no way out leaves the console switched.
    console_former_page = page;
    atexit(console_restore_page);
    SetConsoleCtrlHandler(console_restore_on_signal, TRUE);
    if (!SetConsoleOutputCP(CP_UTF8)) console_former_page = 0;
}
