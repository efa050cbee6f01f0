// The Windows Sockets calls that the connection set is built on, over real loopback sockets.
#include "net.h"
#include "receive_cases.h"
#include "table.h"

#include <winsock2.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

namespace {

// A listener of the platform layer on a port of the system's choosing.
struct Listener {
    NetSocket s = NET_INVALID;
    int port = -1;
    Listener() {
        EXPECT_TRUE(net_startup());
        s = net_listen(0, 8);
        EXPECT_NE(s, NET_INVALID) << net_error_text();
        port = net_bound_port(s);
        EXPECT_GT(port, 0);
    }
    ~Listener() {
        if (s != NET_INVALID) net_close(s);
    }
};

// A blocking client connected to the listener, and the connection the listener accepted.
struct Pair {
    SOCKET client = INVALID_SOCKET;
    NetSocket ours = NET_INVALID;
    explicit Pair(const Listener& l) {
        client = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons((u_short)l.port);
        addr.sin_addr.s_addr = htonl(0x7F000001);
        EXPECT_EQ(connect(client, (sockaddr*)&addr, sizeof addr), 0);
        NetPoll p = {l.s, NET_READABLE, 0};
        EXPECT_EQ(net_wait(&p, 1, 5000), 1);
        NetAcceptFailure failure = NET_ACCEPT_NONE_WAITING;
        ours = net_accept(l.s, &failure);
        EXPECT_NE(ours, NET_INVALID);
    }
    ~Pair() {
        if (client != INVALID_SOCKET) closesocket(client);
        if (ours != NET_INVALID) net_close(ours);
    }
    void close_client() {
        closesocket(client);
        client = INVALID_SOCKET;
    }
};

TEST(NetWin32, AcceptNeverWaitsAndTellsWhyThereIsNone) {
    Listener l;
    NetAcceptFailure failure = NET_ACCEPT_NO_DESCRIPTORS;
    EXPECT_EQ(net_accept(l.s, &failure), NET_INVALID);
    EXPECT_EQ(failure, NET_ACCEPT_NONE_WAITING);
}

// WSAPoll fails at once on an array without a valid socket (WSAENOTSOCK) and on an empty one
// (WSAEINVAL); the wait lets the time pass instead.
struct NothingCase {
    const char* what;
    int count; // entries, none of which wants anything
};

void PrintTo(const NothingCase& c, std::ostream* os) {
    *os << c.what;
}

const NothingCase NOTHING_CASES[] = {{"no entry", 0}, {"entries left out", 3}};

class NetWin32Nothing : public ::testing::TestWithParam<NothingCase> {};

TEST_P(NetWin32Nothing, AWaitWithNothingToWaitOnSleepsForItsTime) {
    const NothingCase& c = GetParam();
    Listener l;
    NetPoll p[3] = {{l.s, 0, NET_READABLE}, {l.s, 0, NET_READABLE}, {l.s, 0, NET_READABLE}};
    long long start = net_clock_ms();
    EXPECT_EQ(net_wait(p, c.count, 100), 0);
    EXPECT_GE(net_clock_ms() - start, 50) << "returned at once";
    for (int i = 0; i < c.count; ++i)
        EXPECT_EQ(p[i].got, 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, NetWin32Nothing, ::testing::ValuesIn(NOTHING_CASES),
                         name_by_what<NothingCase>);

TEST(NetWin32, EntriesLeftOutBesideReadyOnesAreNotAskedAbout) {
    Listener l;
    Pair pair(l);
    ASSERT_EQ(send(pair.client, "x", 1, 0), 1);
    NetPoll p[4] = {{pair.ours, 0, NET_READABLE},
                    {l.s, NET_READABLE, NET_READABLE},
                    {pair.ours, NET_READABLE, 0},
                    {pair.ours, 0, NET_WRITABLE}};
    EXPECT_EQ(net_wait(p, 4, 5000), 1);
    EXPECT_EQ(p[0].got, 0);
    EXPECT_EQ(p[1].got, 0) << "nothing waits on the listener";
    EXPECT_EQ(p[2].got, NET_READABLE);
    EXPECT_EQ(p[3].got, 0);
}

class NetWin32Receive : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(NetWin32Receive, AReceiveNowNeverWaits) {
    const ReceiveCase& c = GetParam();
    Listener l;
    Pair pair(l);
    if (c.sent) {
        ASSERT_EQ(send(pair.client, c.sent, (int)strlen(c.sent), 0), (int)strlen(c.sent));
    }
    if (c.peer_closes) pair.close_client();
    NetPoll p = {pair.ours, NET_READABLE, 0};
    EXPECT_EQ(net_wait(&p, 1, c.readable ? 5000 : 50), c.readable ? 1 : 0);
    // A client's end may show as a hang-up, which the set takes as readable.
    EXPECT_EQ((p.got & (NET_READABLE | NET_TROUBLE)) != 0, c.readable);
    char buffer[64];
    EXPECT_EQ(net_recv_now(pair.ours, buffer, sizeof buffer), c.received);
}

INSTANTIATE_TEST_SUITE_P(Rows, NetWin32Receive, ::testing::ValuesIn(RECEIVE_CASES),
                         name_by_what<ReceiveCase>);

TEST(NetWin32, AGatheredSendStopsWhenTheConnectionIsFullAndGoesOnInOrder) {
    Listener l;
    Pair pair(l);
    std::string body(1 << 16, 'x');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = (char)('a' + i % 26);
    long n, total = 0;
    // The client reads nothing: the system takes until it is full.
    for (int i = 0;
         i < 10000 && (n = net_send_now(pair.ours, "head", 4, body.data(), body.size())) > 0; ++i)
        total += n;
    EXPECT_EQ(n, NET_WOULD_BLOCK);
    ASSERT_GE(total, 4);
    // The bytes arrive head first, then the body, in order.
    char got[8] = {};
    ASSERT_EQ(recv(pair.client, got, 7, MSG_WAITALL), 7);
    EXPECT_STREQ(got, "headabc");
}

TEST(NetWin32, AShutConnectionStillReceivesAndDeliveryIsNotTold) {
    Listener l;
    Pair pair(l);
    ASSERT_TRUE(net_shut_send(pair.ours));
    char buffer[8];
    EXPECT_EQ(recv(pair.client, buffer, sizeof buffer, 0), 0); // the client sees the end
    ASSERT_EQ(send(pair.client, "late", 4, 0), 4);
    NetPoll p = {pair.ours, NET_READABLE, 0};
    EXPECT_EQ(net_wait(&p, 1, 5000), 1);
    EXPECT_EQ(net_recv_now(pair.ours, buffer, sizeof buffer), 4);
    EXPECT_EQ(net_unacknowledged(pair.ours), -1);
}

TEST(NetWin32, AHeldPortFailsTheBindWithTheSystemsWords) {
    Listener l;
    EXPECT_EQ(net_listen(l.port, 8), NET_INVALID);
    EXPECT_STRNE(net_error_text(), "");
}

} // namespace
