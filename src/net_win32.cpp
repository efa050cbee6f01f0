// Windows Sockets 2.
#include "net.h"

#include <winsock2.h>

#include <windows.h>

#include <cstdio>

static int last_error;

bool net_startup() {
    WSADATA data;
    return WSAStartup(0x0202, &data) == 0;
}

NetSocket net_listen(int port, int backlog) {
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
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
    return (NetSocket)s;
}

int net_bound_port(NetSocket listener) {
    sockaddr_in addr;
    int len = sizeof addr;
    if (getsockname((SOCKET)listener, (sockaddr*)&addr, &len) != 0) {
        last_error = WSAGetLastError();
        return -1;
    }
    return ntohs(addr.sin_port);
}

// The time-outs of every accepted connection (see net_set_timeouts); 0 sets none.
static DWORD accepted_receive_ms, accepted_send_ms;

NetSocket net_accept(NetSocket listener) {
    // The listener blocks, because accepted sockets would inherit its mode; a look first keeps
    // accept from waiting.
    SOCKET l = (SOCKET)listener;
    fd_set waiting;
    FD_ZERO(&waiting);
    FD_SET(l, &waiting);
    timeval at_once = {0, 0};
    int ready = select(0, &waiting, nullptr, nullptr, &at_once);
    if (ready == SOCKET_ERROR) last_error = WSAGetLastError();
    if (ready <= 0) return NET_INVALID;
    SOCKET c = accept(l, nullptr, nullptr);
    if (c == INVALID_SOCKET) {
        last_error = WSAGetLastError();
        return NET_INVALID;
    }
    if (accepted_receive_ms != 0)
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, (const char*)&accepted_receive_ms,
                   sizeof accepted_receive_ms);
    if (accepted_send_ms != 0)
        setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, (const char*)&accepted_send_ms,
                   sizeof accepted_send_ms);
    return (NetSocket)c;
}

// Windows does not say that accepted sockets inherit the listener's time-outs, so net_accept
// sets them on each connection; the listener keeps none, and its accept stays unbounded.
void net_set_timeouts(NetSocket /*listener*/, int receive_ms, int send_ms) {
    accepted_receive_ms = (DWORD)receive_ms;
    accepted_send_ms = (DWORD)send_ms;
}

long net_recv(NetSocket s, char* buffer, size_t size) {
    return recv((SOCKET)s, buffer, (int)size, 0);
}

long net_send_gathered(NetSocket s, const void* head, size_t head_size, const void* body,
                       size_t body_size) {
    // The count must fit the result: at most 1 GiB from the two together.
    const size_t most = 0x40000000;
    ULONG head_part = (ULONG)(head_size < most ? head_size : most);
    ULONG body_part = (ULONG)(body_size < most - head_part ? body_size : most - head_part);
    WSABUF parts[2] = {{head_part, (char*)head}, {body_part, (char*)body}};
    DWORD sent = 0;
    if (WSASend((SOCKET)s, parts, 2, &sent, 0, nullptr, nullptr) != 0) return -1;
    return (long)sent;
}

void net_close(NetSocket s) {
    closesocket((SOCKET)s);
}

static_assert(NET_WAIT_MAX <= FD_SETSIZE, "select must hold every socket of one wait");

int net_wait_readable(const NetSocket* sockets, int count, int timeout_ms, bool* readable) {
    if (count < 0 || count > NET_WAIT_MAX) return -1;
    fd_set set;
    FD_ZERO(&set);
    for (int i = 0; i < count; ++i)
        FD_SET((SOCKET)sockets[i], &set);
    timeval limit = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int n = select(0, &set, nullptr, nullptr, timeout_ms < 0 ? nullptr : &limit);
    for (int i = 0; i < count; ++i)
        readable[i] = n > 0 && FD_ISSET((SOCKET)sockets[i], &set);
    return n == SOCKET_ERROR ? -1 : n;
}

long net_recv_now(NetSocket s, char* buffer, size_t size) {
    int n = recv((SOCKET)s, buffer, (int)(size < 0x40000000 ? size : 0x40000000), 0);
    if (n >= 0) return n;
    return WSAGetLastError() == WSAEWOULDBLOCK ? NET_WOULD_BLOCK : -1;
}

bool net_shut_send(NetSocket s) {
    u_long non_blocking = 1;
    return shutdown((SOCKET)s, SD_SEND) == 0 && ioctlsocket((SOCKET)s, FIONBIO, &non_blocking) == 0;
}

long long net_clock_ms() {
    return (long long)GetTickCount64();
}

// Words for the errors that starting a listener can meet, for systems whose message tables lack
// the Windows Sockets ones (Wine's do).
static const char* fallback_text(int error) {
    switch (error) {
    case WSAEADDRINUSE:
        return "Address already in use";
    case WSAEADDRNOTAVAIL:
        return "Cannot assign requested address";
    case WSAEACCES:
        return "Permission denied";
    case WSAENETDOWN:
        return "Network is down";
    case WSAEMFILE:
        return "Too many open sockets";
    case WSAENOBUFS:
        return "No buffer space available";
    case WSAEAFNOSUPPORT:
        return "Address family not supported";
    case WSAEINVAL:
        return "Invalid argument";
    default:
        return nullptr;
    }
}

const char* net_error_text() {
    static char text[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             (DWORD)last_error, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' '))
        --n;
    if (n == 0) {
        const char* words = fallback_text(last_error);
        if (words) return words;
        snprintf(text, sizeof text, "socket error %d", last_error);
        return text;
    }
    text[n] = '\0';
    return text;
}
