#include "closing.h"

const ClosingCalls NET_CLOSING_CALLS = {net_wait_readable, net_recv_now, net_shut_send, net_close,
                                        net_clock_ms};

// Reads and discards what has arrived; true when the member is done: its end of stream, an
// error, or its byte limit reached.
static bool drain(const ClosingCalls& calls, ClosingMember& m) {
    static char sink[16384];
    for (;;) {
        size_t want = m.bytes_left < sizeof sink ? m.bytes_left : sizeof sink;
        long n = calls.recv_now(m.socket, sink, want);
        if (n == NET_WOULD_BLOCK) return false;
        if (n <= 0) return true;
        m.bytes_left -= (size_t)n;
        if (m.bytes_left == 0) return true;
    }
}

// Closes a member whose client has nothing more to lose.
static void close_finished(const ClosingCalls& calls, ClosingMember& m) {
    calls.close(m.socket);
    m.socket = NET_INVALID;
}

// Closes a member before its client is done, taking what it holds first, so that the close
// finds no unread bytes to reset the connection over.
static void close_early(const ClosingCalls& calls, ClosingMember& m) {
    drain(calls, m);
    close_finished(calls, m);
}

// Drops the members closed meanwhile, keeping the others in order.
static void compact(ClosingSet* set) {
    int kept = 0;
    for (int i = 0; i < set->count; ++i)
        if (set->members[i].socket != NET_INVALID) set->members[kept++] = set->members[i];
    set->count = kept;
}

// Drains the members that the wait found readable (`readable[i]` for member i), then closes
// what is done or past its deadline.
static void serve_members(ClosingSet* set, const bool* readable, long long now) {
    for (int i = 0; i < set->count; ++i) {
        ClosingMember& m = set->members[i];
        if (readable[i] && drain(*set->calls, m))
            close_finished(*set->calls, m);
        else if (m.deadline_ms <= now)
            close_early(*set->calls, m);
    }
    compact(set);
}

// The sockets of every member, and the listener after them when it is given.
static int gather(const ClosingSet* set, NetSocket listener, NetSocket* sockets) {
    for (int i = 0; i < set->count; ++i)
        sockets[i] = set->members[i].socket;
    if (listener == NET_INVALID) return set->count;
    sockets[set->count] = listener;
    return set->count + 1;
}

void closing_hand_over(ClosingSet* set, NetSocket s) {
    const ClosingCalls& calls = *set->calls;
    if (!calls.shut_send(s)) {
        calls.close(s);
        return;
    }
    long long now = calls.clock_ms();
    if (set->count == CLOSING_MAX) {
        NetSocket sockets[NET_WAIT_MAX];
        bool readable[NET_WAIT_MAX] = {};
        int count = gather(set, NET_INVALID, sockets);
        if (calls.wait_readable(sockets, count, 0, readable) >= 0)
            serve_members(set, readable, now);
        if (set->count == CLOSING_MAX) {
            close_early(calls, set->members[0]);
            compact(set);
        }
    }
    set->members[set->count++] = {s, now + CLOSING_MAX_MS, CLOSING_MAX_BYTES};
}

void closing_wait_for_listener(ClosingSet* set, NetSocket listener) {
    const ClosingCalls& calls = *set->calls;
    bool readable[NET_WAIT_MAX] = {};
    if (set->count > 0 &&
        calls.wait_readable(&listener, 1, CLOSING_LISTENER_FIRST_MS, readable) != 0)
        return;
    NetSocket sockets[NET_WAIT_MAX];
    int count = gather(set, listener, sockets);
    long long now = calls.clock_ms();
    int timeout = -1;
    for (int i = 0; i < set->count; ++i) {
        long long left = set->members[i].deadline_ms - now;
        if (left < 0) left = 0;
        if (timeout < 0 || left < timeout) timeout = (int)left;
    }
    if (calls.wait_readable(sockets, count, timeout, readable) < 0) return;
    serve_members(set, readable, calls.clock_ms());
}
