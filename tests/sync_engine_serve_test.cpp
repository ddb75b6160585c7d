// The serving side: a client speaking the session protocol to a real engine.
#include "sync/engine.h"
#include "sync/key.h"
#include "tests/support/connect_from.h"
#include "tests/support/netns.h"
#include "tests/sync_engine_support.h"


#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// A connection to the engine on 127.0.0.1:port made from the local address
// src (any address of 127/8 is this host's); *localPort gets its own port.
Conn connectLocal(const std::string& src, int port, int* localPort = nullptr) {
    auto c = connectFrom(src, "127.0.0.1", port, localPort);
    EXPECT_TRUE(c) << c.error().text;
    return c ? std::move(*c) : Conn();
}

// The slot table's clock in the tests that move it: it stands still until
// the test moves it, and a connection's handshake may take far longer than
// any test, so that no grace ends and no waiter's time runs out but when the
// test says so, however slowly it runs. The table's first reading of the
// clock after watch() runs what watch() was given, there and then.
struct SlotClock {
    const Clock::time_point start = Clock::now();
    std::atomic<int64_t> ahead{0};  // nanoseconds
    std::mutex mu;
    std::function<void()> atReading;  // under mu

    void advance(Duration d) { ahead += d.count(); }
    void watch(std::function<void()> fn) {
        std::lock_guard lk(mu);
        atReading = std::move(fn);
    }
    Clock::time_point now() {
        std::function<void()> fn;
        {
            std::lock_guard lk(mu);
            fn = std::exchange(atReading, nullptr);
        }
        if (fn) fn();
        return start + Duration(ahead.load());
    }
    EngineTimes times() {
        return EngineTimes{.slotNow = [this] { return now(); }, .handshake = std::chrono::hours(1)};
    }
};

struct ServeTest : ::testing::Test {
    TempDir data, home, outside;
    Folder folder = testFolder(home / "Shared", "Shared");
    SlotClock clock;  // outlives the engine
    std::shared_ptr<Engine> e;

    void start(EngineTimes times = {}) {
        writeOld(folder.Path + "/hello.txt", "hello, world");
        writeOld(folder.Path + "/empty", "");
        writeOld(folder.Path + "/sub/deep.txt", "deep");
        writeOld(folder.Path + "/gone.txt", "soon gone");
        e = newEngine(data.path(), testConfig(data.path(), "server", "pw", {folder}), nullptr, times);
        e->noDiscovery = true;
        ASSERT_TRUE(e->Start());
        ASSERT_TRUE(indexed(*e, folder.ID, "gone.txt"));
        fs::remove(folder.Path + "/gone.txt");
        folderOf(*e, folder.ID)->requestScan();
        ASSERT_TRUE(waitFor([&] { return folderOf(*e, folder.ID)->snapshot().at("gone.txt").Deleted; }));
    }
    void TearDown() override {
        if (e) e->Stop();
    }

    // An authenticated session as peer id, from the local address src.
    std::unique_ptr<session> connect(const std::string& pass = "pw", const std::string& id = randomID(),
                                     const std::string& src = "127.0.0.1") {
        auto s = clientHandshake(connectLocal(src, e->sessionPort()), id, e->config().DeviceID, deriveKey(pass));
        if (!s) return nullptr;
        // A fault in the server's replies fails the test instead of hanging it.
        (*s)->conn.setDeadline(Clock::now() + kHangGuard);
        return std::move(*s);
    }
    static Msg ask(session& s, const std::string& t, const std::string& f, const std::string& p = "") {
        Msg m;
        m.T = t;
        m.F = f;
        m.P = p;
        EXPECT_TRUE(writeMsg(s.w, m));
        auto r = readMsg(s.r);
        EXPECT_TRUE(r) << (r ? "" : r.error().text);
        return r ? *r : Msg{};
    }
    // True when the session still answers an index request.
    bool served(session& s) {
        Msg m;
        m.T = "index";
        m.F = folder.ID;
        if (!writeMsg(s.w, m)) return false;
        auto r = readMsg(s.r);
        return r && r->T == "index";
    }
    static std::string body(session& s, int64_t n) {
        std::string b(static_cast<size_t>(n), '\0');
        if (n > 0) {
            EXPECT_TRUE(s.r.readFull({b.data(), b.size()}));
        }
        return b;
    }
};

TEST_F(ServeTest, AnswersIndexAndFileRequests) {
    start();
    auto s = connect();
    ASSERT_TRUE(s);

    Msg idx = ask(*s, "index", folder.ID);
    EXPECT_EQ(idx.T, "index");
    EXPECT_EQ(idx.Files, folderOf(*e, folder.ID)->snapshot());
    EXPECT_TRUE(idx.Files.at("gone.txt").Deleted);
    EXPECT_TRUE(idx.Files.at("sub").Dir);

    Msg h = ask(*s, "get", folder.ID, "hello.txt");
    ASSERT_EQ(h.T, "file");
    EXPECT_EQ(h.Size, 12);
    EXPECT_EQ(h.MTime, idx.Files.at("hello.txt").MTime);
    EXPECT_EQ(h.Origin, e->config().DeviceID);
    EXPECT_EQ(body(*s, h.Size), "hello, world");

    Msg z = ask(*s, "get", folder.ID, "empty");
    ASSERT_EQ(z.T, "file");
    EXPECT_EQ(z.Size, 0);
    EXPECT_EQ(ask(*s, "get", folder.ID, "sub/deep.txt").T, "file");
    EXPECT_EQ(body(*s, 4), "deep");
    s->close();
}

TEST_F(ServeTest, RefusalsKeepTheConnectionOpen) {
    start();
    writeOld(folder.Path + "/Thumbs.db", "never indexed");
    auto s = connect();
    ASSERT_TRUE(s);
    struct Case {
        std::string t, f, p, want;
    } cases[] = {
        {"index", "0000000000000000", "", "unknown folder"},
        {"get", "0000000000000000", "hello.txt", "unknown file"},
        {"get", folder.ID, "../hello.txt", "unknown file"},
        {"get", folder.ID, "sub/../hello.txt", "unknown file"},
        {"get", folder.ID, "/etc/passwd", "unknown file"},
        // A NUL ends the path where the system reads it.
        {"get", folder.ID, std::string("..\0x", 4) + "/hello.txt", "unknown file"},
        {"get", folder.ID, std::string("hello.txt\0", 10), "unknown file"},
        {"get", folder.ID, "gone.txt", "no such file"},
        {"get", folder.ID, "sub", "no such file"},
        {"get", folder.ID, "Thumbs.db", "no such file"},
        {"get", folder.ID, "missing", "no such file"},
        {"hello", folder.ID, "", "unknown request"},
        {"file", folder.ID, "", "unknown request"},
    };
    for (auto& c : cases) {
        Msg r = ask(*s, c.t, c.f, c.p);
        EXPECT_EQ(r.T, "err") << c.t << " " << c.p;
        EXPECT_EQ(r.Err, c.want) << c.t << " " << c.p;
    }
    EXPECT_EQ(ask(*s, "index", folder.ID).T, "index");
    s->close();
}

// Paths that the scan never records, held in the index as an earlier
// version may have taken them from a peer: never listed, never sent.
TEST_F(ServeTest, NeverSyncedPathsAreNeitherListedNorSent) {
    start();
    auto fsx = folderOf(*e, folder.ID);
    const std::vector<std::string> never = {".git/config", "node_modules/lib/index.js", "Thumbs.db"};
    for (const auto& rel : never) {
        writeOld(folder.Path + "/" + rel, "[core]\n\tfsmonitor = touch /tmp/pwned\n");
        struct stat st {};
        ASSERT_EQ(::stat((folder.Path + "/" + rel).c_str(), &st), 0);
        std::lock_guard lk(fsx->mu);
        fsx->files[rel] = Entry{st.st_size, int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                                false, false, "2222222222222222"};
    }
    auto s = connect();
    ASSERT_TRUE(s);
    Msg index = ask(*s, "index", folder.ID);
    EXPECT_TRUE(index.Files.contains("hello.txt"));
    for (const auto& rel : never) {
        EXPECT_FALSE(index.Files.contains(rel)) << rel;
        Msg r = ask(*s, "get", folder.ID, rel);
        EXPECT_EQ(r.T + " " + r.Err, "err no such file") << rel;
        if (r.T == "file") (void)body(*s, r.Size);
    }
    EXPECT_EQ(ask(*s, "get", folder.ID, "hello.txt").T, "file");
    EXPECT_EQ(body(*s, 12), "hello, world");
    s->close();
}

// Every byte as a six-byte JSON escape: the longest way to write s.
std::string escapedAll(const std::string& s) {
    std::string out;
    for (unsigned char ch : s) out += fmt::format("\\u{:04x}", ch);
    return out;
}

// The largest valid request, every byte of its folder ID and path written
// the longest way, is read and answered; a frame over the request limit is
// refused on its header alone: the connection closes with no body sent.
TEST_F(ServeTest, RequestsHaveTheLimitOfTheLargestValidOne) {
    start();
    auto s = connect();
    ASSERT_TRUE(s);
    std::string path;
    while (path.size() < 4096) path += "abcdefg/";
    path.back() = 'h';  // 4,096 bytes, ending in a name
    struct Case {
        std::string f, want;
    } cases[] = {{std::string(64, 'f'), "unknown file"}, {folder.ID, "no such file"}};
    for (const auto& c : cases) {
        std::string body = R"({"t":"get","f":")" + escapedAll(c.f) + R"(","p":")" + escapedAll(path) + R"("})";
        ASSERT_LE(body.size(), kMaxRequest);
        uint32_t n = static_cast<uint32_t>(body.size());
        std::string header = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        ASSERT_TRUE(s->w.write(header + body));
        ASSERT_TRUE(s->w.flush());
        auto r = readMsg(s->r);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->T, "err");
        EXPECT_EQ(r->Err, c.want);
    }
    uint32_t n = kMaxRequest + 1;
    ASSERT_TRUE(s->w.write(std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)}));
    ASSERT_TRUE(s->w.flush());
    auto r = readMsg(s->r);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrKind::Eof) << r.error().text;
}

TEST_F(ServeTest, ChangedFilesAreRefusedAndRescanned) {
    start();
    auto fsx = folderOf(*e, folder.ID);
    int64_t indexed = fsx->snapshot().at("hello.txt").MTime;
    auto s = connect();
    ASSERT_TRUE(s);

    // A time moved by less than the tolerance is served with the index's time.
    setMTime(folder.Path + "/hello.txt", indexed + 1'000'000'000);
    Msg h = ask(*s, "get", folder.ID, "hello.txt");
    ASSERT_EQ(h.T, "file");
    EXPECT_EQ(h.MTime, indexed);
    body(*s, h.Size);

    // The same size with the time moved by the tolerance is refused too, and
    // the scan it starts records the new time.
    setMTime(folder.Path + "/hello.txt", indexed + kTimeTolerance);
    Msg moved = ask(*s, "get", folder.ID, "hello.txt");
    EXPECT_EQ(moved.T, "err");
    EXPECT_EQ(moved.Err, "file changed, try again");
    EXPECT_TRUE(waitFor([&] { return fsx->snapshot().at("hello.txt").MTime == indexed + kTimeTolerance; }));

    // A new size is refused, and the folder is scanned again.
    writeOld(folder.Path + "/hello.txt", "hello, everyone");
    Msg r = ask(*s, "get", folder.ID, "hello.txt");
    EXPECT_EQ(r.Err, "file changed, try again");
    EXPECT_TRUE(waitFor([&] { return fsx->snapshot().at("hello.txt").Size == 15; }));
    h = ask(*s, "get", folder.ID, "hello.txt");
    ASSERT_EQ(h.T, "file");
    EXPECT_EQ(body(*s, h.Size), "hello, everyone");
    s->close();
}

TEST_F(ServeTest, LinksPlantedAfterTheScanAreNotFollowed) {
    start();
    writeFile(outside / "deep.txt", "XXXX");  // same size as the indexed file
    writeFile(outside / "hello.txt", "secret bytes");
    auto s = connect();
    ASSERT_TRUE(s);
    fs::remove_all(folder.Path + "/sub");
    fs::create_directory_symlink(outside.path(), folder.Path + "/sub");
    fs::remove(folder.Path + "/hello.txt");
    fs::create_symlink(outside / "hello.txt", folder.Path + "/hello.txt");
    for (std::string rel : {"sub/deep.txt", "hello.txt"}) {
        Msg r = ask(*s, "get", folder.ID, rel);
        EXPECT_EQ(r.T, "err") << rel;
        EXPECT_EQ(r.Err, "cannot read file") << rel;
    }
    s->close();
}

TEST_F(ServeTest, AFileShrinkingWhileSentEndsTheConnection) {
    std::string big(32 << 20, 'b');
    writeOld(folder.Path + "/big.bin", big);
    start();
    ASSERT_TRUE(indexed(*e, folder.ID, "big.bin"));
    auto s = connect();
    ASSERT_TRUE(s);
    Msg h = ask(*s, "get", folder.ID, "big.bin");
    ASSERT_EQ(h.T, "file");
    ASSERT_EQ(h.Size, int64_t(big.size()));
    // The server blocks once the socket buffers are full; then the file shrinks.
    std::this_thread::sleep_for(200ms);
    ::truncate((folder.Path + "/big.bin").c_str(), 1 << 20);
    std::string got(big.size(), '\0');
    auto r = s->r.readFull({got.data(), got.size()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrKind::UnexpectedEof);
}

TEST_F(ServeTest, IdleConnectionsAreClosed) {
    start({.idle = 2s});
    auto s = connect();
    ASSERT_TRUE(s);
    EXPECT_EQ(ask(*s, "index", folder.ID).T, "index");
    auto answered = Clock::now();
    // Asked nothing more, the server closes the connection once it has been
    // idle that long (the test's own deadline is far longer).
    auto r = readMsg(s->r);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrKind::Eof) << r.error().text;
    EXPECT_GE(Clock::now() - answered, 1s);
}

TEST_F(ServeTest, HandshakeFailures) {
    start();
    LogCapture log;
    auto c = connectTCP("127.0.0.1", e->sessionPort(), 5s);
    ASSERT_TRUE(c);
    auto bad = clientHandshake(std::move(*c), randomID(), e->config().DeviceID, deriveKey("other"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrKind::Auth);

    // A first message that is not "auth" is logged with the address and port.
    int port = 0;
    Conn raw = connectLocal("127.0.0.1", e->sessionPort(), &port);
    raw.setDeadline(Clock::now() + kHangGuard);
    BufReader r(raw, 4096);
    BufWriter w(raw, 4096);
    ASSERT_TRUE(readMsg(r));  // hello
    Msg m;
    m.T = "index";
    ASSERT_TRUE(writeMsg(w, m));
    EXPECT_FALSE(readMsg(r));
    std::string line = fmt::format(" handshake from 127.0.0.1:{}: bad auth message\n", port);
    EXPECT_TRUE(waitFor([&] { return log.has(line); }));
    EXPECT_EQ(log.count("handshake from"), 1);
}

TEST(SlotAddress, IPv6CountsByItsSlash64) {
    struct Case {
        std::string ip, slot;
    } cases[] = {
        {"192.168.1.5", "192.168.1.5"},
        {"fd00:1:2:3:4:5:6:7", "fd00:1:2:3::/64"},
        {"fd00:1:2:3:ffff::1", "fd00:1:2:3::/64"},
        {"fe80::1", "fe80::/64"},
        {"fe80::1%eth0", "fe80::1%eth0"},  // not an address inet_pton reads: kept whole
    };
    for (auto& c : cases) EXPECT_EQ(slotAddress(c.ip), c.slot) << c.ip;
}

// A connection that has proved nothing: the server's hello read, no answer.
Conn unproven(const std::string& src, int port) {
    Conn c = connectLocal(src, port);
    c.setDeadline(Clock::now() + kHangGuard);
    BufReader r(c, 4096);
    auto hello = readMsg(r);
    EXPECT_TRUE(hello) << src << ": " << (hello ? "" : hello.error().text);
    return c;
}

// True once the server has closed c.
bool closedByServer(Conn& c) {
    c.setDeadline(Clock::now() + kHangGuard);
    char b[4096];
    for (;;) {
        auto n = c.read(b);
        if (!n) return false;
        if (*n == 0) return true;
    }
}

// Connections that prove nothing, from eight addresses, holding every
// handshake slot that addresses which never proved the passphrase may hold.
std::vector<Conn> holdUnknownSlots(int port) {
    std::vector<Conn> flood;
    for (int i = 0; i < kMaxHandshakes - kHandshakesForKnown; i++)
        flood.push_back(unproven("127.0.1." + std::to_string(1 + i % 8), port));
    return flood;
}

// What the server first does with c, which has sent nothing: "hello" once it
// is let in, "closed" when it is closed unserved.
std::string firstReply(Conn& c) {
    c.setDeadline(Clock::now() + kHangGuard);
    BufReader r(c, 4096);
    auto m = readMsg(r);
    if (m) return m->T;
    return m.error().kind == ErrKind::Eof ? "closed" : m.error().text;
}

// A connection from src, given once it waits for a handshake slot: by then
// one from knownSrc (an address that proved the passphrase, with a slot of
// its own free), accepted after it, has been greeted. That one is kept open
// in held, so that no end of its handshake lets a waiter in.
Conn waitingConn(const std::string& src, const std::string& knownSrc, int port, std::vector<Conn>& held) {
    Conn c = connectLocal(src, port);
    held.push_back(connectLocal(knownSrc, port));
    EXPECT_EQ(firstReply(held.back()), "hello");
    return c;
}

// A peer with a dozen folders runs a pull for each at once: every session
// is served, those over the address's handshake share after a short wait.
TEST_F(ServeTest, TwelveSessionsOpenedAtOnceFromOneAddressAreAllServed) {
    start();
    std::string id = randomID();
    std::vector<Conn> conns;
    for (int i = 0; i < 12; i++) conns.push_back(connectLocal("127.0.0.1", e->sessionPort()));
    std::vector<std::string> errors(12);
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; i++) {
        threads.emplace_back([&, i] {
            conns[i].setDeadline(Clock::now() + 20s);
            auto s = clientHandshake(std::move(conns[i]), id, e->config().DeviceID, deriveKey("pw"));
            if (!s) {
                errors[i] = s.error().text;
                return;
            }
            (*s)->conn.setDeadline(Clock::now() + kHangGuard);
            if (!served(**s)) errors[i] = "index not served";
            (*s)->close();
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 12; i++) EXPECT_EQ(errors[i], "") << "session " << i;
}

TEST_F(ServeTest, ConnectionsOverAnAddressesShareWaitForATurn) {
    start();
    // A host that opens many connections and proves nothing holds a
    // handshake on only a few of them; the others wait, open.
    std::vector<Conn> greeted;
    for (int i = 0; i < kMaxHandshakesPerAddress; i++) greeted.push_back(unproven("127.0.0.1", e->sessionPort()));
    Conn next = connectLocal("127.0.0.1", e->sessionPort());
    std::vector<Conn> more;
    for (int i = 0; i < 4; i++) more.push_back(connectLocal("127.0.0.1", e->sessionPort()));

    // Another computer is served meanwhile; the first host's next one
    // still waits, neither closed nor greeted.
    auto c = connect("pw", randomID(), "127.0.0.2");
    ASSERT_TRUE(c);
    EXPECT_TRUE(served(*c));
    next.setDeadline(Clock::now() + 1ms);
    char b[64];
    auto early = next.read(b);
    ASSERT_FALSE(early) << "the connection over the share was " << (*early ? "served" : "closed");
    EXPECT_EQ(early.error().sys, ETIMEDOUT) << early.error().text;

    // A handshake of the first host that ends gives the next one its turn.
    greeted.erase(greeted.begin());
    next.setDeadline(Clock::now() + kHangGuard);
    BufReader r(next, 4096);
    auto hello = readMsg(r);
    ASSERT_TRUE(hello) << hello.error().text;
    EXPECT_EQ(hello->T, "hello");

    // So does one that proves the passphrase: the next waiter is let in as
    // that session begins.
    std::string id = randomID(), cn = nonce();
    BufWriter w(next, 4096);
    ASSERT_TRUE(writeMsg(w, Msg{.T = "auth", .ID = id, .Nonce = cn,
                                .MAC = mac(deriveKey("pw"), {kClientLabel, hello->Nonce, cn, id})}));
    auto ok = readMsg(r);
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(ok->T, "ok");
    more.front().setDeadline(Clock::now() + kHangGuard);
    BufReader turn(more.front(), 4096);
    auto hello2 = readMsg(turn);
    ASSERT_TRUE(hello2) << hello2.error().text;
    EXPECT_EQ(hello2->T, "hello");
    c->close();
}

// One peer that opens session after session keeps only its share; another
// peer is served.
TEST_F(ServeTest, OnePeerHoldsAtMostItsShareOfSessions) {
    start();
    std::string id = randomID();
    std::vector<std::unique_ptr<session>> held;
    for (int i = 0; i < kMaxSessions; i++) {
        held.push_back(connect("pw", id));
        ASSERT_TRUE(held.back()) << i;
    }
    // Recorded by the server as a session before the other peer comes.
    ASSERT_TRUE(served(*held.back()));
    auto other = connect("pw", randomID(), "127.0.0.2");
    ASSERT_TRUE(other);
    EXPECT_TRUE(served(*other));
    // The oldest gave way to the newest.
    EXPECT_FALSE(served(*held.front()));
    EXPECT_TRUE(served(*held.back()));
    other->close();
}

// Hosts with the passphrase hold every session slot from the addresses
// from, in turn, under a new device ID for each session: a peer from another
// address is answered, and what is left of the holders is the newest of
// each address within its share, less the one that gave way to the peer
// when the slots were full.
void peerIsAnsweredPastSessionsFrom(ServeTest& t, const std::vector<std::string>& from) {
    std::vector<std::unique_ptr<session>> held;
    for (int i = 0; i < kMaxSessions; i++) {
        held.push_back(t.connect("pw", randomID(), from[i % from.size()]));
        ASSERT_TRUE(held.back()) << i;
    }
    auto peer = t.connect("pw", randomID(), "127.0.0.2");
    ASSERT_TRUE(peer);
    EXPECT_TRUE(t.served(*peer));
    size_t kept = std::min(size_t(kMaxSessionsPerAddress) * from.size(), size_t(kMaxSessions - 1));
    for (size_t i = 0; i < held.size(); i++) EXPECT_EQ(t.served(*held[i]), i >= held.size() - kept) << i;
}

TEST_F(ServeTest, SessionsOfOneAddressUnderManyIDsKeepOnlyItsShare) {
    start();
    peerIsAnsweredPastSessionsFrom(*this, {"127.0.0.3"});
}

TEST_F(ServeTest, TwoAddressesAtTheirShareGiveWayToAPeerFromAThird) {
    start();
    peerIsAnsweredPastSessionsFrom(*this, {"127.0.0.3", "127.0.0.4"});
}

// No number of sessions keeps a handshake from starting, and connections
// that prove nothing never end a session.
TEST_F(ServeTest, SessionsAndHandshakesHaveSlotsOfTheirOwn) {
    start();
    std::vector<std::unique_ptr<session>> held;
    for (int i = 0; i < kMaxSessions; i++) held.push_back(connect("pw", randomID(), fmt::format("127.0.2.{}", i)));
    for (auto& s : held) ASSERT_TRUE(s && served(*s));
    std::vector<Conn> flood = holdUnknownSlots(e->sessionPort());
    for (auto& s : held) EXPECT_TRUE(served(*s));
}

// A host without the passphrase holds every handshake slot that it may,
// from eight addresses: a real peer is still served, the first time once a
// grace has ended, then at once in the slots kept for addresses that proved
// the passphrase.
TEST_F(ServeTest, HandshakeSlotsHeldFromSeveralAddressesGiveWayToARealPeer) {
    start();
    std::vector<Conn> flood = holdUnknownSlots(e->sessionPort());
    for (int round = 0; round < 3; round++) {
        auto real = connect("pw", randomID(), "127.0.0.2");
        ASSERT_TRUE(real) << round;
        EXPECT_TRUE(served(*real)) << round;
        real->close();
    }
    EXPECT_TRUE(closedByServer(flood.front())) << "the oldest of the flood did not give way";
}

// Every session slot is held by peers within their shares, and ten
// newcomers come, the fifth a peer with the passphrase, while the sessions
// end one by one: each newcomer is greeted and keeps its slot through its
// handshake, and the peer is answered.
TEST_F(ServeTest, NewcomersWhileEverySessionSlotIsHeldKeepTheirSlots) {
    start();
    std::vector<std::unique_ptr<session>> held;
    for (int i = 0; i < kMaxSessions; i++) held.push_back(connect("pw", randomID(), fmt::format("127.0.2.{}", i % 8)));
    for (auto& s : held) ASSERT_TRUE(s && served(*s));
    std::vector<Conn> newcomers;
    std::unique_ptr<session> peer;
    std::string peerError;
    std::thread peerThread;
    for (int i = 0; i < 10; i++) {
        std::string src = fmt::format("127.0.3.{}", 1 + i);
        if (i != 4) {
            newcomers.push_back(connectLocal(src, e->sessionPort()));
            continue;
        }
        peerThread = std::thread([&, c = connectLocal(src, e->sessionPort())]() mutable {
            c.setDeadline(Clock::now() + kHangGuard);
            auto hs = clientHandshake(std::move(c), randomID(), e->config().DeviceID, deriveKey("pw"));
            if (hs) {
                (*hs)->conn.setDeadline(Clock::now() + kHangGuard);
                peer = std::move(*hs);
            } else {
                peerError = hs.error().text;
            }
        });
    }
    for (auto& s : held) s->close();
    peerThread.join();
    ASSERT_TRUE(peer) << peerError;
    EXPECT_TRUE(served(*peer));
    for (size_t i = 0; i < newcomers.size(); i++) {
        newcomers[i].setDeadline(Clock::now() + kHangGuard);
        BufReader r(newcomers[i], 4096);
        auto hello = readMsg(r);
        ASSERT_TRUE(hello) << i << ": " << hello.error().text;
        // Still in its handshake: neither closed nor sent anything more.
        newcomers[i].setDeadline(Clock::now() + 1ms);
        char b[64];
        auto more = newcomers[i].read(b);
        ASSERT_FALSE(more) << i << ": the newcomer was " << (*more ? "sent more" : "closed");
        EXPECT_EQ(more.error().sys, ETIMEDOUT) << i << ": " << more.error().text;
    }
    peer->close();
}

// A newcomer that waits behind handshakes within their grace is let in by
// the slot clock alone once a grace ends: its arrival wakes the clock, which
// then wakes again when the first grace ends (the waiter's own time, and
// the handshakes', last an hour).
TEST_F(ServeTest, ANewcomerWaitingForAGraceIsLetInWhenItEnds) {
    start(clock.times());
    int port = e->sessionPort();
    // This peer's session stays open (nothing ends while the clock moves).
    auto peer = connect("pw", randomID(), "127.0.0.9");
    ASSERT_TRUE(peer && served(*peer));
    auto flood = holdUnknownSlots(port);
    Conn newcomer = waitingConn("127.0.0.2", "127.0.0.9", port, flood);
    clock.advance(kHandshakeGrace + 1ms);
    EXPECT_EQ(firstReply(newcomer), "hello");
    EXPECT_TRUE(closedByServer(flood.front())) << "the oldest handshake did not give way";
}

// The engine counts a connection as a session once its proof matched,
// before the "ok" goes out: when the slot table next reads its clock (it
// does, to let waiters in), no "ok" has reached the client.
TEST_F(ServeTest, AProofCountsAsASessionBeforeItsOkGoesOut) {
    start(clock.times());
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(e->sessionPort()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << errnoText(errno);
    Conn c(fd);
    c.setDeadline(Clock::now() + kHangGuard);
    BufReader r(c, 4096);
    BufWriter w(c, 4096);
    auto hello = readMsg(r);
    ASSERT_TRUE(hello) << hello.error().text;
    std::atomic<int> okOut{-1};  // at that reading: 1 when the "ok" had come
    clock.watch([&okOut, fd] {
        char b;
        okOut = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    });
    std::string id = randomID(), cn = nonce();
    ASSERT_TRUE(writeMsg(w, Msg{.T = "auth", .ID = id, .Nonce = cn,
                                .MAC = mac(deriveKey("pw"), {kClientLabel, hello->Nonce, cn, id})}));
    ASSERT_TRUE(waitFor([&] { return okOut >= 0; }));
    EXPECT_EQ(okOut, 0) << "the ok went out before the session was counted";
    auto ok = readMsg(r);
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(ok->T, "ok");
}

// A proof counts for the passphrase it proved: once the passphrase changes,
// an address that proved the old one waits like any other (here until its
// time runs out), while one that proved the new one is let in at once.
TEST_F(ServeTest, AProofOfAnOldPassphraseCountsNoMore) {
    EngineTimes times = clock.times();
    start(times);
    int port = e->sessionPort();
    auto old = connect("pw", randomID(), "127.0.0.9");
    ASSERT_TRUE(old && served(*old));
    ASSERT_TRUE(e->SetPassphrase("new"));
    auto current = connect("new", randomID(), "127.0.0.10");
    ASSERT_TRUE(current && served(*current));
    auto flood = holdUnknownSlots(port);
    Conn again = waitingConn("127.0.0.9", "127.0.0.10", port, flood);
    clock.advance(times.handshake + 1ms);
    EXPECT_EQ(firstReply(again), "closed");
}

// A file changed since the last scan, unseen by the folder's watch (here:
// its index entry says otherwise), is refused, and the refusal has the
// folder scanned again.
TEST_F(ServeTest, ARefusedChangedFileHasItsFolderRescanned) {
    start();
    // A folder with no event of its own pending: its file was there before its watch.
    Folder other = testFolder(home / "Other", "Other");
    writeOld(other.Path + "/note.txt", "twelve bytes");
    ASSERT_TRUE(e->AddFolder(other));
    ASSERT_TRUE(indexed(*e, other.ID, "note.txt"));
    auto fsx = folderOf(*e, other.ID);
    {
        std::lock_guard lk(fsx->mu);
        fsx->files["note.txt"].Size = 5;
    }
    auto s = connect();
    ASSERT_TRUE(s);
    Msg r = ask(*s, "get", other.ID, "note.txt");
    EXPECT_EQ(r.T + " " + r.Err, "err file changed, try again");
    EXPECT_TRUE(waitFor([&] { return fsx->snapshot().at("note.txt").Size == 12; }));
    s->close();
}

// The address of flooding connection i: all of them on one host.
std::string floodIP(int i) { return fmt::format("10.200.0.{}", 100 + i); }

// A host with many addresses keeps one connection from each open that
// proves nothing, reconnecting whenever the server closes one, while a peer
// with the passphrase is fetching a large file. The flood takes every slot
// while the file's body is under way (the peer reads its first bytes, then
// waits until each of the flood's connections has been greeted, more of
// them than there are slots), and keeps coming while the rest moves: the
// peer's session is never the one that gives way, and the whole file
// arrives.
TEST_F(ServeTest, AFloodOfSilentConnectionsNeverCutsASession) {
    QM_NETLAB(lab, 3);
    const int addresses = kMaxHandshakes + 36;
    for (int i = 0; i < addresses; i++) ASSERT_TRUE(lab->ipCmd(2, {"addr", "add", floodIP(i) + "/24", "dev", "eth0"}));
    std::string big(48 << 20, '\0');
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = char(i / 4096);
    writeOld(folder.Path + "/big.bin", big);
    lab->run(0, [&] { start(); });
    ASSERT_TRUE(e);
    int port = e->sessionPort();

    // The file is read at the pace of the flood: 256 KiB more for each flood
    // connection greeted, so the sender never waits long on a full socket
    // (its writes have a deadline), and the file is still moving when the
    // last of the flood has come.
    std::atomic<bool> begun{false}, flooded{false}, done{false};
    std::atomic<int> greeted{0};
    std::string got;
    Status fetched;
    std::thread peer([&] {
        lab->run(1, [&] {
            auto s = dial(NetLab::ip(0), port, randomID(), e->config().DeviceID, deriveKey("pw"));
            if (!s) {
                fetched = fail(s.error());
            } else {
                fetched = (*s)->getFile(folder.ID, "big.bin", [&](const Entry&, Reader& r) -> Status {
                    char buf[65536];
                    for (;;) {
                        auto n = r.read(buf);
                        if (!n) return fail(n.error());
                        if (*n == 0) return {};
                        got.append(buf, *n);
                        begun = true;
                        waitFor([&] { return flooded || got.size() <= size_t(greeted + 1) * 262144; });
                    }
                });
                (*s)->close();
            }
            done = true;
        });
    });
    auto finish = [&] {
        flooded = true;
        peer.join();
    };
    if (!waitFor([&] { return begun || done; }) || !begun) {
        finish();
        FAIL() << "the file did not begin: " << (fetched ? "" : fetched.error().text);
    }

    // One connection from each address, each made once the one before was
    // greeted; the later ones find every slot taken.
    std::vector<Conn> held;
    std::string floodError;
    lab->run(2, [&] {
        for (int i = 0; i < addresses && floodError.empty(); i++) {
            auto c = connectFrom(floodIP(i), NetLab::ip(0), port);
            if (!c) {
                floodError = c.error().text;
                break;
            }
            c->setDeadline(Clock::now() + kHangGuard);
            BufReader r(*c, 4096);
            auto hello = readMsg(r);
            if (!hello) floodError = fmt::format("connection {} was not greeted: {}", i, hello.error().text);
            held.push_back(std::move(*c));
            greeted++;
        }
    });
    // They keep coming while the rest of the file moves: each one closed
    // comes back.
    std::atomic<bool> stop{false};
    std::vector<std::thread> flood;
    lab->run(2, [&] {
        for (int i = 0; i < int(held.size()); i++) {
            flood.emplace_back([&, i] {
                Conn c = std::move(held[i]);
                while (!stop) {
                    holdSilent(c, stop);
                    std::this_thread::sleep_for(100ms);
                    if (auto again = connectFrom(floodIP(i), NetLab::ip(0), port)) c = std::move(*again);
                }
            });
        }
    });
    finish();
    stop = true;
    for (auto& t : flood) t.join();
    lab->run(0, [&] {
        e->Stop();
        e.reset();
    });

    EXPECT_EQ(floodError, "");
    ASSERT_TRUE(fetched) << fetched.error().text;
    EXPECT_TRUE(got == big) << "received " << got.size() << " bytes of " << big.size();
}

TEST_F(ServeTest, APipeInAFilesPlaceIsRefusedWithoutWaiting) {
    start();
    auto fsx = folderOf(*e, folder.ID);
    Entry was = fsx->snapshot().at("hello.txt");
    fs::remove(folder.Path + "/hello.txt");
    ASSERT_EQ(::mkfifo((folder.Path + "/hello.txt").c_str(), 0644), 0);
    // The pipe came after the last scan: the index still lists the file.
    ASSERT_TRUE(waitFor([&] { return fsx->snapshot().at("hello.txt").Deleted; }));
    {
        std::lock_guard lk(fsx->mu);
        fsx->files["hello.txt"] = was;
    }
    auto s = connect();
    ASSERT_TRUE(s);
    s->conn.setDeadline(Clock::now() + kHangGuard);
    Msg r = ask(*s, "get", folder.ID, "hello.txt");
    EXPECT_EQ(r.T, "err");
    EXPECT_EQ(r.Err, "cannot read file");
    EXPECT_EQ(ask(*s, "index", folder.ID).T, "index");  // the connection is still served
    s->close();
}

TEST_F(ServeTest, NonLANSourcesAreRejected) {
    QM_NETLAB(lab, 1);
    ASSERT_TRUE(lab->ipCmd(0, {"addr", "add", "100.64.0.1/32", "dev", "lo"}));
    lab->run(0, [&] {
        start();
        LogCapture log;
        // Both ends of this connection carry the public address.
        auto c = connectTCP("100.64.0.1", e->sessionPort(), 5s);
        ASSERT_TRUE(c);
        c->setDeadline(Clock::now() + 5s);
        char b[16];
        auto n = c->read(b);
        EXPECT_TRUE(!n || *n == 0);  // closed before any byte
        EXPECT_TRUE(waitFor([&] { return log.has("rejected connection from non-LAN address 100.64.0.1"); }));
        e->Stop();
        e.reset();
    });
}

}  // namespace
}  // namespace qm::test
