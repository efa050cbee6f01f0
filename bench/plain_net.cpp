// The launcher without its hardening, to measure what the hardening costs: no time-outs on a
// connection, and a plain close after the response instead of handing it to the closing set.
// With the set always empty, the wait for the listener is the plain accept path.
//
// The build compiles src/net_posix.cpp a second time with its two hardening functions renamed
// (net_set_timeouts -> net_set_timeouts_hardened, net_close_lingering ->
// net_close_lingering_hardened) and links this file in their place, so that every other call of
// the platform layer is the launcher's own code.
#include "net.h"

#include <unistd.h>

void net_set_timeouts(net_socket, int, int) {}

void net_close_lingering(net_socket s, size_t, int) {
    close((int)s);
}
