#include "sending.h"

const ConnectionCalls NET_CONNECTION_CALLS = {net_wait,      net_accept,         net_recv_now,
                                              net_send_now,  net_unacknowledged, net_unsent,
                                              net_shut_send, net_close,          net_clock_ms};

long send_answer_rest(const ConnectionCalls& calls, NetSocket s, const NetAnswer& a, size_t sent) {
    if (sent < a.head_size)
        return calls.send_now(s, a.head + sent, a.head_size - sent, a.body, a.body_size);
    return calls.send_now(s, nullptr, 0, a.body + (sent - a.head_size), answer_size(a) - sent);
}
