// The Windows console's output code page, switched to UTF-8 while the program runs.
#include "console.h"

#include <windows.h>

#include <cstdio>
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

static unsigned long win32_attached_processes(void* /*state*/) {
    // With too small a list the call still returns how many there are; 0 means no console.
    DWORD list[2];
    return GetConsoleProcessList(list, 2);
}

static ConsoleStream win32_stream(DWORD which) {
    HANDLE stream = GetStdHandle(which);
    if (stream == NULL || stream == INVALID_HANDLE_VALUE) return CONSOLE_STREAM_NONE;
    DWORD mode;
    switch (GetFileType(stream)) {
    case FILE_TYPE_CHAR: // a console, or a device such as NUL
        return GetConsoleMode(stream, &mode) ? CONSOLE_STREAM_CONSOLE : CONSOLE_STREAM_FILE;
    case FILE_TYPE_PIPE:
        return CONSOLE_STREAM_PIPE;
    case FILE_TYPE_DISK:
        return CONSOLE_STREAM_FILE;
    default:
        return CONSOLE_STREAM_NONE;
    }
}

static ConsoleStream win32_error_stream(void* /*state*/) {
    return win32_stream(STD_ERROR_HANDLE);
}

static ConsoleStream win32_input_stream(void* /*state*/) {
    return win32_stream(STD_INPUT_HANDLE);
}

// A key alone that changes what the next one means is not the key the line asks for.
static bool win32_lone_modifier(WORD key) {
    switch (key) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_LWIN:
    case VK_RWIN:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
        return true;
    default:
        return false;
    }
}

// How long input has to stay quiet before the hold's line, and how long the hold waits for that
// at most (a mouse moved over the window goes on sending events), in milliseconds.
static const DWORD HOLD_SETTLE_MS = 200;
static const ULONGLONG HOLD_SETTLE_LIMIT_MS = 1000;

// The console input that a hold waits on and the exit code it holds, for the handler below.
static HANDLE console_held_input = INVALID_HANDLE_VALUE;
static int console_held_exit_code;

// Ctrl-C or Ctrl-Break while the window is held counts as the key: it goes into the input that the
// hold reads, as a key press, instead of ending the program with the signal's own exit code. The
// window closed (or the session ending) ends the program here, with the failure's exit code, where
// the system's handler would end it with one of its own.
static BOOL WINAPI console_key_on_signal(DWORD signal) {
    if (signal == CTRL_CLOSE_EVENT || signal == CTRL_LOGOFF_EVENT ||
        signal == CTRL_SHUTDOWN_EVENT) {
        console_restore_page();
        ExitProcess(static_cast<UINT>(console_held_exit_code));
    }
    if (signal != CTRL_C_EVENT && signal != CTRL_BREAK_EVENT) return FALSE;
    INPUT_RECORD key;
    ZeroMemory(&key, sizeof key);
    key.EventType = KEY_EVENT;
    key.Event.KeyEvent.bKeyDown = TRUE;
    key.Event.KeyEvent.wRepeatCount = 1;
    key.Event.KeyEvent.wVirtualKeyCode = signal == CTRL_C_EVENT ? 'C' : VK_CANCEL;
    key.Event.KeyEvent.dwControlKeyState = LEFT_CTRL_PRESSED;
    DWORD written;
    WriteConsoleInputW(console_held_input, &key, 1, &written);
    return TRUE;
}

static void win32_show_and_wait(void* /*state*/, const char* line, int exit_code) {
    // The console's own input, which standard input is, opened for the handler's writes too.
    HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    if (input == INVALID_HANDLE_VALUE) return;
    console_held_exit_code = exit_code;
    console_held_input = input;
    SetConsoleCtrlHandler(console_key_on_signal, TRUE);
    // Without processed input, Ctrl-C arrives as a key like any other and the exit code stays;
    // where it is a signal all the same (Ctrl-Break, or a console that sends it), the handler
    // turns it into a key.
    DWORD mode = 0;
    bool have_mode = GetConsoleMode(input, &mode) != 0;
    if (have_mode) SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT));
    // Keys typed before the line are no answer to it: those in the console's input, and those
    // still on their way there (a terminal hands over its pending line only once read).
    INPUT_RECORD record;
    DWORD read = 0;
    ULONGLONG settle_end = GetTickCount64() + HOLD_SETTLE_LIMIT_MS;
    while (GetTickCount64() < settle_end &&
           WaitForSingleObject(input, HOLD_SETTLE_MS) == WAIT_OBJECT_0 &&
           ReadConsoleInputW(input, &record, 1, &read)) {
    }
    FlushConsoleInputBuffer(input);
    fputs(line, stderr);
    fflush(stderr);
    while (ReadConsoleInputW(input, &record, 1, &read)) {
        if (read == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
            !win32_lone_modifier(record.Event.KeyEvent.wVirtualKeyCode))
            break;
    }
    SetConsoleCtrlHandler(console_key_on_signal, FALSE);
    if (have_mode) SetConsoleMode(input, mode);
    CloseHandle(input);
}

ConsoleCalls console_platform_calls() {
    return ConsoleCalls{nullptr, win32_attached_processes, win32_error_stream, win32_input_stream,
                        win32_show_and_wait};
}
