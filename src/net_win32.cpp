// Windows Sockets 2, and the command interpreter's `start` for the browser.
#include "net.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

static int last_error;

bool net_startup() {
    WSADATA data;
    return WSAStartup(0x0202, &data) == 0;
}

net_socket net_listen(int port, int backlog) {
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED |
                                                                    WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        last_error = WSAGetLastError();
        return NET_INVALID;
    }
    // SO_REUSEADDR would let another program bind this port and take its connections here;
    // exclusive use makes a held port fail the bind instead.
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, (const char*)&one, sizeof one);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((u_short)port);
    addr.sin_addr.s_addr = htonl(0x7F000001);
    if (bind(s, (sockaddr*)&addr, sizeof addr) != 0 || listen(s, backlog) != 0) {
        last_error = WSAGetLastError();
        closesocket(s);
        return NET_INVALID;
    }
    return (net_socket)s;
}

int net_bound_port(net_socket listener) {
    sockaddr_in addr;
    int len = sizeof addr;
    if (getsockname((SOCKET)listener, (sockaddr*)&addr, &len) != 0) return -1;
    return ntohs(addr.sin_port);
}

net_socket net_accept(net_socket listener) {
    SOCKET c = accept((SOCKET)listener, nullptr, nullptr);
    if (c == INVALID_SOCKET) {
        last_error = WSAGetLastError();
        return NET_INVALID;
    }
    return (net_socket)c;
}

void net_set_timeouts(net_socket s, int receive_ms, int send_ms) {
    DWORD rcv = (DWORD)receive_ms, snd = (DWORD)send_ms;
    setsockopt((SOCKET)s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&rcv, sizeof rcv);
    setsockopt((SOCKET)s, SOL_SOCKET, SO_SNDTIMEO, (const char*)&snd, sizeof snd);
}

long net_recv(net_socket s, char* buffer, size_t size) {
    return recv((SOCKET)s, buffer, (int)size, 0);
}

long net_send(net_socket s, const void* data, size_t size, bool /*more*/) {
    int chunk = size > 0x40000000 ? 0x40000000 : (int)size;
    return send((SOCKET)s, (const char*)data, chunk, 0);
}

void net_close(net_socket s) {
    closesocket((SOCKET)s);
}

void net_close_graceful(net_socket s, size_t max_bytes, int max_ms) {
    SOCKET c = (SOCKET)s;
    // Request bytes left unread would make the close reset the connection and cut the
    // response's end; only then is it worth waiting. Otherwise the connection is closed at once.
    u_long pending = 0;
    if (ioctlsocket(c, FIONREAD, &pending) != 0 || pending == 0) {
        closesocket(c);
        return;
    }
    shutdown(c, SD_SEND);
    ULONGLONG deadline = GetTickCount64() + (ULONGLONG)max_ms;
    char sink[4096];
    size_t drained = 0;
    while (drained < max_bytes) {
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) break;
        ULONGLONG left = deadline - now;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(c, &readable);
        timeval tv = {(long)(left / 1000), (long)(left % 1000) * 1000};
        if (select(0, &readable, nullptr, nullptr, &tv) <= 0) break;
        int n = recv(c, sink, sizeof sink, 0);
        if (n <= 0) break;
        drained += (size_t)n;
    }
    closesocket(c);
}

// Words for the errors that starting a listener can meet, for systems whose message tables lack
// the Windows Sockets ones (Wine's do).
static const char* fallback_text(int error) {
    switch (error) {
    case WSAEADDRINUSE: return "Address already in use";
    case WSAEADDRNOTAVAIL: return "Cannot assign requested address";
    case WSAEACCES: return "Permission denied";
    case WSAENETDOWN: return "Network is down";
    case WSAEMFILE: return "Too many open sockets";
    case WSAENOBUFS: return "No buffer space available";
    case WSAEAFNOSUPPORT: return "Address family not supported";
    case WSAEINVAL: return "Invalid argument";
    default: return nullptr;
    }
}

const char* net_error_text() {
    static char text[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             (DWORD)last_error, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) --n;
    if (n == 0) {
        const char* words = fallback_text(last_error);
        if (words) return words;
        snprintf(text, sizeof text, "socket error %d", last_error);
        return text;
    }
    text[n] = '\0';
    return text;
}

// The URL holds only catalogue characters, digits and the format's own, and its quotes keep the
// "&" of the query from separating commands.
void open_in_browser(const char* url) {
    char command[512];
    snprintf(command, sizeof command, "start \"\" \"%s\"", url);
    (void)system(command);
}

// ---- Files ----

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

file_kind file_kind_of(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FILE_ABSENT
                                                                              : FILE_OTHER;
    }
    // A link is written through, as a plain open would: replacing it would replace the link. A
    // read-only file refuses the open, and must not lose its attribute to a replacement.
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                      FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY))
        return FILE_OTHER;
    // Device names (NUL, CON, COM1) have attributes too; only a file on a disk is regular.
    HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FILE_OTHER;
    bool disk = GetFileType(h) == FILE_TYPE_DISK;
    CloseHandle(h);
    return disk ? FILE_REGULAR : FILE_OTHER;
}

bool file_stage(const char* path, file_staging* staging) {
    static const char NAME[] = ".zorvane-halvex-XXXXXX";
    size_t length = strlen(path);
    if (length == 0 || length >= sizeof staging->target) return false;
    memcpy(staging->target, path, length + 1);
    size_t dir_length = 0;
    for (size_t i = 0; i < length; ++i)
        if (path[i] == '/' || path[i] == '\\' || path[i] == ':') dir_length = i + 1;
    if (dir_length + sizeof NAME > sizeof staging->temp) return false;
    memcpy(staging->temp, path, dir_length);
    memcpy(staging->temp + dir_length, NAME, sizeof NAME);
    int fd = mkstemp(staging->temp); // created exclusively, in binary mode
    if (fd < 0) return false;
    staging->stream = _fdopen(fd, "wb");
    if (!staging->stream) {
        _close(fd);
        remove(staging->temp);
        return false;
    }
    return true;
}

// The C runtime's errno for a Win32 error, as the runtime maps the errors of its own file calls.
static int errno_for(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_WRITE_PROTECT:
    case ERROR_NETWORK_ACCESS_DENIED:
        return EACCES;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
        return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
        return ENOMEM;
    default:
        return EINVAL;
    }
}

// The C runtime's rename refuses an existing target here; MoveFileEx replaces it.
bool file_commit(const file_staging* staging) {
    if (MoveFileExA(staging->temp, staging->target, MOVEFILE_REPLACE_EXISTING)) return true;
    errno = errno_for(GetLastError());
    return false;
}

// The console.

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
