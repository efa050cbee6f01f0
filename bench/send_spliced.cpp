// For the bench: every answer's body handed to the socket by reference through a pipe of each
// connection's own, vmsplice of the embedded array into the pipe and splice from it to the
// socket, the header before it by a send of its own (see send_way.h). What the socket did not
// take stays in the pipe for the next send at that point of that answer.
#include "send_way.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

struct Pipe {
    int out = -1, in = -1; // the reading and the writing end
    size_t held = 0;       // bytes in the pipe: `answer`'s from `next`
    const NetAnswer* answer = nullptr;
    size_t next = 0;
};

static Pipe pipes[4096];
static int sink = -2;
static const int PIPE_BYTES = 1 << 20;

long send_answer_rest(const ConnectionCalls& calls, NetSocket s, const NetAnswer& a, size_t sent) {
    if (sink == -2) sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink < 0 || s < 0 || s >= 4096) return send_copy(calls, s, a, sent);
    if (sent < a.head_size) return send_head_rest(s, a, sent);
    Pipe& p = pipes[s];
    if (p.out < 0) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return send_copy(calls, s, a, sent);
        p.out = ends[0];
        p.in = ends[1];
        fcntl(p.in, F_SETPIPE_SZ, PIPE_BYTES);
    }
    // What a former connection on this descriptor left is worth keeping only at this point.
    if (p.held > 0 && (p.answer != &a || p.next != sent)) {
        splice(p.out, nullptr, sink, nullptr, p.held, SPLICE_F_NONBLOCK);
        p.held = 0;
    }
    if (p.held == 0) {
        size_t in_body = sent - a.head_size, left = a.body_size - in_body;
        iovec part = {(void*)(a.body + in_body), left < (size_t)PIPE_BYTES ? left : PIPE_BYTES};
        ssize_t put = vmsplice(p.in, &part, 1, SPLICE_F_NONBLOCK);
        if (put <= 0) return put < 0 ? sent_or_why(-1) : -1;
        p.held = (size_t)put;
        p.answer = &a;
        p.next = sent;
    }
    // Marked as followed by more unless the pipe holds the answer's end.
    bool more = sent + p.held < answer_size(a);
    ssize_t n;
    do
        n = splice(p.out, nullptr, (int)s, nullptr, p.held,
                   SPLICE_F_NONBLOCK | (more ? SPLICE_F_MORE : 0));
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        p.held -= (size_t)n;
        p.next += (size_t)n;
    }
    return sent_or_why((long)n);
}
