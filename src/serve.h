// The serving stage: start URL, banner, browser launch and the loop that answers every
// connection with the page or the picture.
#pragma once

#include "assets.h"
#include "cli.h"
#include "net.h"

#include <cstddef>

/// How long an accepted connection may stay silent before it is dropped. Loopback clients send
/// their request the moment they connect; a browser's speculative connection that never carries
/// one holds the single-threaded loop, and everyone queued behind it, no longer than this.
constexpr int RECEIVE_TIMEOUT_MS = 2000;
/// How long one send may make no progress before the client counts as gone. A reader that takes
/// the picture at any pace keeps its connection; one that has stopped reading is dropped.
constexpr int SEND_TIMEOUT_MS = 3000;
/// Formats the start URL into `buffer`, cut to size - 1 characters when longer.
void format_start_url(char* buffer, size_t size, const LaunchSettings& settings, int port);

struct Response {
    const char* content_type;
    const EmbeddedAsset* body;
};

/// The picture when the received text contains "screenshot.png", else the page.
Response choose_response(const char* request);

/// Formats the fixed three-field header; returns its length (cut to size - 1 when longer).
size_t format_response_header(char* buffer, size_t size, const Response& response);

/// A gathered send with net_send_gathered's contract.
typedef long (*GatheredSend)(NetSocket s, const void* head, size_t head_size, const void* body,
                             size_t body_size);

/// Sends `header` and then `body`, offering the unsent rest of both to `send` until all is taken.
/// The first call that takes nothing ends the response: false then.
bool send_response(NetSocket c, const char* header, size_t header_length, const EmbeddedAsset& body,
                   GatheredSend send);

/// Starts sockets, listens, announces, opens the browser and serves for ever. Returns 1 after
/// reporting a start-up failure; never returns otherwise.
int serve(const LaunchSettings& settings);
