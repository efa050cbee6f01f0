// For the bench: the answers' bodies handed to the socket by reference through a pipe of each
// connection's own: vmsplice of the embedded array into the pipe, then splice from it to the
// socket; each header before them by a send of its own. What the socket did not take stays in
// the pipe for the next call at that offset. Linked before the launcher's library, it stands in
// for src/net_store_linux.cpp.
#include "store_by_file.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

struct Pipe {
    int out = -1, in = -1; // the reading and the writing end
    size_t held = 0;       // bytes in the pipe, the answer's from `next`
    long long next = -1;
};

static Pipe pipes[4096];
static int sink = -1;
static const int PIPE_BYTES = 1 << 20;

bool net_store_answers(NetAnswer* const* answers, int count) {
    sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink < 0) return false;
    lay_out(answers, count);
    return true;
}

long net_send_stored(NetSocket s, long long at, size_t size) {
    long long from = at;
    const NetAnswer* a = answer_at(&from);
    if (!a || s < 0 || s >= 4096) return NET_REFUSED;
    if ((size_t)from < a->head_size) return send_head_rest(s, *a, (size_t)from);
    Pipe& p = pipes[s];
    if (p.out < 0) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return NET_REFUSED;
        p.out = ends[0];
        p.in = ends[1];
        fcntl(p.in, F_SETPIPE_SZ, PIPE_BYTES);
    }
    // What a former connection on this descriptor left is worth keeping only at this offset.
    if (p.held > 0 && p.next != at) {
        splice(p.out, nullptr, sink, nullptr, p.held, SPLICE_F_NONBLOCK);
        p.held = 0;
    }
    if (p.held == 0) {
        size_t in_body = (size_t)from - a->head_size;
        size_t left = a->body_size - in_body;
        if (size < left) left = size;
        iovec part = {(void*)(a->body + in_body), left < (size_t)PIPE_BYTES ? left : PIPE_BYTES};
        ssize_t put = vmsplice(p.in, &part, 1, SPLICE_F_NONBLOCK);
        if (put <= 0) return put < 0 && errno == EAGAIN ? NET_WOULD_BLOCK : -1;
        p.held = (size_t)put;
        p.next = at;
    }
    // Marked as followed by more unless the pipe holds the answer's end.
    bool more = (size_t)from + p.held < a->head_size + a->body_size;
    ssize_t n;
    do
        n = splice(p.out, nullptr, (int)s, nullptr, p.held,
                   SPLICE_F_NONBLOCK | (more ? SPLICE_F_MORE : 0));
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? NET_WOULD_BLOCK : -1;
    p.held -= (size_t)n;
    p.next += n;
    return (long)n;
}
