// The launcher without its connection set, to measure what the set costs: one connection at a
// time, from accept to close, as a plain loop serves it; the loop waits on that connection alone
// (within the same bounds) and closes it as soon as its answer is taken. Linked before the
// launcher's library, it stands in for src/connections.cpp, whose object is then never pulled in
// (a symbol missing here would show as a duplicate definition).
#include "connections.h"

const ConnectionCalls NET_CONNECTION_CALLS = {net_wait,      net_accept,      net_recv_now,
                                              net_send_now,  net_send_stored, net_unacknowledged,
                                              net_shut_send, net_close,       net_clock_ms};

void connections_start(ConnectionSet* set, const ConnectionCalls* calls, ChooseAnswer choose) {
    set->calls = calls;
    set->choose = choose;
    set->count = 0;
    set->store_refused = false;
}

bool request_is_complete_head(const char*, size_t) {
    return true;
}

long send_answer_rest(ConnectionSet* set, NetSocket s, const NetAnswer& a, size_t sent) {
    size_t total = a.head_size + a.body_size;
    if (a.stored_at >= 0 && !set->store_refused) {
        long n = set->calls->send_stored(s, a.stored_at + (long long)sent, total - sent);
        if (n != NET_REFUSED) return n;
        set->store_refused = true;
    }
    if (sent < a.head_size)
        return set->calls->send_now(s, a.head + sent, a.head_size - sent, a.body, a.body_size);
    return set->calls->send_now(s, nullptr, 0, a.body + (sent - a.head_size), total - sent);
}

// Waits on the one connection for `want`, within `ms`.
static bool wait_for(const ConnectionCalls& calls, NetSocket s, short want, int ms) {
    NetPoll p = {s, want, 0};
    return calls.wait(&p, 1, ms) > 0;
}

void connections_turn(ConnectionSet* set, NetSocket listener) {
    const ConnectionCalls& calls = *set->calls;
    NetPoll l = {listener, NET_READABLE, 0};
    calls.wait(&l, 1, -1);
    NetAcceptFailure failure;
    NetSocket c = calls.accept(listener, &failure);
    if (c == NET_INVALID) return;
    long n = calls.recv_now(c, set->request, REQUEST_MAX);
    if (n == NET_WOULD_BLOCK && wait_for(calls, c, NET_READABLE, READING_MAX_MS))
        n = calls.recv_now(c, set->request, REQUEST_MAX);
    if (n > 0) {
        set->request[n] = '\0';
        const NetAnswer& a = *set->choose(set->request);
        size_t sent = 0, total = a.head_size + a.body_size;
        while (sent < total) {
            long k = send_answer_rest(set, c, a, sent);
            if (k == NET_WOULD_BLOCK && wait_for(calls, c, NET_WRITABLE, SENDING_IDLE_MAX_MS))
                continue;
            if (k <= 0) break;
            sent += (size_t)k;
        }
    }
    calls.close(c);
}
