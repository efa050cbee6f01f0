// Linux's store of answers sent by reference: a memory file written once at start and sealed
// against every change, whose pages sendfile hands to the socket's send queue instead of
// copying the bytes into pages that the system allocates (and, on kernels that zero what they
// allocate, clears) for every send.
#include "net.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

// The sealed memory file, or -1 when it was never made or the system refused sendfile from it.
static int store = -1;

// Writes all of `size` bytes, resuming after a signal; false on failure.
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

bool net_store_answers(NetAnswer* const* answers, int count) {
    for (int i = 0; i < count; ++i)
        answers[i]->stored_at = -1;
    if (store >= 0) close(store);
    store = -1;
    if (count == 0) return false;
    int fd = memfd_create("answers", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return false;
    bool written = true;
    for (int i = 0; i < count && written; ++i) {
        const NetAnswer& a = *answers[i];
        written = write_all(fd, a.head, a.head_size) && write_all(fd, a.body, a.body_size);
    }
    // Sealed, the file can never change size or content, through this descriptor or any other.
    const int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
    if (!written || fcntl(fd, F_ADD_SEALS, seals) != 0) {
        close(fd);
        return false;
    }
    long long at = 0;
    for (int i = 0; i < count; ++i) {
        answers[i]->stored_at = at;
        at += (long long)(answers[i]->head_size + answers[i]->body_size);
    }
    store = fd;
    return true;
}

long net_send_stored(NetSocket s, long long at, size_t size) {
    if (store < 0) return NET_REFUSED;
    off_t offset = (off_t)at;
    ssize_t n;
    do
        n = sendfile((int)s, store, &offset, size);
    while (n < 0 && errno == EINTR);
    if (n >= 0) return (long)n;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return NET_WOULD_BLOCK;
    // What the call itself refuses (an emulator or a system without it) no later call meets
    // differently; a failing connection reports its own errors (EPIPE, ECONNRESET).
    if (errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) {
        close(store);
        store = -1;
        return NET_REFUSED;
    }
    return -1;
}
