// The connection set's rules, over stand-in sockets and a stand-in clock: a wait that finds
// nothing ready lets its whole time pass at once.
#include "connections.h"
#include "fake_net.h"
#include "table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

const char PAGE_HEAD[] = "HEAD-OF-PAGE\r\n\r\n";
const char PICTURE_HEAD[] = "HEAD-OF-PICTURE\r\n\r\n";
const std::string page_body(300, 'p'), picture_body(5000, 'q');
const NetAnswer page = {PAGE_HEAD, sizeof PAGE_HEAD - 1, (const unsigned char*)page_body.data(),
                        page_body.size()};
const NetAnswer picture = {PICTURE_HEAD, sizeof PICTURE_HEAD - 1,
                           (const unsigned char*)picture_body.data(), picture_body.size()};

const NetAnswer* fake_choose(const char* request) {
    return strstr(request, "screenshot.png") ? &picture : &page;
}

std::string whole(const NetAnswer& a) {
    return std::string(a.head, a.head_size) + std::string((const char*)a.body, a.body_size);
}

// A stand-in world and a set over it, with what the rows do to them.
struct World : FakeNet {
    ConnectionSet own_set;

    // The set, started afresh over this world.
    ConnectionSet* fresh_set() {
        connections_start(&own_set, &calls, fake_choose);
        return &own_set;
    }

    // Client 2, sending `request` and waiting to be accepted at the next turn.
    Peer& asking_client(const char* request) {
        Peer& p = peer(2);
        p.request = request;
        pending.push_back(2);
        return p;
    }

    // A turn SHUT_AFTER_MS later: the members whose answers the system has taken have their
    // sending side shut, and those whose clients have the answer drain.
    void past_the_shut(ConnectionSet* s) {
        now_ms += SHUT_AFTER_MS;
        connections_turn(s, LISTENER);
    }

    // Turns until `done` holds or `limit` turns have passed; false when it never held.
    template <typename Done> bool turn_until(ConnectionSet* s, Done done, int limit = 50) {
        for (int i = 0; i < limit; ++i) {
            if (done()) return true;
            connections_turn(s, LISTENER);
        }
        return done();
    }

    Peer& drainer_under_load(ConnectionSet* s);
    template <typename Member> void fill(ConnectionSet* s, Member member);
};

// The set's rules, once for each system's readiness call.
class Connections : public ::testing::TestWithParam<WaitRule>, protected World {
  protected:
    void SetUp() override {
        wait_rule = GetParam();
    }
};

const char* rule_text(WaitRule rule) {
    return rule == POSIX_POLL ? "poll" : "WSAPoll";
}

// A table's row under one system's readiness call: each row runs once under each.
template <typename Row> struct Ruled {
    Row row;
    WaitRule rule;
};

// A failing row names itself by its text.
template <typename Row> void PrintTo(const Ruled<Row>& r, std::ostream* os) {
    *os << r.row.what << " (" << rule_text(r.rule) << ")";
}

template <typename Row, size_t N> std::vector<Ruled<Row>> under_each_rule(const Row (&rows)[N]) {
    std::vector<Ruled<Row>> all;
    for (const Row& r : rows)
        for (WaitRule rule : {POSIX_POLL, WSA_POLL})
            all.push_back({r, rule});
    return all;
}

template <typename Row> std::string ruled_name(const ::testing::TestParamInfo<Ruled<Row>>& info) {
    return row_name(info.param.row.what) + "_" + rule_text(info.param.rule);
}

template <typename Row>
class RuledRows : public ::testing::TestWithParam<Ruled<Row>>, protected World {
  protected:
    void SetUp() override {
        this->wait_rule = this->GetParam().rule;
    }
    const Row& row() const {
        return this->GetParam().row;
    }
};

const char GET_PAGE[] = "GET / HTTP/1.1\r\n\r\n";
const char GET_PICTURE[] = "GET /screenshot.png HTTP/1.1\r\nHost: x\r\n\r\n";
const char POST_PAGE[] = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789";

// Client 2, answered and draining after its POST, with 3997 new connections waiting behind it
// and every wait and every accept taking 1 ms.
Peer& World::drainer_under_load(ConnectionSet* set) {
    peers.assign(4000, Peer());
    Peer& drainer = asking_client(POST_PAGE);
    connections_turn(set, LISTENER);
    past_the_shut(set);
    for (NetSocket s = 3; s < 4000; ++s) {
        peers.at((size_t)s).request = GET_PAGE;
        peers.at((size_t)s).ended = true; // each closed once its end is read
        pending.push_back(s);
    }
    ready_wait_cost_ms = 1;
    accept_cost_ms = 1;
    return drainer;
}

// One client's life, as a row: what it sends and does, and what becomes of its connection.
struct LifeCase {
    const char* what;
    const char* request; // null: the client sends nothing
    size_t late;         // bytes it sends after the request
    bool ends;           // whether it then ends its stream
    long unacknowledged; // what the system holds unacknowledged once it has taken the answer
    size_t room;         // what the system takes of the answer at all
    // Expected:
    bool answered;          // the whole answer taken
    bool shut;              // the sending side stopped before the close
    bool closed_in_a_turn;  // closed in the turn that accepted it
    long long closed_after; // ms from the accept to the close, or -1 for "still open"
    long unsent = -1;       // of what is unacknowledged, what is not yet on the wire; -1: all
};

const LifeCase LIFE_CASES[] = {
    {"a complete GET whose answer the client has at once: shut, closed after 2 s without a byte",
     GET_PICTURE, 0, false, 0, UNLIMITED, true, true, false, SHUT_AFTER_MS + DRAINING_IDLE_MAX_MS},
    {"a complete GET whose client has ended its stream once the answer is taken: closed at once",
     GET_PICTURE, 0, true, 700, UNLIMITED, true, false, true, 0},
    {"a complete GET whose answer is still on its way: kept until the client has it", GET_PICTURE,
     0, false, 700, UNLIMITED, true, true, false, -1},
    {"a complete GET whose answer is all on the wire, not yet acknowledged: kept until the "
     "client has it, not closed for being on the wire",
     GET_PICTURE, 0, false, 700, UNLIMITED, true, true, false, -1, 0},
    {"a GET followed by more bytes, its answer all on the wire: kept until the client has it",
     GET_PICTURE, 100, false, 700, UNLIMITED, true, true, false, -1, 0},
    {"a POST whose client has ended its stream: nothing to drain, closed at once", POST_PAGE, 0,
     true, 0, UNLIMITED, true, false, true, 0},
    {"a POST whose client stays silent: closed after 2 s without a byte", POST_PAGE, 0, false, 0,
     UNLIMITED, true, true, false, SHUT_AFTER_MS + DRAINING_IDLE_MAX_MS},
    {"a GET followed by more bytes: drained like a POST", GET_PICTURE, 100, false, 0, UNLIMITED,
     true, true, false, SHUT_AFTER_MS + DRAINING_IDLE_MAX_MS},
    {"delivery unknown to the system, the client silent: it may still be reading what the system "
     "holds, and is closed only at the drain's whole bound",
     GET_PICTURE, 0, false, -1, UNLIMITED, true, true, false, SHUT_AFTER_MS + DRAINING_MAX_MS},
    {"delivery unknown to the system, and the client has ended its stream: closed at once too",
     GET_PICTURE, 0, true, -1, UNLIMITED, true, false, true, 0},
    {"a silent client: closed at its reading bound", nullptr, 0, false, 0, UNLIMITED, false, false,
     false, READING_MAX_MS},
    {"a client that closes without a request: closed, nothing sent", nullptr, 0, true, 0, UNLIMITED,
     false, false, true, 0},
    {"a client that reads nothing of the answer: cut after 3 s without progress", GET_PICTURE, 0,
     false, 0, 1000, false, false, false, SENDING_IDLE_MAX_MS},
    {"delivery unknown, and the client reads nothing: cut at the drain's whole bound", GET_PICTURE,
     0, false, -1, 1000, false, false, false, DRAINING_MAX_MS},
};

using LifeRows = RuledRows<LifeCase>;

TEST_P(LifeRows, EachClientsLifeFollowsItsState) {
    const LifeCase& c = row();
    ConnectionSet* set = fresh_set();
    Peer& p = peer(2);
    if (c.request) p.request = c.request;
    p.late = c.late;
    p.ended = c.ends;
    p.unacknowledged = c.unacknowledged;
    p.unsent = c.unsent;
    p.room = c.room;
    pending.push_back(2);
    connections_turn(set, LISTENER);
    long long accepted = now_ms;
    EXPECT_EQ(p.closed, c.closed_in_a_turn);
    turn_until(
        set, [&] { return p.closed; }, 50);
    const std::string want = whole(c.request && strstr(c.request, "screenshot") ? picture : page);
    EXPECT_EQ(p.received == want, c.answered);
    if (!c.answered) {
        EXPECT_EQ(p.received, want.substr(0, p.received.size()));
    }
    EXPECT_EQ(p.shut, c.shut);
    if (c.closed_after < 0) {
        EXPECT_FALSE(p.closed);
        EXPECT_EQ(set->count, 1);
    } else {
        EXPECT_TRUE(p.closed);
        EXPECT_EQ(now_ms - accepted, c.closed_after);
        EXPECT_EQ(p.unread_at_close, 0u) << "a close over unread bytes";
        EXPECT_EQ(set->count, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, LifeRows, ::testing::ValuesIn(under_each_rule(LIFE_CASES)),
                         ruled_name<LifeCase>);

// A member whose wait ended at its bound, while what the wait could not see came meanwhile (the
// process held up, a wait that reports late): the bound is judged after one last look.
struct LastLookCase {
    const char* what;
    const char* request; // sent at once; null: only later
    size_t room;         // what the system takes of the answer at first
    long long later_after_ms;
    const char* later_request;
    size_t later_room;
};

const LastLookCase LAST_LOOK_CASES[] = {
    {"a request that came at the reading bound is served", nullptr, UNLIMITED, READING_MAX_MS,
     GET_PICTURE, 0},
    {"room that came at the sending bound lets the answer go on", GET_PICTURE, 100,
     SENDING_IDLE_MAX_MS, "", UNLIMITED - 1},
};

using LastLookRows = RuledRows<LastLookCase>;

TEST_P(LastLookRows, ABoundIsJudgedAfterALastLook) {
    const LastLookCase& c = row();
    ConnectionSet* set = fresh_set();
    Peer& p = peers.at(2);
    if (c.request) p.request = c.request;
    p.room = c.room;
    p.later_ms = now_ms + c.later_after_ms;
    p.later_request = c.later_request;
    p.later_room = c.later_room;
    pending.push_back(2);
    turn_until(
        set, [&] { return p.closed; }, 20);
    EXPECT_EQ(p.received, whole(picture));
    EXPECT_TRUE(p.closed);
}

INSTANTIATE_TEST_SUITE_P(Rows, LastLookRows, ::testing::ValuesIn(under_each_rule(LAST_LOOK_CASES)),
                         ruled_name<LastLookCase>);

// What the trace was told, one entry per early close.
struct Traced {
    ConnectionState state;
    EarlyClose why;
    long long age_ms;
};
std::vector<Traced> traced;

void record_trace(const Connection& m, EarlyClose why, long long now) {
    traced.push_back({m.state, why, now - m.accepted_ms});
}

// A client's life and what the trace tells of its close: only a close before the answer is out.
struct TraceCase {
    const char* what;
    const char* request; // null: the client sends nothing
    bool ends;           // it ends its stream after the request
    bool resets;         // its connection is reset
    size_t room;         // what the system takes of the answer at all
    // Expected: one entry, or none when `told` is false.
    bool told;
    ConnectionState state;
    EarlyClose why;
    long long age_ms;
};

const TraceCase TRACE_CASES[] = {
    {"an answered client: nothing told", GET_PAGE, false, false, UNLIMITED, false,
     CONNECTION_CLOSED, EARLY_CLOSE_BOUND, 0},
    {"a silent client: reading, at its bound", nullptr, false, false, UNLIMITED, true,
     CONNECTION_READING, EARLY_CLOSE_BOUND, READING_MAX_MS},
    {"a client that ends without a request: reading, ended", nullptr, true, false, UNLIMITED, true,
     CONNECTION_READING, EARLY_CLOSE_ENDED, 0},
    {"a reset before the request: reading, failed", nullptr, false, true, UNLIMITED, true,
     CONNECTION_READING, EARLY_CLOSE_FAILED, 0},
    {"a reader that takes nothing: sending, at its bound", GET_PICTURE, false, false, 1000, true,
     CONNECTION_SENDING, EARLY_CLOSE_BOUND, SENDING_IDLE_MAX_MS},
};

using TraceRows = RuledRows<TraceCase>;

TEST_P(TraceRows, TheTraceIsToldOfEveryCloseBeforeTheAnswerIsOut) {
    const TraceCase& c = row();
    ConnectionSet* set = fresh_set();
    set->trace = record_trace;
    traced.clear();
    Peer& p = peer(2);
    if (c.request) p.request = c.request;
    p.ended = c.ends;
    p.recv_fails = c.resets;
    p.room = c.room;
    pending.push_back(2);
    turn_until(
        set, [&] { return p.closed; }, 20);
    ASSERT_TRUE(p.closed);
    ASSERT_EQ(traced.size(), c.told ? 1u : 0u);
    if (c.told) {
        EXPECT_EQ(traced[0].state, c.state);
        EXPECT_EQ(traced[0].why, c.why);
        EXPECT_EQ(traced[0].age_ms, c.age_ms);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, TraceRows, ::testing::ValuesIn(under_each_rule(TRACE_CASES)),
                         ruled_name<TraceCase>);

// The loop held away within a turn, between its wait and an accept, for longer than the
// reading bound (a busy machine, or the members served first): the newcomer's bound counts from
// its accept, so a request that comes soon after it is served, not closed unanswered.
TEST_P(Connections, ANewcomersReadingBoundCountsFromItsAcceptHoweverLateInTheTurn) {
    ConnectionSet* set = fresh_set();
    Peer& p = peer(2);
    pending.push_back(2);
    accept_cost_ms = READING_MAX_MS + 500;
    p.later_ms = now_ms + accept_cost_ms + 300;
    p.later_request = GET_PAGE;
    turn_until(
        set, [&] { return p.closed; }, 20);
    EXPECT_EQ(p.received, whole(page))
        << "closed at " << now_ms << " ms, its request due at " << p.later_ms << " ms, "
        << p.received.size() << " bytes taken";
    EXPECT_TRUE(p.closed);
}

// A client that sends one more byte just as its answer arrives: the byte comes after the set's
// last read, and a close then would meet it and reset the connection. However the answer
// ends, the member is kept until the client's end, and the close meets no unread byte.
struct LateByteCase {
    const char* what;
    long unacknowledged; // what the system holds unacknowledged once it has taken the answer
    long unsent;         // of that, not yet on the wire; -1: all of it
};

const LateByteCase LATE_BYTE_CASES[] = {
    {"the answer acknowledged at once", 0, -1},
    {"the answer all on the wire, not yet acknowledged", 700, 0},
    {"the answer still on its way", 700, -1},
    {"delivery unknown to the system", -1, -1},
};

using LateByteRows = RuledRows<LateByteCase>;

TEST_P(LateByteRows, AByteAfterTheLastReadIsReadBeforeTheClose) {
    const LateByteCase& c = row();
    ConnectionSet* set = fresh_set();
    Peer& p = asking_client(GET_PICTURE);
    p.unacknowledged = c.unacknowledged;
    p.unsent = c.unsent;
    p.byte_after_last_read = true;
    connections_turn(set, LISTENER);
    ASSERT_EQ(p.received, whole(picture));
    if (c.unacknowledged > 0) {
        connections_turn(set, LISTENER);
        p.unacknowledged = 0; // the client has it all now
    }
    turn_until(
        set, [&] { return p.late_read > 0 || p.closed; }, 50);
    ASSERT_FALSE(p.closed) << "closed over a byte that came after the last read: a reset (unread "
                           << p.unread_at_close << ", shut " << p.shut << ")";
    EXPECT_TRUE(p.shut) << "the client was never shown the answer's end";
    p.ended = true;
    EXPECT_TRUE(turn_until(
        set, [&] { return p.closed; }, 50))
        << "not closed at its client's end";
    EXPECT_EQ(p.unread_at_close, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, LateByteRows, ::testing::ValuesIn(under_each_rule(LATE_BYTE_CASES)),
                         ruled_name<LateByteCase>);

// A reader that pauses, reading nothing while the system holds part of its answer, and then
// sends a byte and reads on: it is still there, and a close in the pause would let that byte
// reset the connection and destroy what the system held. It gets its whole answer.
struct PauseCase {
    const char* what;
    long unacknowledged; // -1: the system does not tell
    size_t room;         // what the system takes before the pause
    long long pause_ms;
};

const PauseCase PAUSE_CASES[] = {
    {"3.5 s with the answer partly taken", 0, 1000, 3500},
    {"5 s with the answer partly taken", 0, 1000, 5000},
    {"5 s with the answer partly taken, delivery unknown", -1, 1000, 5000},
    {"5 s with the whole answer taken, delivery unknown", -1, UNLIMITED, 5000},
};

using PauseRows = RuledRows<PauseCase>;

TEST_P(PauseRows, AReaderThatPausesAndThenSendsGetsItsWholeAnswer) {
    const PauseCase& c = row();
    ConnectionSet* set = fresh_set();
    Peer& p = asking_client(GET_PICTURE);
    p.unacknowledged = c.unacknowledged;
    p.room = c.room;
    long long resumed = now_ms + c.pause_ms;
    p.later_ms = resumed; // then it sends a byte and reads the rest
    p.later_request = "x";
    p.later_room = UNLIMITED - 1 - c.room;
    turn_until(
        set, [&] { return p.closed || (now_ms >= resumed && p.request.empty() && p.shut); }, 200);
    if (p.closed) {
        ASSERT_GE(p.closed_at_ms, resumed)
            << "closed " << p.closed_at_ms - (resumed - c.pause_ms) << " ms into the pause, with "
            << p.received.size() << " of " << whole(picture).size() << " bytes taken";
    }
    EXPECT_EQ(p.received, whole(picture));
    p.ended = true;
    EXPECT_TRUE(turn_until(
        set, [&] { return p.closed; }, 50));
    EXPECT_EQ(p.unread_at_close, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, PauseRows, ::testing::ValuesIn(under_each_rule(PAUSE_CASES)),
                         ruled_name<PauseCase>);

TEST_P(Connections, AnAnswerOnItsWayIsLookedAtUntilDeliveredAndMovingKeepsItAlive) {
    ConnectionSet* set = fresh_set();
    Peer& p = asking_client(GET_PICTURE);
    p.unacknowledged = 5000;
    connections_turn(set, LISTENER);
    past_the_shut(set);
    ASSERT_TRUE(p.shut);
    // The client acknowledges a little just within each bound: never a bound without progress.
    for (int i = 0; i < 4; ++i) {
        long long until = now_ms + SENDING_IDLE_MAX_MS - 500;
        while (now_ms < until)
            connections_turn(set, LISTENER);
        EXPECT_FALSE(p.closed) << "cut while acknowledgements still came, round " << i;
        // Looked at every DELIVERY_LOOK_MS while nothing else is due.
        EXPECT_EQ(waits.back().timeout_ms, DELIVERY_LOOK_MS);
        p.unacknowledged -= 1000;
    }
    p.unacknowledged = 0;
    connections_turn(set, LISTENER);
    EXPECT_FALSE(p.closed) << "closed before its client's end: a late byte would reset it";
    p.ended = true;
    connections_turn(set, LISTENER);
    EXPECT_TRUE(p.closed);
    EXPECT_EQ(p.received, whole(picture));
}

TEST_P(Connections, LateBytesDuringTheAnswerAreDiscardedAndMakeTheMemberLinger) {
    ConnectionSet* set = fresh_set();
    Peer& p = asking_client(GET_PICTURE);
    p.room = 100;
    connections_turn(set, LISTENER);
    p.late = 4u << 20; // a large body arrives while the answer is still going out
    for (int i = 0; i < 40 && p.late > 0; ++i)
        connections_turn(set, LISTENER);
    EXPECT_EQ(p.late, 0u) << "bytes after the request are read even while sending";
    p.room = UNLIMITED;
    turn_until(set, [&] { return p.shut; });
    EXPECT_EQ(p.received, whole(picture));
    EXPECT_FALSE(p.closed) << "a client that sent more may still send: it lingers";
    p.late = 10;
    long long drained_from = now_ms;
    turn_until(set, [&] { return p.closed; });
    // Read in the loop's next batch for draining members, and 2 s later closed.
    EXPECT_EQ(now_ms - drained_from, DRAINING_WAKE_MS + DRAINING_IDLE_MAX_MS);
    EXPECT_EQ(p.unread_at_close, 0u);
}

TEST_P(Connections, DrainingEndsAfter30SecondsEvenWhileBytesKeepComing) {
    ConnectionSet* set = fresh_set();
    Peer& p = asking_client(POST_PAGE);
    connections_turn(set, LISTENER);
    long long delivered = now_ms;
    while (!p.closed && now_ms - delivered < 40000) {
        p.late = 1;
        now_ms += 1000;
        connections_turn(set, LISTENER);
    }
    EXPECT_TRUE(p.closed);
    // At the first turn past the bound; the stand-in clients send a byte a second.
    EXPECT_GE(now_ms - delivered, DRAINING_MAX_MS);
    EXPECT_LT(now_ms - delivered, DRAINING_MAX_MS + 1000 + 30 * DRAINING_WAKE_MS);
    EXPECT_GT(p.late_read, 20u) << "no byte limit: everything until then was read";
}

TEST_P(Connections, NoMemberHoldsAnother) {
    ConnectionSet* set = fresh_set();
    // 2 is silent, 3 reads nothing of its answer, 4 sends its request afterwards.
    peer(3).request = GET_PICTURE;
    peer(3).room = 0;
    pending = {2, 3, 4};
    connections_turn(set, LISTENER);
    EXPECT_EQ(set->count, 3);
    peer(4).request = GET_PAGE;
    connections_turn(set, LISTENER);
    EXPECT_EQ(peer(4).received, whole(page));
    EXPECT_FALSE(peer(2).closed || peer(3).closed);
    // Every member and the listener were in one wait; the one that sends waits to write.
    const FakeWait& w = waits.back();
    ASSERT_EQ(w.polls.size(), 4u);
    EXPECT_EQ(w.polls[0].want, NET_READABLE);
    EXPECT_EQ(w.polls[1].want, NET_READABLE | NET_WRITABLE);
    EXPECT_EQ(w.polls[3].socket, LISTENER);
}

// A stream of new connections, each answered and closed at once, that never ends while the
// loop accepts (every accept takes 1 ms): a member whose request comes meanwhile is served
// within one batch of accepts, and the stream still goes on.
TEST_P(Connections, AStreamOfConnectionsKeepsNoMemberFromItsTurn) {
    ConnectionSet* set = fresh_set();
    peers.assign(3000, Peer());
    pending = {2};
    connections_turn(set, LISTENER); // 2 is a member, silent for now
    accept_cost_ms = 1;
    for (NetSocket s = 3; s < 3000; ++s) {
        peers.at((size_t)s).request = GET_PAGE;
        peers.at((size_t)s).ended = true; // each closed once its end is read
        pending.push_back(s);
    }
    Peer& member = peers.at(2);
    member.later_ms = now_ms + 5;
    member.later_request = GET_PAGE;
    turn_until(
        set, [&] { return member.shut; }, 20);
    ASSERT_EQ(member.received, whole(page));
    EXPECT_LE(now_ms - member.later_ms, ACCEPT_BATCH * accept_cost_ms)
        << "the member waited behind more than one batch of accepts";
    EXPECT_GT(pending.size(), 2900u) << "the stream was held up";
    EXPECT_EQ(peers.at(3).received, whole(page));
}

// Every wait finds something ready (a stream of new connections, each wait taking 1 ms): a
// member that drains is read within its wake time all the same, and so stays while its client
// trickles.
TEST_P(Connections, ADrainerIsReadWithinItsWakeTimeUnderAnyLoad) {
    ConnectionSet* set = fresh_set();
    Peer& drainer = drainer_under_load(set);
    ASSERT_TRUE(drainer.shut && !drainer.closed);
    long long sent_at = now_ms, longest = 0;
    drainer.late = 1;
    for (int turn = 0; turn < 300 && !drainer.closed; ++turn) {
        connections_turn(set, LISTENER);
        if (drainer.late == 0) {
            longest = std::max(longest, now_ms - sent_at);
            drainer.late = 1;
            sent_at = now_ms;
        }
    }
    longest = std::max(longest, now_ms - sent_at);
    EXPECT_FALSE(drainer.closed);
    EXPECT_GT(drainer.late_read, 3u);
    // Due DRAINING_WAKE_MS after its last wait; the turn that finds it due may still take a
    // wait and a batch of accepts first, and the byte is seen read at the end of a turn.
    EXPECT_LE(longest, DRAINING_WAKE_MS + 2 * (ready_wait_cost_ms + ACCEPT_BATCH * accept_cost_ms));
}

// The same load, and a drainer whose client streams a body in: once a read finds it streaming,
// it is read in every turn, not once per wake time.
TEST_P(Connections, ADrainerWhoseBodyStreamsInIsReadInEveryTurn) {
    ConnectionSet* set = fresh_set();
    Peer& drainer = drainer_under_load(set);
    int turns = 0, read_in = 0;
    for (; turns < 100 && !drainer.closed; ++turns) {
        drainer.late = 64 * 1024;
        connections_turn(set, LISTENER);
        read_in += drainer.late == 0;
    }
    EXPECT_FALSE(drainer.closed);
    // The first turns sit out its wake time; after that, every one.
    EXPECT_GE(read_in, turns - DRAINING_WAKE_MS / (int)(ready_wait_cost_ms + ACCEPT_BATCH) - 2);
}

TEST_P(Connections, TheWaitEndsAtTheEarliestBound) {
    ConnectionSet* set = fresh_set();
    connections_turn(set, LISTENER); // empty: the listener alone, without limit
    EXPECT_EQ(waits.back().timeout_ms, -1);
    pending = {2};
    connections_turn(set, LISTENER);
    now_ms += 500;
    pending = {3};
    peer(3).request = POST_PAGE;
    connections_turn(set, LISTENER);
    past_the_shut(set);
    connections_turn(set, LISTENER);
    // While 3 drains, a first short wait leaves it out and watches the rest.
    ASSERT_GE(waits.size(), 2u);
    const FakeWait& first = waits[waits.size() - 2];
    EXPECT_EQ(first.timeout_ms, DRAINING_WAKE_MS);
    ASSERT_EQ(first.polls.size(), 3u);
    EXPECT_EQ(first.polls[0].want, NET_READABLE);
    EXPECT_EQ(first.polls[1].want, 0) << "the draining member was in the first wait";
    EXPECT_EQ(first.polls[2].socket, LISTENER);
    // Then all: 2 reads until accepted + 2 s; 3 drains until delivered + 2 s, 500 ms later.
    EXPECT_EQ(waits.back().polls[1].want, NET_READABLE);
    EXPECT_EQ(waits.back().timeout_ms, READING_MAX_MS - 500 - SHUT_AFTER_MS - DRAINING_WAKE_MS);
}

TEST_P(Connections, OutOfDescriptorsAcceptingRestsInsteadOfSpinning) {
    ConnectionSet* set = fresh_set();
    pending = {2};
    connections_turn(set, LISTENER); // 2 is silent and holds a descriptor
    out_of_descriptors = true;
    size_t before = waits.size();
    connections_turn(set, LISTENER);
    long long rest_from = now_ms;
    // While accepting rests the listener leaves the wait, which sleeps till the rest is over.
    connections_turn(set, LISTENER);
    ASSERT_EQ(waits.size(), before + 2);
    EXPECT_EQ(waits.back().polls.size(), 1u);
    EXPECT_EQ(waits.back().timeout_ms, ACCEPT_REST_MS);
    EXPECT_EQ(now_ms - rest_from, ACCEPT_REST_MS);
    out_of_descriptors = false;
    pending = {3};
    peer(3).request = GET_PAGE;
    connections_turn(set, LISTENER);
    EXPECT_EQ(peer(3).received, whole(page));
    EXPECT_FALSE(peer(2).closed);
}

// Out of descriptors while no member may make room: accepting rests, but a member's close
// frees a descriptor and ends the rest at once.
TEST_P(Connections, OutOfDescriptorsAcceptingResumesWhenAMemberCloses) {
    ConnectionSet* set = fresh_set();
    Peer& reader = asking_client(GET_PICTURE);
    reader.room = 100; // its answer still going out: it may not be closed for anyone
    connections_turn(set, LISTENER);
    descriptors_left = 0;
    peer(3).request = GET_PAGE;
    pending = {3};
    connections_turn(set, LISTENER); // accepting fails, and rests
    ASSERT_TRUE(peer(3).received.empty());
    ASSERT_FALSE(reader.closed);
    long long freed_at = now_ms;
    reader.room = UNLIMITED; // the reader takes the rest, has ended its stream, and is closed
    reader.ended = true;
    turn_until(
        set, [&] { return !peer(3).received.empty(); }, 10);
    EXPECT_TRUE(reader.closed);
    EXPECT_EQ(peer(3).received, whole(page));
    EXPECT_LT(now_ms - freed_at, ACCEPT_REST_MS)
        << "accepting rested on after a member's close freed a descriptor";
}

TEST_P(Connections, OutOfDescriptorsTheOldestDrainerMakesRoom) {
    ConnectionSet* set = fresh_set();
    peer(2).request = POST_PAGE; // both drain
    peer(3).request = POST_PAGE;
    pending = {2, 3};
    connections_turn(set, LISTENER);
    past_the_shut(set);
    ASSERT_EQ(set->count, 2);
    descriptors_left = 0;
    peer(4).request = GET_PAGE;
    pending = {4};
    connections_turn(set, LISTENER);
    EXPECT_EQ(peer(4).received, whole(page)) << "the newcomer waited";
    EXPECT_TRUE(peer(2).closed);
    EXPECT_EQ(peer(2).unread_at_close, 0u);
    EXPECT_FALSE(peer(3).closed) << "closed for a newcomer that was not there";
    // Nobody waits: nobody is closed, though accepting would fail; 3 trickles on.
    for (int i = 0; i < 3; ++i) {
        peer(3).late = 1;
        connections_turn(set, LISTENER);
    }
    EXPECT_FALSE(peer(3).closed);
}

// Out of descriptors with several newcomers waiting: one more look at the listener after each
// tells that another waits, and a delivered drainer makes room for each within the turn.
TEST_P(Connections, OutOfDescriptorsEveryWaitingNewcomerIsTakenInOneTurn) {
    ConnectionSet* set = fresh_set();
    for (NetSocket s : {2, 3, 4})
        peer(s).request = POST_PAGE; // each drains
    pending = {2, 3, 4};
    connections_turn(set, LISTENER);
    past_the_shut(set);
    ASSERT_EQ(set->count, 3);
    descriptors_left = 0;
    for (NetSocket s : {5, 6})
        peer(s).request = GET_PAGE;
    pending = {5, 6};
    connections_turn(set, LISTENER);
    EXPECT_EQ(peer(5).received, whole(page));
    EXPECT_EQ(peer(6).received, whole(page)) << "the second newcomer waited for another turn";
    EXPECT_TRUE(peer(2).closed && peer(3).closed);
    EXPECT_FALSE(peer(4).closed) << "closed for a newcomer that was not there";
}

TEST_P(Connections, AFailingWaitServesNobodyAndLosesNoMember) {
    ConnectionSet* set = fresh_set();
    pending = {2, 3};
    connections_turn(set, LISTENER); // 2 and 3 are silent members
    ASSERT_EQ(set->count, 2);
    peer(2).request = GET_PAGE;
    pending = {4};
    failing_waits = 3;
    for (int i = 0; i < 3; ++i)
        connections_turn(set, LISTENER); // each returns at once, with no time gone
    EXPECT_EQ(now_ms, 1000);
    EXPECT_EQ(set->count, 2);
    EXPECT_EQ(pending.size(), 1u) << "accepted after a failed wait";
    EXPECT_TRUE(peer(2).received.empty()) << "served after a failed wait";
    EXPECT_FALSE(peer(2).closed || peer(3).closed);
    // The next wait that works serves them all, and the bounds still hold.
    peer(4).request = GET_PAGE;
    connections_turn(set, LISTENER);
    EXPECT_EQ(peer(2).received, whole(page));
    EXPECT_EQ(peer(4).received, whole(page));
    EXPECT_TRUE(turn_until(set, [&] { return peer(3).closed; }));
    EXPECT_EQ(now_ms - 1000, READING_MAX_MS);
}

// Fills the set with CONNECTIONS_MAX members, 2 the oldest, each set up by `member`.
template <typename Member> void World::fill(ConnectionSet* set, Member member) {
    peers.assign(CONNECTIONS_MAX + 16, Peer());
    for (int i = 0; i < CONNECTIONS_MAX; ++i) {
        member(peers.at((size_t)(2 + i)));
        pending.push_back(2 + i);
    }
    ASSERT_TRUE(turn_until(
        set, [&] { return set->count == CONNECTIONS_MAX && pending.empty(); },
        2 * CONNECTIONS_MAX / ACCEPT_BATCH));
    past_the_shut(set);
}

// A full set and a newcomer: one member is closed for it, the first found of the oldest drainer
// whose client has its answer, the oldest silent member after one last look, and the reader
// whose answer moved least recently.
struct FullSetCase {
    const char* what;
    const char* request; // every member's, but for the silent one
    size_t room;         // what the system takes of each answer at first
    long unacknowledged;
    int silent;        // the member (0 the oldest) that has sent nothing, or -1
    bool late_request; // its request comes after the wait, by the time of the last look
    int stalled;       // the one reader whose answer stops moving while the others' move, or -1
    int closed;        // the member closed for the newcomer
};

const FullSetCase FULL_SET_CASES[] = {
    {"every member drains: the oldest", POST_PAGE, UNLIMITED, 0, -1, false, -1, 0},
    {"drainers and a silent member: the oldest drainer, the silent one kept", POST_PAGE, UNLIMITED,
     0, 0, false, -1, 1},
    {"delivery unknown, so every drainer a reader, and a silent member: the silent one",
     GET_PICTURE, UNLIMITED, -1, 5, false, -1, 5},
    {"a silent member whose request has come by the last look: served, and the next in line "
     "goes",
     GET_PICTURE, UNLIMITED, -1, 5, true, -1, 0},
    {"every answer still going out: the reader whose answer moved least recently", GET_PICTURE, 100,
     0, -1, false, 9, 9},
    {"every answer on its way to its client: the reader acknowledged least recently", GET_PICTURE,
     UNLIMITED, 700, -1, false, 9, 9},
};

using FullSetRows = RuledRows<FullSetCase>;

TEST_P(FullSetRows, AFullSetClosesOneMemberForANewcomer) {
    const FullSetCase& c = row();
    ConnectionSet* set = fresh_set();
    int index = 0;
    fill(set, [&](Peer& p) {
        if (index++ != c.silent) p.request = c.request;
        p.room = c.room;
        p.unacknowledged = c.unacknowledged;
    });
    auto member = [&](int i) -> Peer& { return peers.at((size_t)(2 + i)); };
    if (c.stalled >= 0) {
        // Every answer but the stalled one's moves: the system takes more, or the client
        // acknowledges more, and the next turns see it.
        for (int i = 0; i < CONNECTIONS_MAX; ++i) {
            if (i == c.stalled) continue;
            if (member(i).room != UNLIMITED) member(i).room += 100;
            if (member(i).unacknowledged > 0) member(i).unacknowledged -= 100;
        }
        now_ms += 1;
        connections_turn(set, LISTENER);
        now_ms += DELIVERY_LOOK_MS;
        connections_turn(set, LISTENER);
    }
    if (c.late_request) {
        member(c.silent).later_ms = now_ms + 1;
        member(c.silent).later_request = c.request;
        accept_cost_ms = 1; // the request comes while the newcomer is accepted
    }
    NetSocket newcomer = 2 + CONNECTIONS_MAX;
    peers.at((size_t)newcomer).request = GET_PAGE;
    pending = {newcomer};
    connections_turn(set, LISTENER);
    EXPECT_EQ(peers.at((size_t)newcomer).received, whole(page)) << "the newcomer waited";
    for (int i = 0; i < CONNECTIONS_MAX; ++i) {
        ASSERT_EQ(member(i).closed, i == c.closed)
            << "member " << i << (i == c.closed ? " was kept" : " was closed");
    }
    EXPECT_EQ(member(c.closed).unread_at_close, 0u);
    if (c.late_request) {
        EXPECT_EQ(member(c.silent).received, whole(picture)) << "the late request was not served";
    }
    EXPECT_EQ(set->count, CONNECTIONS_MAX);
}

INSTANTIATE_TEST_SUITE_P(Rows, FullSetRows, ::testing::ValuesIn(under_each_rule(FULL_SET_CASES)),
                         ruled_name<FullSetCase>);

// Waits in which the set has nothing to wait on: a full set whose members all drain (the first
// wait leaves them out, and the listener sees nobody), and an empty one while accepting rests.
// Every turn lets time pass; none returns at once to turn again.
TEST_P(Connections, AWaitWithNothingToWaitOnLetsTheTimePass) {
    ConnectionSet* set = fresh_set();
    fill(set, [](Peer& p) { p.request = POST_PAGE; }); // each lingers
    for (int turn = 0; turn < 5; ++turn) {
        for (int i = 0; i < CONNECTIONS_MAX; ++i)
            peers.at((size_t)(2 + i)).late = 1; // each trickles a byte per turn
        long long before = now_ms;
        connections_turn(set, LISTENER);
        EXPECT_GE(now_ms - before, DRAINING_WAKE_MS)
            << "full set of draining members, turn " << turn;
    }
    EXPECT_EQ(set->count, CONNECTIONS_MAX);

    // A world of its own, under the same readiness call.
    std::unique_ptr<World> other(new World);
    other->wait_rule = wait_rule;
    ConnectionSet* empty = other->fresh_set();
    other->out_of_descriptors = true;
    for (int round = 0; round < 3; ++round) {
        // One turn finds the listener ready and accepting failing, the next rests.
        long long before = other->now_ms;
        connections_turn(empty, LISTENER);
        connections_turn(empty, LISTENER);
        EXPECT_GE(other->now_ms - before, ACCEPT_REST_MS)
            << "empty set while accepting rests, round " << round;
    }
}

// A client that sends its request, ends its stream and then reads slowly: under WSAPoll its
// end shows as a hang-up in every wait, which is no room to send into. The loop lets time pass
// while the system has no room, and the answer goes on when room comes.
TEST_P(Connections, AHangUpIsNotRoomToSend) {
    ConnectionSet* set = fresh_set();
    Peer& p = peer(2);
    p.request = GET_PICTURE;
    p.ended = true;
    p.room = 1000;
    pending = {2};
    long long start = now_ms;
    for (int turn = 0; turn < 200 && now_ms - start < 2000; ++turn)
        connections_turn(set, LISTENER);
    EXPECT_GE(now_ms - start, 2000) << "turns that returned at once: a busy loop";
    EXPECT_FALSE(p.closed);
    p.room = UNLIMITED;
    EXPECT_TRUE(turn_until(
        set, [&] { return p.closed; }, 20));
    EXPECT_EQ(p.received, whole(picture));
}

// Where the system tells nothing of what the client has acknowledged (Windows), a client that
// pauses 5 s before it reads, while the system takes no more, still gets its whole answer.
TEST_P(Connections, AnAnswerIsNotCutWhereDeliveryIsUnknownAndTheClientPauses) {
    ConnectionSet* set = fresh_set();
    Peer& p = peer(2);
    p.request = GET_PICTURE;
    p.room = 1000; // what the system takes before the client reads
    p.unacknowledged = -1;
    p.later_ms = now_ms + 5000; // then it reads
    p.later_room = UNLIMITED - 1;
    pending = {2};
    turn_until(
        set, [&] { return p.closed; }, 50);
    EXPECT_EQ(p.received, whole(picture));
    EXPECT_EQ(p.unread_at_close, 0u);
}

// Two sets, each over a world of its own: turning one serves its own clients and leaves the
// other's alone.
TEST_P(Connections, TwoSetsKeepToTheirOwnWorlds) {
    ConnectionSet* mine = fresh_set();
    std::unique_ptr<World> other(new World);
    other->wait_rule = wait_rule;
    ConnectionSet* theirs = other->fresh_set();
    Peer& here = asking_client(GET_PAGE);
    Peer& there = other->asking_client(GET_PICTURE);
    connections_turn(mine, LISTENER);
    EXPECT_EQ(here.received, whole(page));
    EXPECT_TRUE(there.received.empty()) << "the other set's client was served";
    EXPECT_EQ(other->pending.size(), 1u);
    connections_turn(theirs, LISTENER);
    EXPECT_EQ(there.received, whole(picture));
    EXPECT_EQ(mine->count, 1);
    EXPECT_EQ(theirs->count, 1);
}

struct RestCase {
    const char* what;
    size_t from;
};

const RestCase REST_CASES[] = {
    {"from the start", 0},
    {"inside the header", 5},
    {"exactly after the header", sizeof PICTURE_HEAD - 1},
    {"inside the body", sizeof PICTURE_HEAD + 100},
    {"the last byte", sizeof PICTURE_HEAD - 1 + 4999},
};

void PrintTo(const RestCase& c, std::ostream* os) {
    *os << c.what;
}

class SendAnswerRest : public ::testing::TestWithParam<RestCase>, protected World {};

TEST_P(SendAnswerRest, GoesOnFromAnyPointInOneGatheredSend) {
    const RestCase& c = GetParam();
    fresh_set();
    long n = send_answer_rest(calls, 2, picture, c.from);
    std::string want = whole(picture).substr(c.from);
    EXPECT_EQ(n, (long)want.size());
    EXPECT_EQ(peer(2).received, want);
    EXPECT_EQ(sends, 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, SendAnswerRest, ::testing::ValuesIn(REST_CASES),
                         name_by_what<RestCase>);

INSTANTIATE_TEST_SUITE_P(WaitRules, Connections, ::testing::Values(POSIX_POLL, WSA_POLL),
                         [](const ::testing::TestParamInfo<WaitRule>& rule) {
                             return std::string(rule_text(rule.param));
                         });

} // namespace
