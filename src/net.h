// Sockets: one listener on the loopback address, its connections, and the system's error text.
// One source per platform implements it (net_posix.cpp, net_win32.cpp); nothing else includes a
// socket header.
#pragma once

#include <cstddef>
#include <cstdint>

typedef intptr_t net_socket;
constexpr net_socket NET_INVALID = -1;

/// Prepares the socket layer, and from here on makes a write to a closed pipe or socket fail
/// instead of ending the process. Returns false when sockets cannot be used at all.
bool net_startup();

/// A TCP socket listening on 127.0.0.1:port with the given backlog, or NET_INVALID with the
/// failing step's error kept for net_error_text(). The socket is never inherited by children.
net_socket net_listen(int port, int backlog);

/// The port a listening socket is bound to (the chosen one when it was asked for port 0).
int net_bound_port(net_socket listener);

/// How many connections may linger in the closing set (see net_close_lingering) at once.
constexpr int NET_CLOSING_MAX = 32;

/// Waits until a connection arrives and accepts it; NET_INVALID on failure. While it waits it
/// reads and discards what the closing connections send, and closes those that are done.
net_socket net_accept(net_socket listener);

/// Bounds every receive and send on the connections that `listener` accepts from now on: a call
/// that makes no progress for that long fails. Set once, so that no connection pays for it.
void net_set_timeouts(net_socket listener, int receive_ms, int send_ms);

/// One receive of at most `size` bytes: the count, 0 when the peer closed, negative on failure.
long net_recv(net_socket s, char* buffer, size_t size);

/// One gathered send of `head` and then `body` (either may be empty): the number of bytes taken
/// from the two together, which may be fewer than offered; 0 or negative on failure. A vanished
/// peer never raises a signal.
long net_send_gathered(net_socket s, const void* head, size_t head_size, const void* body,
                       size_t body_size);

/// Closes a connection at once.
void net_close(net_socket s);

/// Closes a connection whose response has been sent, without letting request bytes that come
/// later make the system reset the response's unread end. It stops sending at once and hands
/// the connection to the closing set, whose members net_accept reads and discards; a member is
/// closed at the client's end of stream, after `max_bytes`, after `max_ms`, or, the oldest one,
/// when the set is full. Never waits for the client.
void net_close_lingering(net_socket s, size_t max_bytes, int max_ms);

/// The system's description of the last failed socket call.
const char* net_error_text();
