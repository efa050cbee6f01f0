#include "serve.h"

#include "browser.h"
#include "closing.h"
#include "net.h"

#include <cstdio>
#include <cstring>

static const char PAGE_TYPE[] = "text/html; charset=utf-8";
static const char PICTURE_TYPE[] = "image/png";

void format_start_url(char* buffer, size_t size, const LaunchSettings& s, int port) {
    snprintf(buffer, size, "http://127.0.0.1:%d/?theme=%s&skin=%s%s", port, s.theme, s.skin,
             s.fullscreen ? "&fullscreen" : "");
}

Response choose_response(const char* request) {
    if (strstr(request, "screenshot.png")) return {PICTURE_TYPE, &SCREENSHOT_PNG_ASSET};
    return {PAGE_TYPE, &INDEX_HTML_ASSET};
}

size_t format_response_header(char* buffer, size_t size, const Response& r) {
    int n = snprintf(buffer, size,
                     "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %u\r\n"
                     "Connection: close\r\n\r\n",
                     r.content_type, (unsigned)r.body->size);
    if (n < 0 || size == 0) return 0;
    return (size_t)n < size ? (size_t)n : size - 1;
}

bool send_response(NetSocket c, const char* header, size_t header_length, const EmbeddedAsset& body,
                   GatheredSend send) {
    size_t total = header_length + body.size, sent = 0;
    while (sent < total) {
        long n = sent < header_length
                     ? send(c, header + sent, header_length - sent, body.data, body.size)
                     : send(c, nullptr, 0, body.data + (sent - header_length), total - sent);
        if (n <= 0) return false;
        sent += (size_t)n;
    }
    return true;
}

// Answers one connection: one receive, then the chosen asset under its header.
static void answer(NetSocket c, char (&request)[2048], ClosingSet* closing) {
    long n = net_recv(c, request, sizeof request - 1);
    if (n <= 0) {
        net_close(c);
        return;
    }
    request[n] = '\0';
    Response r = choose_response(request);
    char header[256];
    size_t header_length = format_response_header(header, sizeof header, r);
    send_response(c, header, header_length, *r.body, net_send_gathered);
    closing_hand_over(closing, c);
}

int serve(const LaunchSettings& settings) {
    if (!net_startup()) {
        fputs("WSAStartup failed\n", stderr);
        return 1;
    }
    NetSocket listener = net_listen(settings.port, 8);
    if (listener == NET_INVALID) {
        fprintf(stderr, "bind/listen: %s\n", net_error_text());
        return 1;
    }
    net_set_timeouts(listener, RECEIVE_TIMEOUT_MS, SEND_TIMEOUT_MS);
    // Port 0 binds a port of the system's choosing; the URL names the one actually bound.
    int port = settings.port == 0 ? net_bound_port(listener) : settings.port;
    if (port < 0) {
        fprintf(stderr, "getsockname: %s\n", net_error_text());
        return 1;
    }

    char url[256];
    format_start_url(url, sizeof url, settings, port);
    if (!settings.quiet)
        printf("Halvex Player theme=%s geometry=%s fullscreen=%d %s\n(Ctrl-C to stop)\n",
               settings.theme, settings.geometry, settings.fullscreen, url);
    fflush(stdout);
    if (settings.open_browser) open_in_browser(url);

    char request[2048];
    ClosingSet closing = {&NET_CLOSING_CALLS, {}, 0};
    for (;;) {
        closing_wait_for_listener(&closing, listener);
        NetSocket c = net_accept(listener);
        if (c != NET_INVALID) answer(c, request, &closing);
    }
}
