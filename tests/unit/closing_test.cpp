// The closing set's rules, over stand-in sockets and a stand-in clock: a wait that finds nothing
// to read lets its whole time pass at once.
#include "closing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// Socket s (1 and up) is peers[s]; 1 is the listener.
constexpr NetSocket LISTENER = 1;

struct Peer {
    size_t unread = 0;  // sent by the client, not yet read
    size_t read = 0;    // read and discarded by the set
    bool ended = false; // the client ended its stream
    bool closed = false;
    size_t read_when_closed = 0;
    bool refuses_shut = false;
};

struct Wait {
    std::vector<NetSocket> sockets;
    int timeout_ms;
};

std::vector<Peer> peers;
std::vector<Wait> waits;
long long now_ms;
bool listener_waiting, wait_fails;

int fake_wait(const NetSocket* sockets, int count, int timeout_ms, bool* readable) {
    waits.push_back({std::vector<NetSocket>(sockets, sockets + count), timeout_ms});
    if (wait_fails) return -1;
    int ready = 0;
    for (int i = 0; i < count; ++i) {
        const Peer& p = peers[(size_t)sockets[i]];
        readable[i] = sockets[i] == LISTENER ? listener_waiting : p.unread > 0 || p.ended;
        ready += readable[i];
    }
    if (ready == 0 && timeout_ms > 0) now_ms += timeout_ms;
    return ready;
}

long fake_recv_now(NetSocket s, char*, size_t size) {
    Peer& p = peers[(size_t)s];
    if (p.unread == 0) return p.ended ? 0 : NET_WOULD_BLOCK;
    size_t n = p.unread < size ? p.unread : size;
    p.unread -= n;
    p.read += n;
    return (long)n;
}

bool fake_shut_send(NetSocket s) {
    return !peers[(size_t)s].refuses_shut;
}

void fake_close(NetSocket s) {
    Peer& p = peers[(size_t)s];
    EXPECT_FALSE(p.closed) << "socket " << s << " closed twice";
    p.closed = true;
    p.read_when_closed = p.read;
}

long long fake_clock() {
    return now_ms;
}

const ClosingCalls FAKE_CALLS = {fake_wait, fake_recv_now, fake_shut_send, fake_close, fake_clock};

// A set that has taken over `count` connections (sockets 2 and up), one millisecond apart.
ClosingSet set_of(int count) {
    peers.assign((size_t)count + 2 + CLOSING_MAX, Peer());
    waits.clear();
    now_ms = 1000;
    listener_waiting = wait_fails = false;
    ClosingSet set = {&FAKE_CALLS, {}, 0};
    for (int i = 0; i < count; ++i) {
        closing_hand_over(&set, 2 + i);
        ++now_ms;
    }
    return set;
}

std::vector<NetSocket> members_of(const ClosingSet& set) {
    std::vector<NetSocket> out;
    for (int i = 0; i < set.count; ++i)
        out.push_back(set.members[i].socket);
    return out;
}

struct WaitCase {
    const char* what;
    size_t sends;          // what the first member's client sends after its response
    bool ends;             // and whether it then ends its stream
    bool listener_waiting; // a new connection is waiting
    bool wait_fails;
    // Expected after one wait, of the three members:
    bool first_closed;
    size_t first_read; // what was read of the first member by then
    int left;
    long long waited_ms; // how far the stand-in clock moved
};

const WaitCase WAIT_CASES[] = {
    {"the client ends its stream", 100, true, false, false, true, 100, 2, 5},
    {"the client ends it at once", 0, true, false, false, true, 0, 2, 5},
    {"the client reaches the byte limit", CLOSING_MAX_BYTES + 10, false, false, false, true,
     CLOSING_MAX_BYTES, 2, 5},
    // Nothing to read: the wait lasts until the first member's deadline, which closes it after
    // taking what it holds.
    {"a silent client at its deadline", 0, false, false, false, true, 0, 2, CLOSING_MAX_MS - 3},
    {"a new connection is answered before any member is read", 100, true, true, false, false, 0, 3,
     0},
    {"a failing wait returns at once and keeps every member", 100, true, false, true, false, 0, 3,
     0},
};

TEST(ClosingSet, OneWaitClosesWhatIsDoneAndKeepsTheRest) {
    for (const WaitCase& c : WAIT_CASES) {
        ClosingSet set = set_of(3);
        peers[2].unread = c.sends;
        peers[2].ended = c.ends;
        listener_waiting = c.listener_waiting;
        wait_fails = c.wait_fails;
        long long before = now_ms;
        closing_wait_for_listener(&set, LISTENER);
        EXPECT_EQ(peers[2].closed, c.first_closed) << c.what;
        EXPECT_EQ(peers[2].read, c.first_read) << c.what;
        EXPECT_EQ(set.count, c.left) << c.what;
        EXPECT_EQ(now_ms - before, c.waited_ms) << c.what;
        EXPECT_FALSE(peers[3].closed || peers[4].closed) << c.what;
        // The listener is looked at alone first, briefly, then together with the members.
        ASSERT_FALSE(waits.empty()) << c.what;
        EXPECT_EQ(waits[0].sockets, std::vector<NetSocket>{LISTENER}) << c.what;
        EXPECT_EQ(waits[0].timeout_ms, CLOSING_LISTENER_FIRST_MS) << c.what;
    }
}

TEST(ClosingSet, AnEmptySetWaitsOnTheListenerAloneWithoutLimit) {
    ClosingSet set = set_of(0);
    listener_waiting = true;
    closing_wait_for_listener(&set, LISTENER);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].sockets, std::vector<NetSocket>{LISTENER});
    EXPECT_EQ(waits[0].timeout_ms, -1);
}

TEST(ClosingSet, TheJointWaitEndsAtTheEarliestDeadline) {
    ClosingSet set = set_of(3);
    now_ms += 500;
    closing_wait_for_listener(&set, LISTENER);
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[1].sockets, (std::vector<NetSocket>{2, 3, 4, LISTENER}));
    // Handed over at 1000, now 1003 + 500 + the 5 ms alone.
    EXPECT_EQ(waits[1].timeout_ms, 1000 + CLOSING_MAX_MS - 1508);
}

struct HandOverCase {
    const char* what;
    int done;          // the member whose client has ended its stream, or -1
    bool refuses_shut; // the new connection cannot be shut
    bool look_fails;   // the look at the members fails
    // Expected:
    NetSocket closed; // the one member closed to make room, or 0
    bool taken;       // the new connection joined the set
};

const HandOverCase HAND_OVER_CASES[] = {
    {"full: the oldest goes, after its bytes are taken", -1, false, false, 2, true},
    {"full: a member that is done goes before the oldest", 7, false, false, 9, true},
    {"full, and the look fails: the oldest goes, after its bytes are taken", 7, false, true, 2,
     true},
    {"a connection that cannot be shut is closed at once", -1, true, false, 0, false},
};

TEST(ClosingSet, HandOverMakesRoomWithoutWaiting) {
    for (const HandOverCase& c : HAND_OVER_CASES) {
        ClosingSet set = set_of(CLOSING_MAX);
        peers[2].unread = 40; // the oldest still has bytes on their way
        if (c.done >= 0) peers[2 + (size_t)c.done].ended = true;
        NetSocket fresh = 2 + CLOSING_MAX;
        peers[(size_t)fresh].refuses_shut = c.refuses_shut;
        wait_fails = c.look_fails;
        std::vector<NetSocket> before = members_of(set);
        long long clock = now_ms;
        closing_hand_over(&set, fresh);
        EXPECT_EQ(now_ms, clock) << c.what;
        for (const Wait& w : waits)
            EXPECT_EQ(w.timeout_ms, 0) << c.what;
        std::vector<NetSocket> expected = before;
        if (c.closed != 0) {
            EXPECT_TRUE(peers[(size_t)c.closed].closed) << c.what;
            expected.erase(std::find(expected.begin(), expected.end(), c.closed));
        }
        if (c.taken) expected.push_back(fresh);
        EXPECT_EQ(members_of(set), expected) << c.what;
        EXPECT_EQ(peers[(size_t)fresh].closed, !c.taken) << c.what;
        // Nothing unread is left behind a close.
        for (const Peer& p : peers)
            if (p.closed) {
                EXPECT_EQ(p.unread, 0u) << c.what;
            }
        EXPECT_EQ(peers[2].closed, c.closed == 2) << c.what;
        if (c.closed == 2) {
            EXPECT_EQ(peers[2].read_when_closed, 40u) << c.what;
        }
    }
}

TEST(ClosingSet, AMemberGetsTheByteAndTimeLimits) {
    ClosingSet set = set_of(1);
    EXPECT_EQ(set.members[0].bytes_left, CLOSING_MAX_BYTES);
    EXPECT_EQ(set.members[0].deadline_ms, 1000 + CLOSING_MAX_MS);
}

} // namespace
