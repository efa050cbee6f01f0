// What the received bytes of a request mean: which answer they get, and whether the client has
// sent all that it will.
#pragma once

#include "assets.h"

#include <cstddef>

/// One answer the server gives: the text in the received bytes that selects it (empty: any
/// bytes), its content type and its body.
struct Route {
    const char* key;
    const char* content_type;
    const EmbeddedAsset* body;
};

/// The answers, in the order they are tried; the last one's empty key takes every request.
inline constexpr Route ROUTES[] = {
    {"screenshot.png", "image/png", &SCREENSHOT_PNG_ASSET},
    {"", "text/html; charset=utf-8", &INDEX_HTML_ASSET},
};
constexpr int ROUTE_COUNT = (int)(sizeof ROUTES / sizeof ROUTES[0]);

/// The index in ROUTES of the answer for the received text (a plain, case-sensitive search for
/// each key): the picture when it contains "screenshot.png", else the page.
int choose_route(const char* request);

/// Whether the received bytes are a whole GET or HEAD head, ending in its blank line with
/// nothing after it: a client that sent that has nothing more to send.
bool request_is_complete_head(const char* request, size_t size);
