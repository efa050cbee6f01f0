// The connection set as one state machine: a turn waits on the listener and every member, then
// gives each member to the handler of its state. The handlers come in the order of a
// connection's life: accept, read, send, await delivery, drain, close. Every bound is judged by
// its handler after one last look at the socket.
#include "connections.h"

#include "request.h"

#include <climits>
#include <cstring>

// What one turn reads and discards of a member at most, so that a client that keeps sending
// cannot keep the loop to itself.
static const size_t DISCARD_PER_TURN = size_t{256} * 1024;
// What one read of a member must find for its client to count as streaming: a body that comes
// as fast as it is read, not bytes that trickle.
static const size_t STREAMING_MIN = size_t{16} * 1024;

// A delivering member's count before its first look.
static const long NOT_LOOKED = LONG_MAX;

static long long earlier(long long a, long long b) {
    return a < b ? a : b;
}

// The end of the bound of a member's state as it stands `now`.
static long long bound_of(const Connection& m, long long now) {
    switch (m.state) {
    case CONNECTION_READING:
        return now + READING_MAX_MS;
    case CONNECTION_SENDING:
        // Where the system does not tell what the client has acknowledged, a send that moves
        // nothing tells nothing of the client: only the drain's whole bound applies.
        return now + (m.delivery_unknown ? DRAINING_MAX_MS : SENDING_IDLE_MAX_MS);
    case CONNECTION_DELIVERING:
        return now + SENDING_IDLE_MAX_MS;
    case CONNECTION_DRAINING:
        // A silent client whose delivery is unknown may still be reading what the system holds.
        if (m.delivery_unknown) return m.drain_end_ms;
        return earlier(now + DRAINING_IDLE_MAX_MS, m.drain_end_ms);
    case CONNECTION_CLOSED:
        break;
    }
    return LLONG_MAX;
}

// Puts a member into `state` with that state's bound; closing closes the socket.
static void enter(ConnectionSet* set, Connection& m, ConnectionState state, long long now) {
    m.state = state;
    switch (state) {
    case CONNECTION_READING:
        break;
    case CONNECTION_SENDING:
        m.sent = 0;
        m.look_ms = 0;
        m.progress_ms = now;
        break;
    case CONNECTION_DELIVERING:
        m.unacknowledged = NOT_LOOKED;
        m.look_ms = now + SHUT_AFTER_MS;
        break;
    case CONNECTION_DRAINING:
        m.drain_end_ms = now + DRAINING_MAX_MS;
        break;
    case CONNECTION_CLOSED:
        set->calls->close(set->calls->state, m.socket);
        m.socket = NET_INVALID;
        // A descriptor is free: accepting rests no longer.
        set->accept_rest_until_ms = 0;
        break;
    }
    m.deadline_ms = bound_of(m, now);
}

// Progress within a state (bytes taken, acknowledged or received): its bound starts again.
static void renew(Connection& m, long long now) {
    m.deadline_ms = bound_of(m, now);
}

// The answer moved, to the system or from it to the client.
static void answer_moved(Connection& m, long long now) {
    m.progress_ms = now;
    renew(m, now);
}

// Reads and discards what the client has sent; false when the connection failed. The end of
// the client's stream sets `ended`; bytes after the request mean that it may send more.
static bool discard_incoming(ConnectionSet* set, Connection& m, long long now) {
    char* sink = set->sink;
    size_t taken = 0;
    bool ok = true;
    while (taken < DISCARD_PER_TURN) {
        long n = set->calls->recv_now(set->calls->state, m.socket, sink, sizeof set->sink);
        if (n == NET_WOULD_BLOCK) break;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) {
            m.ended = true;
            break;
        }
        taken += (size_t)n;
        m.sent_more = true;
        if (m.state == CONNECTION_DRAINING) renew(m, now);
        // Less than asked for: the receive buffer is empty now, and what comes later shows in
        // the next wait.
        if ((size_t)n < sizeof set->sink) break;
    }
    m.streaming = taken >= STREAMING_MIN;
    return ok;
}

// Closes a member whose answer may not have reached its client, telling the trace why.
static void close_unanswered(ConnectionSet* set, Connection& m, EarlyClose why, long long now) {
    if (set->trace && m.state != CONNECTION_DRAINING) set->trace(m, why, now);
    enter(set, m, CONNECTION_CLOSED, now);
}

// What the client sent while its answer goes out or drains, taken when the wait found it;
// false when the member was closed for a failed connection.
static bool take_incoming(ConnectionSet* set, Connection& m, short got, long long now) {
    if (!(got & NET_READABLE) || m.ended || discard_incoming(set, m, now)) return true;
    close_unanswered(set, m, EARLY_CLOSE_FAILED, now);
    return false;
}

// Closes a member before its client is done, at its bound or to make room, taking what it
// holds first, so that the close finds no unread bytes to reset the connection over.
static void close_early(ConnectionSet* set, Connection& m, long long now) {
    if (!m.ended) discard_incoming(set, m, now);
    close_unanswered(set, m, EARLY_CLOSE_BOUND, now);
}

// ---- accept

static void read_request(ConnectionSet* set, Connection& m, long long now);
static void compact(ConnectionSet* set);

// Whether a member is a reader: its client may still be reading an answer that the system holds.
static bool reads_answer(const Connection& m) {
    return m.state == CONNECTION_SENDING || m.state == CONNECTION_DELIVERING ||
           (m.state == CONNECTION_DRAINING && m.delivery_unknown);
}

// Whether a connection waits on the listener now: one look, without waiting.
static bool connection_waits(ConnectionSet* set, NetSocket listener) {
    NetPoll poll = {listener, NET_READABLE, 0};
    return set->calls->wait(set->calls->state, &poll, 1, 0) > 0 &&
           (poll.got & (NET_READABLE | NET_TROUBLE));
}

// Whether a draining member's client is known to have its answer: it may make room.
static bool delivered_drainer(const ConnectionSet* set) {
    for (int i = 0; i < set->count; ++i)
        if (set->members[i].state == CONNECTION_DRAINING && !set->members[i].delivery_unknown)
            return true;
    return false;
}

// Closes one member for a connection that waits, in the order that connections_turn states:
// from a full set any member may go, out of descriptors only a delivered drainer. False when
// none may.
static bool make_room(ConnectionSet* set, bool full, long long now) {
    for (;;) {
        int drainer = -1, silent = -1, slowest = -1;
        for (int i = 0; i < set->count && drainer < 0; ++i) {
            const Connection& m = set->members[i];
            if (m.state == CONNECTION_DRAINING && !m.delivery_unknown) drainer = i;
            if (m.state == CONNECTION_READING && silent < 0) silent = i;
            if (reads_answer(m) &&
                (slowest < 0 || m.progress_ms < set->members[slowest].progress_ms))
                slowest = i;
        }
        int chosen = drainer >= 0 ? drainer : !full ? -1 : silent >= 0 ? silent : slowest;
        if (chosen < 0) return false;
        Connection& m = set->members[chosen];
        if (chosen == silent) {
            // One last look: a request that came meanwhile is served, not dropped.
            read_request(set, m, now);
            if (m.state != CONNECTION_READING && m.state != CONNECTION_CLOSED) continue;
        }
        if (m.state != CONNECTION_CLOSED) close_early(set, m, now);
        compact(set);
        return true;
    }
}

// Takes at most ACCEPT_BATCH connections waiting on the listener, and tries each one's receive
// at once: a loopback client's request is usually there already. A member closed within the
// turn keeps its place until the turn ends. When the set is full, the closed places are freed
// first, and then a member is closed for each connection taken.
static void accept_waiting(ConnectionSet* set, NetSocket listener, long long now) {
    for (int taken = 0; taken < ACCEPT_BATCH; ++taken) {
        if (set->count == CONNECTIONS_MAX) compact(set);
        NetAcceptFailure failure = NET_ACCEPT_NONE_WAITING;
        NetSocket c = set->calls->accept(set->calls->state, listener, &failure);
        if (c == NET_INVALID) {
            if (failure != NET_ACCEPT_NO_DESCRIPTORS) return;
            // Out of descriptors with a connection waiting (which only the wait's readiness
            // tells: the turn's, before its first accept, and one more look after it): a
            // delivered drainer makes room; without one, accepting rests until a member's close
            // frees a descriptor.
            if (taken > 0 && (!delivered_drainer(set) || !connection_waits(set, listener))) return;
            if (!make_room(set, false, now)) {
                set->accept_rest_until_ms = now + ACCEPT_REST_MS;
                return;
            }
            continue;
        }
        // The loop may have been held away since the turn's wait, by the members served first
        // or by a busy machine, for longer than a bound: the newcomer's counts from its accept.
        now = set->calls->clock_ms(set->calls->state);
        if (set->count == CONNECTIONS_MAX && !make_room(set, true, now)) {
            set->calls->close(set->calls->state,
                              c); // no member to close: never so while every place is taken
            return;
        }
        Connection& m = set->members[set->count++];
        m = Connection();
        m.socket = c;
        m.accepted_ms = now;
        enter(set, m, CONNECTION_READING, now);
        read_request(set, m, now);
    }
}

// ---- read

static void send_some(ConnectionSet* set, Connection& m, long long now);

// The one receive of a reading member, then the start of its answer.
static void read_request(ConnectionSet* set, Connection& m, long long now) {
    long n = set->calls->recv_now(set->calls->state, m.socket, set->request, REQUEST_MAX);
    if (n == NET_WOULD_BLOCK) return;
    if (n <= 0) {
        close_unanswered(set, m, n == 0 ? EARLY_CLOSE_ENDED : EARLY_CLOSE_FAILED, now);
        return;
    }
    set->request[n] = '\0';
    m.answer = set->choose(set->request);
    m.sent_more = !request_is_complete_head(set->request, (size_t)n);
    enter(set, m, CONNECTION_SENDING, now);
    send_some(set, m, now);
}

// Reading: the receive when the wait found bytes, and at the bound one last receive, so that a
// process held up past the bound serves the request that waits instead of resetting it.
static void on_reading(ConnectionSet* set, Connection& m, short got, long long now) {
    if (!(got & NET_READABLE) && m.deadline_ms > now) return;
    read_request(set, m, now);
    if (m.state == CONNECTION_READING && m.deadline_ms <= now)
        close_unanswered(set, m, EARLY_CLOSE_BOUND, now);
}

// ---- send

static void all_taken(ConnectionSet* set, Connection& m, long long now);

// Gives the system what it takes of the answer now. A send that moves nothing leaves the
// system's count of what the client has not acknowledged to be looked at later.
static void send_some(ConnectionSet* set, Connection& m, long long now) {
    size_t total = answer_size(*m.answer);
    while (m.sent < total) {
        long n = send_answer_rest(*set->calls, m.socket, *m.answer, m.sent);
        if (n == NET_WOULD_BLOCK) {
            if (m.look_ms == 0) {
                m.unacknowledged = set->calls->unacknowledged(set->calls->state, m.socket);
                m.look_ms = now + PROGRESS_LOOK_MS;
                if (m.unacknowledged < 0 && !m.delivery_unknown) {
                    m.delivery_unknown = true;
                    m.deadline_ms += DRAINING_MAX_MS - SENDING_IDLE_MAX_MS;
                }
            }
            return;
        }
        if (n <= 0) {
            close_unanswered(set, m, EARLY_CLOSE_FAILED, now);
            return;
        }
        m.sent += (size_t)n;
        answer_moved(m, now);
        m.look_ms = 0;
    }
    all_taken(set, m, now);
}

// Sending: what the system takes when it has room; and when the look is due or the bound has
// come, one more send and a look at what the client acknowledged, since a client that reads
// slowly frees the system's buffer too slowly for a readiness event to tell.
static void on_sending(ConnectionSet* set, Connection& m, short got, long long now) {
    if (!take_incoming(set, m, got, now)) return;
    if (m.hang_up_look_ms != 0 && m.hang_up_look_ms <= now) {
        got = (short)(got | NET_WRITABLE);
        m.hang_up_look_ms = now + HANG_UP_LOOK_MS;
    }
    bool look = (m.look_ms != 0 && m.look_ms <= now) || m.deadline_ms <= now;
    if (!(got & NET_WRITABLE) && !look) return;
    size_t before = m.sent;
    send_some(set, m, now);
    if (m.state != CONNECTION_SENDING) return;
    // Bytes moved: the member is back in the waits, which tell when there is room again.
    if (m.sent != before) m.hang_up_look_ms = 0;
    if (look && m.sent == before) {
        long left = set->calls->unacknowledged(set->calls->state, m.socket);
        if (left >= 0 && left < m.unacknowledged) answer_moved(m, now);
        m.unacknowledged = left;
        m.look_ms = now + PROGRESS_LOOK_MS;
    }
    if (m.deadline_ms <= now) close_early(set, m, now);
}

// ---- await delivery

static void delivered(ConnectionSet* set, Connection& m, long long now);

// The system has taken the whole answer. A close that meets bytes the client sent after the
// last read resets the connection, and what the system still holds of the answer with it; only
// a client that has ended its stream can send nothing more. So what the client sent is read
// first: a client that has ended is closed at once, and the system delivers the rest after the
// close. Any other is kept until its end.
static void all_taken(ConnectionSet* set, Connection& m, long long now) {
    if (!m.ended && !discard_incoming(set, m, now)) {
        close_unanswered(set, m, EARLY_CLOSE_FAILED, now);
        return;
    }
    enter(set, m, m.ended ? CONNECTION_CLOSED : CONNECTION_DELIVERING, now);
}

// Looks whether the client has acknowledged the whole answer; an acknowledgement of more of it
// counts as progress. The first look shuts the sending side, so that a client that reads until
// the end of the stream sees the answer's end.
static void look_at_delivery(ConnectionSet* set, Connection& m, long long now) {
    const ConnectionCalls& calls = *set->calls;
    if (m.unacknowledged == NOT_LOOKED && !calls.shut_send(calls.state, m.socket)) {
        enter(set, m, CONNECTION_CLOSED, now);
        return;
    }
    long left = calls.unacknowledged(calls.state, m.socket);
    if (left < 0) m.delivery_unknown = true;
    if (left <= 0) {
        delivered(set, m, now);
        return;
    }
    if (left < m.unacknowledged) answer_moved(m, now);
    m.unacknowledged = left;
    m.look_ms = now + DELIVERY_LOOK_MS;
}

// Awaiting delivery: looked at when due, when the client's bytes or its bound bring the member
// up, and once more before the bound is judged. A client that has ended its stream can send
// nothing that would reset the rest, which the system delivers after the close.
static void on_delivering(ConnectionSet* set, Connection& m, short got, long long now) {
    if (!take_incoming(set, m, got, now)) return;
    if (m.ended) {
        close_unanswered(set, m, EARLY_CLOSE_ENDED, now);
        return;
    }
    if (got == 0 && m.look_ms > now && m.deadline_ms > now) return;
    look_at_delivery(set, m, now);
    if (m.state == CONNECTION_DELIVERING && m.deadline_ms <= now) close_early(set, m, now);
}

// ---- drain

// The client has the whole answer, or the system does not tell: drained until the client's
// end, unless it has ended already.
static void delivered(ConnectionSet* set, Connection& m, long long now) {
    enter(set, m, m.ended ? CONNECTION_CLOSED : CONNECTION_DRAINING, now);
}

// Draining: what the client sends is read and discarded until it ends its stream or its bound
// comes. A draining member is left out of some waits, so bytes that extend its time may be
// waiting when the bound is judged: one last read first.
static void on_draining(ConnectionSet* set, Connection& m, short got, long long now) {
    if (!take_incoming(set, m, got, now)) return;
    if (!m.ended && m.deadline_ms <= now && !discard_incoming(set, m, now)) {
        enter(set, m, CONNECTION_CLOSED, now);
        return;
    }
    if (m.ended || m.deadline_ms <= now) enter(set, m, CONNECTION_CLOSED, now);
}

// ---- close

// Drops the closed members, keeping the others in order.
static void compact(ConnectionSet* set) {
    int kept = 0;
    for (int i = 0; i < set->count; ++i)
        if (set->members[i].state != CONNECTION_CLOSED) set->members[kept++] = set->members[i];
    set->count = kept;
}

// ---- the turn

// One member's events of this turn (`got`), to the handler of its state.
static void serve_member(ConnectionSet* set, Connection& m, short got, long long now) {
    switch (m.state) {
    case CONNECTION_READING:
        on_reading(set, m, got, now);
        break;
    case CONNECTION_SENDING:
        on_sending(set, m, got, now);
        break;
    case CONNECTION_DELIVERING:
        on_delivering(set, m, got, now);
        break;
    case CONNECTION_DRAINING:
        on_draining(set, m, got, now);
        break;
    case CONNECTION_CLOSED: // leaves the set at the end of the turn
        break;
    }
}

// What a member waits for.
static short wanted(const Connection& m) {
    if (m.hang_up_look_ms != 0) return 0;
    short read = m.ended ? 0 : NET_READABLE;
    if (m.state == CONNECTION_SENDING) return (short)(read | NET_WRITABLE);
    return read;
}

// Milliseconds until the earliest bound or look of the set, or the end of accepting's rest; -1
// for none.
static int wait_time(const ConnectionSet* set, long long now) {
    long long wake = LLONG_MAX;
    for (int i = 0; i < set->count; ++i) {
        const Connection& m = set->members[i];
        wake = earlier(wake, m.deadline_ms);
        if (m.look_ms != 0 && (m.state == CONNECTION_SENDING || m.state == CONNECTION_DELIVERING))
            wake = earlier(wake, m.look_ms);
        if (m.hang_up_look_ms != 0) wake = earlier(wake, m.hang_up_look_ms);
    }
    if (set->accept_rest_until_ms > now) wake = earlier(wake, set->accept_rest_until_ms);
    if (wake == LLONG_MAX) return -1;
    if (wake <= now) return 0;
    return wake - now > INT_MAX ? INT_MAX : (int)(wake - now);
}

// Whether a member sits out the first wait: one that drains a client that has sent more than a
// complete head, and whose bytes trickle. A member that drains only because the system does not
// tell delivery waits for nothing but its client's end, which comes once.
static bool sits_out(const Connection& m) {
    return m.state == CONNECTION_DRAINING && m.sent_more && !m.streaming;
}

static bool any_sitting_out(const ConnectionSet* set) {
    for (int i = 0; i < set->count; ++i)
        if (sits_out(set->members[i])) return true;
    return false;
}

// What the wait found for a member that waited for `want`, as its handler takes it. Trouble
// shows to whichever side is waited for, whose call then tells what it is; but for a member that
// has read its client's end, a hang-up without room is no reason to send, and the member sits
// out the waits until its next look.
static short found(Connection& m, short want, short got, long long now) {
    if (!(got & NET_TROUBLE)) return (short)(got & want);
    if (m.ended && m.state == CONNECTION_SENDING && !(got & NET_WRITABLE)) {
        m.hang_up_look_ms = now + HANG_UP_LOOK_MS;
        return 0;
    }
    return want;
}

// Whether the listener is in the wait: unless accepting rests. A full set always has a member
// to make room from.
static bool accepting(const ConnectionSet* set, long long now) {
    return set->accept_rest_until_ms <= now;
}

// One wait on the listener and the members (the draining ones only when `with_draining`), for
// at most `most_ms` when that is not negative, and what follows from it. Returns the wait's
// result.
static int wait_and_serve(ConnectionSet* set, NetSocket listener, bool with_draining, int most_ms) {
    NetPoll* polls = set->polls;
    const ConnectionCalls& calls = *set->calls;
    long long now = calls.clock_ms(calls.state);
    int count = set->count;
    for (int i = 0; i < count; ++i) {
        const Connection& m = set->members[i];
        bool left_out = !with_draining && sits_out(m);
        polls[i] = {m.socket, left_out ? (short)0 : wanted(m), 0};
    }
    bool listening = accepting(set, now);
    if (listening) polls[count] = {listener, NET_READABLE, 0};
    int timeout = wait_time(set, now);
    if (most_ms >= 0 && (timeout < 0 || timeout > most_ms)) timeout = most_ms;
    int ready = calls.wait(calls.state, polls, count + (listening ? 1 : 0), timeout);
    now = calls.clock_ms(calls.state);
    if (with_draining) set->draining_due_ms = now + DRAINING_WAKE_MS;
    for (int i = 0; i < count; ++i) {
        Connection& m = set->members[i];
        short got = found(m, polls[i].want, ready > 0 ? polls[i].got : (short)0, now);
        serve_member(set, m, got, now);
    }
    if (listening && ready > 0 && (polls[count].got & (NET_READABLE | NET_TROUBLE)))
        accept_waiting(set, listener, now);
    compact(set);
    return ready;
}

void connections_start(ConnectionSet* set, const ConnectionCalls* calls, ChooseAnswer choose) {
    set->calls = calls;
    set->choose = choose;
    set->trace = nullptr;
    set->count = 0;
    set->accept_rest_until_ms = 0;
    set->draining_due_ms = 0;
}

void connections_turn(ConnectionSet* set, NetSocket listener) {
    // The members that sit out the waits do so until they are due, however many turns it takes.
    if (any_sitting_out(set)) {
        long long left = set->draining_due_ms - set->calls->clock_ms(set->calls->state);
        if (left > 0 && wait_and_serve(set, listener, false, (int)left) != 0) return;
    }
    wait_and_serve(set, listener, true, -1);
}
