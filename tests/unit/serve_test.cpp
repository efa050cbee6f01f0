/*
 * Checks the text that the server makes and reads, without opening a socket: the address to start
 * with, the choice between the page and the picture, the response header and the test for a
 * finished request head. Tables of rows drive the parameterised tests, each row named by its
 * `what`. Plain tests cover exact byte counts and buffers that are too small. The strings are
 * compared whole, so a change in the order of parameters or header fields shows up here.
 */
#include "serve.h"

#include "table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

struct UrlRow {
    const char* what;
    LaunchSettings settings;
    int port;
    const char* url;
};

// Starts from the default settings and changes just these three, so a row states only what its URL
// depends on.
static LaunchSettings with(const char* theme, const char* skin, int fullscreen) {
    LaunchSettings s;
    s.theme = theme;
    s.skin = skin;
    s.fullscreen = fullscreen;
    return s;
}

// The rows fix the format: `skin` appears even when empty, `fullscreen` is a bare word added only
// when set, the port is written even when it is 80, and the space between two theme names goes
// through as it is.
static const UrlRow URL_ROWS[] = {
    {"the defaults", LaunchSettings(), 9350, "http://127.0.0.1:9350/?theme=github-dark&skin="},
    {"a skin and fullscreen", with("nord", "marble_01", 1), 9350,
     "http://127.0.0.1:9350/?theme=nord&skin=marble_01&fullscreen"},
    {"two theme names on port 80", with("nord solarized-dark", "", 0), 80,
     "http://127.0.0.1:80/?theme=nord solarized-dark&skin="},
    {"the highest port", with("catppuccin-mocha", "cobblestone_embedded_asphalt", 1), 65535,
     "http://127.0.0.1:65535/?theme=catppuccin-mocha&skin=cobblestone_embedded_asphalt"
     "&fullscreen"},
};

class StartUrl : public ::testing::TestWithParam<UrlRow> {};

TEST_P(StartUrl, Formats) {
    const UrlRow& row = GetParam();
    char url[256];
    format_start_url(url, sizeof url, row.settings, row.port);
    EXPECT_STREQ(url, row.url) << row.what;
}

INSTANTIATE_TEST_SUITE_P(Rows, StartUrl, ::testing::ValuesIn(URL_ROWS), name_by_what<UrlRow>);

// A plain test beside the parameterised ones: it runs once, without a row.
TEST(StartUrl, CutAfter255Characters) {
    std::string skins = "marble_01 marble_cliff_01 marble_cliff_02 marble_cliff_03 marble_cliff_04 "
                        "marble_cliff_05 marble_cliff_06 marble_mosaic_tiles brown_leather "
                        "fabric_leather_01 fabric_leather_02 leather_red_02 leather_red_03";
    LaunchSettings s = with("github-dark one-dark dracula monokai", skins.c_str(), 1);
    std::string full =
        "http://127.0.0.1:9350/?theme=" + std::string(s.theme) + "&skin=" + skins + "&fullscreen";
    // Makes sure that the text really is too long: it has 287 characters, so the last 32 must go,
    // which are "&fullscreen" and the last 21 of the skin list.
    ASSERT_GT(full.size(), 255u);
    char url[256];
    // With no zero byte left in the buffer beforehand, the comparison below holds only if the
    // formatter itself ends the text at the last of the 256 bytes.
    memset(url, 'x', sizeof url);
    format_start_url(url, sizeof url, s, 9350);
    EXPECT_EQ(std::string(url), full.substr(0, 255));
}

struct ChoiceRow {
    const char* what;
    const char* request;
    bool picture;
};

// The rows show that the name is looked for anywhere in the request, in exact case, and not only
// in the path: a query or a Referer is enough. Whatever lacks it gets the page, even a request for
// the favicon.
static const ChoiceRow CHOICE_ROWS[] = {
    {"the page", "GET / HTTP/1.1\r\n\r\n", false},
    {"the picture", "GET /screenshot.png HTTP/1.1\r\n\r\n", true},
    {"HEAD of the picture", "HEAD /screenshot.png HTTP/1.1\r\n\r\n", true},
    {"the name in a query", "GET /?x=screenshot.png HTTP/1.1\r\n\r\n", true},
    {"the name in a longer path", "GET /old/screenshot.png.bak HTTP/1.1\r\n\r\n", true},
    {"the name in a Referer", "GET / HTTP/1.1\r\nReferer: http://x/screenshot.png\r\n\r\n", true},
    {"upper case", "GET /SCREENSHOT.PNG HTTP/1.1\r\n\r\n", false},
    {"a name cut short", "GET /screenshot.pn HTTP/1.1\r\n\r\n", false},
    {"the favicon", "GET /favicon.ico HTTP/1.1\r\n\r\n", false},
    {"a skin texture", "GET /skins/marble_01.jpg HTTP/1.1\r\n\r\n", false},
    {"the name alone", "screenshot.png", true},
    {"no bytes", "", false},
};

class ResponseChoice : public ::testing::TestWithParam<ChoiceRow> {};

TEST_P(ResponseChoice, Routes) {
    const ChoiceRow& row = GetParam();
    const Route& r = ROUTES[choose_route(row.request)];
    // Compares the addresses of the assets, not their bytes, so it tells which asset the route
    // points to.
    EXPECT_EQ(r.body, row.picture ? &SCREENSHOT_PNG_ASSET : &INDEX_HTML_ASSET) << row.what;
    EXPECT_STREQ(r.content_type, row.picture ? "image/png" : "text/html; charset=utf-8")
        << row.what;
}

INSTANTIATE_TEST_SUITE_P(Rows, ResponseChoice, ::testing::ValuesIn(CHOICE_ROWS),
                         name_by_what<ChoiceRow>);

TEST(ResponseHeader, ExactBytes) {
    // The assets have a size but no data, since the header needs only the length.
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
    // Against the 101 bytes above, the content type is 15 characters shorter and the length has
    // two digits more: 101 - 15 + 2 = 88.
    EXPECT_EQ(n, 88u);
    // No room at all gives 0, not the length that would have been needed, and the null buffer must
    // not be written to.
    EXPECT_EQ(format_response_header(nullptr, 0, {"screenshot.png", "image/png", &picture}), 0u);
    // A room of 20 gives 19 characters: the 17 of the status line with its line end, then "Co".
    // The result counts what is in the buffer, so a caller can send that many bytes.
    n = format_response_header(header, 20, {"screenshot.png", "image/png", &picture});
    EXPECT_EQ(std::string(header, n), "HTTP/1.1 200 OK\r\nCo");
}

struct HeadRow {
    const char* what;
    const char* bytes;
    bool complete;
};

// A head counts as complete only if it starts with GET or HEAD in capitals and its first blank
// line, with carriage returns, is also the end of the bytes. A second request behind it makes the
// answer false.
static const HeadRow HEAD_ROWS[] = {
    {"a GET with a header", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
    {"a HEAD without headers", "HEAD /screenshot.png HTTP/1.0\r\n\r\n", true},
    {"the blank line has not come yet", "GET / HTTP/1.1\r\nHost: x\r\n", false},
    {"bytes after the head", "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", false},
    {"a POST", "POST / HTTP/1.1\r\n\r\n", false},
    {"a method in lower case", "get / HTTP/1.1\r\n\r\n", false},
    {"bare line feeds", "GET / HTTP/1.1\n\n", false},
    {"no bytes", "", false},
};

class RequestIsCompleteHead : public ::testing::TestWithParam<HeadRow> {};

TEST_P(RequestIsCompleteHead, Decides) {
    const HeadRow& row = GetParam();
    // The length leaves out the terminating zero, so the row without bytes passes 0.
    EXPECT_EQ(request_is_complete_head(row.bytes, strlen(row.bytes)), row.complete) << row.what;
}

INSTANTIATE_TEST_SUITE_P(Rows, RequestIsCompleteHead, ::testing::ValuesIn(HEAD_ROWS),
                         name_by_what<HeadRow>);
