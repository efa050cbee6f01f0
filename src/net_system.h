// What the POSIX sockets of net_posix.cpp need from the system beyond POSIX: each Unix-like
// system gives these in its own source (net_linux.cpp for Linux), chosen by CMake.
#pragma once

// A new IPv4 stream socket, non-blocking and closed on exec; -1 with errno set on failure.
int net_system_stream_socket();

// A connection from the listener's queue, non-blocking and closed on exec; -1 with errno set
// when there is none or it fails.
int net_system_accept(int listener);

// The bytes sent on the connected socket that its peer has not yet acknowledged; -1 on failure.
long net_system_unacknowledged(int fd);

// The bytes taken on the connected socket that are not yet sent to the peer; -1 on failure.
long net_system_unsent(int fd);
