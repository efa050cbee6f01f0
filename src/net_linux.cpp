// Linux's sockets: the flags of socket and accept4, and the send queue's fill by SIOCOUTQ and
// SIOCOUTQNSD.
#include "net_system.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

int net_system_stream_socket() {
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

int net_system_accept(int listener) {
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

long net_system_unacknowledged(int fd) {
    // Linux counts the bytes not yet acknowledged, those on the wire included.
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0) return -1;
    return queued;
}

long net_system_unsent(int fd) {
    // Linux counts the bytes of the send queue that it has not yet put on the wire.
    int waiting = 0;
    if (ioctl(fd, SIOCOUTQNSD, &waiting) != 0) return -1;
    return waiting;
}
