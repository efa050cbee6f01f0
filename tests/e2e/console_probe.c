/* console_probe.exe console|nul LAUNCHER ARG...: runs the launcher in this program's console and
 * writes the console's output code page before it starts ("before=N"), once its first line of
 * standard output has arrived ("during=N"), and after it has ended ("after=N", then "exit=X" with
 * its exit code in hexadecimal). The launcher's standard output is a pipe, so that its first line
 * can be waited for; its standard error is this console, or with "nul" the null device, so that
 * no stream of it is a console. Ctrl-C reaches the launcher and leaves this program running. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

static BOOL WINAPI keep_running(DWORD signal) {
    (void)signal;
    return TRUE;
}

int main(int argc, char** argv) {
    char line[4096] = "";
    if (argc < 3) return 3;
    for (int i = 2; i < argc; ++i) {
        strcat(line, "\"");
        strcat(line, argv[i]);
        strcat(line, "\" ");
    }
    SetConsoleCtrlHandler(keep_running, TRUE);
    printf("before=%u\n", GetConsoleOutputCP());
    fflush(stdout);

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE out_read, out_write;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0)) return 3;
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA start;
    memset(&start, 0, sizeof start);
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = out_write;
    start.hStdError =
        strcmp(argv[1], "nul") == 0
            ? CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, NULL)
            : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child;
    if (!CreateProcessA(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &start, &child)) {
        printf("cannot start: %lu\n", GetLastError());
        return 3;
    }
    CloseHandle(out_write);
    char c;
    DWORD n;
    while (ReadFile(out_read, &c, 1, &n, NULL) && n == 1 && c != '\n') {
    }
    printf("during=%u\n", GetConsoleOutputCP());
    fflush(stdout);
    while (ReadFile(out_read, &c, 1, &n, NULL) && n == 1) {
    }
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    printf("after=%u\nexit=%lx\n", GetConsoleOutputCP(), code);
    return 0;
}
