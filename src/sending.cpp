/*
 * Resumes a partly sent answer: with a 100-byte head and 150 bytes sent, it continues at body byte
 * 50.
 */
#include "sending.h"

long send_answer_rest(const ConnectionCalls& calls, NetSocket s, const NetAnswer& a, size_t sent) {
    if (sent < a.head_size)
        return calls.send_now(calls.state, s, a.head + sent, a.head_size - sent, a.body,
                              a.body_size);
    return calls.send_now(calls.state, s, nullptr, 0, a.body + (sent - a.head_size),
                          answer_size(a) - sent);
}
