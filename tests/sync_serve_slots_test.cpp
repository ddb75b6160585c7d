// The slot table on its own: which connections are served, which wait, and
// which one gives way when every slot is taken. Each connection is one end
// of a socket pair that carries its tag; the test keeps the other end. The
// clock by which waiters' times and handshakes' graces run out is moved by
// hand.
#include "sync/engine.h"
#include "sync/serve_slots.h"
#include "tests/support/wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {
namespace {

using Tags = std::vector<std::string>;
using namespace std::chrono_literals;

// The handshake slots that connections from addresses that never proved the
// passphrase may hold.
constexpr int kUnknownShare = kMaxHandshakes - kHandshakesForKnown;

std::string ip(int net, int host) { return fmt::format("10.0.{}.{}", net, host); }
std::string nth(const char* tag, int i) { return fmt::format("{}{}", tag, i); }

// One table with the test's ends of its connections.
struct Table {
    // The table's clock moves only by hand, so that however slowly the test
    // runs no handshake passes its grace, nor a waiter its time, unless the
    // test says so.
    const Clock::time_point start = Clock::now();
    std::atomic<int64_t> ahead{0};  // nanoseconds the table's clock is past start
    // When above 0: the clock moves by moveBy just after that many more readings.
    std::atomic<int> readsBeforeMove{0};
    Duration moveBy{};
    ServeSlots slots{[this] {
        auto t = start + Duration(ahead.load());
        if (readsBeforeMove > 0 && --readsBeforeMove == 0) pass(moveBy);
        return t;
    }};
    std::map<std::string, servedConn> served;  // by tag: every connection let in
    std::map<std::string, int> far;            // by tag: the test's end

    ~Table() {
        for (auto& [tag, fd] : far) ::close(fd);
    }

    // The connection tagged tag arrives from ip; true when it is served at once.
    bool arrive(const std::string& tag, const std::string& ip, Duration timeLimit = kHandshakeTimeout) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        EXPECT_EQ(::send(fds[1], tag.data(), tag.size(), 0), ssize_t(tag.size()));
        far[tag] = fds[1];
        Tags in = letIn(slots.arrive(ip, Conn(fds[0]), timeLimit));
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
    // What the table does once time has moved (awaitTime). A table that would
    // wait on past the hang guard fails the test and is stopped instead.
    Tags awaitTime() {
        auto done = std::async(std::launch::async, [this] { return slots.awaitTime(); });
        if (done.wait_for(kHangGuard) == std::future_status::timeout) {
            ADD_FAILURE() << "the table waits on with nothing due";
            slots.stopAll();
        }
        return letIn(done.get());
    }
    uint64_t id(const std::string& tag) { return served.at(tag).id; }
    // An authenticated session of peer, from ip.
    void session(const std::string& tag, const std::string& ip, const std::string& peer) {
        ASSERT_TRUE(arrive(tag, ip)) << tag;
        EXPECT_EQ(letIn(slots.handshakeOver(id(tag), peer)), Tags{});
    }
    bool stopped(const std::string& tag) { return served.at(tag).stop->stopped(); }
    // Closes the test's end of tag's connection, and the table's end when
    // it was let in (its task has ended).
    void forget(const std::string& tag) {
        if (served.contains(tag)) {
            EXPECT_EQ(letIn(slots.ended(id(tag))), Tags{}) << tag;
        }
        served.erase(tag);
        ::close(far.at(tag));
        far.erase(tag);
    }
    // Every handshake slot that addresses without a proof may hold taken by
    // connections that prove nothing, eight from each address of net; their
    // grace ends together.
    void fillHandshakes(int net) {
        for (int i = 0; i < kUnknownShare; i++)
            ASSERT_TRUE(arrive(nth("h", i), ip(net, i / kMaxHandshakesPerAddress))) << i;
    }
    void pass(Duration d) { ahead = ahead.load() + d.count(); }
    void passGrace() { pass(kHandshakeGrace + 1ms); }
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

struct SlotsTest : ::testing::Test, Table {};

// With every handshake slot taken, a newcomer waits while the handshakes
// are within their grace, then takes the place of the oldest of the address
// with the most of them; one let in keeps its slot for its own grace, and
// sessions never give way to it.
TEST_F(SlotsTest, NewcomersDisplaceOnlyHandshakesPastTheirGraceNeverSessions) {
    for (int i = 0; i < kMaxSessions; i++) session(nth("s", i), ip(1, i), nth("peer ", i));
    ASSERT_TRUE(arrive("a1", ip(0, 1)));
    ASSERT_TRUE(arrive("a2", ip(0, 1)));
    ASSERT_TRUE(arrive("b1", ip(0, 2)));
    for (int i = 3; i < kUnknownShare; i++) ASSERT_TRUE(arrive(nth("h", i), ip(2, i))) << i;

    EXPECT_FALSE(arrive("n0", ip(3, 0)));
    EXPECT_TRUE(waits("n0"));
    passGrace();
    EXPECT_EQ(awaitTime(), Tags{"n0"});
    EXPECT_TRUE(stopped("a1"));
    EXPECT_FALSE(stopped("a2"));
    // Every address now holds one: the oldest handshake gives way.
    EXPECT_TRUE(arrive("n1", ip(3, 1)));
    EXPECT_TRUE(stopped("a2"));
    EXPECT_FALSE(stopped("b1"));

    for (int i = 2; i < kUnknownShare; i++) EXPECT_TRUE(arrive(nth("n", i), ip(3, i))) << i;
    // Now every handshake is within its grace again.
    EXPECT_FALSE(arrive("late", ip(4, 1)));
    for (int i = 0; i < kUnknownShare; i++) EXPECT_FALSE(stopped(nth("n", i))) << i;
    for (int i = 0; i < kMaxSessions; i++) EXPECT_FALSE(stopped(nth("s", i))) << i;
}

// A handshake that gave way frees its slot once: the end of its handshake
// and of its task free nothing more, so the next newcomer still waits.
TEST_F(SlotsTest, AHandshakeThatGaveWayFreesItsSlotOnce) {
    ASSERT_TRUE(arrive("old", ip(0, 1)));
    passGrace();
    for (int i = 1; i < kUnknownShare; i++) ASSERT_TRUE(arrive(nth("h", i), ip(1, i))) << i;
    EXPECT_TRUE(arrive("n0", ip(2, 1)));
    ASSERT_TRUE(stopped("old"));
    EXPECT_EQ(letIn(slots.handshakeOver(id("old"), "")), Tags{});
    EXPECT_EQ(letIn(slots.ended(id("old"))), Tags{});
    EXPECT_FALSE(arrive("n1", ip(2, 2)));
    EXPECT_TRUE(waits("n1"));
}

// Handshakes ending one by one each let exactly one waiter in, in turn over
// addresses; one let in keeps its slot through the events that follow, and
// the fifth, a peer with the passphrase, becomes a session.
TEST_F(SlotsTest, EachFreedSlotLetsExactlyOneWaiterIn) {
    fillHandshakes(0);
    for (int i = 0; i < 10; i++) EXPECT_FALSE(arrive(nth("w", i), ip(5, i))) << i;
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(letIn(slots.handshakeOver(id(nth("h", i)), "")), Tags{nth("w", i)}) << i;
        EXPECT_EQ(letIn(slots.ended(id(nth("h", i)))), Tags{}) << i;
        for (int j = 0; j <= i; j++) EXPECT_FALSE(stopped(nth("w", j))) << i << " " << j;
        for (int j = i + 1; j < 10; j++) EXPECT_TRUE(waits(nth("w", j))) << i << " " << j;
    }
    EXPECT_EQ(letIn(slots.handshakeOver(id("w4"), "peer w")), Tags{});
    EXPECT_FALSE(stopped("w4"));
}

// Sessions are counted by address, whatever device IDs it names, and never
// keep a handshake waiting. When every session slot is taken, a newcomer
// that proves the passphrase ends the oldest session of the address holding
// the most (of its peer holding the most), never one of its own address when
// that holds fewer.
TEST_F(SlotsTest, SessionsAreSharedByAddressWhateverIDsItNames) {
    struct Holding {
        int net, count;
        const char* peer;  // the same ID for all, or "" for one ID each
    };
    struct Case {
        const char* name;
        std::vector<Holding> held;  // oldest first
        int newcomerNet;
        std::vector<std::string> givesWay;  // tags of the sessions that end
    };
    const int half = kMaxSessionsPerAddress;
    Case cases[] = {
        {"one address, one ID each", {{1, kMaxSessions, ""}}, 2,
         [] {
             std::vector<std::string> v;
             for (int i = 0; i < kMaxSessions - kMaxSessionsPerAddress; i++) v.push_back(nth("1-", i));
             return v;
         }()},
        {"two addresses at their share", {{1, half, ""}, {2, half, ""}}, 3, {"1-0"}},
        {"the newcomer's address holds fewer", {{1, 20, ""}, {2, 22, ""}, {3, 22, ""}}, 1, {"2-0"}},
        {"the peer holding the most", {{1, 12, "p"}, {1, 20, "q"}, {2, 32, ""}}, 3, {"1-12"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Table t;
        std::vector<std::string> all;
        std::map<int, int> n;
        for (const auto& h : c.held) {
            for (int i = 0; i < h.count; i++) {
                std::string tag = fmt::format("{}-{}", h.net, n[h.net]++);
                std::string peer = *h.peer ? fmt::format("{}{}", h.peer, h.net) : tag;
                t.session(tag, ip(h.net, 1), peer);
                all.push_back(tag);
            }
        }
        ASSERT_TRUE(t.arrive("new", ip(c.newcomerNet, 1)));
        EXPECT_EQ(t.letIn(t.slots.handshakeOver(t.id("new"), "newcomer")), Tags{});
        EXPECT_FALSE(t.stopped("new"));
        for (const auto& tag : all) {
            bool gives = std::ranges::find(c.givesWay, tag) != c.givesWay.end();
            EXPECT_EQ(t.stopped(tag), gives) << tag;
        }
    }
}

// Addresses from which the passphrase was proved have handshake slots of
// their own, which a flood from other addresses never holds, and their turns
// before the others.
TEST_F(SlotsTest, AddressesThatProvedThePassphraseHaveSlotsOfTheirOwnAndTheirTurnsFirst) {
    session("k", ip(9, 1), "peer k");
    session("j", ip(9, 2), "peer j");
    fillHandshakes(0);
    EXPECT_FALSE(arrive("u1", ip(5, 1)));
    for (int i = 0; i < kHandshakesForKnown; i++) EXPECT_TRUE(arrive(nth("k", i), ip(9, 1))) << i;
    EXPECT_FALSE(arrive("u2", ip(5, 2)));
    EXPECT_FALSE(arrive("j1", ip(9, 2)));
    EXPECT_EQ(letIn(slots.handshakeOver(id("h0"), "")), Tags{"j1"});
    EXPECT_EQ(letIn(slots.handshakeOver(id("h1"), "")), Tags{"u1"});
    EXPECT_EQ(letIn(slots.handshakeOver(id("h2"), "")), Tags{"u2"});
}

// When more wait than the list holds, the waiter closed depends on how many
// each address has waiting, never on how the addresses sort: the newest of
// the address with the most, the newcomer itself when none has more than
// one, and another address's only waiter only for a newcomer from an
// address that proved the passphrase.
TEST_F(SlotsTest, AFullWaitingListClosesByCountNeverByAddressOrder) {
    struct Case {
        const char* name;
        int crowded;           // waiters of address 10.0.6.0, the first in order (the rest one each)
        std::string newcomer;  // its address
        bool knownNewcomer;
        std::string closed;  // the tag closed; "new" for the newcomer
    };
    Case cases[] = {
        {"no address holds more, newcomer first in order", 1, "10.0.0.1", false, "new"},
        {"no address holds more, newcomer last in order", 1, "10.9.9.9", false, "new"},
        {"one address holds three", 3, "10.9.9.9", false, "c2"},
        {"a newcomer that proved the passphrase", 1, "10.9.9.8", true, "w255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Table t;
        if (c.knownNewcomer) {
            // Its address holds its share of handshakes, so it waits too.
            t.session("k", c.newcomer, "peer k");
            for (int i = 0; i < kMaxHandshakesPerAddress; i++) ASSERT_TRUE(t.arrive(nth("k", i), c.newcomer)) << i;
        }
        t.fillHandshakes(0);
        for (int i = 0; i < c.crowded; i++) ASSERT_FALSE(t.arrive(nth("c", i), ip(6, 0)));
        int others = int(kMaxWaitingConnections) - c.crowded;
        for (int i = 0; i < others; i++)
            ASSERT_FALSE(t.arrive(nth("w", 256 - others + i), fmt::format("10.1.{}.{}", i / 200, i % 200)));
        EXPECT_FALSE(t.arrive("new", c.newcomer));
        std::vector<std::string> tags{"new"};
        for (int i = 0; i < c.crowded; i++) tags.push_back(nth("c", i));
        for (int i = 256 - others; i < 256; i++) tags.push_back(nth("w", i));
        for (const auto& tag : tags) {
            if (tag == c.closed) {
                EXPECT_TRUE(t.closedUnserved(tag)) << tag;
            } else {
                EXPECT_TRUE(t.waits(tag)) << tag;
            }
        }
    }
}

// Time alone closes a waiter when its handshake time runs out, with no
// other event (here one that waits for its address's turn), and lets a
// waiter in once a handshake's grace is over.
TEST_F(SlotsTest, TimeAloneClosesLateWaitersAndLetsWaitersIn) {
    for (int i = 0; i < kMaxHandshakesPerAddress; i++) ASSERT_TRUE(arrive(nth("a", i), ip(0, 1))) << i;
    EXPECT_FALSE(arrive("late", ip(0, 1), 50ms));
    std::thread clock([&] { EXPECT_EQ(letIn(slots.awaitTime()), Tags{}); });
    ahead = ahead.load() + Duration(100ms).count();
    EXPECT_TRUE(waitFor([&] { return closedUnserved("late"); }));
    slots.stopAll();
    clock.join();
}

// The clock moves on while the table looks at it: a grace that ends just
// after any of its readings still lets the waiter in, never leaving it to
// wait until its own time runs out (and then closing it). Its time here is
// far beyond the hang guard.
TEST(Slots, AGraceThatEndsWhileTheTableLooksStillLetsAWaiterIn) {
    for (int reads = 1; reads <= 4; reads++) {
        SCOPED_TRACE(reads);
        Table t;
        t.fillHandshakes(0);
        EXPECT_FALSE(t.arrive("w", ip(5, 2), std::chrono::hours(1)));
        t.moveBy = kHandshakeGrace + 1ms;
        t.readsBeforeMove = reads;
        EXPECT_EQ(t.awaitTime(), Tags{"w"});
        t.slots.stopAll();
    }
}

TEST_F(SlotsTest, TimeAloneLetsAWaiterInOnceAGraceEnds) {
    fillHandshakes(0);
    EXPECT_FALSE(arrive("w", ip(5, 2)));
    passGrace();
    EXPECT_EQ(awaitTime(), Tags{"w"});
    EXPECT_TRUE(stopped("h0"));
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

// When more wait than the list holds and every address has one waiter, the
// one closed is of the address let in most lately, else of the one that
// connected most often since: a newcomer that has had no turn goes only when
// nothing tells it apart from the others, and is let in first.
TEST_F(SlotsTest, AFullWaitingListKeepsANewcomerOverAddressesThatKeepReconnecting) {
    enum class Before { Nothing, LetIn, Connected };
    struct Case {
        const char* name;
        Before before;       // what the waiting addresses did before they waited
        std::string closed;  // the tag closed; "new" for the newcomer
        std::string first;   // the tag let in when a slot is free
    };
    Case cases[] = {
        // Let in in reverse order: the first waiter's address most lately.
        {"the others were let in before", Before::LetIn, "w0", "new"},
        // Once each, w7's address three times.
        {"the others connected before", Before::Connected, "w7", "new"},
        {"nothing tells the newcomer apart", Before::Nothing, "new", "w0"},
    };
    const int n = int(kMaxWaitingConnections);
    auto addr = [](int i) { return fmt::format("10.1.{}.{}", i / 200, i % 200); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Table t;
        if (c.before == Before::LetIn) {
            for (int i = n - 1; i >= 0; i--) {
                ASSERT_TRUE(t.arrive(nth("x", i), addr(i))) << i;
                EXPECT_EQ(t.letIn(t.slots.handshakeOver(t.id(nth("x", i)), "")), Tags{});
                t.forget(nth("x", i));
            }
        }
        t.fillHandshakes(0);
        if (c.before == Before::Connected) {
            // Each of these waits until its time runs out, unserved.
            for (int i = 0; i < n; i++) {
                for (int j = 0; j < (i == 7 ? 3 : 1); j++) {
                    std::string tag = fmt::format("x{}-{}", i, j);
                    ASSERT_FALSE(t.arrive(tag, addr(i), 1ms)) << tag;
                    t.forget(tag);
                    t.pass(2ms);
                }
            }
        }
        for (int i = 0; i < n; i++) ASSERT_FALSE(t.arrive(nth("w", i), addr(i))) << i;
        // Last in the order of addresses, as the flood's come before it.
        EXPECT_FALSE(t.arrive("new", "10.9.9.9"));
        for (int i = -1; i < n; i++) {
            std::string tag = i < 0 ? "new" : nth("w", i);
            EXPECT_EQ(t.closedUnserved(tag), tag == c.closed) << tag;
        }
        EXPECT_EQ(t.letIn(t.slots.handshakeOver(t.id("h0"), "")), Tags{c.first});
    }
}

// An address that proved the passphrase keeps waiting what a peer opens at
// once: its waiters beyond its handshake share go before any other
// address's only waiter. A peer that opens a dozen sessions at once keeps
// them all.
TEST_F(SlotsTest, AKnownAddressKeepsWaitingOnlyWhatAPeerOpensAtOnce) {
    session("k", ip(9, 1), "peer k");
    fillHandshakes(0);
    for (int i = 0; i < kMaxHandshakesPerAddress; i++) ASSERT_TRUE(arrive(nth("k", i), ip(9, 1))) << i;
    const int others = 6, kWaiting = int(kMaxWaitingConnections) - others;
    for (int i = 0; i < kWaiting; i++) ASSERT_FALSE(arrive(nth("kw", i), ip(9, 1))) << i;
    for (int i = 0; i < others; i++) ASSERT_FALSE(arrive(nth("u", i), ip(5, i))) << i;
    // Each newcomer closes the known address's newest waiter, down to its share.
    for (int i = 0; i < kWaiting - kMaxHandshakesPerAddress; i++) {
        std::string tag = nth("n", i), gone = nth("kw", kWaiting - 1 - i);
        ASSERT_FALSE(arrive(tag, fmt::format("10.2.{}.{}", i / 200, i % 200))) << tag;
        ASSERT_TRUE(waits(tag)) << tag;
        ASSERT_TRUE(closedUnserved(gone)) << gone;
        forget(gone);
    }
    // Then a newcomer that nothing tells apart goes itself.
    EXPECT_FALSE(arrive("last", ip(6, 1)));
    EXPECT_TRUE(closedUnserved("last"));
    for (int i = 0; i < kMaxHandshakesPerAddress; i++) EXPECT_TRUE(waits(nth("kw", i))) << i;
    for (int i = 0; i < others; i++) EXPECT_TRUE(waits(nth("u", i))) << i;

    Table t;
    t.session("j", ip(9, 2), "peer j");
    t.fillHandshakes(0);
    for (int i = 0; i < int(kMaxWaitingConnections); i++)
        ASSERT_FALSE(t.arrive(nth("u", i), fmt::format("10.1.{}.{}", i / 200, i % 200))) << i;
    const int dozen = 12;
    for (int i = 0; i < dozen; i++) EXPECT_EQ(t.arrive(nth("j", i), ip(9, 2)), i < kMaxHandshakesPerAddress) << i;
    for (int i = kMaxHandshakesPerAddress; i < dozen; i++) EXPECT_TRUE(t.waits(nth("j", i))) << i;
}

// A new session over the limit of its device ID ends another address's
// session of that ID; its own address then gives way its oldest, so that
// no address passes its share and the total holds.
TEST_F(SlotsTest, AfterANewSessionEveryLimitHolds) {
    struct held {
        std::string tag, addr, peer;
    };
    std::vector<held> all;
    auto open = [&](const std::string& tag, const std::string& addr, const std::string& peer) {
        session(tag, addr, peer);
        all.push_back({tag, addr, peer});
    };
    for (int i = 0; i < kMaxSessionsPerAddress; i++) open(nth("a", i), ip(1, 1), nth("peer a", i));
    for (int i = 0; i < kMaxSessionsPerPeer; i++) open(nth("b", i), ip(2, 1), "peer x");
    // Address 1 opens as many more under the ID that address 2 uses.
    for (int i = 0; i < kMaxSessionsPerPeer; i++) {
        std::string tag = nth("ax", i);
        open(tag, ip(1, 1), "peer x");
        EXPECT_FALSE(stopped(tag)) << tag;
        std::map<std::string, int> ofAddr, ofPeer;
        int total = 0;
        for (const auto& h : all) {
            if (stopped(h.tag)) continue;
            ofAddr[h.addr]++;
            ofPeer[h.peer]++;
            total++;
        }
        for (auto& [a, count] : ofAddr) ASSERT_LE(count, kMaxSessionsPerAddress) << a << " after " << tag;
        for (auto& [p, count] : ofPeer) ASSERT_LE(count, kMaxSessionsPerPeer) << p << " after " << tag;
        ASSERT_LE(total, kMaxSessions) << "after " << tag;
    }
}

// The table of addresses that proved the passphrase keeps the latest
// proofs: when it is full, the oldest is forgotten.
TEST_F(SlotsTest, AFullTableOfProofsForgetsTheOldest) {
    const int n = int(kMaxKnownAddresses) + 1;
    auto addr = [](int i) { return fmt::format("10.3.{}.{}", i / 250, i % 250); };
    for (int i = 0; i < n; i++) {
        session(nth("p", i), addr(i), nth("peer ", i));
        forget(nth("p", i));
    }
    fillHandshakes(0);
    EXPECT_FALSE(arrive("first", addr(0)));
    EXPECT_TRUE(arrive("second", addr(1)));
    EXPECT_TRUE(arrive("last", addr(n - 1)));
}

// A proof counts for the passphrase it proved: once the passphrase changes,
// neither earlier proofs nor one made later by a handshake let in before the
// change give an address the slots kept for those that proved it.
TEST_F(SlotsTest, AProofCountsOnlyForThePassphraseItProved) {
    session("k", ip(9, 1), "peer k");
    ASSERT_TRUE(arrive("l", ip(9, 2)));
    slots.newPassphrase();
    EXPECT_EQ(letIn(slots.handshakeOver(id("l"), "peer l")), Tags{});
    EXPECT_FALSE(stopped("l"));  // a session all the same
    session("m", ip(9, 3), "peer m");
    fillHandshakes(0);
    EXPECT_FALSE(arrive("k2", ip(9, 1)));
    EXPECT_FALSE(arrive("l2", ip(9, 2)));
    EXPECT_TRUE(arrive("m2", ip(9, 3)));
}

}  // namespace
}  // namespace qm::test
