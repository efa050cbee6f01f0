#include "sending.h"

const ConnectionCalls NET_CONNECTION_CALLS = {net_wait,      net_accept,      net_recv_now,
                                              net_send_now,  net_send_stored, net_unacknowledged,
                                              net_shut_send, net_close,       net_clock_ms};

long send_answer_rest(AnswerSender* sender, NetSocket s, const NetAnswer& a, size_t sent) {
    const ConnectionCalls& calls = *sender->calls;
    size_t total = answer_size(a);
    if (a.stored_at >= 0 && !sender->store_refused) {
        long n = calls.send_stored(s, a.stored_at + (long long)sent, total - sent);
        if (n != NET_REFUSED) return n;
        sender->store_refused = true;
    }
    if (sent < a.head_size)
        return calls.send_now(s, a.head + sent, a.head_size - sent, a.body, a.body_size);
    return calls.send_now(s, nullptr, 0, a.body + (sent - a.head_size), total - sent);
}
