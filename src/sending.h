// How an answer reaches the system: the platform calls that the connection set goes through,
// which the unit tests replace with stand-ins, which answers go by reference, and the rest of an
// answer sent by reference or from where it lies.
#pragma once

#include "net.h"

#include <cstddef>

/// The platform calls that the set uses; the unit tests put stand-ins in their place.
struct ConnectionCalls {
    int (*wait)(NetPoll* polls, int count, int timeout_ms);
    NetSocket (*accept)(NetSocket listener, NetAcceptFailure* failure);
    long (*recv_now)(NetSocket s, char* buffer, size_t size);
    long (*send_now)(NetSocket s, const void* head, size_t head_size, const void* body,
                     size_t body_size);
    long (*send_stored)(NetSocket s, long long at, size_t size);
    long (*unacknowledged)(NetSocket s);
    long (*unsent)(NetSocket s);
    bool (*shut_send)(NetSocket s);
    void (*close)(NetSocket s);
    long long (*clock_ms)();
};

/// The net.h calls of the same names.
extern const ConnectionCalls NET_CONNECTION_CALLS;

inline size_t answer_size(const NetAnswer& a) {
    return a.head_size + a.body_size;
}

/// Whether an answer goes by reference from the store, where the system has one: a large one
/// does, since a copy makes the system allocate (and, on many kernels, zero) pages for all of
/// it on every send; a small one is cheaper to copy in one call (bench/README.md, "Which send").
#ifndef HALVEX_BY_REFERENCE_MIN
#define HALVEX_BY_REFERENCE_MIN (256 * 1024) // the bench builds its variants with others
#endif
inline bool goes_by_reference(const NetAnswer& a) {
    return answer_size(a) >= HALVEX_BY_REFERENCE_MIN;
}

/// Sends what is left of `answer` after its first `sent` bytes, never waiting: from the store
/// when it holds the answer and the system has not refused it, otherwise (from then on) in one
/// gathered send from the embedded arrays; the same bytes either way. The count taken,
/// NET_WOULD_BLOCK or -1.
long send_answer_rest(const ConnectionCalls& calls, NetSocket s, const NetAnswer& answer,
                      size_t sent);
