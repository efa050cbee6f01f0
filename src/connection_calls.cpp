// The net.h calls as the connection set takes them, in an object of their own, so that a bench
// launcher can put another send_answer_rest in the place of sending.cpp's.
#include "sending.h"

// The unnamed first parameter receives the table's `state`, which is ignored since net_wait takes
// no context. The set passes a timeout of 0 for a mere look and -1 for no limit.
static int with_no_state_wait(void*, NetPoll* polls, int count, int timeout_ms) {
    return net_wait(polls, count, timeout_ms);
}

static NetSocket with_no_state_accept(void*, NetSocket listener, NetAcceptFailure* failure) {
    return net_accept(listener, failure);
}

// The set tells the results apart: 0 is the client's end of stream, NET_WOULD_BLOCK means nothing
// has come yet, and any other negative value closes the member as failed.
static long with_no_state_recv_now(void*, NetSocket s, char* buffer, size_t size) {
    return net_recv_now(s, buffer, size);
}

static long with_no_state_send_now(void*, NetSocket s, const void* head, size_t head_size,
                                   const void* body, size_t body_size) {
    return net_send_now(s, head, head_size, body, body_size);
}

// A negative count must come through unchanged: the set takes it as delivery unknown, and 0 as the
// whole answer acknowledged.
static long with_no_state_unacknowledged(void*, NetSocket s) {
    return net_unacknowledged(s);
}

static long with_no_state_unsent(void*, NetSocket s) {
    return net_unsent(s);
}

static bool with_no_state_shut_send(void*, NetSocket s) {
    return net_shut_send(s);
}

static void with_no_state_close(void*, NetSocket s) {
    net_close(s);
}

static long long with_no_state_clock_ms(void*) {
    return net_clock_ms();
}

// Filled by position, `state` first. The unacknowledged and unsent wrappers share one signature,
// so swapping them would still compile.
const ConnectionCalls NET_CONNECTION_CALLS = {nullptr,
                                              with_no_state_wait,
                                              with_no_state_accept,
                                              with_no_state_recv_now,
                                              with_no_state_send_now,
                                              with_no_state_unacknowledged,
                                              with_no_state_unsent,
                                              with_no_state_shut_send,
                                              with_no_state_close,
                                              with_no_state_clock_ms};
