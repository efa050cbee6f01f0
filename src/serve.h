// The serving stage: start URL, banner, browser launch and the loop that answers every
// connection with the page or the picture.
#pragma once

#include "assets.h"
#include "cli.h"
#include "net.h"
#include "request.h"

#include <cstddef>

/// Formats the start URL into `buffer`, cut to size - 1 characters when longer.
void format_start_url(char* buffer, size_t size, const LaunchSettings& settings, int port);

/// Formats the fixed three-field header of a route's answer; returns its length (cut to
/// size - 1 when longer).
size_t format_response_header(char* buffer, size_t size, const Route& route);

/// Starts sockets, listens, announces, opens the browser and serves for ever. Returns 1 after
/// reporting a start-up failure; never returns otherwise.
int serve(const LaunchSettings& settings);
