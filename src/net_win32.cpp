// Windows Sockets 2.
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
    return (net_socket)s;
}

int net_bound_port(net_socket listener) {
    sockaddr_in addr;
    int len = sizeof addr;
    if (getsockname((SOCKET)listener, (sockaddr*)&addr, &len) != 0) return -1;
    return ntohs(addr.sin_port);
}

// The closing set, oldest first: connections whose sending side is shut, read until the client
// ends its stream so that its late bytes never meet a closed socket. Members are non-blocking.
struct closing_connection {
    SOCKET socket;
    ULONGLONG deadline_ms;
    size_t bytes_left;
};
static closing_connection closing[NET_CLOSING_MAX];
static int closing_count;
static_assert(NET_CLOSING_MAX + 1 <= FD_SETSIZE, "select must hold the set and the listener");

// Reads and discards what has arrived; true when the member is done: end of stream, an error,
// or its byte limit reached.
static bool drain(closing_connection& m) {
    static char sink[16384];
    for (;;) {
        int want = m.bytes_left < sizeof sink ? (int)m.bytes_left : (int)sizeof sink;
        int n = recv(m.socket, sink, want, 0);
        if (n > 0) {
            m.bytes_left -= (size_t)n;
            if (m.bytes_left == 0) return true;
            continue;
        }
        return !(n < 0 && WSAGetLastError() == WSAEWOULDBLOCK);
    }
}

static void close_member(closing_connection& m) {
    closesocket(m.socket);
    m.socket = INVALID_SOCKET;
}

// Closes a member before its client is done, taking what it holds first, so that the close
// finds no unread bytes to reset the connection over.
static void retire(closing_connection& m) {
    drain(m);
    close_member(m);
}

// Drops the members closed meanwhile, keeping the others in order.
static void compact_closing() {
    int kept = 0;
    for (int i = 0; i < closing_count; ++i)
        if (closing[i].socket != INVALID_SOCKET) closing[kept++] = closing[i];
    closing_count = kept;
}

// Serves the members that `readable` holds, then closes what is done or past its deadline.
static void serve_closing(const fd_set& readable, ULONGLONG now) {
    for (int i = 0; i < closing_count; ++i) {
        closing_connection& m = closing[i];
        bool ready = FD_ISSET(m.socket, &readable) != 0;
        if (ready && drain(m))
            close_member(m);
        else if (m.deadline_ms <= now)
            retire(m);
    }
    compact_closing();
}

// Fills `readable` with the members and, when given, the listener; returns the time until the
// earliest deadline.
static timeval fill_closing(fd_set& readable, SOCKET listener) {
    FD_ZERO(&readable);
    if (listener != INVALID_SOCKET) FD_SET(listener, &readable);
    ULONGLONG now = GetTickCount64(), left = 0;
    for (int i = 0; i < closing_count; ++i) {
        FD_SET(closing[i].socket, &readable);
        ULONGLONG l = closing[i].deadline_ms > now ? closing[i].deadline_ms - now : 0;
        if (i == 0 || l < left) left = l;
    }
    return timeval{(long)(left / 1000), (long)(left % 1000) * 1000};
}

// The time-outs of every accepted connection (see net_set_timeouts); 0 sets none.
static DWORD accepted_receive_ms, accepted_send_ms;

static net_socket accept_one(SOCKET listener) {
    SOCKET c = accept(listener, nullptr, nullptr);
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
    return (net_socket)c;
}

// How long the listener is waited on alone before the closing set joins the wait. A closing
// client's end of stream is no reason to wake the loop while the next connection is on its way;
// what members hold meanwhile waits harmlessly in their receive buffers.
static const long LISTENER_FIRST_MS = 5;

net_socket net_accept(net_socket listener) {
    SOCKET l = (SOCKET)listener;
    if (closing_count > 0) {
        fd_set alone;
        FD_ZERO(&alone);
        FD_SET(l, &alone);
        timeval first = {0, LISTENER_FIRST_MS * 1000};
        if (select(0, &alone, nullptr, nullptr, &first) != 0) return accept_one(l);
    }
    // With members to serve, wait for the listener and them together; accept only once a
    // connection is waiting.
    while (closing_count > 0) {
        fd_set readable;
        timeval timeout = fill_closing(readable, l);
        if (select(0, &readable, nullptr, nullptr, &timeout) == SOCKET_ERROR) break;
        serve_closing(readable, GetTickCount64());
        if (FD_ISSET(l, &readable)) break;
    }
    return accept_one(l);
}

// Windows does not say that accepted sockets inherit the listener's time-outs, so net_accept
// sets them on each connection; the listener keeps none, and its accept stays unbounded.
void net_set_timeouts(net_socket /*listener*/, int receive_ms, int send_ms) {
    accepted_receive_ms = (DWORD)receive_ms;
    accepted_send_ms = (DWORD)send_ms;
}

long net_recv(net_socket s, char* buffer, size_t size) {
    return recv((SOCKET)s, buffer, (int)size, 0);
}

long net_send_gathered(net_socket s, const void* head, size_t head_size, const void* body,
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

void net_close(net_socket s) {
    closesocket((SOCKET)s);
}

void net_close_lingering(net_socket s, size_t max_bytes, int max_ms) {
    SOCKET c = (SOCKET)s;
    u_long non_blocking = 1;
    if (shutdown(c, SD_SEND) != 0 || ioctlsocket(c, FIONBIO, &non_blocking) != 0) {
        closesocket(c);
        return;
    }
    ULONGLONG now = GetTickCount64();
    if (closing_count == NET_CLOSING_MAX) {
        // Full: first close whoever is done, then, if none is, the oldest member.
        fd_set readable;
        fill_closing(readable, INVALID_SOCKET);
        timeval at_once = {0, 0};
        if (select(0, &readable, nullptr, nullptr, &at_once) != SOCKET_ERROR)
            serve_closing(readable, now);
        if (closing_count == NET_CLOSING_MAX) {
            retire(closing[0]);
            compact_closing();
        }
    }
    closing[closing_count++] = {c, now + (ULONGLONG)max_ms, max_bytes};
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
