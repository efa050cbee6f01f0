// The POSIX calls that the connection set is built on, over real sockets.
#include "net.h"
#include "receive_cases.h"
#include "table.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// A connected pair of Unix stream sockets. The destructor closes both ends; a test that closes
// `theirs` itself must set it to -1, or the same descriptor number would be closed twice.
struct SocketPair {
    int ours, theirs;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ours = fds[0];
        theirs = fds[1];
    }
    ~SocketPair() {
        close(ours);
        if (theirs >= 0) close(theirs);
    }
};

// Does nothing, but must be installed: the default action of SIGALRM ends the process, and an
// ignored signal would not break the wait.
void interrupted(int) {}

TEST(NetPosix, AWaitInterruptedBySignalsGoesOnForTheTimeLeft) {
    SocketPair pair;
    // A handler without SA_RESTART, so that each signal breaks the wait with EINTR.
    struct sigaction action = {}, former;
    action.sa_handler = interrupted;
    sigaction(SIGALRM, &action, &former);
    // The first signal comes after 20 ms and then one every 20 ms, so a wait of 200 ms is broken
    // several times. Starting again with the full 200 ms after each signal would never end.
    itimerval every_20_ms = {{0, 20000}, {0, 20000}}, off = {};
    setitimer(ITIMER_REAL, &every_20_ms, nullptr);
    // `got` starts out set, so the later check for 0 shows that the wait clears it.
    NetPoll p = {pair.ours, NET_READABLE, NET_READABLE};
    long long start = net_clock_ms();
    int n = net_wait(&p, 1, 200);
    long long waited = net_clock_ms() - start;
    // The timer stops before the former handler comes back, or a late signal could meet the
    // default action.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &former, nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(p.got, 0);
    EXPECT_GE(waited, 200);
}

class NetPosixReceive : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(NetPosixReceive, AReceiveNowNeverWaits) {
    const ReceiveCase& c = GetParam();
    SocketPair pair;
    if (c.sent) {
        ASSERT_EQ(write(pair.theirs, c.sent, strlen(c.sent)), (ssize_t)strlen(c.sent));
    }
    // Closing after the write leaves the sent bytes readable, which is why the row with "hi"
    // receives 2 and not 0.
    if (c.peer_closes) {
        close(pair.theirs);
        pair.theirs = -1;
    }
    NetPoll p = {pair.ours, NET_READABLE | NET_WRITABLE, 0};
    EXPECT_EQ(net_wait(&p, 1, 0), 1); // writable in every case
    EXPECT_EQ((p.got & NET_READABLE) != 0, c.readable);
    char buffer[64];
    EXPECT_EQ(net_recv_now(pair.ours, buffer, sizeof buffer), c.received);
}

INSTANTIATE_TEST_SUITE_P(Rows, NetPosixReceive, ::testing::ValuesIn(RECEIVE_CASES),
                         name_by_what<ReceiveCase>);

TEST(NetPosix, ASendNowStopsWhenTheConnectionIsFullAndAnEntryWithoutWishIsLeftOut) {
    SocketPair pair;
    std::string chunk(1 << 16, 'x');
    long n, total = 0;
    // Nobody reads the other end, so the buffers fill up. A call may take only part of its 65537
    // bytes; the content does not matter here, so the next call simply offers the same again.
    while ((n = net_send_now(pair.ours, "h", 1, chunk.data(), chunk.size())) > 0)
        total += n;
    EXPECT_EQ(n, NET_WOULD_BLOCK);
    EXPECT_GT(total, 0);
    // The other end has unread bytes and would count as ready if asked, but its wish is 0.
    NetPoll p[2] = {{pair.ours, NET_WRITABLE, 0}, {pair.theirs, 0, 0}};
    EXPECT_EQ(net_wait(p, 2, 0), 0) << "full, and the other end is not asked about";
    EXPECT_EQ(p[1].got, 0);
}

TEST(NetPosix, AShutConnectionStillReceives) {
    SocketPair pair;
    ASSERT_TRUE(net_shut_send(pair.ours));
    char buffer[8];
    EXPECT_EQ(read(pair.theirs, buffer, sizeof buffer), 0); // the peer sees the end
    ASSERT_EQ(write(pair.theirs, "late", 4), 4);
    EXPECT_EQ(net_recv_now(pair.ours, buffer, sizeof buffer), 4);
}

} // namespace
