#include "serve.h"

#include "browser.h"
#include "connections.h"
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

// The two answers, laid out once at start-up.
static char page_header[256], picture_header[256];
static NetAnswer answers[2];

static const NetAnswer* choose_answer(const char* request) {
    return choose_response(request).body == &SCREENSHOT_PNG_ASSET ? &answers[1] : &answers[0];
}

// Formats both headers and lays the answers out for sending.
static void prepare_answers() {
    char* headers[2] = {page_header, picture_header};
    const char* keys[2] = {"", "screenshot.png"};
    for (int i = 0; i < 2; ++i) {
        Response r = choose_response(keys[i]);
        answers[i] = {headers[i], format_response_header(headers[i], 256, r), r.body->data,
                      r.body->size, -1};
    }
    net_store_answers(answers, 2);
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

    prepare_answers();
    static ConnectionSet set;
    connections_start(&set, &NET_CONNECTION_CALLS, choose_answer);
    for (;;)
        connections_turn(&set, listener);
}
