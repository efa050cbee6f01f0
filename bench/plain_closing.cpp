// The launcher without its closing set, to measure what the set costs: each connection is closed
// as soon as its response is sent, and the loop waits on the listener alone. Linked before the
// launcher's library, it stands in for src/closing.cpp, whose object is then never pulled in
// (a symbol missing here would show as a duplicate definition).
#include "closing.h"

const ClosingCalls NET_CLOSING_CALLS = {net_wait_readable, net_recv_now, net_shut_send, net_close,
                                        net_clock_ms};

void closing_hand_over(ClosingSet* set, NetSocket s) {
    set->calls->close(s);
}

void closing_wait_for_listener(ClosingSet* set, NetSocket listener) {
    bool readable = false;
    set->calls->wait_readable(&listener, 1, -1, &readable);
}
