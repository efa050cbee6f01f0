// The response choice and the header over arbitrary received bytes, as the serving loop sees
// them: at most 2047 bytes, zero bytes included, terminated after the last one received. The
// choice must follow the picture key up to the first zero byte and no further; the header must be
// the fixed three fields for the chosen body, cut and terminated in buffers of every size.
#include "serve.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static constexpr size_t RECEIVE_MAX = 2047;

static void fail(const char* what, const std::string& detail) {
    fprintf(stderr, "%s: %zu bytes: %.160s\n", what, detail.size(), detail.c_str());
    abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first input byte picks the header buffer's size (1 to 256); the rest is what was
    // received, cut to what one receive can take.
    if (size == 0) return 0;
    size_t header_size = 1 + data[0];
    const uint8_t* received = data + 1;
    size_t n = size - 1 < RECEIVE_MAX ? size - 1 : RECEIVE_MAX;

    char* request = static_cast<char*>(malloc(n + 1));
    memcpy(request, received, n);
    request[n] = '\0';

    // The reference: the key must lie wholly inside the bytes before the first zero byte.
    std::string text(request, strnlen(request, n));
    bool picture = text.find("screenshot.png") != std::string::npos;
    const Route& r = ROUTES[choose_route(request)];
    const EmbeddedAsset* expected_body = picture ? &SCREENSHOT_PNG_ASSET : &INDEX_HTML_ASSET;
    const char* expected_type = picture ? "image/png" : "text/html; charset=utf-8";
    if (r.body != expected_body || !r.content_type || strcmp(r.content_type, expected_type) != 0)
        fail("wrong response for", text);
    free(request);

    std::string header = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + expected_type +
                         "\r\nContent-Length: " + std::to_string(expected_body->size) +
                         "\r\nConnection: close\r\n\r\n";

    // The full buffer of the serving loop always holds the whole header.
    char full[256];
    size_t length = format_response_header(full, sizeof full, r);
    if (length != header.size() || header.compare(0, std::string::npos, full) != 0)
        fail("header in 256 bytes", std::string(full, strnlen(full, sizeof full)));

    // A buffer of its own size, so that a write past it is caught.
    char* cut = static_cast<char*>(malloc(header_size));
    length = format_response_header(cut, header_size, r);
    size_t expected_length = header.size() < header_size ? header.size() : header_size - 1;
    if (length != expected_length || strnlen(cut, header_size) != expected_length ||
        header.compare(0, expected_length, cut) != 0)
        fail(("header cut to " + std::to_string(header_size) + " bytes").c_str(),
             std::to_string(length) + " bytes: " + std::string(cut, strnlen(cut, header_size)));
    free(cut);
    return 0;
}
