// The serving side: a client speaking the session protocol to a real engine.
#include "sync/engine.h"
#include "sync/key.h"
#include "tests/support/netns.h"
#include "tests/sync_engine_support.h"


#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// A connection to the engine on 127.0.0.1:port made from the local address
// src (any address of 127/8 is this host's); *localPort gets its own port.
Conn connectFrom(const std::string& src, int port, int* localPort = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, src.c_str(), &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << src;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (localPort) *localPort = ntohs(a.sin_port);
    return Conn(fd);
}

struct ServeTest : ::testing::Test {
    TempDir data, home, outside;
    Folder folder = testFolder(home / "Shared", "Shared");
    std::shared_ptr<Engine> e;

    void start(Duration idle = EngineTimes{}.idle) {
        writeOld(folder.Path + "/hello.txt", "hello, world");
        writeOld(folder.Path + "/empty", "");
        writeOld(folder.Path + "/sub/deep.txt", "deep");
        writeOld(folder.Path + "/gone.txt", "soon gone");
        e = newEngine(data.path(), testConfig(data.path(), "server", "pw", {folder}), nullptr,
                      EngineTimes{.idle = idle});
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

    std::unique_ptr<session> connect(const std::string& pass = "pw") {
        auto c = connectTCP("127.0.0.1", e->sessionPort(), 5s);
        EXPECT_TRUE(c);
        if (!c) return nullptr;
        auto s = clientHandshake(std::move(*c), randomID(), e->config().DeviceID, deriveKey(pass));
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
    start(2s);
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
    Conn raw = connectFrom("127.0.0.1", e->sessionPort(), &port);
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

TEST_F(ServeTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    start();
    std::vector<std::unique_ptr<session>> held;
    for (int i = 0; i < kMaxConnections; i++) {
        held.push_back(connect());
        ASSERT_TRUE(held.back()) << i;
    }
    auto extra = connectTCP("127.0.0.1", e->sessionPort(), 5s);
    ASSERT_TRUE(extra);
    extra->setDeadline(Clock::now() + 5s);
    BufReader r(*extra, 4096);
    auto m = readMsg(r);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, ErrKind::Eof);

    held.clear();
    EXPECT_TRUE(waitFor([&] {
        auto s = connect();
        return s != nullptr;
    }));
}

TEST_F(ServeTest, OneAddressCannotHoldTheSlotsWithUnfinishedHandshakes) {
    start();
    // A host that opens many connections and proves nothing gets a handshake
    // on only a few of them; the others are closed at once.
    std::vector<Conn> slow;
    int greeted = 0;
    for (int i = 0; i < kMaxConnections + 6; i++) {
        slow.push_back(connectFrom("127.0.0.1", e->sessionPort()));
        slow.back().setDeadline(Clock::now() + 5s);
        BufReader r(slow.back(), 4096);
        auto hello = readMsg(r);
        if (hello) greeted++;
        else EXPECT_EQ(hello.error().kind, ErrKind::Eof) << hello.error().text;
    }
    EXPECT_EQ(greeted, kMaxHandshakesPerAddress);

    // Another computer is served meanwhile.
    auto c = clientHandshake(connectFrom("127.0.0.2", e->sessionPort()), randomID(), e->config().DeviceID,
                             deriveKey("pw"));
    ASSERT_TRUE(c) << c.error().text;
    EXPECT_EQ(ask(**c, "index", folder.ID).T, "index");

    // Authenticated sessions do not count: while it runs, and once the slow
    // connections are gone, the first host is served again.
    slow.clear();
    std::vector<std::unique_ptr<session>> sessions;
    for (int i = 0; i < kMaxHandshakesPerAddress + 2; i++) {
        ASSERT_TRUE(waitFor([&] {
            sessions.push_back(connect());
            if (sessions.back()) return true;
            sessions.pop_back();
            return false;
        })) << i;
    }
    (*c)->close();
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
    s->conn.setDeadline(Clock::now() + 5s);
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
