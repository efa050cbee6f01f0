// POSIX sockets.
#include "net.h"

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

static int last_error;

bool net_startup() {
    // A banner written into a pipe whose reader has gone must not end the server.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

NetSocket net_listen(int port, int backlog) {
    // Non-blocking, so that net_accept never waits; accepted connections do not inherit it.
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
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((in_port_t)port);
    if (bind(fd, (sockaddr*)&addr, sizeof addr) != 0 || listen(fd, backlog) != 0) {
        last_error = errno;
        close(fd);
        return NET_INVALID;
    }
    return fd;
}

int net_bound_port(NetSocket listener) {
    sockaddr_in addr;
    socklen_t len = sizeof addr;
    if (getsockname((int)listener, (sockaddr*)&addr, &len) == 0) return ntohs(addr.sin_port);
    last_error = errno;
    return -1;
}

NetSocket net_accept(NetSocket listener) {
    int fd;
    do
        fd = accept4((int)listener, nullptr, nullptr, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EAGAIN && errno != EWOULDBLOCK) last_error = errno;
    return fd < 0 ? NET_INVALID : fd;
}

static timeval to_timeval(int ms) {
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (suseconds_t)(ms % 1000) * 1000;
    return tv;
}

// Accepted sockets inherit both time-outs from the listener. The listener itself never blocks,
// so they bound nothing there.
void net_set_timeouts(NetSocket listener, int receive_ms, int send_ms) {
    timeval rcv = to_timeval(receive_ms), snd = to_timeval(send_ms);
    setsockopt((int)listener, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
    setsockopt((int)listener, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
}

long net_recv(NetSocket s, char* buffer, size_t size) {
    return (long)recv((int)s, buffer, size, 0);
}

long net_send_gathered(NetSocket s, const void* head, size_t head_size, const void* body,
                       size_t body_size) {
    iovec parts[2] = {{const_cast<void*>(head), head_size}, {const_cast<void*>(body), body_size}};
    msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    return (long)sendmsg((int)s, &message, MSG_NOSIGNAL);
}

void net_close(NetSocket s) {
    close((int)s);
}

int net_wait_readable(const NetSocket* sockets, int count, int timeout_ms, bool* readable) {
    pollfd p[NET_WAIT_MAX];
    if (count < 0 || count > NET_WAIT_MAX) return -1;
    for (int i = 0; i < count; ++i)
        p[i] = {(int)sockets[i], POLLIN, 0};
    long long deadline = net_clock_ms() + timeout_ms;
    int n;
    while ((n = poll(p, (nfds_t)count, timeout_ms)) < 0 && errno == EINTR) {
        if (timeout_ms > 0) {
            long long left = deadline - net_clock_ms();
            timeout_ms = left > 0 ? (int)left : 0;
        }
    }
    for (int i = 0; i < count; ++i)
        readable[i] = n > 0 && p[i].revents != 0;
    return n;
}

long net_recv_now(NetSocket s, char* buffer, size_t size) {
    ssize_t n;
    do
        n = recv((int)s, buffer, size, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? NET_WOULD_BLOCK : -1;
    return (long)n;
}

bool net_shut_send(NetSocket s) {
    return shutdown((int)s, SHUT_WR) == 0;
}

long long net_clock_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

const char* net_error_text() {
    return strerror(last_error);
}
