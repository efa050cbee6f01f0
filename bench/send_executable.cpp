// For the bench: every answer's body by sendfile from the executable's own file, at the offset
// where its embedded array lies in it (its pages are already the page cache's), the header
// before it by a send of its own (see send_way.h).
#include "send_way.h"

#include <cstring>
#include <fcntl.h>
#include <link.h>
#include <sys/sendfile.h>
#include <unistd.h>
#include <vector>

static int executable = -2; // -2 before the first look, -1 when it cannot be opened

struct Search {
    const void* address;
    long long offset;
};

// The file offset of an address in a loaded segment of the program itself.
static int find_offset(dl_phdr_info* info, size_t, void* data) {
    Search* search = (Search*)data;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& p = info->dlpi_phdr[i];
        ElfW(Addr) start = info->dlpi_addr + p.p_vaddr, at = (ElfW(Addr))search->address;
        if (p.p_type == PT_LOAD && at >= start && at < start + p.p_filesz) {
            search->offset = (long long)(at - start + p.p_offset);
            return 1;
        }
    }
    return 0;
}

// Where the body lies in the executable's file, checked byte for byte; -1 when it cannot be
// found there.
static long long body_in_file(const NetAnswer& a) {
    if (executable == -2) executable = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (executable < 0) return -1;
    Search search = {a.body, -1};
    dl_iterate_phdr(find_offset, &search);
    std::vector<unsigned char> seen(a.body_size);
    if (search.offset < 0 ||
        pread(executable, seen.data(), seen.size(), (off_t)search.offset) != (ssize_t)seen.size() ||
        memcmp(seen.data(), a.body, seen.size()) != 0)
        return -1;
    return search.offset;
}

long send_answer_rest(const ConnectionCalls& calls, NetSocket s, const NetAnswer& a, size_t sent) {
    long long at = made_for(a, body_in_file);
    if (at < 0) return send_copy(calls, s, a, sent);
    if (sent < a.head_size) return send_head_rest(s, a, sent);
    off_t offset = (off_t)(at + (long long)(sent - a.head_size));
    ssize_t n;
    do
        n = sendfile((int)s, executable, &offset, answer_size(a) - sent);
    while (n < 0 && errno == EINTR);
    return sent_or_why((long)n);
}
