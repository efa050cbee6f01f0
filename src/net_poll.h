#pragma once
// How a wait's NetPoll entries become a poll-style array and back. Both systems wait the same way
// (poll and WSAPoll take an array of socket, events and revents); each passes its own flag values.
// And a wait over a call that, like WSAPoll, refuses an array without a socket to wait on.
#include "net.h"

struct PollFlags {
    short readable;
    short writable;
    short trouble; // an error, a hang-up or a bad socket
};

/// Fills `p` (NET_WAIT_MAX entries) with the entries of `polls` that want something, and `at`
/// with where each came from, so that the system never sees an entry it would have to skip: a
/// set whose draining members sit out a wait costs it nothing for them. Returns how many, or -1
/// when `count` is out of range.
template <class Entry>
int poll_fill(Entry* p, int* at, const NetPoll* polls, int count, PollFlags f) {
    if (count < 0 || count > NET_WAIT_MAX) return -1;
    int n = 0;
    for (int i = 0; i < count; ++i) {
        short want = polls[i].want;
        if (!want) continue;
        p[n].fd = (decltype(p[n].fd))polls[i].socket;
        p[n].events = (short)(((want & NET_READABLE) ? f.readable : 0) |
                              ((want & NET_WRITABLE) ? f.writable : 0));
        p[n].revents = 0;
        at[n++] = i;
    }
    return n;
}

/// Sets every `got` of the `count` entries from what the wait found for the `n` it was given;
/// the others, and all after a wait that found nothing or failed, are not ready.
template <class Entry>
void poll_report(NetPoll* polls, int count, const Entry* p, const int* at, int n, int ready,
                 PollFlags f) {
    for (int i = 0; i < count; ++i)
        polls[i].got = 0;
    for (int k = 0; ready > 0 && k < n; ++k) {
        short r = p[k].revents;
        polls[at[k]].got =
            (short)(((r & f.readable) ? NET_READABLE : 0) | ((r & f.writable) ? NET_WRITABLE : 0) |
                    ((r & f.trouble) ? NET_TROUBLE : 0));
    }
}

/// A wait as net_wait states it, over a `poll` (NetPoll entries, count, time) that fails at once
/// when no entry holds a socket to wait on, as WSAPoll does for an array without a valid socket
/// and for an empty one: with nothing to wait on, `sleep_ms` lets the time pass (negative:
/// without end) and nothing is ready.
template <class Poll, class Sleep>
int wait_or_sleep(NetPoll* polls, int count, int timeout_ms, Poll poll, Sleep sleep_ms) {
    if (count < 0 || count > NET_WAIT_MAX) return -1;
    bool any = false;
    for (int i = 0; i < count; ++i)
        any = any || polls[i].want != 0;
    if (any) return poll(polls, count, timeout_ms);
    for (int i = 0; i < count; ++i)
        polls[i].got = 0;
    sleep_ms(timeout_ms);
    return 0;
}
