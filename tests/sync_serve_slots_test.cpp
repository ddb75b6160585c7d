// The slot table on its own: which connections are served, which wait, and
// which one gives way when every slot is taken. Each connection is one end
// of a socket pair that carries its tag; the test keeps the other end. The
// clock by which a waiter's time runs out is moved by hand.
#include "sync/engine.h"
#include "sync/serve_slots.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

namespace qm::test {
namespace {

using Tags = std::vector<std::string>;

struct SlotsTest : ::testing::Test {
    std::atomic<int64_t> ahead{0};  // nanoseconds the table's clock runs ahead
    ServeSlots slots{[this] { return Clock::now() + Duration(ahead.load()); }};
    std::map<std::string, servedConn> served;  // by tag: every connection let in
    std::map<std::string, int> far;            // by tag: the test's end

    ~SlotsTest() override {
        for (auto& [tag, fd] : far) ::close(fd);
    }

    // The connection tagged tag arrives from ip; true when it is served at once.
    bool arrive(const std::string& tag, const std::string& ip) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        EXPECT_EQ(::send(fds[1], tag.data(), tag.size(), 0), ssize_t(tag.size()));
        far[tag] = fds[1];
        Tags in = letIn(slots.arrive(ip, Conn(fds[0]), Clock::now() + kHandshakeTimeout));
        return std::find(in.begin(), in.end(), tag) != in.end();
    }
    // Records the connections let in; gives their tags.
    Tags letIn(std::vector<servedConn> conns) {
        Tags tags;
        for (auto& c : conns) {
            char b[64];
            auto n = c.conn.read(b);
            EXPECT_TRUE(n);
            tags.push_back(std::string(b, n ? *n : 0));
            served[tags.back()] = std::move(c);
        }
        return tags;
    }
    uint64_t id(const std::string& tag) { return served.at(tag).id; }
    // An authenticated session of peer, from ip.
    void session(const std::string& tag, const std::string& ip, const std::string& peer) {
        ASSERT_TRUE(arrive(tag, ip)) << tag;
        EXPECT_EQ(letIn(slots.handshakeOver(id(tag), peer)), Tags{});
    }
    bool stopped(const std::string& tag) { return served.at(tag).stop->stopped(); }
    // True while tag's connection is open, has not been let in and nothing
    // has been sent on it.
    bool waits(const std::string& tag) {
        char b;
        return !served.contains(tag) && ::recv(far.at(tag), &b, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }
    // True when tag's connection was closed without being let in (its
    // unread tag makes the close a reset).
    bool closedUnserved(const std::string& tag) {
        char b;
        ssize_t n = ::recv(far.at(tag), &b, 1, MSG_DONTWAIT);
        return !served.contains(tag) && (n == 0 || (n < 0 && errno == ECONNRESET));
    }
};

std::string ip(int net, int host) { return fmt::format("10.0.{}.{}", net, host); }
std::string nth(const char* tag, int i) { return fmt::format("{}{}", tag, i); }

// With every slot taken, a newcomer takes the place of the oldest handshake
// of the address with the most handshakes under way. A peer holding more
// sessions than any address holds handshakes loses none, and a flood of
// newcomers from many addresses, more than there are slots, ends no session.
TEST_F(SlotsTest, NewcomersDisplaceHandshakesNeverSessions) {
    for (int i = 0; i < 3; i++) session(nth("p", i), ip(1, 1), "peer p");
    const int others = kMaxConnections - 3 - 3;
    for (int i = 0; i < others; i++) session(nth("s", i), ip(2, i), nth("peer ", i));
    ASSERT_TRUE(arrive("a1", ip(0, 1)));
    ASSERT_TRUE(arrive("a2", ip(0, 1)));
    ASSERT_TRUE(arrive("b1", ip(0, 2)));

    EXPECT_TRUE(arrive("n0", ip(3, 0)));
    EXPECT_TRUE(stopped("a1"));
    EXPECT_FALSE(stopped("a2"));
    EXPECT_FALSE(stopped("b1"));
    // Every address now holds one: the oldest handshake gives way.
    EXPECT_TRUE(arrive("n1", ip(3, 1)));
    EXPECT_TRUE(stopped("a2"));
    EXPECT_FALSE(stopped("b1"));

    for (int i = 2; i < 2 * kMaxConnections; i++) EXPECT_TRUE(arrive(nth("n", i), ip(3, i))) << i;
    for (int i = 0; i < 3; i++) EXPECT_FALSE(stopped(nth("p", i))) << i;
    for (int i = 0; i < others; i++) EXPECT_FALSE(stopped(nth("s", i))) << i;
}

// With every slot an authenticated session, a newcomer waits, open and
// unanswered, until a session ends; the waiting are let in in turn over
// addresses, and one whose handshake time ran out meanwhile is closed.
TEST_F(SlotsTest, WhenEverySlotIsASessionNewcomersWaitForOneToEnd) {
    for (int i = 0; i < kMaxConnections; i++) session(nth("s", i), ip(1, i), nth("peer ", i));
    EXPECT_FALSE(arrive("x1", ip(0, 1)));
    EXPECT_FALSE(arrive("x2", ip(0, 1)));
    EXPECT_FALSE(arrive("y1", ip(0, 2)));
    for (const char* w : {"x1", "x2", "y1"}) EXPECT_TRUE(waits(w)) << w;
    for (int i = 0; i < kMaxConnections; i++) EXPECT_FALSE(stopped(nth("s", i))) << i;

    EXPECT_EQ(letIn(slots.ended(id("s0"))), Tags{"x1"});
    EXPECT_EQ(letIn(slots.handshakeOver(id("x1"), "peer x")), Tags{});
    EXPECT_EQ(letIn(slots.ended(id("s1"))), Tags{"y1"});
    EXPECT_EQ(letIn(slots.handshakeOver(id("y1"), "peer y")), Tags{});
    EXPECT_EQ(letIn(slots.ended(id("s2"))), Tags{"x2"});
    EXPECT_EQ(letIn(slots.handshakeOver(id("x2"), "peer x")), Tags{});

    EXPECT_FALSE(arrive("late", ip(0, 3)));
    EXPECT_TRUE(waits("late"));
    ahead = (kHandshakeTimeout + std::chrono::seconds(1)).count();
    EXPECT_EQ(letIn(slots.ended(id("s3"))), Tags{});
    EXPECT_TRUE(closedUnserved("late"));
}

// One peer that opens more than its share of sessions gives way its own
// oldest; no other peer's session ends.
TEST_F(SlotsTest, APeerOverItsShareGivesWayItsOwnOldestSession) {
    session("q0", ip(2, 1), "peer q");
    for (int i = 0; i < kMaxSessionsPerPeer; i++) session(nth("p", i), ip(1, 1), "peer p");
    session("q1", ip(2, 1), "peer q");
    EXPECT_FALSE(stopped("p0"));
    session("over", ip(1, 1), "peer p");
    EXPECT_TRUE(stopped("p0"));
    for (int i = 1; i < kMaxSessionsPerPeer; i++) EXPECT_FALSE(stopped(nth("p", i))) << i;
    EXPECT_FALSE(stopped("over"));
    EXPECT_FALSE(stopped("q0"));
    EXPECT_FALSE(stopped("q1"));
}

// The handshake after an address's share waits, neither refused nor served,
// while another address is served; it is let in once one of its address's
// handshakes is over.
TEST_F(SlotsTest, AHandshakeOverItsAddressesShareWaitsForATurn) {
    for (int i = 0; i < kMaxHandshakesPerAddress; i++) ASSERT_TRUE(arrive(nth("a", i), ip(0, 1))) << i;
    EXPECT_FALSE(arrive("next", ip(0, 1)));
    EXPECT_TRUE(arrive("b", ip(0, 2)));
    EXPECT_TRUE(waits("next"));
    EXPECT_EQ(letIn(slots.handshakeOver(id("b"), "")), Tags{});
    EXPECT_TRUE(waits("next"));
    EXPECT_EQ(letIn(slots.handshakeOver(id("a3"), "")), Tags{"next"});
}

}  // namespace
}  // namespace qm::test
