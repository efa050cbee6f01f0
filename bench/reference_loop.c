/* A plain one-connection-at-a-time server, for comparison: accept, one receive, send a prebuilt
   answer (header and body in one buffer), close. No time-outs, no graceful close, nothing else.
   It copies every answer into the system, as the launcher does, and has nothing else to do: a
   floor for a loop that copies, not a limit.

   reference_loop PORT PAGE PICTURE
   Listens on 127.0.0.1:PORT (0: the system chooses), prints "port N" on standard output and
   serves PICTURE to requests that contain "screenshot.png" and PAGE to all others, until it is
   killed. Both files are read once at start-up. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

struct answer {
    char* bytes;
    size_t length;
};

/* Reads `path` behind the header for `type`; exits with a message when the file cannot be read. */
static struct answer prebuild(const char* path, const char* type) {
    FILE* f = fopen(path, "rb");
    if (!f || fseek(f, 0, SEEK_END) != 0) {
        perror(path);
        exit(1);
    }
    long size = ftell(f);
    rewind(f);
    char header[256];
    int header_length = snprintf(header, sizeof header,
                                 "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %ld\r\n"
                                 "Connection: close\r\n\r\n",
                                 type, size);
    struct answer a;
    a.length = (size_t)header_length + (size_t)size;
    a.bytes = malloc(a.length);
    if (a.bytes) memcpy(a.bytes, header, (size_t)header_length);
    if (!a.bytes || fread(a.bytes + header_length, 1, (size_t)size, f) != (size_t)size) {
        perror(path);
        exit(1);
    }
    fclose(f);
    return a;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fputs("usage: reference_loop PORT PAGE PICTURE\n", stderr);
        return 2;
    }
    struct answer page = prebuild(argv[2], "text/html; charset=utf-8");
    struct answer picture = prebuild(argv[3], "image/png");

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((unsigned short)atoi(argv[1]));
    addr.sin_addr.s_addr = htonl(0x7F000001);
    socklen_t addr_length = sizeof addr;
    if (listener < 0 || bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 ||
        listen(listener, 8) != 0 ||
        getsockname(listener, (struct sockaddr*)&addr, &addr_length) != 0) {
        perror("bind/listen");
        return 1;
    }
    printf("port %d\n", ntohs(addr.sin_port));
    fflush(stdout);

    char request[2048];
    for (;;) {
        int c = accept(listener, NULL, NULL);
        if (c < 0) continue;
        ssize_t n = recv(c, request, sizeof request - 1, 0);
        if (n > 0) {
            request[n] = '\0';
            const struct answer* a = strstr(request, "screenshot.png") ? &picture : &page;
            size_t sent = 0;
            while (sent < a->length) {
                ssize_t k = send(c, a->bytes + sent, a->length - sent, MSG_NOSIGNAL);
                if (k <= 0) break;
                sent += (size_t)k;
            }
        }
        close(c);
    }
}
