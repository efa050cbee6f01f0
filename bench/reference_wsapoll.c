/* A minimal WSAPoll loop for comparison under Wine, with the launcher's batching of lingering
   clients and nothing else: every connection is accepted, its first receive answered with the
   page in full, and what it sends afterwards read and discarded until it ends its stream. A first
   wait of up to 50 ms watches only the listener; the wait after it takes in every lingering
   client. No bounds, no graceful close: a floor for what Wine's socket calls cost such a loop.

   reference_wsapoll PAGE --port N [ignored options]
   Listens on 127.0.0.1:N (0: the system chooses) and prints "port N" on standard output. */
#include <winsock2.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MEMBERS_MAX 1024
#define BATCH_MS 50

static char* answer;
static int answer_size;

static void load_answer(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) {
        perror(path);
        exit(1);
    }
    fseek(f, 0, SEEK_END);
    long body = ftell(f);
    fseek(f, 0, SEEK_SET);
    answer = malloc((size_t)body + 256);
    int head = snprintf(answer, 256,
                        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                        "Content-Length: %ld\r\nConnection: close\r\n\r\n",
                        body);
    if (fread(answer + head, 1, (size_t)body, f) != (size_t)body) exit(1);
    fclose(f);
    answer_size = head + (int)body;
}

/* Sends the whole answer, waiting on this one socket while it is full. */
static void send_answer(SOCKET s) {
    int sent = 0;
    while (sent < answer_size) {
        int n = send(s, answer + sent, answer_size - sent, 0);
        if (n > 0) {
            sent += n;
        } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
            WSAPOLLFD p = {s, POLLWRNORM, 0};
            WSAPoll(&p, 1, 1000);
        } else {
            return;
        }
    }
}

int main(int argc, char** argv) {
    int port = 0;
    for (int i = 2; i + 1 < argc; ++i)
        if (strcmp(argv[i], "--port") == 0) port = atoi(argv[i + 1]);
    if (argc < 2) return 2;
    load_answer(argv[1]);
    WSADATA data;
    if (WSAStartup(0x0202, &data) != 0) return 1;
    SOCKET l = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {0};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((u_short)port);
    addr.sin_addr.s_addr = htonl(0x7F000001);
    u_long on = 1;
    if (bind(l, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(l, 8) != 0 ||
        ioctlsocket(l, FIONBIO, &on) != 0)
        return 1;
    int len = sizeof addr;
    getsockname(l, (struct sockaddr*)&addr, &len);
    printf("port %d\n", ntohs(addr.sin_port));
    fflush(stdout);

    static SOCKET members[MEMBERS_MAX];
    static WSAPOLLFD polls[MEMBERS_MAX + 1];
    static char buffer[65536];
    int count = 0;
    for (;;) {
        WSAPOLLFD first = {l, POLLRDNORM, 0};
        int ready = WSAPoll(&first, 1, count > 0 ? BATCH_MS : -1);
        if (ready == 0) {
            polls[0] = first;
            for (int i = 0; i < count; ++i)
                polls[i + 1] = (WSAPOLLFD){members[i], POLLRDNORM, 0};
            ready = WSAPoll(polls, (ULONG)count + 1, -1);
            first = polls[0];
            int kept = 0;
            for (int i = 0; i < count; ++i) {
                if (ready > 0 && polls[i + 1].revents) {
                    int n = recv(members[i], buffer, sizeof buffer, 0);
                    if (n == 0 || (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK)) {
                        closesocket(members[i]);
                        continue;
                    }
                }
                members[kept++] = members[i];
            }
            count = kept;
        }
        if (ready > 0 && first.revents) {
            SOCKET c;
            while (count < MEMBERS_MAX && (c = accept(l, NULL, NULL)) != INVALID_SOCKET) {
                WSAPOLLFD p = {c, POLLRDNORM, 0};
                WSAPoll(&p, 1, 1000);
                if (recv(c, buffer, 2047, 0) > 0) send_answer(c);
                shutdown(c, SD_SEND);
                members[count++] = c;
            }
        }
    }
}
