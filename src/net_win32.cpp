// Windows Sockets 2.
#include "net.h"
#include "net_poll.h"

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
    // Non-blocking, so that net_accept never waits; accepted connections inherit the mode.
    u_long non_blocking = 1;
    if (bind(s, (sockaddr*)&addr, sizeof addr) != 0 || listen(s, backlog) != 0 ||
        ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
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

int net_peer_port(NetSocket s) {
    sockaddr_in addr;
    int len = sizeof addr;
    return getpeername((SOCKET)s, (sockaddr*)&addr, &len) == 0 ? ntohs(addr.sin_port) : -1;
}

static const int ANSWER_BUFFER_BYTES = 64 * 1024;

NetSocket net_accept(NetSocket listener, NetAcceptFailure* failure) {
    // The listener does not block, and its connections inherit that.
    SOCKET c = accept((SOCKET)listener, nullptr, nullptr);
    if (c != INVALID_SOCKET) {
        // Windows does not tell when the client has an answer, only when the system has taken
        // it; a small send buffer keeps the two close together, so that the drain after the last
        // send covers the client's reading of what the system still held.
        int buffer = ANSWER_BUFFER_BYTES;
        setsockopt(c, SOL_SOCKET, SO_SNDBUF, (const char*)&buffer, sizeof buffer);
        return (NetSocket)c;
    }
    int error = WSAGetLastError();
    *failure = error == WSAEMFILE || error == WSAENOBUFS ? NET_ACCEPT_NO_DESCRIPTORS
                                                         : NET_ACCEPT_NONE_WAITING;
    return NET_INVALID;
}

void net_close(NetSocket s) {
    closesocket((SOCKET)s);
}

bool net_shut_send(NetSocket s) {
    return shutdown((SOCKET)s, SD_SEND) == 0;
}

long net_recv_now(NetSocket s, char* buffer, size_t size) {
    int n = recv((SOCKET)s, buffer, (int)(size < 0x40000000 ? size : 0x40000000), 0);
    if (n >= 0) return n;
    int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK ? NET_WOULD_BLOCK : -1;
}

long net_send_now(NetSocket s, const void* head, size_t head_size, const void* body,
                  size_t body_size) {
    // The count must fit the result: at most 1 GiB from the two together.
    const size_t most = 0x40000000;
    ULONG head_part = (ULONG)(head_size < most ? head_size : most);
    ULONG body_part = (ULONG)(body_size < most - head_part ? body_size : most - head_part);
    WSABUF parts[2] = {{head_part, (char*)head}, {body_part, (char*)body}};
    DWORD sent = 0;
    if (WSASend((SOCKET)s, parts, 2, &sent, 0, nullptr, nullptr) == 0) return (long)sent;
    return WSAGetLastError() == WSAEWOULDBLOCK ? NET_WOULD_BLOCK : -1;
}

// Windows keeps no count of what the peer has acknowledged that a program can read.
long net_unacknowledged(NetSocket) {
    return -1;
}

// Nor of what it has sent.
long net_unsent(NetSocket) {
    return -1;
}

// WSAPoll over entries of which at least one holds a socket: it fails at once otherwise.
static int wsa_poll(NetPoll* polls, int count, int timeout_ms) {
    static WSAPOLLFD p[NET_WAIT_MAX];
    static int at[NET_WAIT_MAX];
    static const PollFlags flags = {POLLRDNORM, POLLWRNORM, POLLERR | POLLHUP | POLLNVAL};
    int given = poll_fill(p, at, polls, count, flags);
    if (given < 0) return -1;
    int n = WSAPoll(p, (ULONG)given, timeout_ms < 0 ? -1 : timeout_ms);
    poll_report(polls, count, p, at, given, n, flags);
    return n == SOCKET_ERROR ? -1 : n;
}

static void sleep_ms(int ms) {
    Sleep(ms < 0 ? INFINITE : (DWORD)ms);
}

int net_wait(NetPoll* polls, int count, int timeout_ms) {
    return wait_or_sleep(polls, count, timeout_ms, wsa_poll, sleep_ms);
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
