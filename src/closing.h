// The closing set: connections whose response has gone out, kept open for a while so that
// request bytes that come later never meet a closed socket, which would make the system reset
// the response's unread end. Written once over the platform's readiness calls (net.h).
#pragma once

#include "net.h"

#include <cstddef>

/// How many connections may linger at once; beyond it the oldest is closed early.
constexpr int CLOSING_MAX = 32;
/// What a member may still send before it is closed: a client that sends more, or keeps its end
/// open longer, has no response left to lose.
constexpr size_t CLOSING_MAX_BYTES = size_t{256} * 1024;
constexpr int CLOSING_MAX_MS = 2000;
/// How long the listener is waited on alone before the members join the wait. A member's end of
/// stream is no reason to wake the loop while the next connection is on its way; what members
/// hold meanwhile waits harmlessly in their receive buffers.
constexpr int CLOSING_LISTENER_FIRST_MS = 5;

static_assert(CLOSING_MAX + 1 <= NET_WAIT_MAX, "one wait must hold the members and the listener");

/// The platform calls that the set uses; the unit tests put stand-ins in their place.
struct ClosingCalls {
    int (*wait_readable)(const NetSocket* sockets, int count, int timeout_ms, bool* readable);
    long (*recv_now)(NetSocket s, char* buffer, size_t size);
    bool (*shut_send)(NetSocket s);
    void (*close)(NetSocket s);
    long long (*clock_ms)();
};

/// net_wait_readable, net_recv_now, net_shut_send, net_close and net_clock_ms.
extern const ClosingCalls NET_CLOSING_CALLS;

struct ClosingMember {
    NetSocket socket;
    long long deadline_ms;
    size_t bytes_left;
};

/// Members oldest first. Starts as {&NET_CLOSING_CALLS} with no member.
struct ClosingSet {
    const ClosingCalls* calls;
    ClosingMember members[CLOSING_MAX];
    int count;
};

/// Takes over a connection whose response has been sent: stops its sending side and keeps it
/// until the client ends its stream, has sent CLOSING_MAX_BYTES more, or CLOSING_MAX_MS have
/// passed. When the set is full, members already done are closed first, then the oldest. Never
/// waits for a client; a connection that cannot be shut is closed at once.
void closing_hand_over(ClosingSet* set, NetSocket s);

/// Returns once the listener has a connection waiting, or the earliest member's time is up, or
/// the wait fails. Meanwhile it reads and discards what members send and closes those that are
/// done. With no member it waits on the listener alone, without limit.
void closing_wait_for_listener(ClosingSet* set, NetSocket listener);
