/*
 * Runs the server from start-up to its endless loop. The listener is opened first, because the URL
 * for the banner and the browser needs the port actually bound. Each route's header is then
 * formatted once into static storage, and the connection set picks among these ready answers
 * through choose_answer while connections_turn runs again and again.
 */
#include "serve.h"

#include "browser.h"
#include "connections.h"
#include "net.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void format_start_url(char* buffer, size_t size, const LaunchSettings& s, int port) {
    snprintf(buffer, size, "http://127.0.0.1:%d/?theme=%s&skin=%s%s", port, s.theme, s.skin,
             s.fullscreen ? "&fullscreen" : "");
}

size_t format_response_header(char* buffer, size_t size, const Route& r) {
    int n = snprintf(buffer, size,
                     "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %u\r\n"
                     "Connection: close\r\n\r\n",
                     r.content_type, (unsigned)r.body->size);
    // snprintf returns the length the text would have had uncut: for a buffer of 256, a result of
    // 300 means that 255 characters were kept.
    if (n < 0 || size == 0) return 0;
    return (size_t)n < size ? (size_t)n : size - 1;
}

// Every route's answer, laid out once at start-up.
static char headers[ROUTE_COUNT][256];
// Indexed like ROUTES, so the index from choose_route selects the matching answer. Each entry
// points into headers and the embedded bodies, so nothing is copied per request.
static NetAnswer answers[ROUTE_COUNT];

static const NetAnswer* choose_answer(const char* request) {
    return &answers[choose_route(request)];
}

// Formats every header.
static void prepare_answers() {
    for (int i = 0; i < ROUTE_COUNT; ++i) {
        const Route& r = ROUTES[i];
        answers[i] = {headers[i], format_response_header(headers[i], sizeof headers[i], r),
                      r.body->data, r.body->size};
    }
}

// With HALVEX_TRACE_CLOSES set, every connection closed before its answer was out is told on
// standard error, one line each, for the soak to match against what its clients saw.
static void trace_close(const Connection& m, EarlyClose why, long long now) {
    // Indexed by the connection's state and by the EarlyClose value, so both lists must keep the
    // order of those enumerations.
    static const char* const STATES[] = {"reading", "sending", "delivering", "draining", "closed"};
    static const char* const WHY[] = {"bound", "ended", "failed"};
    // A connection closed before an answer was chosen has none, and is shown with a total of 0.
    fprintf(stderr, "early close: peer %d state %s why %s age_ms %lld sent %lu of %lu at_ms %lld\n",
            net_peer_port(m.socket), STATES[m.state], WHY[why], now - m.accepted_ms,
            (unsigned long)m.sent, (unsigned long)(m.answer ? answer_size(*m.answer) : 0), now);
    fflush(stderr);
}

int serve(const LaunchSettings& settings) {
    if (!net_startup()) {
        fputs("WSAStartup failed\n", stderr);
        return 1;
    }
    NetSocket listener = net_listen(settings.port, LISTEN_BACKLOG);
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
    // Output to a pipe or file is buffered, and the loop below never returns to flush it, so a
    // reader waiting for the URL would not see it.
    fflush(stdout);
    if (settings.open_browser && !open_in_browser(url) && !settings.quiet)
        fprintf(stderr,
                "no display to open a browser on (DISPLAY, WAYLAND_DISPLAY and BROWSER unset): "
                "open %s\n",
                url);

    // Must come before the first turn, which may already hand out a pointer into answers.
    prepare_answers();
    static ConnectionSet set;
    connections_start(&set, &NET_CONNECTION_CALLS, choose_answer);
    if (getenv("HALVEX_TRACE_CLOSES")) set.trace = trace_close;
    for (;;)
        connections_turn(&set, listener);
}
