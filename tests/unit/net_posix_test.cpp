// The POSIX calls that the connection set is built on, over real sockets.
#include "net.h"
#include "receive_cases.h"
#include "sending.h"
#include "table.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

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

void interrupted(int) {}

TEST(NetPosix, AWaitInterruptedBySignalsGoesOnForTheTimeLeft) {
    SocketPair pair;
    // A handler without SA_RESTART, so that each signal breaks the wait with EINTR.
    struct sigaction action = {}, former;
    action.sa_handler = interrupted;
    sigaction(SIGALRM, &action, &former);
    itimerval every_20_ms = {{0, 20000}, {0, 20000}}, off = {};
    setitimer(ITIMER_REAL, &every_20_ms, nullptr);
    NetPoll p = {pair.ours, NET_READABLE, NET_READABLE};
    long long start = net_clock_ms();
    int n = net_wait(&p, 1, 200);
    long long waited = net_clock_ms() - start;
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
    while ((n = net_send_now(pair.ours, "h", 1, chunk.data(), chunk.size())) > 0)
        total += n;
    EXPECT_EQ(n, NET_WOULD_BLOCK);
    EXPECT_GT(total, 0);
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

struct StoreCase {
    const char* what;
    bool descriptors_left; // whether the store can be made
    size_t from;           // where in the second answer the send begins
};

const StoreCase STORE_CASES[] = {
    {"made, from the start", true, 0},
    {"made, from inside the body", true, 10 + 1234},
    {"cannot be made, the copy serves from the start", false, 0},
    {"cannot be made, the copy serves from inside the header", false, 3},
};

void PrintTo(const StoreCase& c, std::ostream* os) {
    *os << c.what;
}

// The descriptor of the store that net_store_answers made, or -1.
int store_descriptor() {
    int found = -1;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = d ? readdir(d) : nullptr) {
        char link[64] = {}, path[300];
        snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
        if (readlink(path, link, sizeof link - 1) > 0 && strncmp(link, "/memfd:answers", 14) == 0)
            found = atoi(e->d_name);
    }
    if (d) closedir(d);
    return found;
}

class NetPosixStore : public ::testing::TestWithParam<StoreCase> {};

TEST_P(NetPosixStore, TheAnswerArrivesWholeByReferenceOrByTheCopy) {
    const StoreCase& c = GetParam();
    ASSERT_TRUE(net_startup());
    std::string body1(3000, 'a'), body2;
    for (int i = 0; i < 5000; ++i)
        body2 += (char)('0' + i % 71);
    NetAnswer first = {"H1\r\n\r\n", 6, (const unsigned char*)body1.data(), body1.size()};
    NetAnswer second = {"Head-2\r\n\r\n", 10, (const unsigned char*)body2.data(), body2.size()};
    NetAnswer* both[2] = {&first, &second};
    bool made;
    if (c.descriptors_left) {
        made = net_store_answers(both, 2);
    } else {
        // With no descriptor to be had, the memory file cannot be created.
        rlimit former, none;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &former), 0);
        none = {0, former.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
        made = net_store_answers(both, 2);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &former), 0);
    }
    ASSERT_EQ(made, c.descriptors_left);
    EXPECT_EQ(first.stored_at, made ? 0 : -1);
    EXPECT_EQ(second.stored_at, made ? 3006 : -1);
    int store = store_descriptor();
    EXPECT_EQ(store >= 0, made) << "a store is open exactly when it was made";
    if (store >= 0) {
        const int all = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
        EXPECT_EQ(fcntl(store, F_GET_SEALS) & all, all) << "the store is sealed";
        EXPECT_EQ(pwrite(store, "x", 1, 0), -1) << "the store cannot be written";
    }
    SocketPair pair;
    std::string want = std::string(second.head, second.head_size) + body2;
    for (size_t sent = c.from; sent < want.size();) {
        long n = send_answer_rest(NET_CONNECTION_CALLS, pair.ours, second, sent);
        ASSERT_GT(n, 0) << "after " << sent << " bytes";
        sent += (size_t)n;
    }
    want = want.substr(c.from);
    std::string got(want.size(), '\0');
    for (size_t at = 0; at < got.size();) {
        ssize_t n = read(pair.theirs, &got[at], got.size() - at);
        ASSERT_GT(n, 0);
        at += (size_t)n;
    }
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Rows, NetPosixStore, ::testing::ValuesIn(STORE_CASES),
                         name_by_what<StoreCase>);

} // namespace
