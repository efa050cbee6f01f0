// For the bench: every answer by sendfile from a sealed memory file that holds its header and
// body, written on the answer's first send (see send_way.h).
#include "send_way.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

static bool write_all(int fd, const void* data, size_t size) {
    const char* p = (const char*)data;
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= (size_t)n;
    }
    return true;
}

static long long make_store(const NetAnswer& a) {
    int fd = memfd_create("answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    if (!write_all(fd, a.head, a.head_size) || !write_all(fd, a.body, a.body_size) ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

long send_answer_rest(const ConnectionCalls& calls, NetSocket s, const NetAnswer& a, size_t sent) {
    long long store = made_for(a, make_store);
    if (store < 0) return send_copy(calls, s, a, sent);
    off_t offset = (off_t)sent;
    ssize_t n;
    do
        n = sendfile((int)s, (int)store, &offset, answer_size(a) - sent);
    while (n < 0 && errno == EINTR);
    return sent_or_why((long)n);
}
