/* file_probe.exe hold|hold-deletable|hide|attributes PATH: what another Windows program does to
 * the file that the export writes. "hold" opens it for reading, sharing read and write (not
 * delete), as some picture viewers do, writes "held" and keeps it open until its standard input
 * ends; "hold-deletable" does the same sharing read and delete (not write), as others do; "hide"
 * gives it the hidden and system attributes; "attributes" writes its attributes in hex. */
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 3;
    const wchar_t* path = argv[2];
    int deletable = wcscmp(argv[1], L"hold-deletable") == 0;
    if (wcscmp(argv[1], L"hold") == 0 || deletable) {
        DWORD share =
            deletable ? FILE_SHARE_READ | FILE_SHARE_DELETE : FILE_SHARE_READ | FILE_SHARE_WRITE;
        HANDLE h = CreateFileW(path, GENERIC_READ, share, NULL, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, NULL);
        if (h == INVALID_HANDLE_VALUE) {
            printf("cannot open: %lu\n", GetLastError());
            return 1;
        }
        printf("held\n");
        fflush(stdout);
        while (getchar() != EOF) {
        }
        CloseHandle(h);
        return 0;
    }
    if (wcscmp(argv[1], L"hide") == 0)
        return SetFileAttributesW(path, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM) ? 0 : 1;
    if (wcscmp(argv[1], L"attributes") == 0) {
        DWORD attributes = GetFileAttributesW(path);
        printf("%lx\n", attributes);
        return attributes == INVALID_FILE_ATTRIBUTES;
    }
    return 3;
}
