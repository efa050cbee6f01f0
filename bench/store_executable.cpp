// For the bench: the answers' bodies sent by sendfile from the executable's own file, at the
// offsets where the embedded arrays lie in it (their pages are already the page cache's), each
// header before them by a send of its own. Linked before the launcher's library, it stands in
// for src/net_store_linux.cpp.
#include "store_by_file.h"

#include <cstring>
#include <fcntl.h>
#include <link.h>
#include <sys/sendfile.h>
#include <unistd.h>
#include <vector>

static int executable = -1;
static long long body_in_file[8];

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

bool net_store_answers(NetAnswer* const* answers, int count) {
    for (int i = 0; i < count; ++i)
        answers[i]->stored_at = -1;
    executable = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (executable < 0) return false;
    for (int i = 0; i < count && i < 8; ++i) {
        Search search = {answers[i]->body, -1};
        dl_iterate_phdr(find_offset, &search);
        std::vector<unsigned char> seen(answers[i]->body_size);
        if (search.offset < 0 ||
            pread(executable, seen.data(), seen.size(), (off_t)search.offset) !=
                (ssize_t)seen.size() ||
            memcmp(seen.data(), answers[i]->body, seen.size()) != 0) {
            close(executable);
            executable = -1;
            return false;
        }
        body_in_file[i] = search.offset;
    }
    lay_out(answers, count);
    return true;
}

long net_send_stored(NetSocket s, long long at, size_t size) {
    long long from = at;
    const NetAnswer* a = answer_at(&from);
    if (!a || executable < 0) return NET_REFUSED;
    if ((size_t)from < a->head_size) return send_head_rest(s, *a, (size_t)from);
    int i = 0;
    while (laid_out[i].answer != a)
        ++i;
    off_t offset = (off_t)(body_in_file[i] + from - (long long)a->head_size);
    size_t left = a->head_size + a->body_size - (size_t)from;
    ssize_t n;
    do
        n = sendfile((int)s, executable, &offset, size < left ? size : left);
    while (n < 0 && errno == EINTR);
    if (n >= 0) return (long)n;
    return errno == EAGAIN || errno == EWOULDBLOCK ? NET_WOULD_BLOCK : -1;
}
