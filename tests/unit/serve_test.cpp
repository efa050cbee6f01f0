/*
 * Checks the text that serving the page depends on: the start URL, the choice of route for a
 * request, the response header and the test for a complete request head. Each function gets plain
 * strings and buffers, with no socket involved, and its result is compared with exact text,
 * lengths or flags. Buffers too small for the result are part of the contract, so the cut text is
 * checked as well. The tests share no changing state and can run in any order.
 */
#include "serve.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

struct UrlCase {
    LaunchSettings settings;
    int port;
    const char* url;
};

// Anything not set here keeps the default that LaunchSettings gives it.
static LaunchSettings with(const char* theme, const char* skin, int fullscreen) {
    LaunchSettings s;
    s.theme = theme;
    s.skin = skin;
    s.fullscreen = fullscreen;
    return s;
}

TEST(StartUrl, Table) {
    // The skin key is written even when its value is empty, while fullscreen is a bare word added
    // only when set. A blank between two themes goes into the URL as it is, not escaped.
    const UrlCase cases[] = {
        {LaunchSettings(), 9350, "http://127.0.0.1:9350/?theme=github-dark&skin="},
        {with("nord", "marble_01", 1), 9350,
         "http://127.0.0.1:9350/?theme=nord&skin=marble_01&fullscreen"},
        {with("nord solarized-dark", "", 0), 80,
         "http://127.0.0.1:80/?theme=nord solarized-dark&skin="},
        {with("catppuccin-mocha", "cobblestone_embedded_asphalt", 1), 65535,
         "http://127.0.0.1:65535/?theme=catppuccin-mocha&skin=cobblestone_embedded_asphalt"
         "&fullscreen"},
    };
    for (const UrlCase& c : cases) {
        char url[256];
        format_start_url(url, sizeof url, c.settings, c.port);
        EXPECT_STREQ(url, c.url);
    }
    // Counts the literal itself: 22 characters up to the slash after the port, 7 for "?theme=", 11
    // for the theme and 6 for "&skin=".
    EXPECT_EQ(strlen("http://127.0.0.1:9350/?theme=github-dark&skin="), 46u);
}

TEST(StartUrl, CutAfter255Characters) {
    std::string skins = "marble_01 marble_cliff_01 marble_cliff_02 marble_cliff_03 marble_cliff_04 "
                        "marble_cliff_05 marble_cliff_06 marble_mosaic_tiles brown_leather "
                        "fabric_leather_01 fabric_leather_02 leather_red_02 leather_red_03";
    LaunchSettings s = with("github-dark one-dark dracula monokai", skins.c_str(), 1);
    std::string full =
        "http://127.0.0.1:9350/?theme=" + std::string(s.theme) + "&skin=" + skins + "&fullscreen";
    ASSERT_GT(full.size(), 255u);
    char url[256];
    // Filling the buffer first makes a missing terminator show: the string read back would then
    // run past the 255 characters that fit beside it.
    memset(url, 'x', sizeof url);
    format_start_url(url, sizeof url, s, 9350);
    EXPECT_EQ(std::string(url), full.substr(0, 255));
}

struct ChoiceCase {
    const char* request;
    bool picture;
};

TEST(ResponseChoice, Table) {
    // The name counts wherever it stands in the request, even in a Referer line or with no request
    // line at all, but only in lower case and in full. Everything else gets the page, including
    // paths that name other files.
    const ChoiceCase cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", false},
        {"GET /screenshot.png HTTP/1.1\r\n\r\n", true},
        {"HEAD /screenshot.png HTTP/1.1\r\n\r\n", true},
        {"GET /?x=screenshot.png HTTP/1.1\r\n\r\n", true},
        {"GET /old/screenshot.png.bak HTTP/1.1\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nReferer: http://x/screenshot.png\r\n\r\n", true},
        {"GET /SCREENSHOT.PNG HTTP/1.1\r\n\r\n", false},
        {"GET /screenshot.pn HTTP/1.1\r\n\r\n", false},
        {"GET /favicon.ico HTTP/1.1\r\n\r\n", false},
        {"GET /skins/marble_01.jpg HTTP/1.1\r\n\r\n", false},
        {"screenshot.png", true},
        {"", false},
    };
    for (const ChoiceCase& c : cases) {
        const Route& r = ROUTES[choose_route(c.request)];
        // Compares addresses, so the route must point at that very asset; equal contents elsewhere
        // would not do.
        EXPECT_EQ(r.body, c.picture ? &SCREENSHOT_PNG_ASSET : &INDEX_HTML_ASSET) << c.request;
        EXPECT_STREQ(r.content_type, c.picture ? "image/png" : "text/html; charset=utf-8");
    }
}

TEST(ResponseHeader, ExactBytes) {
    // The header needs only the sizes, so the assets carry no data.
    EmbeddedAsset page = {nullptr, 61812}, picture = {nullptr, 1701529};
    char header[256];
    size_t n =
        format_response_header(header, sizeof header, {"", "text/html; charset=utf-8", &page});
    EXPECT_EQ(std::string(header, n),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
              "Content-Length: 61812\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(n, 101u);
    n = format_response_header(header, sizeof header, {"screenshot.png", "image/png", &picture});
    EXPECT_EQ(std::string(header, n), "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n"
                                      "Content-Length: 1701529\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(n, 88u);
    EXPECT_EQ(format_response_header(nullptr, 0, {"screenshot.png", "image/png", &picture}), 0u);
    // Of 20 bytes one goes to the terminator, and the result is the 19 characters stored, not the
    // 88 that the whole header would take.
    n = format_response_header(header, 20, {"screenshot.png", "image/png", &picture});
    EXPECT_EQ(std::string(header, n), "HTTP/1.1 200 OK\r\nCo");
}

struct HeadCase {
    const char* bytes;
    bool complete;
};

TEST(RequestIsCompleteHead, Table) {
    // A head counts as complete only when it starts with GET or HEAD in capitals and its first CR
    // LF CR LF is also the end of the bytes. Bare line feeds don't end it, and a second request
    // behind the first makes the answer false.
    const HeadCase cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"HEAD /screenshot.png HTTP/1.0\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: x\r\n", false},                // the blank line has not come yet
        {"GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", false}, // bytes after the head
        {"POST / HTTP/1.1\r\n\r\n", false},
        {"get / HTTP/1.1\r\n\r\n", false},
        {"GET / HTTP/1.1\n\n", false},
        {"", false},
    };
    for (const HeadCase& c : cases)
        EXPECT_EQ(request_is_complete_head(c.bytes, strlen(c.bytes)), c.complete) << c.bytes;
}
