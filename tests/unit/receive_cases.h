// The rows of a receive that never waits, shared by the tests of each platform's layer: the
// other end of a connection sends something or nothing and may end its stream, and then one
// receive reads what is there at once.
#pragma once

#include "net.h"

#include <ostream>

struct ReceiveCase {
    const char* what;
    const char* sent; // by the other end, or null
    bool peer_closes;
    bool readable;
    long received;
};

inline const ReceiveCase RECEIVE_CASES[] = {
    {"nothing yet", nullptr, false, false, NET_WOULD_BLOCK},
    {"bytes waiting", "hello", false, true, 5},
    {"bytes, then the end of stream", "hi", true, true, 2},
    {"the end of stream", nullptr, true, true, 0},
};

inline void PrintTo(const ReceiveCase& c, std::ostream* os) {
    *os << c.what;
}
