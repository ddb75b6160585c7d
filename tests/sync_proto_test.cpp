// The session protocol over real TCP connections on loopback: frames,
// messages, both sides of the handshake, requests and deadlines.
#include "sync/conn.h"
#include "sync/key.h"
#include "sync/proto.h"
#include "tests/support/wait.h"
#include "tests/sync_engine_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace qm;
using qm::test::readAll;
using namespace std::literals;

namespace {

const std::string kServerID = "aaaaaaaaaaaaaaaa";
const std::string kClientID = "bbbbbbbbbbbbbbbb";
const Key kKey = deriveKey("");

// Two ends of one TCP connection on loopback.
struct Pair {
    Conn client, server;
};

// How long a test waits on a connection at most: a fault in the frame reader
// fails the test instead of hanging it. Only a hang guard, so long that a busy
// machine under a sanitizer meets it with room to spare (a 64 MiB frame is
// written and parsed in one test).
constexpr auto kTestDeadline = 90s;

// A bound that a deadline of a fraction of a second is met well within, on
// any machine, and that a missed deadline (one that waits for kTestDeadline)
// never is.
constexpr auto kWellWithin = 30s;

Pair connPair() {
    auto l = listenTCP(0, "127.0.0.1");
    EXPECT_TRUE(l) << l.error().text;
    auto c = connectTCP("127.0.0.1", (*l)->port(), kTestDeadline);
    EXPECT_TRUE(c) << c.error().text;
    auto s = (*l)->accept();
    EXPECT_TRUE(s) << s.error().text;
    c->setDeadline(Clock::now() + kTestDeadline);
    s->setDeadline(Clock::now() + kTestDeadline);
    return {std::move(*c), std::move(*s)};
}

std::string frame(std::string_view body) {
    auto n = static_cast<uint32_t>(body.size());
    std::string f = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return f.append(body);
}

std::string frameHeader(uint32_t n) { return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }

void send(Conn& c, std::string_view bytes) { ASSERT_TRUE(c.write(bytes)); }

// Everything the peer sends until it closes (or kTestDeadline passes).
std::string readToEnd(Conn& c) {
    c.setDeadline(Clock::now() + kTestDeadline);
    std::string out;
    char buf[4096];
    for (;;) {
        auto n = c.read(buf);
        if (!n || *n == 0) return out;
        out.append(buf, *n);
    }
}

Msg readOne(Conn& c) {
    BufReader r(c, 4096);
    auto m = readMsg(r);
    EXPECT_TRUE(m) << m.error().text;
    return m ? *m : Msg{};
}

using SessionResult = Result<std::unique_ptr<session>>;

// Runs both sides of the handshake; the client expects the server to be
// expectID.
struct Handshake {
    SessionResult client = fail("not run"), server = fail("not run");
};

Handshake handshake(const Key& clientKey, const Key& serverKey, const std::string& expectID = kServerID) {
    auto p = connPair();
    Handshake h;
    std::thread t([&] { h.server = serverHandshake(std::move(p.server), kServerID, serverKey); });
    h.client = clientHandshake(std::move(p.client), kClientID, expectID, clientKey);
    t.join();
    return h;
}

// A scripted server: answers each request with the next reply (a message
// and, after a "file" header, raw contents), then records what followed the
// last one: the type of the next message, or the read error's text. With
// hangUp it closes the connection after the script instead.
struct Reply {
    Msg m;
    std::string body;
};

struct FakeServer {
    std::unique_ptr<session> s;
    std::vector<Msg> requests;
    std::string after;
    std::thread t;

    FakeServer(std::unique_ptr<session> srv, std::vector<Reply> script, bool hangUp)
        : s(std::move(srv)) {
        t = std::thread([this, script = std::move(script), hangUp] {
            s->conn.setDeadline(Clock::now() + kTestDeadline);
            for (const auto& r : script) {
                auto m = readMsg(s->r);
                if (!m) {
                    after = m.error().text;
                    return;
                }
                requests.push_back(*m);
                (void)writeMsg(s->w, r.m);
                (void)s->w.write(r.body);
                (void)s->w.flush();
            }
            if (hangUp) {
                s->conn.close();
                return;
            }
            auto m = readMsg(s->r);
            after = m ? m->T : m.error().text;
        });
    }
    void join() {
        if (t.joinable()) t.join();
    }
    ~FakeServer() { join(); }
};

// An authenticated client session and a scripted server behind it.
struct Sessions {
    std::unique_ptr<session> client;
    std::unique_ptr<FakeServer> server;
};

Sessions openWith(std::vector<Reply> script, bool hangUp = false) {
    auto h = handshake(kKey, kKey);
    EXPECT_TRUE(h.client && h.server);
    (*h.client)->conn.setDeadline(Clock::now() + kTestDeadline);
    return {std::move(*h.client),
            std::make_unique<FakeServer>(std::move(*h.server), std::move(script), hangUp)};
}

}  // namespace

// ---- Messages ----

TEST(Msg, EncodesKeysInOrderAndLeavesOutEmptyFields) {
    struct Case {
        Msg m;
        std::string json;
    } cases[] = {
        {Msg{}, R"({"t":""})"},
        {Msg{.T = "bye"}, R"({"t":"bye"})"},
        {Msg{.T = "err", .Err = "auth"}, R"({"t":"err","err":"auth"})"},
        {Msg{.T = "file", .Size = 0, .MTime = -5}, R"({"t":"file","mtime":-5})"},
        {Msg{.T = "x", .ID = "i", .Nonce = "n", .MAC = "m", .F = "f", .P = "a/\"b\"", .Size = 1,
             .MTime = 2, .Origin = "o",
             .Files = {{"b", Entry{.Size = 3, .MTime = 4}},
                       {"B", Entry{.MTime = 5, .Deleted = true}},
                       {"a/b", Entry{.Dir = true, .Origin = "d"}}},
             .Err = "e"},
         R"({"t":"x","id":"i","nonce":"n","mac":"m","f":"f","p":"a/\"b\"","size":1,"mtime":2,)"
         R"("origin":"o","files":{"B":{"s":0,"m":5,"d":true},"a/b":{"s":0,"m":0,"dir":true,"o":"d"},)"
         R"("b":{"s":3,"m":4}},"err":"e"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeMsg(c.m), c.json);
        auto back = decodeMsg(c.json);
        ASSERT_TRUE(back) << c.json;
        EXPECT_EQ(*back, c.m) << c.json;
    }
}

TEST(Msg, DecodesAnyKeyOrderIgnoresUnknownKeysAndChecksTypes) {
    struct Case {
        std::string body;
        std::string err;  // empty: decodes
    } cases[] = {
        {"", "invalid JSON"},
        {"{", "invalid JSON"},
        {"{}", ""},
        {"null", "invalid message"},
        {"[]", "invalid message"},
        {R"({"err":"x","t":"err"})", ""},
        {R"({"t":"hello","extra":[1,{"a":null}],"zz":1.5})", ""},
        {R"({"t":"index","files":null})", ""},
        {R"({"t":"index","files":{}})", ""},
        {R"({"t":1})", "invalid message"},
        {R"({"t":"file","size":"3"})", "invalid message"},
        {R"({"t":"file","size":1.5})", "invalid message"},
        {R"({"t":"file","mtime":9223372036854775808})", "invalid message"},
        {R"({"t":"index","files":[]})", "invalid message"},
        {R"({"t":"index","files":{"a":{"s":"x"}}})", "invalid message"},
        {R"({"t":"index","files":{"a":1}})", "invalid message"},
        {R"({"t":"index","files":{"a":[]}})", "invalid message"},
        {R"({"t":"index","files":{"a":{"s":1,"zz":{"s":"x","d":[1]}}}})", ""},
        {R"({"t":{"s":"x"}})", "invalid message"},
        {R"({"t":"a"} x)", "invalid JSON"},
        {std::string("{\"t\":\"\xff\"}"), "invalid JSON"},
    };
    for (const auto& c : cases) {
        auto m = decodeMsg(c.body);
        if (c.err.empty()) EXPECT_TRUE(m) << c.body << ": " << m.error().text;
        else EXPECT_EQ(m ? "decoded" : m.error().text, c.err) << c.body;
    }
    auto m = decodeMsg(R"({"mtime":-7,"err":"x","t":"err","id":"i","size":9223372036854775807})");
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (Msg{.T = "err", .ID = "i", .Size = INT64_MAX, .MTime = -7, .Err = "x"}));

    // A path that holds a NUL never enters an index; the rest of it does.
    auto idx = decodeMsg(R"({"t":"index","files":{"..\u0000x/a":{"s":1,"m":1},"a\u0000":{"s":1,"m":1},)"
                         R"("ok":{"s":2,"m":3}}})");
    ASSERT_TRUE(idx) << idx.error().text;
    EXPECT_EQ(idx->Files, (Files{{"ok", Entry{2, 3}}}));
}

TEST(Msg, IndexEntriesReachASinkInTheOrderOfTheText) {
    std::string body =
        R"({"files":{"b":{"s":1,"m":2},"a":null,"b":{"m":3,"x":[{}],"d":true}},"t":"index"})";
    std::vector<std::pair<std::string, Entry>> got;
    auto m = decodeMsg(body, [&](std::string rel, Entry e) { got.emplace_back(rel, e); });
    ASSERT_TRUE(m);
    EXPECT_EQ(m->T, "index");
    EXPECT_TRUE(m->Files.empty());
    std::vector<std::pair<std::string, Entry>> want = {
        {"b", Entry{.Size = 1, .MTime = 2}}, {"a", Entry{}}, {"b", Entry{.MTime = 3, .Deleted = true}}};
    EXPECT_EQ(got, want);
    // Without a sink the later entry of a path counts.
    auto whole = decodeMsg(body);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->Files, (Files{{"a", Entry{}}, {"b", Entry{.MTime = 3, .Deleted = true}}}));
}

// An entry whose size no file header could announce (past 2^40 bytes, or
// below 0) is kept as sent: it is the pull's to refuse, not the decoder's to
// hide.
TEST(Msg, IndexEntriesKeepSizesNoFileCanHave) {
    std::string body = R"({"t":"index","files":{"a":{"s":10,"m":1},"b":{"s":9223372036854775807,"m":1},)"
                       R"("c":{"s":1099511627777,"m":1},"d":{"s":-1,"m":1,"d":true},"e":{"s":1099511627776,"m":1}}})";
    Files want = {{"a", Entry{10, 1}},
                  {"b", Entry{INT64_MAX, 1}},
                  {"c", Entry{(int64_t(1) << 40) + 1, 1}},
                  {"d", Entry{-1, 1, true}},
                  {"e", Entry{int64_t(1) << 40, 1}}};
    auto m = decodeMsg(body);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->Files, want);
    Files sunk;
    ASSERT_TRUE(decodeMsg(body, [&](std::string rel, Entry e) { sunk.emplace(rel, e); }));
    EXPECT_EQ(sunk, want);
}

// ---- Frames ----

TEST(Frame, ABadBodyLeavesTheStreamAtTheNextFrame) {
    for (std::string bad : {std::string(R"({"t":)"), std::string(R"({"t":1,"pad":"xxxxxxxx"})"),
                            std::string("{} trailing"), std::string("{\"t\":\"\xff\"}")}) {
        auto p = connPair();
        send(p.client, frame(bad) + frame(R"({"t":"next"})"));
        BufReader r(p.server, 4096);
        EXPECT_FALSE(readMsg(r)) << bad;
        auto next = readMsg(r);
        ASSERT_TRUE(next) << bad << ": " << next.error().text;
        EXPECT_EQ(next->T, "next");
    }
}

TEST(Frame, ByeAndAuthRefusalHaveExactBytes) {
    auto p = connPair();
    BufWriter w(p.client, 4096);
    ASSERT_TRUE(writeMsg(w, Msg{.T = "err", .Err = "auth"}));
    std::string refusal = std::string("\x00\x00\x00\x18", 4) + R"({"t":"err","err":"auth"})";
    std::string got(refusal.size(), '\0');
    BufReader r(p.server, 4096);
    ASSERT_TRUE(r.readFull(got));
    EXPECT_EQ(got, refusal);

    // session.close sends "bye" and then ends the connection.
    session s(std::move(p.client));
    s.close();
    EXPECT_FALSE(s.conn.isOpen());
    EXPECT_EQ(readToEnd(p.server), std::string("\x00\x00\x00\x0b", 4) + R"({"t":"bye"})");
}

TEST(Frame, LimitIsInclusiveAndRefusesWithoutReadingTheBody) {
    auto p = connPair();
    // A body of exactly the limit: a small object padded with white space.
    std::string big = R"({"t":"big"})";
    big.resize(kMaxMessage, ' ');
    std::jthread writer([&] {
        send(p.client, frame(big));
        // One byte over: only its header is sent, then a small frame that
        // must be read as the next one.
        send(p.client, frameHeader(kMaxMessage + 1) + frame(R"({"t":"next"})"));
    });
    // However the reading below ends, the writer is joined, and first the
    // reading end is closed so that it never waits on a reader gone.
    struct CloseFirst {
        Conn& c;
        ~CloseFirst() { c.close(); }
    } closeFirst{p.server};
    BufReader r(p.server, kSessionBuffer);
    auto m = readMsg(r);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->T, "big");
    auto tooLarge = readMsg(r);
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(tooLarge.error().text, "message too large");
    EXPECT_EQ(tooLarge.error().kind, ErrKind::Frame);
    auto next = readMsg(r);
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_EQ(next->T, "next");
}

TEST(Frame, EndsOfStreamAreToldApart) {
    struct Case {
        std::string bytes;
        ErrKind kind;
        std::string text;
    } cases[] = {
        {"", ErrKind::Eof, "EOF"},
        {std::string("\x00\x00", 2), ErrKind::UnexpectedEof, "unexpected EOF"},
        {frameHeader(10), ErrKind::UnexpectedEof, "unexpected EOF"},
        {frameHeader(10) + "{\"t\"", ErrKind::UnexpectedEof, "unexpected EOF"},
        // A frame that is not a message leaves the stream out of step too.
        {frameHeader(0), ErrKind::Frame, "invalid JSON"},
    };
    for (const auto& c : cases) {
        auto p = connPair();
        send(p.client, c.bytes);
        p.client.close();
        BufReader r(p.server, 4096);
        auto m = readMsg(r);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().kind, c.kind);
        EXPECT_EQ(m.error().text, c.text);
    }
}

// ---- Handshake ----

TEST(Handshake, SameKeyAuthenticatesBothSides) {
    for (const char* pass : {"", "correct horse"}) {
        auto h = handshake(deriveKey(pass), deriveKey(pass));
        ASSERT_TRUE(h.client) << h.client.error().text;
        ASSERT_TRUE(h.server) << h.server.error().text;
        // Both sessions carry requests and replies.
        ASSERT_TRUE(writeMsg((*h.client)->w, Msg{.T = "index", .F = "f"}));
        auto req = readMsg((*h.server)->r);
        ASSERT_TRUE(req);
        EXPECT_EQ(req->F, "f");
    }
}

TEST(Handshake, DifferentPassphrasesFailOnBothSidesWithErrAuth) {
    auto h = handshake(deriveKey("one"), deriveKey("two"));
    ASSERT_FALSE(h.client);
    ASSERT_FALSE(h.server);
    for (const auto& e : {h.client.error(), h.server.error()}) {
        EXPECT_EQ(e.kind, ErrKind::Auth);
        EXPECT_EQ(e.text, "authentication failed (different passphrase?)");
    }
}

TEST(Handshake, ServerRefusesWrongProofWithErrFrameAndCloses) {
    for (std::string badMAC : {""s, "00"s, std::string(64, '0'), std::string(65, 'a'), "right+"s}) {
        auto p = connPair();
        SessionResult srv = fail("not run");
        bool proven = false;  // a wrong proof must never count as a session
        std::thread t([&] {
            srv = serverHandshake(std::move(p.server), kServerID, kKey, nullptr,
                                  [&](const std::string&) { proven = true; });
        });
        Msg hello = readOne(p.client);
        EXPECT_EQ(hello.T, "hello");
        EXPECT_EQ(hello.ID, kServerID);
        EXPECT_EQ(hello.Nonce.size(), 32u);
        std::string cn = nonce();
        if (badMAC == "right+") badMAC = mac(kKey, {kClientLabel, hello.Nonce, cn, kClientID}) + "0";
        send(p.client, frame(encodeMsg(Msg{.T = "auth", .ID = kClientID, .Nonce = cn, .MAC = badMAC})));
        EXPECT_EQ(readToEnd(p.client), std::string("\x00\x00\x00\x18", 4) + R"({"t":"err","err":"auth"})");
        t.join();
        ASSERT_FALSE(srv);
        EXPECT_EQ(srv.error().kind, ErrKind::Auth) << badMAC;
        EXPECT_FALSE(proven) << badMAC;
    }
}

TEST(Handshake, ServerProofBindsNoncesAndID) {
    auto p = connPair();
    SessionResult srv = fail("not run");
    std::thread t([&] { srv = serverHandshake(std::move(p.server), kServerID, kKey); });
    Msg hello = readOne(p.client);
    std::string cn = nonce();
    send(p.client, frame(encodeMsg(Msg{.T = "auth", .ID = kClientID, .Nonce = cn,
                                       .MAC = mac(kKey, {kClientLabel, hello.Nonce, cn, kClientID})})));
    Msg ok = readOne(p.client);
    t.join();
    ASSERT_TRUE(srv) << srv.error().text;
    EXPECT_EQ(ok, (Msg{.T = "ok", .MAC = mac(kKey, {kServerLabel, cn, hello.Nonce, kServerID})}));
}

// Whoever counts a proved connection as a session from the hook has done so
// before the client can act on its "ok": the hook runs once, with the
// client's ID, while not one byte of the "ok" has reached the client.
TEST(Handshake, TheProvenHookRunsBeforeAnyOfTheOkReachesTheClient) {
    auto l = listenTCP(0, "127.0.0.1");
    ASSERT_TRUE(l) << l.error().text;
    // The client's end is also looked at as a bare socket, without waiting.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>((*l)->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::string why = std::strerror(errno);
    Conn client(fd);
    ASSERT_EQ(connected, 0) << why;
    client.setDeadline(Clock::now() + kTestDeadline);
    auto server = (*l)->accept();
    ASSERT_TRUE(server) << server.error().text;
    server->setDeadline(Clock::now() + kTestDeadline);

    std::vector<std::string> proven;
    std::string seenAtHook;  // what a look at the client's end found then
    SessionResult srv = fail("not run");
    std::thread t([&] {
        srv = serverHandshake(std::move(*server), kServerID, kKey, nullptr, [&](const std::string& id) {
            proven.push_back(id);
            char b[64];
            ssize_t n = ::recv(fd, b, sizeof b, MSG_PEEK | MSG_DONTWAIT);
            seenAtHook = n < 0 ? std::strerror(errno) : fmt::format("{} bytes", n);
        });
    });
    Msg hello = readOne(client);
    std::string cn = nonce();
    send(client, frame(encodeMsg(Msg{.T = "auth", .ID = kClientID, .Nonce = cn,
                                     .MAC = mac(kKey, {kClientLabel, hello.Nonce, cn, kClientID})})));
    // Nothing reads the client's end until the server is done, so that the
    // look from the hook sees all that has arrived.
    t.join();
    ASSERT_TRUE(srv) << srv.error().text;
    EXPECT_EQ(readOne(client).T, "ok");
    EXPECT_EQ(proven, std::vector<std::string>{kClientID});
    EXPECT_EQ(seenAtHook, std::strerror(EAGAIN));
}

TEST(Handshake, BadAuthMessageGetsNoAnswer) {
    std::string n = nonce(), m = std::string(64, 'a');
    std::string bodies[] = {
        encodeMsg(Msg{.T = "auth", .Nonce = n, .MAC = m}),
        encodeMsg(Msg{.T = "auth", .ID = kClientID, .MAC = m}),
        encodeMsg(Msg{.T = "hello", .ID = kClientID, .Nonce = n, .MAC = m}),
        R"({"t":"auth","id":"x","nonce":"y","whatever":true})",
    };
    for (const auto& body : bodies) {
        auto p = connPair();
        SessionResult srv = fail("not run");
        std::thread t([&] { srv = serverHandshake(std::move(p.server), kServerID, kKey); });
        readOne(p.client);
        send(p.client, frame(body));
        t.join();
        bool wellFormed = body.find("whatever") != std::string::npos;
        ASSERT_FALSE(srv);
        EXPECT_EQ(srv.error().text, wellFormed ? errAuth.text : "bad auth message") << body;
        if (!wellFormed) {
            EXPECT_EQ(readToEnd(p.client), "") << body;
        }
    }
}

TEST(Handshake, ClientRefusesBadHelloBeforeSendingAnything) {
    struct Case {
        Msg hello;
        std::string err;
    } cases[] = {
        {Msg{.T = "hello", .ID = kServerID}, "bad hello"},
        {Msg{.T = "hello", .Nonce = nonce()}, "bad hello"},
        {Msg{.T = "ok", .ID = kServerID, .Nonce = nonce()}, "bad hello"},
        {Msg{.T = "hello", .ID = "cccccccccccccccc", .Nonce = nonce()}, "unexpected device"},
    };
    for (const auto& c : cases) {
        auto p = connPair();
        send(p.server, frame(encodeMsg(c.hello)));
        auto s = clientHandshake(std::move(p.client), kClientID, kServerID, kKey);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text, c.err);
        EXPECT_EQ(readToEnd(p.server), "");
    }
}

// A host in the middle that hands this computer's own challenge back to it:
// an "auth" with the server's own device ID or with one of its nonces, a
// "hello" with the client's own device ID or with one of its nonces. Each is
// refused before any proof is made or answered, with nothing sent.
TEST(Handshake, ReflectedIDsAndNoncesAreRefusedBeforeAnyProof) {
    NonceBook book;
    std::string elsewhere = book.issue();  // a handshake of ours under way
    struct Case {
        std::string what;
        std::string id;     // the other end's device ID
        std::string nonce;  // its nonce; "" is the server's own from its hello
    } serverCases[] = {
        {"our own device ID", kServerID, nonce()},
        {"our own nonce", kClientID, ""},
        {"a nonce of another handshake of ours", kClientID, elsewhere},
    };
    for (const auto& c : serverCases) {
        auto p = connPair();
        SessionResult srv = fail("not run");
        std::thread t([&] { srv = serverHandshake(std::move(p.server), kServerID, kKey, &book); });
        Msg hello = readOne(p.client);
        std::string n = c.nonce.empty() ? hello.Nonce : c.nonce;
        send(p.client, frame(encodeMsg(Msg{.T = "auth", .ID = c.id, .Nonce = n,
                                           .MAC = mac(kKey, {kClientLabel, hello.Nonce, n, c.id})})));
        EXPECT_EQ(readToEnd(p.client), "") << c.what;
        t.join();
        ASSERT_FALSE(srv) << c.what;
        EXPECT_EQ(srv.error().text, "reflected handshake") << c.what;
        EXPECT_FALSE(book.has(hello.Nonce)) << "the server's nonce serves one handshake";
    }
    Case clientCases[] = {
        {"our own device ID", kClientID, nonce()},
        {"a nonce of another handshake of ours", kServerID, elsewhere},
    };
    for (const auto& c : clientCases) {
        auto p = connPair();
        send(p.server, frame(encodeMsg(Msg{.T = "hello", .ID = c.id, .Nonce = c.nonce})));
        // The client expects this very device, so only the reflection refuses it.
        auto cli = clientHandshake(std::move(p.client), kClientID, c.id, kKey, &book);
        ASSERT_FALSE(cli) << c.what;
        EXPECT_EQ(cli.error().text, "reflected handshake") << c.what;
        EXPECT_EQ(readToEnd(p.server), "") << c.what;
    }
    // A handshake between two sides with books of their own still succeeds.
    NonceBook other;
    auto p = connPair();
    SessionResult srv = fail("not run");
    std::thread t([&] { srv = serverHandshake(std::move(p.server), kServerID, kKey, &other); });
    auto cli = clientHandshake(std::move(p.client), kClientID, kServerID, kKey, &book);
    t.join();
    EXPECT_TRUE(cli) << cli.error().text;
    EXPECT_TRUE(srv) << srv.error().text;
}

TEST(Handshake, ClientRefusesAnythingButAValidOk) {
    for (std::string mode : {"err", "ok with a wrong proof", "ok without a proof"}) {
        auto p = connPair();
        SessionResult cli = fail("not run");
        std::thread t([&] { cli = clientHandshake(std::move(p.client), kClientID, kServerID, kKey); });
        std::string sn = nonce();
        send(p.server, frame(encodeMsg(Msg{.T = "hello", .ID = kServerID, .Nonce = sn})));
        Msg auth = readOne(p.server);
        Msg reply{.T = "ok"};
        if (mode == "err") reply = Msg{.T = "err", .Err = "something else"};
        if (mode == "ok with a wrong proof") reply.MAC = mac(kKey, {kServerLabel, sn, auth.Nonce, kServerID});
        send(p.server, frame(encodeMsg(reply)));
        t.join();
        ASSERT_FALSE(cli);
        EXPECT_EQ(cli.error().kind, ErrKind::Auth) << mode;
    }
}

TEST(Handshake, FramesOverTheHandshakeLimitAreRefusedUnread) {
    // 64 KiB is read as usual (and its proof checked); one byte more is
    // refused on the header alone, with the body never sent.
    for (uint32_t size : {kMaxHandshakeMessage, kMaxHandshakeMessage + 1}) {
        auto p = connPair();
        SessionResult srv = fail("not run");
        std::thread t([&] { srv = serverHandshake(std::move(p.server), kServerID, kKey); });
        readOne(p.client);
        std::string body = encodeMsg(Msg{.T = "auth", .ID = kClientID, .Nonce = nonce(), .MAC = "x"});
        body.insert(body.size() - 1, ",\"pad\":\"" + std::string(kMaxHandshakeMessage - body.size() - 9, ' ') + "\"");
        ASSERT_EQ(body.size(), kMaxHandshakeMessage);
        if (size == kMaxHandshakeMessage) send(p.client, frame(body));
        else send(p.client, frameHeader(size));
        t.join();
        ASSERT_FALSE(srv);
        EXPECT_EQ(srv.error().text, size == kMaxHandshakeMessage ? errAuth.text : "message too large");
    }
}

TEST(Handshake, ClientRefusesFramesOverTheHandshakeLimitUnread) {
    // A hello of exactly 64 KiB is read (and its ID checked).
    {
        auto p = connPair();
        std::string body = encodeMsg(Msg{.T = "hello", .ID = "cccccccccccccccc", .Nonce = nonce()});
        body.insert(body.size() - 1, ",\"pad\":\"" + std::string(kMaxHandshakeMessage - body.size() - 9, ' ') + "\"");
        ASSERT_EQ(body.size(), kMaxHandshakeMessage);
        send(p.server, frame(body));
        auto cli = clientHandshake(std::move(p.client), kClientID, kServerID, kKey);
        ASSERT_FALSE(cli);
        EXPECT_EQ(cli.error().text, "unexpected device");
    }
    // One byte more, as the hello or as the answer to the proof, is refused
    // on the header alone: the body is never sent.
    for (bool asOk : {false, true}) {
        auto p = connPair();
        SessionResult cli = fail("not run");
        std::thread t([&] { cli = clientHandshake(std::move(p.client), kClientID, kServerID, kKey); });
        if (asOk) {
            send(p.server, frame(encodeMsg(Msg{.T = "hello", .ID = kServerID, .Nonce = nonce()})));
            EXPECT_EQ(readOne(p.server).T, "auth");
        }
        send(p.server, frameHeader(kMaxHandshakeMessage + 1));
        t.join();
        ASSERT_FALSE(cli);
        EXPECT_EQ(cli.error().text, "message too large") << (asOk ? "as the ok" : "as the hello");
    }
}

// ---- Connecting ----

TEST(Dial, RefusesNonLANAddressesWithoutConnecting) {
    // The refusal comes before any socket: a dial that tried to connect to
    // these would fail with a connection error's text instead (or connect).
    for (const char* ip : {"8.8.8.8", "100.64.0.1", "2001:db8::1", ""}) {
        auto s = dial(ip, 9, kClientID, kServerID, kKey);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text, std::string("refusing non-LAN address ") + ip);
    }
}

TEST(Dial, AuthenticatesAgainstAListeningServer) {
    auto l = listenTCP(0, "127.0.0.1");
    ASSERT_TRUE(l);
    SessionResult srv = fail("not run");
    std::thread t([&] {
        auto c = (*l)->accept();
        ASSERT_TRUE(c);
        EXPECT_EQ(c->peerIP(), "127.0.0.1");
        c->setDeadline(Clock::now() + kHandshakeTimeout);
        srv = serverHandshake(std::move(*c), kServerID, kKey);
    });
    auto s = dial("127.0.0.1", (*l)->port(), kClientID, kServerID, kKey);
    t.join();
    ASSERT_TRUE(s) << s.error().text;
    ASSERT_TRUE(srv) << srv.error().text;
    (*s)->close();
    auto bye = readMsg((*srv)->r);
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->T, "bye");

    // Nobody listens on the port any more.
    int port = (*l)->port();
    l->reset();
    auto refused = dial("127.0.0.1", port, kClientID, kServerID, kKey);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrKind::Net);
    EXPECT_EQ(refused.error().text, fmt::format("dial tcp 127.0.0.1:{}: connection refused", port));
}

TEST(Addr, TextHasThePortAndAnIPv6Zone) {
    auto v4 = [](const char* ip, int port) {
        sockaddr_storage ss{};
        auto& a = reinterpret_cast<sockaddr_in&>(ss);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, ip, &a.sin_addr);
        return ss;
    };
    auto v6 = [](const char* ip, int port, uint32_t zone) {
        sockaddr_storage ss{};
        auto& a = reinterpret_cast<sockaddr_in6&>(ss);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        a.sin6_scope_id = zone;
        inet_pton(AF_INET6, ip, &a.sin6_addr);
        return ss;
    };
    unsigned lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    EXPECT_EQ(addrText(v4("192.168.1.5", 47771)), "192.168.1.5:47771");
    EXPECT_EQ(addrText(v6("::ffff:10.0.0.2", 5000, 0)), "10.0.0.2:5000");
    EXPECT_EQ(addrText(v6("::1", 80, 0)), "[::1]:80");
    EXPECT_EQ(addrText(v6("fe80::1", 47771, lo)), "[fe80::1%lo]:47771");
    EXPECT_EQ(addrText(v6("fe80::1", 47771, 99999)), "[fe80::1%99999]:47771");
}

TEST(Listener, AnyAddressTakesIPv4AndCloseWakesAccept) {
    auto l = listenTCP(0);
    ASSERT_TRUE(l) << l.error().text;
    auto c = connectTCP("127.0.0.1", (*l)->port(), kTestDeadline);
    ASSERT_TRUE(c) << c.error().text;
    auto a = (*l)->accept();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->peerIP(), "127.0.0.1");

    // Closed while a thread waits in accept (seen in the thread's system call).
    Result<Conn> waited = fail("not run");
    std::atomic<pid_t> tid = 0;
    std::thread t([&] {
        tid = gettid();
        waited = (*l)->accept();
    });
    EXPECT_TRUE(qm::test::waitFor([&] {
        std::ifstream in("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
        long nr = -1;
        return tid != 0 && (in >> nr) && nr == SYS_accept4;
    }));
    (*l)->close();
    t.join();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().text, "accept: listener closed");
}

// ---- Requests ----

TEST(Requests, IndexRepliesAndRefusals) {
    Files files = {{"a.txt", Entry{.Size = 3, .MTime = 10, .Origin = kServerID}},
                   {"gone", Entry{.MTime = 11, .Deleted = true}},
                   {"sub", Entry{.MTime = 12, .Dir = true}}};
    auto ss = openWith({
        {Msg{.T = "index", .Files = files}},
        {Msg{.T = "index"}},
        {Msg{.T = "err", .Err = "unknown folder"}},
        {Msg{.T = "file", .Size = 0}},
    });
    auto& c = *ss.client;
    auto full = c.getIndex("f1");
    ASSERT_TRUE(full) << full.error().text;
    EXPECT_EQ(*full, files);
    auto empty = c.getIndex("f2");
    ASSERT_TRUE(empty) << empty.error().text;
    EXPECT_TRUE(empty->empty());
    auto refused = c.getIndex("f3");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "unknown folder");
    EXPECT_EQ(refused.error().kind, ErrKind::Other);
    auto odd = c.getIndex("f4");
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().text, "unexpected reply");
    c.close();
    ss.server->join();
    ASSERT_EQ(ss.server->requests.size(), 4u);
    EXPECT_EQ(ss.server->requests[0], (Msg{.T = "index", .F = "f1"}));
    EXPECT_EQ(ss.server->after, "bye");
}

TEST(Requests, RefusedFileThenNextOneOnTheSameSession) {
    auto ss = openWith({
        {Msg{.T = "err", .Err = "no such file"}},
        {Msg{.T = "file", .Size = 5, .MTime = 77, .Origin = kServerID}, "hello"},
        {Msg{.T = "file", .MTime = 78}},  // no "size": an empty file
        {Msg{.T = "index"}},
    });
    auto& c = *ss.client;
    std::string body;
    Entry got;
    auto refused = c.getFile("f", "missing", readAll(body, got));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "no such file");

    ASSERT_TRUE(c.getFile("f", "dir/a.txt", readAll(body, got)));
    EXPECT_EQ(body, "hello");
    EXPECT_EQ(got, (Entry{.Size = 5, .MTime = 77, .Origin = kServerID}));

    body.clear();
    ASSERT_TRUE(c.getFile("f", "empty", readAll(body, got)));
    EXPECT_EQ(body, "");
    EXPECT_EQ(got, (Entry{.MTime = 78}));

    EXPECT_TRUE(c.getIndex("f"));
    c.close();
    ss.server->join();
    ASSERT_EQ(ss.server->requests.size(), 4u);
    EXPECT_EQ(ss.server->requests[1], (Msg{.T = "get", .F = "f", .P = "dir/a.txt"}));
    EXPECT_EQ(ss.server->after, "bye");
}

// A receiver that leaves the body unread, or part of it, whether it succeeds
// or fails for a reason of its own: the rest is read off, its result comes
// back unchanged, and the next request is answered in step.
TEST(Requests, ReceiversThatLeaveTheBodyUnreadKeepTheSessionInStep) {
    struct Case {
        const char* what;
        Receiver recv;
        std::string err;  // empty: success
    } cases[] = {
        {"reads nothing", [](const Entry&, Reader&) -> Status { return {}; }, ""},
        {"fails before reading", [](const Entry&, Reader&) -> Status { return fail("mkdir /x/a: not a directory"); },
         "mkdir /x/a: not a directory"},
        {"fails midway",
         [](const Entry&, Reader& r) -> Status {
             char buf[1000];
             if (!r.read(buf)) return fail("read failed");
             return fail(Error{"disk full", ErrKind::Other, ENOSPC});
         },
         "disk full"},
    };
    std::string big(3 * kSessionBuffer + 17, 'z');
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto ss = openWith({
            {Msg{.T = "file", .Size = int64_t(big.size())}, big},
            {Msg{.T = "file", .Size = 3}, "abc"},
        });
        auto& c = *ss.client;
        auto st = c.getFile("f", "big", k.recv);
        EXPECT_EQ(st ? "" : st.error().text, k.err);
        std::string body;
        Entry got;
        ASSERT_TRUE(c.getFile("f", "small", readAll(body, got)));
        EXPECT_EQ(body, "abc");
        c.close();
        ss.server->join();
        EXPECT_EQ(ss.server->after, "bye");
    }
}

TEST(Requests, RequestsSentAheadAreAnsweredInOrder) {
    auto ss = openWith({
        {Msg{.T = "file", .Size = 1}, "a"},
        {Msg{.T = "err", .Err = "file changed, try again"}},
        {Msg{.T = "file", .Size = 5}, "bbbbb"},
        {Msg{.T = "file", .Size = 1}, "d"},
    });
    auto& c = *ss.client;
    for (const char* p : {"a", "b", "c", "d"}) ASSERT_TRUE(c.sendGet("f", p, false));
    ASSERT_TRUE(c.w.flush());
    std::string body;
    Entry got;
    ASSERT_TRUE(c.readFile(readAll(body, got)));
    EXPECT_EQ(body, "a");
    auto refused = c.readFile(readAll(body, got));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "file changed, try again");
    // This side fails without reading a byte: the body is read off.
    auto failed = c.readFile([](const Entry&, Reader&) -> Status { return fail("mkdir /x/a: not a directory"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "mkdir /x/a: not a directory");
    body.clear();
    ASSERT_TRUE(c.readFile(readAll(body, got)));
    EXPECT_EQ(body, "d");
    c.close();
    ss.server->join();
    ASSERT_EQ(ss.server->requests.size(), 4u);
    for (size_t i = 0; i < 4; i++) EXPECT_EQ(ss.server->requests[i].P, std::string(1, char('a' + i)));
    EXPECT_EQ(ss.server->after, "bye");
}

TEST(Requests, ReceiverFailures) {
    auto diskFull = [](const Entry&, Reader& r) -> Status {
        char buf[1000];
        if (!r.read(buf)) return fail("read failed");
        return fail(Error{"disk full", ErrKind::Other, ENOSPC});
    };
    // With more than kDrainLimit bytes left, the connection is closed
    // instead, and the error still comes back unchanged.
    {
        std::string huge(kDrainLimit + 2000, 'h');
        auto ss = openWith({{Msg{.T = "file", .Size = int64_t(huge.size())}, huge}});
        auto& c = *ss.client;
        auto st = c.getFile("f", "huge", diskFull);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text, "disk full");
        EXPECT_FALSE(c.conn.isOpen());
        ss.server->join();
        EXPECT_NE(ss.server->after, "bye");
    }
    // Failing after the whole body was read keeps the session.
    {
        auto ss = openWith({{Msg{.T = "file", .Size = 4}, "data"}, {Msg{.T = "index"}}});
        auto& c = *ss.client;
        std::string body;
        Entry got;
        auto read = readAll(body, got);
        auto st = c.getFile("f", "a", [&](const Entry& e, Reader& r) -> Status {
            if (auto ok = read(e, r); !ok) return ok;
            return fail("cannot rename");
        });
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text, "cannot rename");
        EXPECT_TRUE(c.getIndex("f"));
        c.close();
        ss.server->join();
        EXPECT_EQ(ss.server->after, "bye");
    }
    // A body cut short is an unexpected end, never a short file.
    {
        auto ss = openWith({{Msg{.T = "file", .Size = 100}, "only ten b"}}, /*hangUp=*/true);
        auto& c = *ss.client;
        std::string body;
        Entry got;
        auto st = c.getFile("f", "a", readAll(body, got));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text, "transfer: unexpected EOF");
        EXPECT_EQ(st.error().kind, ErrKind::UnexpectedEof);
        EXPECT_EQ(body, "only ten b");
    }
}

// ---- Deadlines ----

TEST(Deadline, StalledPeerFailsWithinTheDeadline) {
    auto p = connPair();
    char buf[16];

    auto start = Clock::now();
    p.client.setDeadline(start + 200ms);
    auto r = p.client.read(buf);
    auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "read: i/o timeout");
    EXPECT_EQ(r.error().kind, ErrKind::Net);
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, kWellWithin);

    // A passed deadline fails at once, even with data waiting; moving it
    // later lets the read through.
    send(p.server, "x");
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(p.client.read(buf));
    p.client.setDeadline(Clock::now() + kTestDeadline);
    auto got = p.client.read(buf);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 1u);

    // Cleared, a read waits as long as it takes.
    p.client.setDeadline(Clock::now());
    p.client.clearDeadline();
    std::thread late([&] {
        std::this_thread::sleep_for(300ms);
        send(p.server, "y");
    });
    got = p.client.read(buf);
    late.join();
    ASSERT_TRUE(got);

    // Writes to a peer that reads nothing fill the buffers and time out.
    p.client.setDeadline(Clock::now() + 300ms);
    std::string chunk(1 << 20, 'w');
    Status st;
    for (int i = 0; i < 256 && st; i++) st = p.client.write(chunk);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "write: i/o timeout");
}

TEST(Deadline, HandshakeRequestsAndBodiesTimeOut) {
    // A server that accepts and never says "hello".
    {
        auto p = connPair();
        p.client.setDeadline(Clock::now() + 200ms);
        auto start = Clock::now();
        auto s = clientHandshake(std::move(p.client), kClientID, kServerID, kKey);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text, "read: i/o timeout");
        EXPECT_LT(Clock::now() - start, kWellWithin);
    }
    // The server answers the "get" with half a body and then stalls; the
    // index request after that goes unanswered.
    auto ss = openWith({{Msg{.T = "file", .Size = 100}, "half"}});
    auto& c = *ss.client;
    c.bodyReadTimeout = 200ms;
    std::string body;
    Entry got;
    auto start = Clock::now();
    auto st = c.getFile("f", "a", readAll(body, got));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "transfer: read: i/o timeout");
    EXPECT_EQ(st.error().kind, ErrKind::Net);
    EXPECT_LT(Clock::now() - start, kWellWithin);
    ss.server->join();

    auto ss2 = openWith({});
    ss2.client->indexTimeout = 200ms;
    auto idx = ss2.client->getIndex("f");
    ASSERT_FALSE(idx);
    EXPECT_EQ(idx.error().text, "read: i/o timeout");
    ss2.client->conn.close();
}

// ---- Keys and nonces ----

TEST(Key, DerivationAndNonces) {
    auto hex = [](const Key& k) {
        std::string s;
        for (unsigned char b : k) s += fmt::format("{:02x}", b);
        return s;
    };
    EXPECT_EQ(hex(deriveKey("")), "7b2d96398061391c058c1f5f7bc6f6cbba83bbe036acc5cccb3a03181932a4ff");
    EXPECT_EQ(hex(deriveKey("secret")), "9978c4cffe4b80c05b3580d3f2630bbfa3975563c6495d51df73a5b276aa7432");
    std::string a = nonce(), b = nonce();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}
