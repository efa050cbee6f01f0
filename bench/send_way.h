// For the bench: what its launchers with another way of sending an answer share. Each is the
// launcher with one source of bench/ (send_memfd.cpp, send_executable.cpp, send_spliced.cpp)
// linked before the launcher's library in the place of src/sending.cpp, whose object is then
// never pulled in; it sends every answer by its way, and by the launcher's gathered send where
// its way cannot be had.
#pragma once

#include "sending.h"

#include <cerrno>
#include <sys/socket.h>

// A result as net.h states it.
inline long sent_or_why(long n) {
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EWOULDBLOCK ? NET_WOULD_BLOCK : -1;
}

// The rest of a header, marked as followed by more, so that it leaves with the body.
inline long send_head_rest(NetSocket s, const NetAnswer& a, size_t from) {
    ssize_t n;
    do
        n = send((int)s, a.head + from, a.head_size - from, MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
    while (n < 0 && errno == EINTR);
    return sent_or_why((long)n);
}

// The launcher's own gathered send of what is left.
inline long send_copy(const ConnectionCalls& calls, NetSocket s, const NetAnswer& a, size_t sent) {
    if (sent < a.head_size)
        return calls.send_now(calls.state, s, a.head + sent, a.head_size - sent, a.body,
                              a.body_size);
    return calls.send_now(calls.state, s, nullptr, 0, a.body + (sent - a.head_size),
                          answer_size(a) - sent);
}

// Up to 8 answers, each with what its way made for it once, on its first send.
struct Made {
    const NetAnswer* answer;
    long long value; // -1 when the way could not be had
};
inline Made made[8];

// What `make` gave for `a`, made on its first call.
inline long long made_for(const NetAnswer& a, long long (*make)(const NetAnswer&)) {
    for (Made& m : made) {
        if (m.answer == &a) return m.value;
        if (!m.answer) {
            m = {&a, make(a)};
            return m.value;
        }
    }
    return -1;
}
