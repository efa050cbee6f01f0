// Stand-in sockets and a stand-in clock for the connection set, as one world that the set's
// calls are given as their state, so that two sets can each have their own: socket s (2 and up)
// is peers[s], 1 is the listener. A wait that finds nothing ready lets its whole time pass at
// once.
#pragma once

#include "net_poll.h"
#include "sending.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

constexpr NetSocket LISTENER = 1;
constexpr size_t UNLIMITED = SIZE_MAX;

struct Peer {
    std::string request;     // what the client has sent and the set not yet read
    size_t late = 0;         // bytes sent after the request, not yet read
    size_t late_read = 0;    // of those, read and discarded
    bool ended = false;      // the client ended its stream after them
    bool recv_fails = false; // the connection was reset
    size_t room = UNLIMITED; // what the system takes of the answer now
    bool send_fails = false;
    long unacknowledged = 0; // what the stand-in system says, -1 for "it does not tell"
    long unsent = -1;        // of those, not yet on the wire; -1: all of them
    std::string received;    // the answer as taken by the system
    bool shut = false, closed = false;
    long long closed_at_ms = 0;
    size_t unread_at_close = 0;
    // At `later_ms` the client sends `later_request` and the system takes `later_room` more:
    // what a wait that has already found nothing does not see.
    long long later_ms = LLONG_MAX;
    std::string later_request;
    size_t later_room = 0;
    // The client sends a byte just as the set's read after the answer finds nothing: it
    // arrives after that last read.
    bool byte_after_last_read = false;
};

// The systems' readiness calls differ where an array holds no socket to wait on: poll sleeps
// for the time asked (POSIX), WSAPoll fails at once (Microsoft's reference). net_win32 puts
// wait_or_sleep in front of WSAPoll; the set's rules hold with either.
enum WaitRule { POSIX_POLL, WSA_POLL };

struct FakeWait {
    std::vector<NetPoll> polls;
    int timeout_ms;
};

struct FakeNet {
    std::vector<Peer> peers = std::vector<Peer>(64);
    std::vector<NetSocket> pending; // waiting on the listener
    bool out_of_descriptors = false;
    int descriptors_left = -1; // what accepting may still open, as a process's limit counts;
                               // -1: no limit
    int failing_waits = 0;     // how many of the next waits fail at once
    long long now_ms = 1000;
    std::vector<FakeWait> waits;
    int sends = 0;
    // What the stand-in system's calls cost in time, for rows about a loaded loop: each accept,
    // and each wait that finds something ready.
    long long accept_cost_ms = 0, ready_wait_cost_ms = 0;
    WaitRule wait_rule = POSIX_POLL;
    ConnectionCalls calls; // the calls over this world

    FakeNet();
    FakeNet(const FakeNet&) = delete;
    FakeNet& operator=(const FakeNet&) = delete;

    // The peer behind s, with what it did by now.
    Peer& peer(NetSocket s) {
        Peer& p = peers.at((size_t)s);
        if (now_ms >= p.later_ms) {
            p.request += p.later_request;
            p.room = p.room == UNLIMITED ? UNLIMITED : p.room + p.later_room;
            p.later_ms = LLONG_MAX;
        }
        return p;
    }

    // The wait that the set calls, as each platform's net_wait makes it of its system's call.
    int wait(NetPoll* polls, int count, int timeout_ms) {
        waits.push_back({std::vector<NetPoll>(polls, polls + count), timeout_ms});
        if (wait_rule == WSA_POLL)
            return wait_or_sleep(
                polls, count, timeout_ms,
                [this](NetPoll* p, int n, int t) { return wsa_poll(p, n, t); },
                [this](int ms) { sleep(ms); });
        return poll(polls, count, timeout_ms);
    }

    void sleep(int ms) {
        ASSERT_GE(ms, 0) << "a sleep without end";
        now_ms += ms;
    }

    int wsa_poll(NetPoll* polls, int count, int timeout_ms) {
        bool any = false;
        for (int i = 0; i < count; ++i)
            any = any || polls[i].want != 0;
        if (!any) return -1; // WSAEINVAL for none, WSAENOTSOCK for skipped entries alone
        // POLLHUP, POLLERR and POLLNVAL are reported whatever was asked: a client that has ended
        // its stream shows as a hang-up, and a wait with one ends at once.
        bool hang_up = false;
        for (int i = 0; i < count; ++i)
            hang_up = hang_up || (polls[i].want != 0 && polls[i].socket != LISTENER &&
                                  peer(polls[i].socket).ended);
        int ready = poll(polls, count, hang_up ? 0 : timeout_ms);
        if (ready < 0) return ready;
        ready = 0;
        for (int i = 0; i < count; ++i) {
            NetPoll& p = polls[i];
            if (p.want != 0 && p.socket != LISTENER && peer(p.socket).ended) p.got |= NET_TROUBLE;
            ready += p.got != 0;
        }
        return ready;
    }

    int poll(NetPoll* polls, int count, int timeout_ms) {
        if (failing_waits > 0) {
            --failing_waits;
            for (int i = 0; i < count; ++i)
                polls[i].got = NET_READABLE | NET_WRITABLE; // what a failed call leaves means
                                                            // nothing
            return -1;
        }
        int ready = 0;
        for (int i = 0; i < count; ++i) {
            NetPoll& p = polls[i];
            p.got = 0;
            if (p.socket == LISTENER) {
                if (!pending.empty() || out_of_descriptors) p.got = NET_READABLE;
            } else {
                const Peer& q = peer(p.socket);
                bool readable = !q.request.empty() || q.late > 0 || q.ended || q.recv_fails;
                if (readable) p.got |= NET_READABLE;
                if (q.room > 0 || q.send_fails) p.got |= NET_WRITABLE;
                p.got &= p.want;
            }
            ready += p.got != 0;
        }
        if (ready == 0 && timeout_ms > 0) now_ms += timeout_ms;
        if (ready > 0) now_ms += ready_wait_cost_ms;
        return ready;
    }

    NetSocket accept(NetSocket listener, NetAcceptFailure* failure) {
        EXPECT_EQ(listener, LISTENER);
        if (descriptors_left == 0) { // the system finds no descriptor before it looks at the queue
            *failure = NET_ACCEPT_NO_DESCRIPTORS;
            return NET_INVALID;
        }
        if (out_of_descriptors || pending.empty()) {
            *failure = out_of_descriptors ? NET_ACCEPT_NO_DESCRIPTORS : NET_ACCEPT_NONE_WAITING;
            return NET_INVALID;
        }
        NetSocket s = pending.front();
        pending.erase(pending.begin());
        now_ms += accept_cost_ms;
        if (descriptors_left > 0) --descriptors_left;
        return s;
    }

    long recv_now(NetSocket s, char* buffer, size_t size) {
        Peer& p = peer(s);
        EXPECT_FALSE(p.closed);
        if (p.recv_fails) return -1;
        if (!p.request.empty()) {
            size_t n = p.request.size() < size ? p.request.size() : size;
            memcpy(buffer, p.request.data(), n);
            p.late += p.request.size() - n; // what one receive leaves is later read as late bytes
            p.request.clear();
            return (long)n;
        }
        if (p.late > 0) {
            size_t n = p.late < size ? p.late : size;
            p.late -= n;
            p.late_read += n;
            return (long)n;
        }
        if (p.ended) return 0;
        if (p.byte_after_last_read && !p.received.empty()) {
            p.byte_after_last_read = false;
            p.late = 1;
        }
        return NET_WOULD_BLOCK;
    }

    long send_now(NetSocket s, const void* head, size_t head_size, const void* body,
                  size_t body_size) {
        ++sends;
        std::string both =
            std::string((const char*)head, head_size) + std::string((const char*)body, body_size);
        Peer& p = peer(s);
        EXPECT_FALSE(p.closed);
        if (p.send_fails) return -1;
        if (p.room == 0) return NET_WOULD_BLOCK;
        size_t n = both.size() < p.room ? both.size() : p.room;
        p.received.append(both.data(), n);
        if (p.room != UNLIMITED) p.room -= n;
        return (long)n;
    }

    long unacknowledged(NetSocket s) {
        return peer(s).unacknowledged;
    }

    long unsent(NetSocket s) {
        const Peer& p = peer(s);
        return p.unsent >= 0 && p.unacknowledged >= 0 ? p.unsent : p.unacknowledged;
    }

    bool shut_send(NetSocket s) {
        peer(s).shut = true;
        return true;
    }

    void close(NetSocket s) {
        Peer& p = peer(s);
        EXPECT_FALSE(p.closed) << "socket " << s << " closed twice";
        p.closed = true;
        p.closed_at_ms = now_ms;
        if (descriptors_left >= 0) ++descriptors_left;
        p.unread_at_close = p.request.size() + p.late;
    }
};

// The calls, each handing its world the call.
inline FakeNet& world_of(void* state) {
    return *static_cast<FakeNet*>(state);
}

inline FakeNet::FakeNet()
    : calls{this,
            [](void* w, NetPoll* p, int n, int t) { return world_of(w).wait(p, n, t); },
            [](void* w, NetSocket l, NetAcceptFailure* f) { return world_of(w).accept(l, f); },
            [](void* w, NetSocket s, char* b, size_t n) { return world_of(w).recv_now(s, b, n); },
            [](void* w, NetSocket s, const void* h, size_t hn, const void* b, size_t bn) {
                return world_of(w).send_now(s, h, hn, b, bn);
            },
            [](void* w, NetSocket s) { return world_of(w).unacknowledged(s); },
            [](void* w, NetSocket s) { return world_of(w).unsent(s); },
            [](void* w, NetSocket s) { return world_of(w).shut_send(s); },
            [](void* w, NetSocket s) { world_of(w).close(s); },
            [](void* w) { return world_of(w).now_ms; }} {}
