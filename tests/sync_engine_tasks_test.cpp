// The engine's tasks: Stop ends and joins every one of them, pulls share the
// workers fairly, peers are remembered for the run within a bound, the
// timers run on their periods, and the views never wait for a scan.
#include "sync/engine.h"
#include "tests/support/netns.h"
#include "tests/sync_engine_support.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// The number of threads of this process.
int threadCount() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
}

// A TCP port on 127.0.0.1 that takes connections into its backlog and never
// answers: a pull to it waits in the handshake.
struct SilentListener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    SilentListener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, 512), 0);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd); }
    // Waits until a connection waits in the backlog.
    bool waitConnected(std::chrono::milliseconds timeout = kHangGuard) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, int(timeout.count())) == 1;
    }
};

// A beacon's record of a peer that names the given folder at the address.
Peer fakePeer(const std::string& folderID, int port, int64_t gen = 1) {
    return Peer{randomID(), "fake", "127.0.0.1", port, {{folderID, "Shared", "", gen}}, {}};
}

TEST(EngineTasks, StopReturnsOnlyOnceEveryTaskHasEnded) {
    // ThreadSanitizer starts a thread of its own at the first thread the
    // process makes: make one first, so that it is counted in before.
    std::thread([] {}).join();
    const int before = threadCount();
    TempDir data, home;
    Folder folder = testFolder(home / "Folder", "Folder");
    fs::create_directories(folder.Path);
    // The refresh callback runs on a task of the engine, which here ends a
    // while after Stop began: Stop must wait for it.
    std::atomic<bool> inCallback = false, stopping = false;
    auto e = newEngine(data.path(), testConfig(data.path(), "here", "pw", {folder}), [&] {
        inCallback = true;
        while (!stopping) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(300ms);
        inCallback = false;
    });
    e->noDiscovery = true;
    ASSERT_TRUE(e->Start());
    e->update();
    ASSERT_TRUE(waitFor([&] { return inCallback.load(); }));
    stopping = true;
    e->Stop();
    EXPECT_FALSE(inCallback) << "Stop returned while the refresh task still ran";
    EXPECT_EQ(threadCount(), before) << "a task of the engine outlived Stop";
}

TEST(EngineTasks, StopDuringPullsScansServingAndDiscoveryJoinsEveryTask) {
    QM_NETLAB(lab, 1);
    TempDir data, home;
    Folder big = testFolder(home / "Big", "Big");
    for (int i = 0; i < 20000; i++)
        writeOld(big.Path + "/d" + std::to_string(i % 100) + "/f" + std::to_string(i), "");
    // ThreadSanitizer starts a thread of its own at the first thread the
    // process makes: make one first, so that it is counted in before.
    std::thread([] {}).join();
    const int before = threadCount();

    std::shared_ptr<Engine> e;
    lab->run(0, [&] {
        // Everything of the engine lives in the lab's host: its beacons go
        // nowhere else.
        e = newEngine(data.path(), testConfig(data.path(), "here", "pw", {big}), nullptr);
        ASSERT_TRUE(e->Start());
    });
    ASSERT_TRUE(e);
    // A pull waits in a handshake that never comes, a served connection waits
    // for its client's proof, and the folder task scans.
    lab->run(0, [&] {
        SilentListener inLab;
        e->setResolver([id = big.ID, port = inLab.port](const std::string&) {
            return std::optional<Peer>(fakePeer(id, port));
        });
        auto notified = Clock::now();
        e->notifyPeer(fakePeer(big.ID, inLab.port));
        ASSERT_TRUE(inLab.waitConnected());
        auto client = connectTCP("127.0.0.1", e->sessionPort(), 5s);
        ASSERT_TRUE(client);
        client->setDeadline(Clock::now() + 5s);
        BufReader r(*client, 4096);
        ASSERT_TRUE(readMsg(r));  // its hello: the connection is being served

        e->Stop();
        // The pull and the served connection would have waited out their
        // handshakes, which began after notified.
        EXPECT_LT(Clock::now(), notified + kHandshakeTimeout) << "Stop waited for a pull or a session to end";
    });
    EXPECT_EQ(threadCount(), before) << "a task of the engine outlived Stop";
    EXPECT_FALSE(e->HasFolder("nothing")) << "the views still answer after Stop";
}

TEST(EngineTasks, APeerFileArrivesWhileAFloodOfPeersPointsAtASilentAddress) {
    TempDir dataA, dataB, home;
    // What the resolver reads outlives the engines, whose pulls call it until
    // they stop.
    SilentListener silent;
    std::mutex mu;
    std::map<std::string, Peer> seen;  // what discovery would hold
    Folder shared = testFolder(home / "A", "Shared");
    Folder mirror{shared.ID, "Shared", home / "B", ""};
    writeOld(shared.Path + "/real.txt", "from a real peer");
    fs::create_directories(mirror.Path);
    auto a = newEngine(dataA.path(), testConfig(dataA.path(), "alpha", "pw", {shared}), nullptr);
    auto b = newEngine(dataB.path(), testConfig(dataB.path(), "beta", "pw", {mirror}), nullptr);
    a->noDiscovery = b->noDiscovery = true;
    ASSERT_TRUE(a->Start());
    ASSERT_TRUE(b->Start());
    ASSERT_TRUE(indexed(*a, shared.ID, "real.txt"));

    b->setResolver([&](const std::string& id) -> std::optional<Peer> {
        std::lock_guard lk(mu);
        auto it = seen.find(id);
        if (it == seen.end()) return std::nullopt;
        return it->second;
    });
    auto beacon = [&](Peer p) {
        {
            std::lock_guard lk(mu);
            seen[p.ID] = p;
        }
        b->notifyPeer(std::move(p));
    };
    for (int i = 0; i < 3000; i++) beacon(fakePeer(shared.ID, silent.port));
    ASSERT_TRUE(silent.waitConnected());
    beacon(peerOf(*a, "127.0.0.2"));  // the real peer is another host than the flood
    for (int i = 0; i < 3000; i++) beacon(fakePeer(shared.ID, silent.port));
    EXPECT_TRUE(waitFor([&] { return fs::exists(mirror.Path + "/real.txt"); }))
        << "the real peer's pull waited behind the silent address: " << b->Status(shared.ID);
}

// The engine's bookkeeping of peers, with a clock the test moves.
struct PeerTableTest : ::testing::Test {
    HandClock clock;
    TempDir data, home;
    Folder folder = testFolder(home / "Mirror", "Mirror");
    int64_t t0 = nowNanos() - 3600'000'000'000LL;
    ScriptedPeer peer{"pw"};
    ScriptedPeer busy{"pw", "127.0.0.3"};
    std::shared_ptr<Engine> e;
    void SetUp() override {
        fs::create_directories(folder.Path);
        peer.addFile("a.txt", "aaa", t0);
        busy.name = "busy";
        busy.addFile("b.txt", "bbb", t0);
        e = newEngine(data.path(), testConfig(data.path(), "here", "pw", {folder}), nullptr, clock.times());
        e->noDiscovery = true;
        ASSERT_TRUE(e->Start());
        e->setResolver([this](const std::string& id) -> std::optional<Peer> {
            if (id == peer.id) return peer.peer(folder.ID, 1);
            if (id == busy.id) return busy.peer(folder.ID, 1);
            return std::nullopt;
        });
    }
    void TearDown() override {
        busy.release();
        if (e) e->Stop();
    }
};

TEST_F(PeerTableTest, APeerSilentForLongIsRememberedForTheRun) {
    LogCapture log;
    e->notifyPeer(peer.peer(folder.ID, 1));
    ASSERT_TRUE(waitFor([&] { return e->Status(folder.ID) == "Up to date"; }));
    // Silent for an hour (its Wi-Fi dropped), it comes back with the
    // generation already pulled: nothing is logged or fetched.
    clock.advance(1h);
    std::this_thread::sleep_for(300ms);  // any periodic work of the engine sees the silence
    e->setStatus(folder.ID, "marker");
    e->notifyPeer(peer.peer(folder.ID, 1));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log.count("found \"scripted\""), 1);
    EXPECT_EQ(peer.connections(), 1) << "its index was fetched again";
    EXPECT_EQ(e->Status(folder.ID), "marker");
}

TEST_F(PeerTableTest, AFullTableForgetsThePeerSilentLongestWithoutAJob) {
    LogCapture log;
    e->notifyPeer(peer.peer(folder.ID, 1));
    ASSERT_TRUE(waitFor([&] { return e->Status(folder.ID) == "Up to date"; }));
    clock.advance(1s);
    busy.hold();
    e->notifyPeer(busy.peer(folder.ID, 1));
    ASSERT_TRUE(busy.waitHeld());  // its pull is under way
    for (size_t i = 0; i < kMaxPeers - 2; i++) {
        clock.advance(1ms);
        e->notifyPeer(Peer{randomID(), "filler", "127.0.0.1", 9, {}, {}});
    }
    EXPECT_EQ(log.count("found \"scripted\""), 1);
    // The table is full: a newcomer takes the place of the peer silent the
    // longest that has no job; the one whose pull runs stays.
    e->notifyPeer(Peer{randomID(), "newcomer", "127.0.0.1", 9, {}, {}});
    e->notifyPeer(busy.peer(folder.ID, 1));
    EXPECT_EQ(log.count("found \"busy\""), 1);
    e->notifyPeer(peer.peer(folder.ID, 1));
    EXPECT_EQ(log.count("found \"scripted\""), 2);
}

// The peer whose pull runs stays in a full table also when it is the one
// silent the longest: the pull's outcome lands in the record that its next
// beacon finds.
TEST_F(PeerTableTest, APeerWhosePullRunsStaysAlsoWhenItIsSilentLongest) {
    Folder second = testFolder(home / "Second", "Second");
    ASSERT_TRUE(e->AddFolder(second));
    LogCapture log;
    busy.hold();
    e->notifyPeer(busy.peer(folder.ID, 1));
    ASSERT_TRUE(busy.waitHeld());  // its pull is under way, and no peer has been silent longer
    for (size_t i = 0; i < kMaxPeers + 10; i++) {
        clock.advance(1ms);
        e->notifyPeer(Peer{randomID(), "filler", "127.0.0.1", 9, {}, {}});
    }
    busy.release();
    ASSERT_TRUE(waitFor([&] { return e->Status(folder.ID) == "Up to date"; }));

    // Its next beacon: the first folder's generation is the one pulled, the
    // second folder's is new. Pulls from one address run in the order queued,
    // so a pull of the first folder would come before the second's.
    Peer both = busy.peer(folder.ID, 1);
    both.Folders.push_back({second.ID, "Second", "", 1});
    e->notifyPeer(both);
    EXPECT_EQ(log.count("found \"busy\""), 1) << "the peer was forgotten while its pull ran";
    ASSERT_TRUE(waitFor([&] { return e->Status(second.ID) == "Up to date"; })) << e->Status(second.ID);
    EXPECT_EQ(busy.connections(), 2) << "the generation its pull brought was forgotten";
}

TEST_F(PeerTableTest, ABackoffHoldsForItsTimeAndThenLetsTheNextBeaconThrough) {
    LogCapture log;
    auto l = listenTCP(0, "127.0.0.1");
    ASSERT_TRUE(l);
    int dead = (*l)->port();
    l->reset();  // nothing listens there any more
    // Shared with the resolver, which the engine may call until TearDown
    // stops it, after this body's locals are gone.
    auto p = std::make_shared<Peer>(fakePeer(folder.ID, dead));
    e->setResolver([p](const std::string&) { return std::optional<Peer>(*p); });
    e->notifyPeer(*p);
    ASSERT_TRUE(waitFor([&] { return log.has("(retry in 10s)"); }));
    clock.advance(9s);
    p->Folders[0].Gen = 2;
    e->notifyPeer(*p);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log.count("sync with fake failed"), 1) << "a job was queued during the back-off";
    clock.advance(2s);
    e->notifyPeer(*p);
    EXPECT_TRUE(waitFor([&] { return log.has("(retry in 20s)"); }));
    EXPECT_EQ(log.count("found \"fake\""), 1);
}

TEST(EngineTimers, FoldersAreRescannedAndTheTrashIsPrunedOnTheirPeriods) {
    TempDir data, home, elsewhere;
    Folder folder = testFolder(home / "F", "F");
    writeOld(folder.Path + "/a.txt", "one");
    auto e = newEngine(data.path(), testConfig(data.path(), "here", "pw", {folder}), nullptr,
                       EngineTimes{.rescan = 300ms, .pruneTrash = 300ms});
    e->noDiscovery = true;
    ASSERT_TRUE(e->Start());
    ASSERT_TRUE(indexed(*e, folder.ID, "a.txt"));

    // Changed through a second name outside the folder, the file raises no
    // event where the folder is watched: only a periodic scan sees it.
    fs::create_hard_link(folder.Path + "/a.txt", elsewhere / "link");
    writeOld(elsewhere / "link", "changed size");
    EXPECT_TRUE(waitFor([&] { return folderOf(*e, folder.ID)->snapshot().at("a.txt").Size == 12; }));

    // A trash file more than 30 days old, put there after the start.
    std::string old = trashDir(data.path(), folder.ID) + "/old (2020-01-01 00-00-00).txt";
    writeFile(old, "old");
    setMTime(old, nowNanos() - 40LL * 24 * 3600 * 1'000'000'000LL);
    EXPECT_TRUE(waitFor([&] { return !fs::exists(old); }));
}

TEST(EngineLocks, BeaconsAndViewsDoNotWaitForAFolderLock) {
    TempDir data, home;
    Folder folder = testFolder(home / "F", "F");
    fs::create_directories(folder.Path);
    auto e = newEngine(data.path(), testConfig(data.path(), "here", "pw", {folder}), nullptr);
    e->noDiscovery = true;
    ASSERT_TRUE(e->Start());
    auto fs = folderOf(*e, folder.ID);
    ASSERT_TRUE(fs);
    int64_t gen = fs->Gen();

    // The folder lock held as a long scan holds it.
    std::unique_lock scanning(fs->mu);
    auto done = std::async(std::launch::async, [&] {
        beacon b = e->buildBeacon();
        EXPECT_EQ((*b.Folders)[0].Gen, gen);
        EXPECT_EQ(e->Folders().size(), 1u);
        EXPECT_EQ(e->Status(folder.ID), "Waiting for other computers");
        EXPECT_TRUE(e->NetworkFolders().empty());
        EXPECT_TRUE(e->PeerNames().empty());
    });
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready) << "a view waited for the folder lock";
    scanning.unlock();
    done.wait();
}

}  // namespace
}  // namespace qm::test
