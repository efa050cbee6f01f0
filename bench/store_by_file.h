// What the bench's two other stores share: the answers laid end to end at the offsets that
// net_store_answers gives them (header first, as in the launcher's own store), and the header's
// send ahead of a body that goes out by another call.
#pragma once

#include "net.h"

#include <cerrno>
#include <sys/socket.h>

struct StoredAnswer {
    const NetAnswer* answer;
    long long at;
};

static StoredAnswer laid_out[8];
static int laid_out_count;

// Gives the answers their offsets, one after another.
static void lay_out(NetAnswer* const* answers, int count) {
    long long at = 0;
    laid_out_count = 0;
    for (int i = 0; i < count && i < 8; ++i) {
        answers[i]->stored_at = at;
        laid_out[laid_out_count++] = {answers[i], at};
        at += (long long)(answers[i]->head_size + answers[i]->body_size);
    }
}

// The answer that holds offset `at`, with `at` made relative to its start.
static const NetAnswer* answer_at(long long* at) {
    for (int i = 0; i < laid_out_count; ++i) {
        const NetAnswer& a = *laid_out[i].answer;
        long long start = laid_out[i].at;
        if (*at >= start && *at < start + (long long)(a.head_size + a.body_size)) {
            *at -= start;
            return &a;
        }
    }
    return nullptr;
}

// The rest of a header, marked as followed by more.
static long send_head_rest(NetSocket s, const NetAnswer& a, size_t from) {
    ssize_t n;
    do
        n = send((int)s, a.head + from, a.head_size - from, MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
    while (n < 0 && errno == EINTR);
    if (n >= 0) return (long)n;
    return errno == EAGAIN || errno == EWOULDBLOCK ? NET_WOULD_BLOCK : -1;
}
