// The connection set: every accepted connection, from its one receive to its close, served by
// one thread without any member ever waiting on another. Written once over the platform's
// non-blocking calls (net.h), which the unit tests replace with stand-ins.
#pragma once

#include "net.h"
#include "sending.h"

#include <cstddef>

/// Members at most. A browser keeps a handful of connections to one host; this leaves room for
/// hundreds of slow or lingering clients at once, so that a live answer is never pushed out,
/// while the set stays a few tens of KB and the descriptors below the usual limit of 1024.
constexpr int CONNECTIONS_MAX = 512;
static_assert(CONNECTIONS_MAX + 1 <= NET_WAIT_MAX,
              "one wait must hold the members and the listener");
/// How long an accepted connection may stay silent before it is dropped. Loopback clients send
/// their request the moment they connect; a browser's speculative connection that never carries
/// one is closed after this, and holds nobody meanwhile.
constexpr int READING_MAX_MS = 2000;
/// How long an answer may move no byte, to the system or from it to the client, before the
/// client counts as gone. A reader that pauses for a few seconds (a tab in the background, a busy
/// machine) is still there and may send a byte when it resumes: a close while the system still
/// holds part of its answer would let that byte reset the connection and destroy the rest. Where
/// the system does not tell what the client has acknowledged (Windows), a send that moves
/// nothing tells nothing of the client: such an answer is cut only at DRAINING_MAX_MS without a
/// byte moved.
constexpr int SENDING_IDLE_MAX_MS = 6000;
/// Once the system has taken the whole answer and its sending side is shut, a member reads and
/// discards what the client still sends until the client ends its stream, so that a close never
/// meets bytes that came after the last read and resets the answer's end; only a client that has
/// ended its stream can be closed at once. A client that sends nothing for DRAINING_IDLE_MAX_MS
/// after its answer is delivered is closed, and any after DRAINING_MAX_MS. Where the system does
/// not tell what the client has acknowledged, a silent client may still be reading what the
/// system holds: it is closed only at DRAINING_MAX_MS or its end.
constexpr int DRAINING_IDLE_MAX_MS = 2000;
constexpr int DRAINING_MAX_MS = 30000;
/// What the members that drain send waits harmlessly in their receive buffers: the loop waits
/// without them until this long has passed since they were last in a wait, so that a client that
/// trickles bytes wakes it once per batch, not once per byte, and a new connection meets a loop
/// that is not busy with them. However busy the loop, they are in a wait at least this often.
constexpr int DRAINING_WAKE_MS = 50;
/// The most connections that one turn accepts, every one counted whether it is answered and
/// closed within the turn or not, so that a stream of new connections never keeps the members
/// from their turn for more than one batch.
constexpr int ACCEPT_BATCH = 8;
/// The listener's queue of connections that the loop has not yet accepted. Under Wine every
/// accept is a request to the wineserver, and 50 clients that connect at once overflow a queue of
/// 8 before the loop takes them: the system drops or resets those it cannot queue, and the
/// client's connect waits for its retries, seconds each. Out of descriptors, the loop takes new
/// connections only as members end, and 200 clients at once overflowed a queue of 64 into
/// connect retries a second late (bench/README.md).
constexpr int LISTEN_BACKLOG = 256;
/// How often a member whose client has ended its stream, and whose wait reports a hang-up but no
/// room, is sent to again: a wait that reports the hang-up whatever was asked (WSAPoll does)
/// would otherwise end at once every time, and so the member sits out the waits meanwhile.
constexpr int HANG_UP_LOOK_MS = 100;
/// How long a member whose answer the system has taken waits for its client's end before it
/// shuts its sending side. A client that has read what Content-Length promised ends its stream
/// at once, and is then closed without a shutdown of its own; one that reads until the end of
/// the stream sees the end this much later.
constexpr int SHUT_AFTER_MS = 1;
/// How often an answer that the system holds is looked at to see whether the client has it all:
/// no readiness event tells.
constexpr int DELIVERY_LOOK_MS = 10;
/// How often an answer that the system will take no more of is looked at to see whether the
/// client still takes some: a client that reads slowly frees the system's buffer too slowly for
/// any readiness event to tell within the send's bound.
constexpr int PROGRESS_LOOK_MS = 1000;
/// How long accepting rests at most when the process is out of descriptors: a member's close
/// frees one and ends the rest at once.
constexpr int ACCEPT_REST_MS = 500;
/// The most bytes that one receive takes, and the only bytes of a request that are looked at.
constexpr size_t REQUEST_MAX = 2047;

/// The answer for the received bytes, which end in a zero byte.
typedef const NetAnswer* (*ChooseAnswer)(const char* request);

/// A member's states, in the order of a connection's life. Each has its bound, set on entering
/// it (and renewed by progress where the bound is an idle one).
enum ConnectionState {
    CONNECTION_READING,    // accepted, waiting for its one receive: READING_MAX_MS
    CONNECTION_SENDING,    // its answer going out to the system: SENDING_IDLE_MAX_MS
    CONNECTION_DELIVERING, // all taken by the system, on its way to the client; its sending
                           // side shut at the first look: the same
    CONNECTION_DRAINING,   // delivered, or delivery unknown; what the client still sends is read
                           // and discarded until its end: DRAINING_IDLE_MAX_MS (none where
                           // delivery is unknown), and DRAINING_MAX_MS in all
    CONNECTION_CLOSED,     // closed; it leaves the set at the end of the turn
};

struct Connection {
    NetSocket socket;
    ConnectionState state;
    long long accepted_ms; // by the set's clock, for the trace
    long long deadline_ms; // the end of the state's bound as it stands
    const NetAnswer* answer;
    size_t sent;           // bytes of the answer that the system has taken
    long unacknowledged;   // of those, what the client had not acknowledged at the last look;
                           // delivering, NOT_LOOKED until the first
    long long look_ms;     // sending or delivering: when the system's count is looked at next
    long long progress_ms; // when the answer last moved: the slowest reader has the earliest
    long long drain_end_ms;
    bool ended;            // the client has ended its stream: nothing more to read
    bool delivery_unknown; // the system does not tell what the client has acknowledged
    bool streaming;        // the last read found a body that comes as fast as it is read
    bool sent_more;        // the client sent more than a complete head: it may trickle
    // Ended, and a wait found a hang-up without room: out of the waits and sent to again at
    // this time; 0 while the member is in the waits.
    long long hang_up_look_ms;
};

/// Why a member was closed before its client had the whole answer.
enum EarlyClose {
    EARLY_CLOSE_BOUND,  // its state's bound passed, after one last look
    EARLY_CLOSE_ENDED,  // the client ended its stream or sent nothing before ending
    EARLY_CLOSE_FAILED, // a call on the connection failed (a reset, say)
};

/// Told of every member closed before its answer was all on the wire or acknowledged (never of
/// a draining one), at the close: the member as it stood and the time. For a trace; off unless
/// set, and then called only for those closes.
typedef void (*EarlyCloseTrace)(const Connection& m, EarlyClose why, long long now);

struct ConnectionSet {
    const ConnectionCalls* calls;
    ChooseAnswer choose;
    EarlyCloseTrace trace; // null: no trace
    int count;             // members[0 .. count), oldest first
    long long accept_rest_until_ms;
    long long draining_due_ms; // when the draining members must be in a wait again
    Connection members[CONNECTIONS_MAX];
    char request[REQUEST_MAX + 1];
    char sink[65536];                   // what draining reads, to be discarded
    NetPoll polls[CONNECTIONS_MAX + 1]; // one wait's entries: the members, then the listener
};

/// An empty set over `calls` that answers with `choose`.
void connections_start(ConnectionSet* set, const ConnectionCalls* calls, ChooseAnswer choose);

/// One turn of the loop: waits on the listener and every member together until one of them is
/// ready or the earliest bound ends, then serves every ready member, closes those that are done
/// or past their bound, and accepts what is waiting. Never waits on a single connection. The
/// rules of a turn:
/// - A turn serves everyone who is ready: it accepts at most ACCEPT_BATCH connections, and every
///   member found ready is served in the turn that found it.
/// - The draining members sit out the waits until DRAINING_WAKE_MS have passed since they were
///   last in one, whatever the waits between found; then they are in the turn's wait. A member
///   whose last read found a body streaming in (16 KiB or more at once) is in every wait, and
///   so is one whose client sent a complete head and nothing more: it waits for its client's
///   end alone, which comes once.
/// - A full set makes room: when every place is taken and a connection waits on the listener, a
///   member is closed for it, the first found of: the oldest draining member whose answer the
///   client is known to have (draining is only a courtesy against a reset); the oldest silent one,
///   after one last look for its request; the reader whose answer moved least recently. Where the
///   system does not tell delivery, a draining member is a reader: its client may still be
///   reading what the system holds. Out of descriptors, only a drainer whose answer is delivered
///   makes room, for each connection that a look at the listener shows waiting; without one,
///   the listener leaves the waits until a member is closed, or ACCEPT_REST_MS.
/// - A hang-up is not readiness to send: a member that has read its client's end, whose wait
///   reports trouble without room, is not served for it, and sits out the waits until its next
///   look, HANG_UP_LOOK_MS later.
/// - Once the system has taken an answer, the member waits for the client's end before its
///   close, reading what comes; it is closed at once only when the client has ended its stream
///   already. Its sending side is shut SHUT_AFTER_MS later, where the system tells what the
///   client has acknowledged it waits for that, and then it drains until the client's end.
/// - An answer is not cut while its client may be there: where the system does not tell what
///   the client has acknowledged, a send that moves nothing is judged only at DRAINING_MAX_MS.
void connections_turn(ConnectionSet* set, NetSocket listener);
