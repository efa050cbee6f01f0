#include "connections.h"

#include <climits>
#include <cstring>

const ConnectionCalls NET_CONNECTION_CALLS = {net_wait,      net_accept,      net_recv_now,
                                              net_send_now,  net_send_stored, net_unacknowledged,
                                              net_shut_send, net_close,       net_clock_ms};

// What one turn reads and discards of a member at most, so that a client that keeps sending
// cannot keep the loop to itself.
static const size_t DISCARD_PER_TURN = size_t{256} * 1024;

void connections_start(ConnectionSet* set, const ConnectionCalls* calls, ChooseAnswer choose) {
    set->calls = calls;
    set->choose = choose;
    set->count = 0;
    set->accept_rest_until_ms = 0;
    set->store_refused = false;
}

bool request_is_complete_head(const char* request, size_t size) {
    if (!(size >= 4 && memcmp(request, "GET ", 4) == 0) &&
        !(size >= 5 && memcmp(request, "HEAD ", 5) == 0))
        return false;
    for (size_t i = 0; i + 4 <= size; ++i)
        if (memcmp(request + i, "\r\n\r\n", 4) == 0) return i + 4 == size;
    return false;
}

static size_t answer_size(const NetAnswer& a) {
    return a.head_size + a.body_size;
}

long send_answer_rest(ConnectionSet* set, NetSocket s, const NetAnswer& a, size_t sent) {
    const ConnectionCalls& calls = *set->calls;
    size_t total = answer_size(a);
    if (a.stored_at >= 0 && !set->store_refused) {
        long n = calls.send_stored(s, a.stored_at + (long long)sent, total - sent);
        if (n != NET_REFUSED) return n;
        set->store_refused = true;
    }
    if (sent < a.head_size)
        return calls.send_now(s, a.head + sent, a.head_size - sent, a.body, a.body_size);
    return calls.send_now(s, nullptr, 0, a.body + (sent - a.head_size), total - sent);
}

static long long earlier(long long a, long long b) {
    return a < b ? a : b;
}

static bool awaiting_delivery(const Connection& m) {
    return m.state == CONNECTION_SENDING && m.sent == answer_size(*m.answer);
}

// Closes a member, which then leaves the set at the end of the turn.
static void drop(ConnectionSet* set, Connection& m) {
    set->calls->close(m.socket);
    m.socket = NET_INVALID;
}

// Reads and discards what the client has sent; false when the connection failed. The end of
// the client's stream sets `ended`; bytes after the request mean that it may send more.
static bool discard_incoming(ConnectionSet* set, Connection& m, long long now) {
    static char sink[65536];
    for (size_t taken = 0; taken < DISCARD_PER_TURN;) {
        long n = set->calls->recv_now(m.socket, sink, sizeof sink);
        if (n == NET_WOULD_BLOCK) return true;
        if (n < 0) return false;
        if (n == 0) {
            m.ended = true;
            return true;
        }
        taken += (size_t)n;
        m.linger = true;
        if (m.state == CONNECTION_DRAINING)
            m.deadline_ms = earlier(now + DRAINING_IDLE_MAX_MS, m.drain_end_ms);
        // Less than asked for: the receive buffer is empty now, and what comes later shows in
        // the next wait.
        if ((size_t)n < sizeof sink) return true;
    }
    return true;
}

// Closes a member before its client is done, taking what it holds first, so that the close
// finds no unread bytes to reset the connection over.
static void drop_early(ConnectionSet* set, Connection& m, long long now) {
    if (!m.ended) discard_incoming(set, m, now);
    drop(set, m);
}

// The client has the whole answer: a client that may still send is drained, any other closed.
static void delivered(ConnectionSet* set, Connection& m, long long now) {
    // Bytes waiting now are a reason to linger too.
    if (!m.linger && !m.ended && !discard_incoming(set, m, now)) {
        drop(set, m);
        return;
    }
    if (!m.linger || m.ended) {
        drop(set, m);
        return;
    }
    m.state = CONNECTION_DRAINING;
    m.drain_end_ms = now + DRAINING_MAX_MS;
    m.deadline_ms = earlier(now + DRAINING_IDLE_MAX_MS, m.drain_end_ms);
}

// Looks whether the client has acknowledged the whole answer; an acknowledgement of more of it
// counts as progress of the send.
static void look_at_delivery(ConnectionSet* set, Connection& m, long long now) {
    long left = set->calls->unacknowledged(m.socket);
    if (left <= 0) {
        delivered(set, m, now);
        return;
    }
    if (left < m.unacknowledged) m.deadline_ms = now + SENDING_IDLE_MAX_MS;
    m.unacknowledged = left;
    m.look_ms = now + DELIVERY_LOOK_MS;
}

// The system has taken the whole answer. Where it tells what the client has acknowledged, the
// member waits for that; elsewhere the last send counts as delivery, and since nothing then
// shows whether late bytes are still on their way, every such member lingers. The sending side
// is stopped at once, so that the client sees the answer's end, unless the client already has
// the whole answer and the close follows.
static void all_taken(ConnectionSet* set, Connection& m, long long now) {
    const ConnectionCalls& calls = *set->calls;
    long left = calls.unacknowledged(m.socket);
    if (left < 0) m.linger = true;
    if (left == 0) {
        if (!m.ended && !discard_incoming(set, m, now)) {
            drop(set, m);
            return;
        }
        if (!m.linger || m.ended) {
            drop(set, m);
            return;
        }
    }
    if (!calls.shut_send(m.socket)) {
        drop(set, m);
        return;
    }
    if (left <= 0) {
        delivered(set, m, now);
        return;
    }
    m.unacknowledged = left;
    m.deadline_ms = now + SENDING_IDLE_MAX_MS;
    m.look_ms = now + DELIVERY_LOOK_MS;
}

// Gives the system what it takes of the answer now; false when the connection failed.
static bool go_on_sending(ConnectionSet* set, Connection& m, long long now) {
    size_t total = answer_size(*m.answer);
    while (m.sent < total) {
        long n = send_answer_rest(set, m.socket, *m.answer, m.sent);
        if (n == NET_WOULD_BLOCK) {
            if (m.look_ms == 0) {
                m.unacknowledged = set->calls->unacknowledged(m.socket);
                m.look_ms = now + PROGRESS_LOOK_MS;
            }
            return true;
        }
        if (n <= 0) return false;
        m.sent += (size_t)n;
        m.deadline_ms = now + SENDING_IDLE_MAX_MS;
        m.look_ms = 0;
    }
    all_taken(set, m, now);
    return true;
}

// The one receive of a reading member, then the start of its answer.
static void receive_request(ConnectionSet* set, Connection& m, long long now) {
    long n = set->calls->recv_now(m.socket, set->request, REQUEST_MAX);
    if (n == NET_WOULD_BLOCK) return;
    if (n <= 0) {
        drop(set, m);
        return;
    }
    set->request[n] = '\0';
    m.answer = set->choose(set->request);
    m.linger = !request_is_complete_head(set->request, (size_t)n);
    m.state = CONNECTION_SENDING;
    m.sent = 0;
    m.deadline_ms = now + SENDING_IDLE_MAX_MS;
    if (!go_on_sending(set, m, now)) drop(set, m);
}

// One member's events of this turn (`got`), then its bound.
static void serve_member(ConnectionSet* set, Connection& m, short got, long long now) {
    if (m.state == CONNECTION_READING) {
        // A bound is judged after one last receive: a process that was held up past the bound
        // finds the request waiting, and serves it.
        if ((got & NET_READABLE) || m.deadline_ms <= now) receive_request(set, m, now);
        if (m.socket != NET_INVALID && m.state == CONNECTION_READING && m.deadline_ms <= now)
            drop(set, m);
        return;
    }
    if ((got & NET_READABLE) && !m.ended && !discard_incoming(set, m, now)) {
        drop(set, m);
        return;
    }
    if (m.state == CONNECTION_SENDING && !awaiting_delivery(m) && (got & NET_WRITABLE) &&
        !go_on_sending(set, m, now)) {
        drop(set, m);
        return;
    }
    if (m.socket == NET_INVALID) return;
    if (m.state == CONNECTION_SENDING && !awaiting_delivery(m) && m.look_ms != 0 &&
        m.look_ms <= now) {
        // The client takes what the system holds, perhaps too slowly to make room enough for
        // a readiness event: the system takes a little more, or tells of more acknowledged.
        size_t before = m.sent;
        if (!go_on_sending(set, m, now)) {
            drop(set, m);
            return;
        }
        if (m.socket == NET_INVALID) return;
        if (m.sent == before) {
            long left = set->calls->unacknowledged(m.socket);
            if (left >= 0 && left < m.unacknowledged) m.deadline_ms = now + SENDING_IDLE_MAX_MS;
            m.unacknowledged = left;
            m.look_ms = now + PROGRESS_LOOK_MS;
        }
    }
    if (awaiting_delivery(m)) {
        // The client has ended its stream and can send nothing that would reset the rest,
        // which the system delivers after the close.
        if (m.ended) {
            drop(set, m);
            return;
        }
        // Looked at when due, or when the client's bytes or its bound bring the member up.
        if (got != 0 || m.look_ms <= now || m.deadline_ms <= now) look_at_delivery(set, m, now);
        if (m.socket == NET_INVALID) return;
    }
    if (m.state == CONNECTION_DRAINING && m.ended) {
        drop(set, m);
        return;
    }
    if (m.deadline_ms > now) return;
    // A draining member is left out of some waits, so bytes may be waiting that extend its time.
    if (m.state == CONNECTION_DRAINING && !m.ended) {
        if (!discard_incoming(set, m, now) || m.ended) {
            drop(set, m);
            return;
        }
        if (m.deadline_ms > now) return;
    }
    drop_early(set, m, now);
}

// What a member waits for.
static short wanted(const Connection& m) {
    short read = m.ended ? 0 : NET_READABLE;
    if (m.state == CONNECTION_SENDING && !awaiting_delivery(m)) return (short)(read | NET_WRITABLE);
    return read;
}

// Drops the members closed meanwhile, keeping the others in order.
static void compact(ConnectionSet* set) {
    int kept = 0;
    for (int i = 0; i < set->count; ++i)
        if (set->members[i].socket != NET_INVALID) set->members[kept++] = set->members[i];
    set->count = kept;
}

// Takes every connection waiting on the listener while there is room, and tries each one's
// receive at once: a loopback client's request is usually there already.
static void accept_waiting(ConnectionSet* set, NetSocket listener, long long now) {
    while (set->count < CONNECTIONS_MAX) {
        NetAcceptFailure failure = NET_ACCEPT_NONE_WAITING;
        NetSocket c = set->calls->accept(listener, &failure);
        if (c == NET_INVALID) {
            if (failure == NET_ACCEPT_NO_DESCRIPTORS)
                set->accept_rest_until_ms = now + ACCEPT_REST_MS;
            return;
        }
        Connection& m = set->members[set->count++];
        m = Connection();
        m.socket = c;
        m.state = CONNECTION_READING;
        m.deadline_ms = now + READING_MAX_MS;
        receive_request(set, m, now);
        if (m.socket == NET_INVALID) --set->count;
    }
}

// Milliseconds until the earliest bound of the set or the end of accepting's rest; -1 for none.
static int wait_time(const ConnectionSet* set, long long now) {
    long long wake = LLONG_MAX;
    for (int i = 0; i < set->count; ++i) {
        const Connection& m = set->members[i];
        wake = earlier(wake, m.deadline_ms);
        if (m.state == CONNECTION_SENDING && m.look_ms != 0) wake = earlier(wake, m.look_ms);
    }
    if (set->accept_rest_until_ms > now) wake = earlier(wake, set->accept_rest_until_ms);
    if (wake == LLONG_MAX) return -1;
    if (wake <= now) return 0;
    return wake - now > INT_MAX ? INT_MAX : (int)(wake - now);
}

static bool any_draining(const ConnectionSet* set) {
    for (int i = 0; i < set->count; ++i)
        if (set->members[i].state == CONNECTION_DRAINING) return true;
    return false;
}

// One wait on the listener and the members (the draining ones only when `with_draining`), for
// at most `most_ms` when that is not negative, and what follows from it. Returns the wait's
// result.
static int wait_and_serve(ConnectionSet* set, NetSocket listener, bool with_draining, int most_ms) {
    static NetPoll polls[CONNECTIONS_MAX + 1];
    const ConnectionCalls& calls = *set->calls;
    long long now = calls.clock_ms();
    int count = set->count;
    for (int i = 0; i < count; ++i) {
        const Connection& m = set->members[i];
        bool left_out = !with_draining && m.state == CONNECTION_DRAINING;
        polls[i] = {m.socket, left_out ? (short)0 : wanted(m), 0};
    }
    bool accepting = count < CONNECTIONS_MAX && set->accept_rest_until_ms <= now;
    if (accepting) polls[count] = {listener, NET_READABLE, 0};
    int timeout = wait_time(set, now);
    if (most_ms >= 0 && (timeout < 0 || timeout > most_ms)) timeout = most_ms;
    int ready = calls.wait(polls, count + (accepting ? 1 : 0), timeout);
    now = calls.clock_ms();
    for (int i = 0; i < count; ++i) {
        // Trouble shows to whichever side is waited for, whose call then tells what it is.
        short got = ready > 0 ? polls[i].got : (short)0;
        got = (got & NET_TROUBLE) ? polls[i].want : (short)(got & polls[i].want);
        serve_member(set, set->members[i], got, now);
    }
    compact(set);
    if (accepting && ready > 0 && (polls[count].got & (NET_READABLE | NET_TROUBLE)))
        accept_waiting(set, listener, now);
    return ready;
}

void connections_turn(ConnectionSet* set, NetSocket listener) {
    if (any_draining(set) && wait_and_serve(set, listener, false, DRAINING_WAKE_MS) != 0) return;
    wait_and_serve(set, listener, true, -1);
}
