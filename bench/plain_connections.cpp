// The launcher without its connection set, to measure what the set costs: one connection at a
// time, from accept to close, as a plain loop serves it; the loop waits on that connection alone
// (within the same bounds) and closes it as soon as its answer is taken. Linked before the
// launcher's library, it stands in for src/connections.cpp, whose object is then never pulled in
// (a symbol missing here would show as a duplicate definition).
#include "connections.h"

void connections_start(ConnectionSet* set, const ConnectionCalls* calls, ChooseAnswer choose) {
    set->calls = calls;
    set->choose = choose;
    set->count = 0;
}

// Waits on the one connection for `want`, within `ms`.
static bool wait_for(const ConnectionCalls& calls, NetSocket s, short want, int ms) {
    NetPoll p = {s, want, 0};
    return calls.wait(calls.state, &p, 1, ms) > 0;
}

void connections_turn(ConnectionSet* set, NetSocket listener) {
    const ConnectionCalls& calls = *set->calls;
    NetPoll l = {listener, NET_READABLE, 0};
    calls.wait(calls.state, &l, 1, -1);
    NetAcceptFailure failure;
    NetSocket c = calls.accept(calls.state, listener, &failure);
    if (c == NET_INVALID) return;
    long n = calls.recv_now(calls.state, c, set->request, REQUEST_MAX);
    if (n == NET_WOULD_BLOCK && wait_for(calls, c, NET_READABLE, READING_MAX_MS))
        n = calls.recv_now(calls.state, c, set->request, REQUEST_MAX);
    if (n > 0) {
        set->request[n] = '\0';
        const NetAnswer& a = *set->choose(set->request);
        size_t sent = 0, total = answer_size(a);
        while (sent < total) {
            long k = send_answer_rest(calls, c, a, sent);
            if (k == NET_WOULD_BLOCK && wait_for(calls, c, NET_WRITABLE, SENDING_IDLE_MAX_MS))
                continue;
            if (k <= 0) break;
            sent += (size_t)k;
        }
    }
    calls.close(calls.state, c);
}
