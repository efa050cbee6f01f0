// How an answer reaches the system: the platform calls that the connection set goes through,
// which the unit tests replace with stand-ins, and the rest of an answer sent from wherever the
// answers are kept.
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
    bool (*shut_send)(NetSocket s);
    void (*close)(NetSocket s);
    long long (*clock_ms)();
};

/// The net.h calls of the same names.
extern const ConnectionCalls NET_CONNECTION_CALLS;

/// Where the answers go out from: the calls, and whether the system has refused sending from
/// the stored answers (memory from then on).
struct AnswerSender {
    const ConnectionCalls* calls;
    bool store_refused;
};

inline size_t answer_size(const NetAnswer& a) {
    return a.head_size + a.body_size;
}

/// Sends what is left of `answer` after its first `sent` bytes, never waiting, from the stored
/// answers when they exist and have not been refused: the count taken, NET_WOULD_BLOCK or -1.
long send_answer_rest(AnswerSender* sender, NetSocket s, const NetAnswer& answer, size_t sent);
