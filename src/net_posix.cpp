// POSIX sockets.
#include "net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int last_error;

bool net_startup() {
    // A banner written into a pipe whose reader has gone must not end the server.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

net_socket net_listen(int port, int backlog) {
    // Non-blocking, so that net_accept can take a waiting connection without a poll first;
    // accepted connections do not inherit it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        last_error = errno;
        return NET_INVALID;
    }
    // Here address reuse only allows a quick restart; a port held by a listener still fails.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(0x7F000001);
    if (bind(fd, (sockaddr*)&addr, sizeof addr) != 0 || listen(fd, backlog) != 0) {
        last_error = errno;
        close(fd);
        return NET_INVALID;
    }
    return fd;
}

int net_bound_port(net_socket listener) {
    sockaddr_in addr;
    socklen_t len = sizeof addr;
    if (getsockname((int)listener, (sockaddr*)&addr, &len) != 0) return -1;
    return ntohs(addr.sin_port);
}

static long long monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The closing set, oldest first: connections whose sending side is shut, read until the client
// ends its stream so that its late bytes never meet a closed socket.
struct closing_connection {
    int fd;
    long long deadline_ms;
    size_t bytes_left;
};
static closing_connection closing[NET_CLOSING_MAX];
static int closing_count;

// Reads and discards what has arrived; true when the member is done: end of stream, an error,
// or its byte limit reached.
static bool drain(closing_connection& m) {
    static char sink[16384];
    for (;;) {
        size_t want = m.bytes_left < sizeof sink ? m.bytes_left : sizeof sink;
        ssize_t n = recv(m.fd, sink, want, MSG_DONTWAIT);
        if (n > 0) {
            m.bytes_left -= (size_t)n;
            if (m.bytes_left == 0) return true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
}

// Drops the members closed meanwhile (their fd is -1), keeping the others in order.
static void compact_closing() {
    int kept = 0;
    for (int i = 0; i < closing_count; ++i)
        if (closing[i].fd >= 0) closing[kept++] = closing[i];
    closing_count = kept;
}

static void close_member(closing_connection& m) {
    close(m.fd);
    m.fd = -1;
}

// Closes a member before its client is done, taking what it holds first, so that the close
// finds no unread bytes to reset the connection over.
static void retire(closing_connection& m) {
    drain(m);
    close_member(m);
}

// Serves the closing set with the readiness that poll reported (`ready[i]` for member i), then
// closes what is done or past its deadline.
static void serve_closing(const pollfd* ready, long long now) {
    for (int i = 0; i < closing_count; ++i) {
        closing_connection& m = closing[i];
        if (ready[i].revents != 0 && drain(m))
            close_member(m);
        else if (m.deadline_ms <= now)
            retire(m);
    }
    compact_closing();
}

// How long the listener is waited on alone before the closing set joins the wait. A closing
// client's end of stream is no reason to wake the loop while the next connection is on its way;
// what members hold meanwhile waits harmlessly in their receive buffers.
static const int LISTENER_FIRST_MS = 5;

// Waits until the listener has a connection to take or the earliest deadline passes, serving
// the closing set meanwhile.
static void wait_for_listener(int listener) {
    if (closing_count > 0) {
        pollfd alone = {listener, POLLIN, 0};
        if (poll(&alone, 1, LISTENER_FIRST_MS) != 0) return;
    }
    pollfd p[NET_CLOSING_MAX + 1];
    for (int i = 0; i < closing_count; ++i)
        p[i] = {closing[i].fd, POLLIN, 0};
    p[closing_count] = {listener, POLLIN, 0};
    int timeout = -1;
    long long now = monotonic_ms();
    for (int i = 0; i < closing_count; ++i) {
        long long left = closing[i].deadline_ms - now;
        if (left < 0) left = 0;
        if (timeout < 0 || left < timeout) timeout = (int)left;
    }
    if (poll(p, (nfds_t)closing_count + 1, timeout) < 0) return;
    serve_closing(p, monotonic_ms());
}

net_socket net_accept(net_socket listener) {
    for (;;) {
        int fd = accept4((int)listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            last_error = errno;
            return NET_INVALID;
        }
        wait_for_listener((int)listener);
    }
}

static timeval to_timeval(int ms) {
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (suseconds_t)(ms % 1000) * 1000;
    return tv;
}

// Accepted sockets inherit both time-outs from the listener. The listener itself never blocks,
// so they bound nothing there.
void net_set_timeouts(net_socket listener, int receive_ms, int send_ms) {
    timeval rcv = to_timeval(receive_ms), snd = to_timeval(send_ms);
    setsockopt((int)listener, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
    setsockopt((int)listener, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
}

long net_recv(net_socket s, char* buffer, size_t size) {
    return (long)recv((int)s, buffer, size, 0);
}

long net_send_gathered(net_socket s, const void* head, size_t head_size, const void* body,
                       size_t body_size) {
    iovec parts[2] = {{const_cast<void*>(head), head_size}, {const_cast<void*>(body), body_size}};
    msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    return (long)sendmsg((int)s, &message, MSG_NOSIGNAL);
}

void net_close(net_socket s) {
    close((int)s);
}

void net_close_lingering(net_socket s, size_t max_bytes, int max_ms) {
    int fd = (int)s;
    if (shutdown(fd, SHUT_WR) != 0) {
        close(fd);
        return;
    }
    long long now = monotonic_ms();
    if (closing_count == NET_CLOSING_MAX) {
        // Full: first close whoever is done, then, if none is, the oldest member.
        pollfd p[NET_CLOSING_MAX];
        for (int i = 0; i < closing_count; ++i)
            p[i] = {closing[i].fd, POLLIN, 0};
        if (poll(p, (nfds_t)closing_count, 0) >= 0) serve_closing(p, now);
        if (closing_count == NET_CLOSING_MAX) {
            retire(closing[0]);
            compact_closing();
        }
    }
    closing[closing_count++] = {fd, now + max_ms, max_bytes};
}

const char* net_error_text() {
    return strerror(last_error);
}
