// Sockets: one listener on the loopback address, its non-blocking connections, a readiness wait
// and a clock for the connection set, the answers' shape, and the system's error text. One
// source per platform implements it (net_posix.cpp, with net_linux.cpp for what POSIX leaves
// to the system; net_win32.cpp); nothing else includes a socket header.
#pragma once

#include <cstddef>
#include <cstdint>

typedef intptr_t NetSocket;
constexpr NetSocket NET_INVALID = -1;

/// Prepares the socket layer, and from here on makes a write to a closed pipe or socket fail
/// instead of ending the process. Returns false when sockets cannot be used at all.
bool net_startup();

/// A TCP socket listening on 127.0.0.1:port with the given backlog, or NET_INVALID with the
/// failing step's error kept for net_error_text(). The socket is never inherited by children,
/// and the connections it accepts never block.
NetSocket net_listen(int port, int backlog);

/// The port a listening socket is bound to (the chosen one when it was asked for port 0), or -1
/// with the error kept for net_error_text().
int net_bound_port(NetSocket listener);

/// Why net_accept gave no connection.
enum NetAcceptFailure {
    NET_ACCEPT_NONE_WAITING,   // nothing waiting, or a failure that the next try may not meet
    NET_ACCEPT_NO_DESCRIPTORS, // the process or the system is out of descriptors or buffers
};

/// The peer's port of a connection, or -1 when the system no longer tells it.
int net_peer_port(NetSocket s);

/// Takes a connection that is waiting on the listener, never waiting for one. NET_INVALID when
/// there is none, with the reason in `failure`. The connection never blocks.
NetSocket net_accept(NetSocket listener, NetAcceptFailure* failure);

/// What the calls below return when they would have to wait.
constexpr long NET_WOULD_BLOCK = -2;

/// One receive of at most `size` bytes that never waits: the count, 0 when the peer closed,
/// NET_WOULD_BLOCK when nothing has arrived, -1 on failure. A signal never ends it early.
long net_recv_now(NetSocket s, char* buffer, size_t size);

/// One gathered send of `head` and then `body` (either may be empty) that never waits: the
/// number of bytes taken from the two together, which may be fewer than offered,
/// NET_WOULD_BLOCK when the connection takes nothing now, -1 on failure. A vanished peer never
/// raises a signal, and a signal never ends it early.
long net_send_now(NetSocket s, const void* head, size_t head_size, const void* body,
                  size_t body_size);

/// One answer: a header and a body, fixed for the life of the process, sent from where they
/// lie by net_send_now.
struct NetAnswer {
    const char* head;
    size_t head_size;
    const unsigned char* body;
    size_t body_size;
};

/// Bytes that the connection has taken but the peer has not yet acknowledged, or -1 where the
/// system does not tell.
long net_unacknowledged(NetSocket s);

/// Bytes that the connection has taken but not yet sent to the peer, held back by the peer's
/// window or the system's own limits, or -1 where the system does not tell.
long net_unsent(NetSocket s);

/// Stops the sending side of a connection, so that the peer sees the end of the answer while
/// the connection can still receive. False when the connection is already unusable.
bool net_shut_send(NetSocket s);

/// Closes a connection at once.
void net_close(NetSocket s);

/// What a socket is waited for, and what it was found to be; NET_TROUBLE, an error or a hang-up
/// pending, is found whatever was waited for.
enum : short { NET_READABLE = 1, NET_WRITABLE = 2, NET_TROUBLE = 4 };

struct NetPoll {
    NetSocket socket;
    short want; // NET_READABLE and NET_WRITABLE, or 0 to leave it out of the wait
    short got;
};

/// The most sockets that one net_wait takes.
constexpr int NET_WAIT_MAX = 1024;

/// Waits until at least one of the `count` sockets (at most NET_WAIT_MAX) is as wanted or
/// `timeout_ms` passes; a negative time waits without limit, 0 only looks. Sets each `got`. Returns
/// how many are ready, 0 when the time passed, negative on failure. An entry that wants nothing
/// is left out; with every entry left out, or none, the time passes and 0 is returned. A wait
/// interrupted by a signal goes on for the time that is left.
int net_wait(NetPoll* polls, int count, int timeout_ms);

/// Milliseconds of a clock that never goes back.
long long net_clock_ms();

/// The system's description of the error that the last failing net_listen or net_bound_port
/// kept.
const char* net_error_text();
