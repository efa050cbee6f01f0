// POSIX sockets; what POSIX leaves to each system comes from net_system.h.
#include "net.h"
#include "net_poll.h"
#include "net_system.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

// Holds the errno of a failed net_listen or net_bound_port until net_error_text reads it, since
// any later system call may overwrite errno itself.
static int last_error;

bool net_startup() {
    // A banner written into a pipe whose reader has gone must not end the server.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

NetSocket net_listen(int port, int backlog) {
    // Non-blocking, so that net_accept never waits; net_accept makes each connection so too.
    int fd = net_system_stream_socket();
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
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((in_port_t)port);
    if (bind(fd, (sockaddr*)&addr, sizeof addr) != 0 || listen(fd, backlog) != 0) {
        // Taken before close, which can set errno and so hide why bind or listen failed.
        last_error = errno;
        close(fd);
        return NET_INVALID;
    }
    return fd;
}

int net_bound_port(NetSocket listener) {
    sockaddr_in addr;
    // Goes in as the room in addr and comes back as the length written, so it must be set before
    // the call.
    socklen_t len = sizeof addr;
    if (getsockname((int)listener, (sockaddr*)&addr, &len) == 0) return ntohs(addr.sin_port);
    last_error = errno;
    return -1;
}

int net_peer_port(NetSocket s) {
    sockaddr_in addr;
    socklen_t len = sizeof addr;
    return getpeername((int)s, (sockaddr*)&addr, &len) == 0 ? ntohs(addr.sin_port) : -1;
}

NetSocket net_accept(NetSocket listener, NetAcceptFailure* failure) {
    int fd;
    do
        fd = net_system_accept((int)listener);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) return fd;
    // Running out of descriptors or memory is told apart from an empty queue; every other error, a
    // connection aborted while queued among them, counts as none waiting.
    bool exhausted = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
    *failure = exhausted ? NET_ACCEPT_NO_DESCRIPTORS : NET_ACCEPT_NONE_WAITING;
    return NET_INVALID;
}

long net_recv_now(NetSocket s, char* buffer, size_t size) {
    ssize_t n;
    do
        n = recv((int)s, buffer, size, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    // A result of 0, the end of the peer's stream, is not an error and passes through as 0.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? NET_WOULD_BLOCK : -1;
    return (long)n;
}

// A send's result as net.h states it.
static long sent_or_why(ssize_t n) {
    if (n >= 0) return (long)n;
    return errno == EAGAIN || errno == EWOULDBLOCK ? NET_WOULD_BLOCK : -1;
}

long net_send_now(NetSocket s, const void* head, size_t head_size, const void* body,
                  size_t body_size) {
    // The count returned spans both parts: with a head of 100 bytes, 150 means the whole head and
    // 50 bytes of the body. sendmsg only reads the parts, but iovec has no const pointer, hence
    // the casts.
    iovec parts[2] = {{const_cast<void*>(head), head_size}, {const_cast<void*>(body), body_size}};
    msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    ssize_t n;
    do
        n = sendmsg((int)s, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return sent_or_why(n);
}

long net_unacknowledged(NetSocket s) {
    return net_system_unacknowledged((int)s);
}

long net_unsent(NetSocket s) {
    return net_system_unsent((int)s);
}

bool net_shut_send(NetSocket s) {
    return shutdown((int)s, SHUT_WR) == 0;
}

void net_close(NetSocket s) {
    close((int)s);
}

int net_wait(NetPoll* polls, int count, int timeout_ms) {
    // Static arrays are shared by all calls, so only one thread may be in here at a time.
    static pollfd p[NET_WAIT_MAX];
    static int at[NET_WAIT_MAX];
    static const PollFlags flags = {POLLIN, POLLOUT, POLLERR | POLLHUP | POLLNVAL};
    int given = poll_fill(p, at, polls, count, flags);
    if (given < 0) return -1;
    // A signal must not restart the full wait: interrupted 300 ms into 1000, poll goes on with
    // 700. A timeout of 0 or below is passed again unchanged, so a negative one still waits
    // without limit.
    long long deadline = net_clock_ms() + timeout_ms;
    int n;
    // With no entry, poll sleeps for the time asked.
    while ((n = poll(p, (nfds_t)given, timeout_ms)) < 0 && errno == EINTR) {
        if (timeout_ms > 0) {
            long long left = deadline - net_clock_ms();
            timeout_ms = left > 0 ? (int)left : 0;
        }
    }
    poll_report(polls, count, p, at, given, n, flags);
    return n;
}

long long net_clock_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12345. The monotonic clock
    // keeps deadlines right when the system's time is set.
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

const char* net_error_text() {
    return strerror(last_error);
}
