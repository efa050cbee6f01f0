// Sockets: one listener on the loopback address, its connections, a small readiness wait and a
// clock for the closing set, and the system's error text. One source per platform implements it
// (net_posix.cpp, net_win32.cpp); nothing else includes a socket header.
#pragma once

#include <cstddef>
#include <cstdint>

typedef intptr_t NetSocket;
constexpr NetSocket NET_INVALID = -1;

/// Prepares the socket layer, and from here on makes a write to a closed pipe or socket fail
/// instead of ending the process. Returns false when sockets cannot be used at all.
bool net_startup();

/// A TCP socket listening on 127.0.0.1:port with the given backlog, or NET_INVALID with the
/// failing step's error kept for net_error_text(). The socket is never inherited by children.
NetSocket net_listen(int port, int backlog);

/// The port a listening socket is bound to (the chosen one when it was asked for port 0), or -1
/// with the error kept for net_error_text().
int net_bound_port(NetSocket listener);

/// Takes a connection that is waiting on the listener, never waiting for one: NET_INVALID when
/// none is waiting, and also on failure, with the error kept for net_error_text() then.
NetSocket net_accept(NetSocket listener);

/// Bounds every receive and send on the connections that `listener` accepts from now on: a call
/// that makes no progress for that long fails. POSIX connections inherit the bounds from the
/// listener; on Windows net_accept gives them to each connection.
void net_set_timeouts(NetSocket listener, int receive_ms, int send_ms);

/// One receive of at most `size` bytes, waiting within the connection's bound: the count, 0 when
/// the peer closed, negative on failure.
long net_recv(NetSocket s, char* buffer, size_t size);

/// One gathered send of `head` and then `body` (either may be empty): the number of bytes taken
/// from the two together, which may be fewer than offered; 0 or negative on failure. A vanished
/// peer never raises a signal.
long net_send_gathered(NetSocket s, const void* head, size_t head_size, const void* body,
                       size_t body_size);

/// Closes a connection at once.
void net_close(NetSocket s);

// ---- What the closing set (closing.h) is built on ----

/// The most sockets that one net_wait_readable takes.
constexpr int NET_WAIT_MAX = 64;

/// Waits until at least one of the `count` sockets (at most NET_WAIT_MAX) has something to read
/// (data, its end of stream or an error) or `timeout_ms` passes; a negative time waits without
/// limit, 0 only looks. Sets `readable[i]` for each socket. Returns how many are readable, 0 when
/// the time passed, negative on failure. A wait interrupted by a signal goes on for the time that
/// is left.
int net_wait_readable(const NetSocket* sockets, int count, int timeout_ms, bool* readable);

/// What net_recv_now returns when nothing has arrived yet.
constexpr long NET_WOULD_BLOCK = -2;

/// One receive of at most `size` bytes that never waits: the count, 0 when the peer closed,
/// NET_WOULD_BLOCK when nothing has arrived, -1 on failure.
long net_recv_now(NetSocket s, char* buffer, size_t size);

/// Stops the sending side of a connection, so that the peer sees the end of the response while
/// the connection can still receive, and makes its receives ready for net_recv_now. False when
/// the connection is already unusable.
bool net_shut_send(NetSocket s);

/// Milliseconds of a clock that never goes back.
long long net_clock_ms();

/// The system's description of the error that the last failing net_listen, net_bound_port or
/// net_accept kept.
const char* net_error_text();
