// POSIX sockets, and xdg-open for the browser.
#include "net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int last_error;

bool net_startup() {
    return true;
}

net_socket net_listen(int port, int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        last_error = errno;
        return NET_INVALID;
    }
    // Here address reuse only allows a quick restart; a port held by a listener still fails.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(0x7F000001);
    if (bind(fd, (sockaddr*)&addr, sizeof addr) != 0 || listen(fd, backlog) != 0) {
        last_error = errno;
        close(fd);
        return NET_INVALID;
    }
    return fd;
}

int net_bound_port(net_socket listener) {
    sockaddr_in addr;
    socklen_t len = sizeof addr;
    if (getsockname((int)listener, (sockaddr*)&addr, &len) != 0) return -1;
    return ntohs(addr.sin_port);
}

net_socket net_accept(net_socket listener) {
    int fd = accept4((int)listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        last_error = errno;
        return NET_INVALID;
    }
    return fd;
}

static timeval to_timeval(int ms) {
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (suseconds_t)(ms % 1000) * 1000;
    return tv;
}

void net_set_timeouts(net_socket s, int receive_ms, int send_ms) {
    timeval rcv = to_timeval(receive_ms), snd = to_timeval(send_ms);
    setsockopt((int)s, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
    setsockopt((int)s, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
}

long net_recv(net_socket s, char* buffer, size_t size) {
    return (long)recv((int)s, buffer, size, 0);
}

long net_send(net_socket s, const void* data, size_t size, bool more) {
    return (long)send((int)s, data, size, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
}

void net_close(net_socket s) {
    close((int)s);
}

static long long monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void net_close_graceful(net_socket s, size_t max_bytes, int max_ms) {
    int fd = (int)s;
    // Request bytes left unread would make close() reset the connection and cut the response's
    // end; only then is it worth waiting. A client that sent nothing more is closed at once, so
    // the loop never idles for a client's round trip.
    char sink[4096];
    if (recv(fd, sink, sizeof sink, MSG_PEEK | MSG_DONTWAIT) <= 0) {
        close(fd);
        return;
    }
    shutdown(fd, SHUT_WR);
    long long deadline = monotonic_ms() + max_ms;
    size_t drained = 0;
    while (drained < max_bytes) {
        long long left = deadline - monotonic_ms();
        if (left <= 0) break;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, (int)left) <= 0) break;
        ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0) break;
        drained += (size_t)n;
    }
    close(fd);
}

const char* net_error_text() {
    return strerror(last_error);
}

// Starts xdg-open through an intermediate child that exits at once, so the opener is adopted by
// init and never becomes a zombie of ours, and serving never waits for it.
void open_in_browser(const char* url) {
    pid_t child = fork();
    if (child < 0) return;
    if (child == 0) {
        if (fork() == 0) {
            int null_fd = open("/dev/null", O_RDONLY);
            if (null_fd >= 0) dup2(null_fd, 0);
            char* const argv[] = {(char*)"xdg-open", (char*)url, nullptr};
            execvp("xdg-open", argv);
            _exit(127);
        }
        _exit(0);
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// ---- Files ----

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

file_kind file_kind_of(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) {
        // A link that leads nowhere is left to be written through, as a plain open would.
        if (errno != ENOENT) return FILE_OTHER;
        return lstat(path, &st) != 0 && errno == ENOENT ? FILE_ABSENT : FILE_OTHER;
    }
    if (!S_ISREG(st.st_mode)) return FILE_OTHER;
    return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0 ? FILE_REGULAR : FILE_OTHER;
}

bool file_stage(const char* path, file_staging* staging) {
    static const char NAME[] = ".zorvane-halvex-XXXXXX";
    struct stat st;
    bool exists = lstat(path, &st) == 0;
    // A link stays a link: the file it names is the one replaced.
    const char* target = path;
    char resolved[PATH_MAX];
    if (exists && S_ISLNK(st.st_mode)) {
        if (!realpath(path, resolved) || stat(resolved, &st) != 0) return false;
        target = resolved;
    }
    size_t length = strlen(target);
    if (length == 0 || length >= sizeof staging->target) return false;
    memcpy(staging->target, target, length + 1);
    const char* slash = strrchr(staging->target, '/');
    size_t dir_length = slash ? (size_t)(slash - staging->target) + 1 : 0;
    if (dir_length + sizeof NAME > sizeof staging->temp) return false;
    memcpy(staging->temp, staging->target, dir_length);
    memcpy(staging->temp + dir_length, NAME, sizeof NAME);
    int fd = mkostemp(staging->temp, O_CLOEXEC);
    if (fd < 0) return false;
    // The replacement is what writing the file in place would have left: its owner (where this
    // process may give it) and its permissions.
    mode_t mode;
    if (exists) {
        mode = st.st_mode & 0777;
        // Only a privileged process can hand the file to another owner; others keep their own.
        int ignored = fchown(fd, st.st_uid, st.st_gid);
        (void)ignored;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    staging->stream = fchmod(fd, mode) == 0 ? fdopen(fd, "wb") : nullptr;
    if (!staging->stream) {
        close(fd);
        unlink(staging->temp);
        return false;
    }
    return true;
}

bool file_commit(const file_staging* staging) {
    return rename(staging->temp, staging->target) == 0;
}

// The console.

void console_use_utf8() {}
