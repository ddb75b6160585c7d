// Discovery over real UDP sockets between network namespaces.
#include "sync/discovery.h"
#include "sync/lan.h"
#include "sync/log.h"
#include "tests/support/netns.h"
#include "tests/support/wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

using namespace qm;
using namespace std::chrono_literals;
using qm::test::kHangGuard;
using qm::test::NetLab;
using qm::test::waitFor;

namespace {

constexpr char kSelf[] = "00000000000000aa";

// Fills every byte of a Key with b, so keyOf(1) and keyOf(2) act as the keys of two different
// passphrases in the tests below; a beacon tagged under one fails the other's tag check.
Key keyOf(unsigned char b) {
    Key k;
    k.fill(b);
    return k;
}

// What the discovery under test reported through its callbacks.
struct Recorder {
    // mu guards every field below, d included; cv is notified after each appended event so
    // waitCount can block on it instead of polling.
    std::mutex mu;
    std::condition_variable cv;
    // Kept in arrival order, so since() can cut out exactly what one send caused, and a "changed"
    // that came before its "peer" shows up in that order.
    std::vector<std::string> events;  // "changed" or "peer <id>"
    // Holds only the latest Peer reported for each ID; an earlier report is overwritten.
    std::map<std::string, Peer> last;
    // Set by startRecorded only after startDiscovery returns, so peer callbacks that run before
    // then skip the table check in peer().
    std::shared_ptr<Discovery> d;
    bool listedInCallback = true;  // every onPeer found its peer with Discovery::Peer

    void changed() {
        std::lock_guard lk(mu);
        events.push_back("changed");
        cv.notify_all();
    }
    // d is copied out under mu and the lock is dropped before Discovery::Peer is called, so mu is
    // not held across the call into the discovery; it is retaken only to record the outcome.
    // listedInCallback turns false only when d was set and the table lacked the reported ID.
    void peer(Peer p) {
        std::shared_ptr<Discovery> disc;
        {
            std::lock_guard lk(mu);
            disc = d;
        }
        // Reading the table from inside the callback must work.
        bool listed = disc && disc->Peer(p.ID).has_value();
        std::lock_guard lk(mu);
        if (disc && !listed) listedInCallback = false;
        events.push_back("peer " + p.ID);
        last[p.ID] = std::move(p);
        cv.notify_all();
    }
    size_t size() {
        std::lock_guard lk(mu);
        return events.size();
    }
    int count(const std::string& ev) {
        std::lock_guard lk(mu);
        return static_cast<int>(std::count(events.begin(), events.end(), ev));
    }
    std::vector<std::string> since(size_t from) {
        std::lock_guard lk(mu);
        // from is clamped to the current size, so a mark past the end yields an empty vector
        // rather than an iterator beyond end().
        return {events.begin() + static_cast<long>(std::min(from, events.size())), events.end()};
    }
    // Counts every occurrence of ev, not only new ones, so callers pass a running total: 2 waits
    // for the second "peer keeper". Returns false on timeout; a zero timeout only tests the
    // present state.
    bool waitCount(const std::string& ev, int n, Duration timeout) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, timeout, [&] {
            return std::count(events.begin(), events.end(), ev) >= n;
        });
    }
    std::optional<Peer> lastOf(const std::string& id) {
        std::lock_guard lk(mu);
        auto it = last.find(id);
        if (it == last.end()) return std::nullopt;
        return it->second;
    }
};

// Starts a discovery on the current thread's namespace that reports to rec.
std::shared_ptr<Discovery> startRecorded(const std::shared_ptr<Recorder>& rec, beacon me, Key key,
                                         Discovery::ClockFn clock = Clock::now) {
    // Key and beacon are captured by value and returned unchanged on every call; both callbacks
    // hold rec alive through the shared_ptr. The default clock is the real one; tests that need
    // control pass their own.
    auto d = startDiscovery(
        me.ID, [key] { return key; }, [me] { return me; }, [rec](Peer p) { rec->peer(std::move(p)); },
        [rec] { rec->changed(); }, kDiscoveryPort, std::move(clock));
    // On failure the test is marked failed with the error text and nullptr is returned, which
    // callers turn into an ASSERT.
    EXPECT_TRUE(d) << (d ? "" : d.error().text);
    if (!d) return nullptr;
    std::lock_guard lk(rec->mu);
    rec->d = *d;
    return *d;
}

// Starts a discovery under keyOf(1) on a host of lab, with build as its
// beacon and no callbacks; nullptr (and a failed test) when it cannot start.
std::shared_ptr<Discovery> startOn(NetLab& lab, int host, Discovery::BuildFn build) {
    std::shared_ptr<Discovery> d;
    lab.run(host, [&] {
        // Runs inside lab.run so the discovery's socket belongs to that host's namespace. Reported
        // peers are discarded and no change callback is passed, so only what it sends matters to
        // the callers.
        auto r = startDiscovery(kSelf, [] { return keyOf(1); }, std::move(build), [](Peer) {}, nullptr);
        EXPECT_TRUE(r) << (r ? "" : r.error().text);
        if (r) d = *r;
    });
    return d;
}

// Magic and Tag are left unset; the announced datagrams checked in AnnouncesBeaconsUpTo60000Bytes
// carry both, so the discovery fills them in when it sends.
beacon ownBeacon() {
    beacon b;
    b.ID = kSelf;
    b.Name = "self";
    b.Port = 47771;
    b.Folders = std::vector<FolderInfo>{{"f00000000000000a", "Docs", "Documents", 1}};
    return b;
}

// A UDP socket, bound to a source address when one is given.
int udpSocket(const std::string& bindAddr = "", int port = 0, bool reuse = false) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    int on = 1;
    if (reuse) {
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    }
    if (!bindAddr.empty() || port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, bindAddr.empty() ? "0.0.0.0" : bindAddr.c_str(), &a.sin_addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << bindAddr << ":" << port;
    }
    return fd;
}

// ASSERT_EQ here aborts only sendTo, not the calling test, which goes on to wait and then fails on
// its own timeout.
void sendTo(int fd, const std::string& data, const std::string& ip, int port = kDiscoveryPort) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(data.size()));
}

// One datagram and the address it was sent to; nullopt after timeout.
struct Datagram {
    std::string data, dest;
};
// The timeout is split into whole seconds and leftover microseconds: 1500ms gives {1, 500000}.
// SO_RCVTIMEO makes recvmsg fail once it runs out, which returns nullopt. A zero timeval means no
// timeout at all, so a 0 duration would block.
std::optional<Datagram> receive(int fd, Duration timeout) {
    timeval tv{static_cast<time_t>(timeout / 1s),
               static_cast<suseconds_t>((timeout % 1s) / 1us)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // 65535 bytes holds any UDP payload, so a datagram is never cut short.
    std::string buf(65535, '\0');
    char ctl[256];
    iovec iov{buf.data(), buf.size()};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    ssize_t n = recvmsg(fd, &m, 0);
    if (n < 0) return std::nullopt;
    Datagram d{buf.substr(0, static_cast<size_t>(n)), ""};
    // dest is filled only when IP_PKTINFO was enabled on the socket, as the sniffer in
    // DirectedBroadcastComesBeforeTheLimitedOne does; otherwise it stays empty. ipi_addr is the
    // destination address from the packet header.
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            char t[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &info.ipi_addr, t, sizeof t);
            d.dest = t;
        }
    }
    return d;
}

// Keeps the first 16 characters of the MAC over the label and the ID; DropRulesAndLimits shows
// that the untruncated MAC is rejected, so the cut is part of what receivers check.
std::string beaconTag(const Key& k, const std::string& id) {
    return mac(k, {"quillmere-beacon", id}).substr(0, 16);
}

// A valid beacon of another computer, tagged under key k.
beacon peerBeacon(const std::string& id, const Key& k = keyOf(1)) {
    beacon b;
    b.Magic = kBeaconMagic;
    b.ID = id;
    b.Name = "laptop";
    b.Port = 47771;
    b.Folders = std::vector<FolderInfo>{{"f00000000000000b", "Photos", "Pictures/Photos", 42}};
    b.Tag = beaconTag(k, id);
    return b;
}

// One host with a discovery under test, senders from a private, a second
// private and a public source address, and a sentinel beacon that shows when
// everything sent before it has been read.
class DiscoveryHost : public ::testing::Test {
protected:
    // When namespaces are unavailable the test is skipped, not failed. GTEST_SKIP and ASSERT only
    // leave start(), so each test checks IsSkipped and wraps the call in ASSERT_NO_FATAL_FAILURE.
    // The two /32 addresses on lo give one host a second private and a public source address.
    void start(Discovery::ClockFn clock = Clock::now) {
        std::string why = NetLab::unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        std::string err;
        lab = NetLab::make(1, &err);
        ASSERT_TRUE(lab) << err;
        ASSERT_TRUE(lab->ipCmd(0, {"addr", "add", "192.168.77.1/32", "dev", "lo"}));
        ASSERT_TRUE(lab->ipCmd(0, {"addr", "add", "203.0.113.9/32", "dev", "lo"}));
        // The sockets are made inside lab->run so they live in host 0's namespace, like the
        // discovery; lan stays unbound and gets its source from the kernel.
        lab->run(0, [&] {
            d = startRecorded(rec, ownBeacon(), keyOf(1), std::move(clock));
            lan = udpSocket();
            lan2 = udpSocket("192.168.77.1");
            pub = udpSocket("203.0.113.9");
        });
        ASSERT_TRUE(d);
        // The first sentinel is only answered once the discovery is reading datagrams, so no case
        // starts before it is up.
        settle();
    }
    void TearDown() override {
        for (int fd : {lan, lan2, pub})
            if (fd >= 0) close(fd);
    }

    // Every send targets host 0's own address, so the discovery sees the sending socket's source
    // address as the peer's IP.
    void send(int fd, const std::string& data) { sendTo(fd, data, NetLab::ip(0)); }
    void send(int fd, const beacon& b) { send(fd, encodeBeacon(b)); }

    // Waits until everything sent from lan before now has been handled.
    void settle() {
        // n is one more than the sentinels seen so far, so the wait needs this sentinel's
        // callback, not an older one. A repeated unchanged beacon still produces "peer sentinel"
        // each time, as ChangedOnlyForNewPeersNamesAndFolderSets shows.
        int n = rec->count("peer sentinel") + 1;
        send(lan, peerBeacon("sentinel"));
        ASSERT_TRUE(rec->waitCount("peer sentinel", n, kHangGuard));
    }
    // Sends data from fd and tells whether a beacon of id was accepted.
    bool accepted(int fd, const std::string& data, const std::string& id) {
        // When data came from lan, the sentinel from the same socket already ordered it, so the
        // check below waits 0s; from lan2 or pub there is no such order, so a rejection there
        // costs the full 300ms.
        send(fd, data);
        settle();
        // A datagram from another socket may come in after the sentinel.
        return rec->waitCount("peer " + id, 1, fd == lan ? 0s : 300ms);
    }

    // lab owns the namespaces; d and the three sockets all belong to host 0.
    std::unique_ptr<NetLab> lab;
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    std::shared_ptr<Discovery> d;
    // -1 marks a socket never opened; TearDown closes only opened ones, which matters when start()
    // skipped or failed early.
    int lan = -1, lan2 = -1, pub = -1;
};

// Keys come in a fixed order with no whitespace, the quote in the name is escaped, an empty rel is
// left out (the "g" folder has no "rel"), and reset folders encode as null rather than being
// dropped.
TEST(Beacon, EncodesCompactInKeyOrder) {
    beacon b = peerBeacon("d1");
    b.Tag = "t";
    b.Name = "Na\"me";
    b.Folders->push_back({"g", "M", "", -1});
    EXPECT_EQ(encodeBeacon(b),
              R"({"m":"quillmere1","id":"d1","name":"Na\"me","port":47771,"tag":"t","folders":[)"
              R"({"id":"f00000000000000b","label":"Photos","rel":"Pictures/Photos","gen":42},)"
              R"({"id":"g","label":"M","gen":-1}]})");
    b.Folders.reset();
    EXPECT_EQ(encodeBeacon(b),
              R"({"m":"quillmere1","id":"d1","name":"Na\"me","port":47771,"tag":"t","folders":null})");
}

// The round trip keeps every field. An unknown key is ignored and a missing port decodes as 0; a
// string or fractional port, a non-string id, folders that are not an array of objects, a string
// gen, an out-of-range number, empty input and a non-object are all rejected.
TEST(Beacon, DecodesWhatItEncodesAndRejectsWrongTypes) {
    beacon b = peerBeacon("d1");
    b.Folders->push_back({"g", "M", "", -1});
    auto back = decodeBeacon(encodeBeacon(b));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Magic, b.Magic);
    EXPECT_EQ(back->ID, b.ID);
    EXPECT_EQ(back->Name, b.Name);
    EXPECT_EQ(back->Port, b.Port);
    EXPECT_EQ(back->Tag, b.Tag);
    EXPECT_EQ(back->Folders, b.Folders);

    auto null = decodeBeacon(R"({"m":"quillmere1","folders":null,"extra":[1]})");
    ASSERT_TRUE(null);
    EXPECT_FALSE(null->Folders);
    EXPECT_EQ(null->Port, 0);

    for (const char* bad : {"", "nope", "[]", "{\"port\":\"1\"}", "{\"port\":1.5}",
                            "{\"id\":7}", "{\"folders\":{}}", "{\"folders\":[3]}",
                            "{\"folders\":[{\"gen\":\"1\"}]}", "{\"port\":1e400}"}) {
        EXPECT_FALSE(decodeBeacon(bad)) << bad;
    }
}

// Gen and order are ignored; the ID, label and rel of each entry must match, and the lists must
// have the same size. Two empty lists count as the same.
TEST(SameFolders, ComparesIdLabelAndRelInAnyOrder) {
    std::vector<FolderInfo> base = {{"a", "A", "x", 1}, {"b", "B", "", 2}};
    struct Case {
        const char* what;
        std::vector<FolderInfo> now;
        bool same;
    } cases[] = {
        {"identical", base, true},
        {"generations differ", {{"a", "A", "x", 9}, {"b", "B", "", 8}}, true},
        {"another order", {{"b", "B", "", 2}, {"a", "A", "x", 1}}, true},
        {"one fewer", {{"a", "A", "x", 1}}, false},
        {"one more", {{"a", "A", "x", 1}, {"b", "B", "", 2}, {"c", "C", "", 3}}, false},
        {"relabelled", {{"a", "A2", "x", 1}, {"b", "B", "", 2}}, false},
        {"moved", {{"a", "A", "y", 1}, {"b", "B", "", 2}}, false},
        {"rel added", {{"a", "A", "x", 1}, {"b", "B", "z", 2}}, false},
        {"other ID", {{"a", "A", "x", 1}, {"c", "B", "", 2}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(sameFolders(base, c.now), c.same) << c.what;
    EXPECT_TRUE(sameFolders({}, {}));
}

// Each case gets a fresh ID "peer<i>", so an earlier accepted beacon cannot satisfy a later case's
// wait. The cases pin the bounds: port 1 to 65535, ID 1 to 64 bytes and not our own, name up to 64
// bytes (may be empty), at most 500 folders, exact magic, a 16-character tag under our key, and a
// private source.
TEST_F(DiscoveryHost, DropRulesAndLimits) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) return;
    struct Case {
        const char* what;
        std::function<void(beacon&)> change;
        bool accepted;
        int from = 0;  // 0 lan, 1 second LAN address, 2 public address
    };
    auto setID = [](std::string id) { return [id](beacon& b) { b.ID = id; }; };
    auto folders = [](size_t n) {
        return [n](beacon& b) {
            b.Folders.emplace();
            for (size_t i = 0; i < n; i++) b.Folders->push_back({std::to_string(i), "L", "", 1});
        };
    };
    Case cases[] = {
        {"valid", [](beacon&) {}, true},
        {"port 0", [](beacon& b) { b.Port = 0; }, false},
        {"port 1", [](beacon& b) { b.Port = 1; }, true},
        {"port 65535", [](beacon& b) { b.Port = 65535; }, true},
        {"port 65536", [](beacon& b) { b.Port = 65536; }, false},
        {"port -1", [](beacon& b) { b.Port = -1; }, false},
        {"ID of 64 bytes", setID(std::string(64, 'a')), true},
        {"ID of 65 bytes", setID(std::string(65, 'b')), false},
        {"empty ID", setID(""), false},
        {"own ID", setID(kSelf), false},
        {"name of 64 bytes", [](beacon& b) { b.Name = std::string(64, 'n'); }, true},
        {"name of 65 bytes", [](beacon& b) { b.Name = std::string(65, 'n'); }, false},
        {"empty name", [](beacon& b) { b.Name = ""; }, true},
        {"500 folders", folders(500), true},
        {"501 folders", folders(501), false},
        {"no folders", [](beacon& b) { b.Folders.reset(); }, true},
        {"other magic", [](beacon& b) { b.Magic = "quillmere2"; }, false},
        {"no magic", [](beacon& b) { b.Magic = ""; }, false},
        {"wrong tag", [](beacon& b) { b.Tag = "0123456789abcdef"; }, false},
        {"full-length MAC as tag", [](beacon& b) { b.Tag = mac(keyOf(1), {"quillmere-beacon", b.ID}); }, false},
        {"other passphrase", [](beacon& b) { b.Tag = beaconTag(keyOf(2), b.ID); }, false},
        {"second LAN source", [](beacon&) {}, true, 1},
        {"public source", [](beacon&) {}, false, 2},
        {"empty tag", [](beacon& b) { b.Tag = ""; }, false},
    };
    int i = 0;
    for (const auto& c : cases) {
        beacon b = peerBeacon("peer" + std::to_string(i++));
        std::string before = b.ID;
        c.change(b);
        // Retags only when the tag was still the default for the old ID, so ID cases test the ID
        // rule, while cases that set a deliberately wrong tag keep it.
        if (b.ID != before && b.Tag == beaconTag(keyOf(1), before)) b.Tag = beaconTag(keyOf(1), b.ID);
        int fd = c.from == 0 ? lan : c.from == 1 ? lan2 : pub;
        EXPECT_EQ(accepted(fd, encodeBeacon(b), b.ID), c.accepted) << c.what;
    }
    // Datagrams that are no beacon at all.
    std::string tag = beaconTag(keyOf(1), "rawpeer");
    for (std::string raw : {std::string("not json"), std::string("[1,2]"),
                            R"({"m":"quillmere1","id":"rawpeer","port":"47771","tag":")" + tag + "\"}",
                            R"({"m":"quillmere1","id":"rawpeer","port":47771.5,"tag":")" + tag + "\"}",
                            R"({"m":"quillmere1","id":"rawpeer","port":47771,"tag":")" + tag + R"(","folders":{}})"}) {
        EXPECT_FALSE(accepted(lan, raw, "rawpeer")) << raw;
    }
    // With no name or folders the beacon is still accepted, so the earlier rejections were due to
    // port and folders typing alone.
    EXPECT_TRUE(accepted(lan, R"({"m":"quillmere1","id":"rawpeer","port":47771,"tag":")" + tag + "\"}",
                         "rawpeer"));

    // "second LAN source" is case 21. The IP comes from the datagram's source address, while the
    // port comes from the beacon.
    auto p = rec->lastOf("peer21");  // the second LAN source
    ASSERT_TRUE(p);
    EXPECT_EQ(p->IP, "192.168.77.1");
    EXPECT_EQ(p->Port, 47771);
    EXPECT_EQ(rec->count("peer " + std::string(kSelf)), 0) << "own beacons must be dropped";
    EXPECT_FALSE(d->Peer(kSelf));
    std::lock_guard lk(rec->mu);
    EXPECT_TRUE(rec->listedInCallback);
}

// Entries that break a rule are dropped and the rest kept in order: ID 1 to 64 bytes with no '/',
// '\\', ':' or NUL and not "." or "..", label 1 to 200 bytes, rel up to 1000 bytes; a negative gen
// is allowed and "..x" is kept. The NUL ID is built with an explicit length so the NUL survives.
TEST_F(DiscoveryHost, FolderEntriesThatBreakLimitsAreLeftOut) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) return;
    struct Entry {
        FolderInfo f;
        bool kept;
    } entries[] = {
        {{"ok", "Label", "", 1}, true},
        {{"", "Empty ID", "", 1}, false},
        {{std::string(64, 'i'), "ID of 64", "", 1}, true},
        {{std::string(65, 'i'), "ID of 65", "", 1}, false},
        {{"nolabel", "", "", 1}, false},
        {{"label200", std::string(200, 'l'), "", 1}, true},
        {{"label201", std::string(201, 'l'), "", 1}, false},
        {{"rel1000", "R", std::string(1000, 'r'), 1}, true},
        {{"rel1001", "R", std::string(1001, 'r'), 1}, false},
        {{"negative-gen", "G", "a/b", -5}, true},
        {{"a/b", "Slash", "", 1}, false},
        {{"a\\b", "Backslash", "", 1}, false},
        {{"c:d", "Colon", "", 1}, false},
        {{std::string("nul\0x", 5), "NUL", "", 1}, false},
        {{".", "Dot", "", 1}, false},
        {{"..", "Dot dot", "", 1}, false},
        {{"..x", "Dots in a name", "", 1}, true},
    };
    beacon b = peerBeacon("folderpeer");
    std::vector<FolderInfo> want;
    b.Folders.emplace();
    for (const auto& e : entries) {
        b.Folders->push_back(e.f);
        if (e.kept) want.push_back(e.f);
    }
    ASSERT_TRUE(accepted(lan, encodeBeacon(b), b.ID));
    auto p = rec->lastOf(b.ID);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Folders, want);

    // A beacon whose folders are all left out still counts.
    beacon none = peerBeacon("nofolders");
    none.Folders = std::vector<FolderInfo>{{"", "x", "", 1}};
    ASSERT_TRUE(accepted(lan, encodeBeacon(none), none.ID));
    EXPECT_TRUE(rec->lastOf(none.ID)->Folders.empty());
}

// changed fires only for a new peer, a new name or a folder set that sameFolders calls different;
// generation, port, source address and order do not count. The steps edit b cumulatively, so index
// 2 is the "fc" folder added two steps earlier.
TEST_F(DiscoveryHost, ChangedOnlyForNewPeersNamesAndFolderSets) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) return;
    beacon b = peerBeacon("changer");
    b.Folders = std::vector<FolderInfo>{{"fa", "A", "x", 1}, {"fb", "B", "", 1}};
    struct Step {
        const char* what;
        std::function<void(beacon&)> change;
        bool changed;
        int fd;
    } steps[] = {
        {"first beacon", [](beacon&) {}, true, lan},
        {"same again", [](beacon&) {}, false, lan},
        {"new generation", [](beacon& b) { (*b.Folders)[0].Gen = 2; }, false, lan},
        {"new session port", [](beacon& b) { b.Port = 50000; }, false, lan},
        {"new source address", [](beacon&) {}, false, lan2},
        {"folders reordered", [](beacon& b) { std::swap((*b.Folders)[0], (*b.Folders)[1]); }, false, lan},
        {"renamed", [](beacon& b) { b.Name = "desk"; }, true, lan},
        {"folder added", [](beacon& b) { b.Folders->push_back({"fc", "C", "", 1}); }, true, lan},
        {"folder relabelled", [](beacon& b) { (*b.Folders)[2].Label = "C2"; }, true, lan},
        {"folder moved", [](beacon& b) { (*b.Folders)[2].Rel = "elsewhere"; }, true, lan},
        {"folder removed", [](beacon& b) { b.Folders->pop_back(); }, true, lan},
    };
    // n counts peer callbacks; each send must add exactly one, and since() checks that "changed",
    // when expected, comes just before it.
    int n = 0;
    for (const auto& s : steps) {
        s.change(b);
        size_t mark = rec->size();
        send(s.fd, b);
        ASSERT_TRUE(rec->waitCount("peer changer", ++n, kHangGuard)) << s.what;
        std::vector<std::string> want = {"peer changer"};
        if (s.changed) want.insert(want.begin(), "changed");
        EXPECT_EQ(rec->since(mark), want) << s.what;
    }
    // The last sends came from lan, so the stored IP is host 0's address; Folders equals b's final
    // list including its swapped order, so stored entries follow the latest beacon even when no
    // change was reported.
    auto p = d->Peer("changer");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Name, "desk");
    EXPECT_EQ(p->Port, 50000);
    EXPECT_EQ(p->IP, NetLab::ip(0));
    EXPECT_EQ(p->Folders, *b.Folders);
    EXPECT_FALSE(d->Peer("nobody"));
}

// Peers() hands out copies: kept keeps the old name and folder after the table is updated. tag()
// for the ID equals the tag computed here under keyOf(1).
TEST_F(DiscoveryHost, CopiesHandedOutStayValid) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) return;
    beacon b = peerBeacon("keeper");
    send(lan, b);
    ASSERT_TRUE(rec->waitCount("peer keeper", 1, kHangGuard));
    auto before = d->Peers();
    auto it = std::find_if(before.begin(), before.end(), [](const Peer& p) { return p.ID == "keeper"; });
    ASSERT_NE(it, before.end());
    Peer kept = *it;
    b.Name = "renamed";
    b.Folders->clear();
    send(lan, b);
    ASSERT_TRUE(rec->waitCount("peer keeper", 2, kHangGuard));
    EXPECT_EQ(kept.Name, "laptop");
    ASSERT_EQ(kept.Folders.size(), 1u);
    EXPECT_EQ(kept.Folders[0].Label, "Photos");
    EXPECT_EQ(d->Peer("keeper")->Name, "renamed");
    EXPECT_EQ(d->tag("keeper"), beaconTag(keyOf(1), "keeper"));
}

// The expiry rule, with a clock that stands still unless the test moves it.
TEST_F(DiscoveryHost, PeersExpireAfterTwelveSecondsOfSilence) {
    // The clock reads t, an atomic shared by the test and the discovery's threads, so time moves
    // only when the test stores a value. start() sends its first sentinel at t0 as well.
    auto t = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
    ASSERT_NO_FATAL_FAILURE(start([t] { return Clock::time_point(Clock::duration(t->load())); }));
    if (IsSkipped()) return;
    Clock::time_point t0(Clock::duration(t->load()));
    // A canary heard 1 ns before the others: its removal shows that an
    // expiry tick has run with the clock at 12 s.
    t->store((t0 - 1ns).time_since_epoch().count());
    send(lan, peerBeacon("canary"));
    settle();
    t->store(t0.time_since_epoch().count());
    for (const char* id : {"p1", "p2"}) send(lan, peerBeacon(id));
    settle();
    EXPECT_EQ(d->Peer("p1")->LastSeen, t0);
    int changes = rec->count("changed");

    t->store((t0 + 12s).time_since_epoch().count());
    // Removal happens on the discovery's own ticks, so the test polls instead of expecting it at
    // once.
    ASSERT_TRUE(waitFor([&] { return !d->Peer("canary"); }));
    EXPECT_TRUE(d->Peer("p1")) << "a peer exactly 12 s old stays";
    EXPECT_TRUE(d->Peer("p2"));
    EXPECT_TRUE(rec->waitCount("changed", changes + 1, kHangGuard));
    changes++;

    // One nanosecond later p1, p2 and the sentinel (last heard at t0) all expire on the same tick,
    // and that tick must raise exactly one "changed".
    t->store((t0 + 12s + 1ns).time_since_epoch().count());
    ASSERT_TRUE(waitFor([&] { return !d->Peer("p1"); }));
    EXPECT_FALSE(d->Peer("p2"));
    EXPECT_FALSE(d->Peer("sentinel"));
    EXPECT_TRUE(rec->waitCount("changed", changes + 1, kHangGuard));
    EXPECT_EQ(rec->count("changed"), changes + 1) << "one call for all removals of a tick";

    // An expired peer heard again counts as new, so its beacon raises "changed" before "peer".
    size_t mark = rec->size();
    send(lan, peerBeacon("p1"));
    ASSERT_TRUE(rec->waitCount("peer p1", 2, kHangGuard));
    EXPECT_EQ(rec->since(mark), (std::vector<std::string>{"changed", "peer p1"})) << "back counts as new";
}

// Two discoveries bind one port because they use the sharing options; a plain socket on 47900
// without them makes startDiscovery fail, and the error names the wildcard address it tried to
// bind.
TEST(Discovery, TwoOnOnePortAndErrorsWhenThePortIsTaken) {
    QM_NETLAB(lab, 1);
    lab->run(0, [&] {
        auto rec = std::make_shared<Recorder>();
        EXPECT_TRUE(startRecorded(rec, ownBeacon(), keyOf(1)));
        EXPECT_TRUE(startRecorded(rec, ownBeacon(), keyOf(1))) << "the port is shared";

        int other = udpSocket("", 47900);  // bound without the sharing options
        auto d = startDiscovery(
            kSelf, [] { return keyOf(1); }, ownBeacon, [](Peer) {}, nullptr, 47900);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().text, "bind udp 0.0.0.0:47900: address already in use");
        close(other);
    });
}

// The size bound is checked on the encoding; 127.0.0.1 is always a target.
TEST(Discovery, AnnouncesBeaconsUpTo60000Bytes) {
    // build pads one label so the encoding, with magic and a 16-character tag like the real one,
    // is exactly *size bytes: if the unpadded form encodes to L bytes, the label gets *size - L
    // x's, which need no escaping.
    QM_NETLAB(lab, 1);
    auto size = std::make_shared<std::atomic<size_t>>(kMaxBeacon + 1);
    auto build = [size] {
        beacon b = ownBeacon();
        b.Folders = std::vector<FolderInfo>{{"f", "", "", 1}};
        beacon t = b;
        t.Magic = kBeaconMagic;
        t.Tag = std::string(16, '0');
        (*b.Folders)[0].Label.assign(*size - encodeBeacon(t).size(), 'x');
        return b;
    };
    int sniffer = -1;
    lab->run(0, [&] { sniffer = udpSocket("127.0.0.1", kDiscoveryPort, true); });
    std::shared_ptr<Discovery> d = startOn(*lab, 0, build);
    ASSERT_TRUE(d);
    d->Announce();
    // kMaxBeacon + 1 bytes are not sent at all; the next Announce at exactly kMaxBeacon must
    // arrive whole.
    EXPECT_FALSE(receive(sniffer, 500ms)) << "60,001 bytes must not be sent";
    size->store(kMaxBeacon);
    d->Announce();
    auto got = receive(sniffer, kHangGuard);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data.size(), kMaxBeacon);
    auto b = decodeBeacon(got->data);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Magic, "quillmere1");
    EXPECT_EQ(b->Tag, beaconTag(keyOf(1), kSelf));
    close(sniffer);
}

// A beacon that grew too large to send (with about 540 folders or more) is
// logged once when the folder list crosses the limit, not at every announce.
TEST(Discovery, ABeaconTooLargeToSendIsLoggedOncePerCrossing) {
    // Each folder carries a 16-digit hex ID, a label, a rel and a large gen, so 700 and 600
    // entries are too large and 10 fit. The sink keeps only lines about a beacon that is not sent.
    QM_NETLAB(lab, 1);
    auto folders = std::make_shared<std::atomic<int>>(700);
    auto build = [folders] {
        beacon b = ownBeacon();
        b.Folders.emplace();
        for (int i = 0; i < *folders; i++)
            b.Folders->push_back({fmt::format("{:016x}", i), fmt::format("Folder {}", i),
                                  fmt::format("Documents/Folder {}", i), 1765000000000000000 + i});
        return b;
    };
    std::mutex mu;
    std::vector<std::string> lines;
    setLogSink([&](std::string_view l) {
        std::lock_guard lk(mu);
        if (l.find("is not sent") != std::string_view::npos) lines.emplace_back(l);
    });
    auto logged = [&] {
        std::lock_guard lk(mu);
        return lines.size();
    };
    std::shared_ptr<Discovery> d = startOn(*lab, 0, build);
    ASSERT_TRUE(d);
    // Stop ends the periodic announcing, so only the explicit Announce calls below run, each after
    // *folders was set.
    d->Stop();  // only the announces below, each with the list set before it
    for (int i = 0; i < 3; i++) d->Announce();
    EXPECT_EQ(logged(), 1u);
    EXPECT_NE(lines.at(0).find(" for 700 folders "), std::string::npos) << lines.at(0);
    *folders = 10;  // fits: sent, nothing to say
    d->Announce();
    EXPECT_EQ(logged(), 1u);
    *folders = 600;
    for (int i = 0; i < 3; i++) d->Announce();
    EXPECT_EQ(logged(), 2u);
    // The sink captures mu and lines by reference, so it is cleared before they go out of scope.
    setLogSink(nullptr);
}

// A beacon whose building stalls (behind a scan) is followed by the next one
// a period later, never by the missed ones at once.
TEST(Discovery, NoBurstOfBeaconsAfterAStall) {
    // build sleeps 3s on its second call only. Each of three gaps, from the end of one build to
    // the start of the next, must be at least 1.9s: after the stall the period starts again rather
    // than catching up. The wait allows up to 20s for four builds.
    QM_NETLAB(lab, 1);
    struct Calls {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;  // start and end of each build
    };
    auto calls = std::make_shared<Calls>();
    auto build = [calls] {
        auto start = Clock::now();
        size_t n;
        {
            std::lock_guard lk(calls->mu);
            n = calls->spans.size();
        }
        if (n == 1) std::this_thread::sleep_for(3s);
        std::lock_guard lk(calls->mu);
        calls->spans.emplace_back(start, Clock::now());
        calls->cv.notify_all();
        return ownBeacon();
    };
    std::shared_ptr<Discovery> d = startOn(*lab, 0, build);
    ASSERT_TRUE(d);
    std::unique_lock lk(calls->mu);
    ASSERT_TRUE(calls->cv.wait_for(lk, 20s, [&] { return calls->spans.size() >= 4; }));
    for (size_t i = 1; i < 4; i++) {
        auto gap = calls->spans[i].first - calls->spans[i - 1].second;
        EXPECT_GE(gap, 1900ms) << "beacon " << i << " came "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()
                               << " ms after the one before it";
    }
}

TEST(Discovery, DirectedBroadcastComesBeforeTheLimitedOne) {
    QM_NETLAB(lab, 2);
    ASSERT_TRUE(lab->ipCmd(0, {"route", "add", "default", "dev", "eth0"}));
    int sniffer = -1;
    lab->run(1, [&] {
        sniffer = udpSocket("", kDiscoveryPort);
        int on = 1;
        setsockopt(sniffer, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    });
    std::shared_ptr<Discovery> d = startOn(*lab, 0, ownBeacon);  // sends while it lives
    ASSERT_TRUE(d);
    std::vector<std::string> dests;
    for (int i = 0; i < 4; i++) {
        auto got = receive(sniffer, kHangGuard);
        ASSERT_TRUE(got);
        dests.push_back(got->dest);
    }
    // Two rounds: in each, the subnet broadcast comes first, then the limited one.
    std::vector<std::string> want = {NetLab::kBroadcast, "255.255.255.255", NetLab::kBroadcast,
                                     "255.255.255.255"};
    EXPECT_EQ(dests, want);
    close(sniffer);
}

TEST(BroadcastTargets, OnePerSubnetFromUpNonLoopbackLanAddresses) {
    QM_NETLAB(lab, 1);
    std::vector<std::vector<std::string>> setup = {
        // eth0 has 10.200.0.1/24.
        {"link", "add", "va", "type", "veth", "peer", "name", "vb"},
        {"addr", "add", "10.200.0.77/24", "dev", "va"},  // same subnet as eth0
        {"addr", "add", "10.44.0.1/32", "dev", "va"},
        {"addr", "add", "192.168.5.9/16", "dev", "vb"},
        {"link", "set", "va", "up"},
        {"link", "set", "vb", "up"},
        {"link", "add", "vc", "type", "veth", "peer", "name", "vd"},
        {"addr", "add", "10.9.0.1/8", "dev", "vc"},  // vc stays down
        {"addr", "add", "203.0.113.5/24", "dev", "vd"},  // public only
        {"addr", "add", "fd00::1/64", "dev", "vd"},
        {"link", "set", "vd", "up"},
        {"addr", "add", "10.5.5.5/32", "dev", "lo"},  // loopback
        {"tuntap", "add", "mode", "tun", "name", "tun0"},  // point-to-point, no broadcast flag
        {"addr", "add", "172.20.1.1/30", "dev", "tun0"},
        {"link", "set", "tun0", "up"},
    };
    for (const auto& args : setup) ASSERT_TRUE(lab->ipCmd(0, args));
    // Interfaces come in the system's (index) order, each with its targets
    // in address order.
    std::vector<std::pair<unsigned, std::vector<std::string>>> byInterface = {
        {0, {"10.200.0.255"}}, {0, {"10.200.0.255", "10.44.0.1"}}, {0, {"192.168.255.255"}}, {0, {"172.20.1.3"}}};
    const char* names[] = {"eth0", "va", "vb", "tun0"};
    std::vector<std::string> got;
    lab->run(0, [&] {
        got = broadcastTargets();
        // Interface indices are looked up inside the namespace, where they are assigned; they fill
        // in the zeros before sorting.
        for (int i = 0; i < 4; i++) byInterface[i].first = if_nametoindex(names[i]);
    });
    std::sort(byInterface.begin(), byInterface.end());
    std::vector<std::string> want;
    for (const auto& [index, targets] : byInterface)
        for (const auto& t : targets)
            if (std::find(want.begin(), want.end(), t) == want.end()) want.push_back(t);
    ASSERT_EQ(want.size(), 4u);
    EXPECT_EQ(got, want);
}

// Three computers on one LAN: two share a passphrase, the third has another.
TEST(Discovery, PeersOnALanSeeEachOtherButNotAnotherPassphrase) {
    QM_NETLAB(lab, 3);
    // The discovery_node helper is expected next to the test executable. It is spawned in hosts 1
    // and 2 with an ID, name, port, a fourth argument that differs between B and C, and a folder
    // given as id:label:rel:gen.
    auto self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    std::string node = (self / "discovery_node").string();
    ASSERT_TRUE(std::filesystem::exists(node)) << node;

    auto rec = std::make_shared<Recorder>();
    lab->run(0, [&] { ASSERT_TRUE(startRecorded(rec, ownBeacon(), keyOf(1))); });
    auto b = lab->spawn(1, {node, "00000000000000bb", "desk", "40001", "1", "fb:Music:Music:77"});
    auto c = lab->spawn(2, {node, "00000000000000cc", "other", "40002", "2", "fc:Secret::5"});
    ASSERT_TRUE(b && c);
    ASSERT_EQ(b->readLine(5s), "ready");
    ASSERT_EQ(c->readLine(5s), "ready");

    // B sees A, with A's address, port and folders.
    std::string want = "peer " + std::string(kSelf) + " " + NetLab::ip(0) + " 47771 self f00000000000000a:Docs:Documents:1";
    std::optional<std::string> line;
    // Skips other lines until A's line appears; a 6s silence ends the loop with nullopt and the
    // EXPECT fails.
    while ((line = b->readLine(6s)) && *line != want) {}
    EXPECT_EQ(line, want);

    // A sees B.
    ASSERT_TRUE(rec->waitCount("peer 00000000000000bb", 1, 6s));
    auto pb = rec->lastOf("00000000000000bb");
    EXPECT_EQ(pb->IP, NetLab::ip(1));
    EXPECT_EQ(pb->Port, 40001);
    EXPECT_EQ(pb->Name, "desk");
    EXPECT_EQ(pb->Folders, (std::vector<FolderInfo>{{"fb", "Music", "Music", 77}}));

    // A round of beacons (every 2 s) has gone by once A has B's second one:
    // by then C has had beacons from both, and they from C. C sees no one and
    // no one sees C. (Forgetting the silent is the fake-clock test's.)
    ASSERT_TRUE(rec->waitCount("peer 00000000000000bb", 2, 6s));
    while ((line = c->readLine(0ms))) ADD_FAILURE() << "C saw: " << *line;
    EXPECT_EQ(rec->count("peer 00000000000000cc"), 0);
    EXPECT_FALSE(rec->d->Peer("00000000000000cc"));
}

}  // namespace
