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

/// Fills `p` (NET_WAIT_MAX entries) from `polls`; an entry that wants nothing gets `none`, which
/// the wait skips. False when `count` is out of range.
template <class Entry, class Handle>
bool poll_fill(Entry* p, const NetPoll* polls, int count, Handle none, PollFlags f) {
    if (count < 0 || count > NET_WAIT_MAX) return false;
    for (int i = 0; i < count; ++i) {
        short want = polls[i].want;
        p[i].fd = want ? (Handle)polls[i].socket : none;
        p[i].events = (short)(((want & NET_READABLE) ? f.readable : 0) |
                              ((want & NET_WRITABLE) ? f.writable : 0));
        p[i].revents = 0;
    }
    return true;
}

/// Sets each `got` from what the wait found; after a wait that found nothing or failed, none is
/// ready.
template <class Entry>
void poll_report(NetPoll* polls, const Entry* p, int count, int ready, PollFlags f) {
    for (int i = 0; i < count; ++i) {
        short r = ready > 0 ? p[i].revents : (short)0;
        polls[i].got =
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
