// How an answer reaches the system: the platform calls that the connection set goes through,
// which the unit tests replace with stand-ins, and the rest of an answer sent from where it lies.
#pragma once

#include "net.h"

#include <cstddef>

/// The platform calls that the set uses, each given `state`; the unit tests put stand-ins in
/// their place, with a world of their own as the state.
struct ConnectionCalls {
    void* state;
    int (*wait)(void* state, NetPoll* polls, int count, int timeout_ms);
    NetSocket (*accept)(void* state, NetSocket listener, NetAcceptFailure* failure);
    long (*recv_now)(void* state, NetSocket s, char* buffer, size_t size);
    long (*send_now)(void* state, NetSocket s, const void* head, size_t head_size, const void* body,
                     size_t body_size);
    long (*unacknowledged)(void* state, NetSocket s);
    long (*unsent)(void* state, NetSocket s);
    bool (*shut_send)(void* state, NetSocket s);
    void (*close)(void* state, NetSocket s);
    long long (*clock_ms)(void* state);
};

/// The net.h calls of the same names; they keep no state.
extern const ConnectionCalls NET_CONNECTION_CALLS;

inline size_t answer_size(const NetAnswer& a) {
    return a.head_size + a.body_size;
}

/// Sends what is left of `answer` after its first `sent` bytes in one gathered send from the
/// embedded arrays, never waiting: the count taken, NET_WOULD_BLOCK or -1. On loopback, the only
/// network this server uses, the copy costs less than sending the pages by reference (see
/// bench/README.md).
long send_answer_rest(const ConnectionCalls& calls, NetSocket s, const NetAnswer& answer,
                      size_t sent);
