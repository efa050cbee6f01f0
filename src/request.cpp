/*
 * Picks a request's answer by searching its text for the route keys, and tells whether a head has
 * arrived whole.
 */
#include "request.h"

#include <cstring>

int choose_route(const char* request) {
    int i = 0;
    while (i + 1 < ROUTE_COUNT && !strstr(request, ROUTES[i].key))
        ++i;
    return i;
}

bool request_is_complete_head(const char* request, size_t size) {
    if (!(size >= 4 && memcmp(request, "GET ", 4) == 0) &&
        !(size >= 5 && memcmp(request, "HEAD ", 5) == 0))
        return false;
    // The first blank line decides, so bytes after it give false.
    for (size_t i = 0; i + 4 <= size; ++i)
        if (memcmp(request + i, "\r\n\r\n", 4) == 0) return i + 4 == size;
    return false;
}
