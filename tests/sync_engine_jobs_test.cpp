// Sync jobs and pulls: two real engines on loopback, and scripted peers for
// the failures that a real engine would not produce on demand.
#include "sync/engine.h"
#include "sync/fileio.h"
#include "sync/utf8.h"
#include "tests/sync_engine_support.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <optional>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::test {
namespace {

namespace fs = std::filesystem;

TEST(WorkOrder, DirectoryTombstonesComeLastDeepestFirst) {
    Entry file{1, 1}, gone{0, 1, true, true};
    Files index = {{"b", file}, {"a", gone}, {"a/x", file}, {"a/y", gone}, {"c/d/e", gone}};
    std::vector<const Files::value_type*> items;
    for (auto it = index.rbegin(); it != index.rend(); ++it) items.push_back(&*it);
    sortWork(items);
    std::vector<std::string> order;
    for (auto* item : items) order.push_back(item->first);
    EXPECT_EQ(order, (std::vector<std::string>{"a/x", "b", "c/d/e", "a/y", "a"}));
}

TEST(Backoff, DoublesFromTenSecondsUpToTwoMinutesForty) {
    struct Case {
        int fails;
        std::string text;
    } cases[] = {{1, "10s"}, {2, "20s"}, {3, "40s"}, {4, "1m20s"}, {5, "2m40s"}, {6, "2m40s"}, {40, "2m40s"}};
    for (auto& c : cases) EXPECT_EQ(minSec(backoff(c.fails)), c.text) << c.fails;
}

TEST(ConnErrors, OnlyThoseThatLeaveTheSessionUnusable) {
    struct Case {
        Error e;
        bool conn;
    } cases[] = {
        {Error{"read: connection reset by peer", ErrKind::Net}, true},
        {Error{"EOF", ErrKind::Eof}, true},
        {Error{"unexpected EOF", ErrKind::UnexpectedEof}, true},
        {Error{"transfer: write x: no space left on device", ErrKind::Transfer}, true},
        {Error{"message too large", ErrKind::Frame}, true},
        {Error{"invalid JSON", ErrKind::Frame}, true},
        // The kind decides, never the text: a local path or a peer's refusal
        // may say anything.
        {Error{"open /home/u/transfer: notes/a.txt: permission denied"}, false},
        {Error{"transfer: no such file"}, false},
        {Error{"file changed, try again"}, false},
        {Error{"no such file"}, false},
        {Error{"unexpected reply"}, false},
        {Error{"a folder with that name is in the way"}, false},
    };
    for (auto& c : cases) EXPECT_EQ(isConnError(c.e), c.conn) << c.e.text;
}

struct PullTest : ::testing::Test {
    TempDir dataA, dataB, home;
    Folder shared = testFolder(home / "A/Shared", "Shared");
    Folder mirror = Folder{shared.ID, "Shared", home / "B/Shared", ""};
    std::shared_ptr<Engine> a, b;
    bool peerVisible = true;

    void startBoth() {
        fs::create_directories(shared.Path);
        fs::create_directories(mirror.Path);
        a = newEngine(dataA.path(), testConfig(dataA.path(), "alpha", "pw", {shared}), nullptr);
        b = newEngine(dataB.path(), testConfig(dataB.path(), "beta", "pw", {mirror}), nullptr);
        a->noDiscovery = b->noDiscovery = true;
        ASSERT_TRUE(a->Start());
        ASSERT_TRUE(b->Start());
        b->setResolver([this, weak = std::weak_ptr<Engine>(a)](const std::string&) -> std::optional<Peer> {
            auto ea = weak.lock();
            if (!ea || !peerVisible) return std::nullopt;
            return peerOf(*ea);
        });
    }
    void TearDown() override {
        if (a) a->Stop();
        if (b) b->Stop();
    }
    bool settled(const std::string& text = "Up to date") {
        return waitFor([&] { return b->Status(shared.ID) == text; });
    }
};

TEST_F(PullTest, ChangesReachTheOtherEngine) {
    writeOld(shared.Path + "/new.txt", "new");
    writeOld(shared.Path + "/sub/inner.txt", "inner");
    fs::create_directories(shared.Path + "/empty");
    writeOld(mirror.Path + "/old.txt", "made on B");
    startBoth();
    ASSERT_TRUE(indexed(*a, shared.ID, "sub/inner.txt"));
    ASSERT_TRUE(indexed(*b, shared.ID, "old.txt"));
    // A deleted a file that B still has, recorded after B's version.
    writeOld(shared.Path + "/old.txt", "made on B");
    ASSERT_TRUE(indexed(*a, shared.ID, "old.txt"));
    fs::remove(shared.Path + "/old.txt");
    folderOf(*a, shared.ID)->requestScan();
    ASSERT_TRUE(waitFor([&] { return folderOf(*a, shared.ID)->snapshot().at("old.txt").Deleted; }));

    b->notifyPeer(peerOf(*a));
    ASSERT_TRUE(settled());
    EXPECT_EQ(readFile(mirror.Path + "/new.txt"), "new");
    EXPECT_EQ(readFile(mirror.Path + "/sub/inner.txt"), "inner");
    EXPECT_TRUE(fs::is_directory(mirror.Path + "/empty"));
    EXPECT_FALSE(fs::exists(mirror.Path + "/old.txt"));
    // B made the last change to the deleted file, so its copy is in the trash.
    std::string trash = trashDir(dataB.path(), shared.ID);
    EXPECT_TRUE(fs::exists(trash) && !fs::is_empty(trash));
    Files got = folderOf(*b, shared.ID)->snapshot();
    EXPECT_EQ(got.at("new.txt").Origin, a->config().DeviceID);
    // The pull's result is saved.
    EXPECT_NE(readFile(indexPath(dataB.path(), shared.ID)).find("new.txt"), std::string::npos);
}

TEST_F(PullTest, RememberedGenerationsQueueNothing) {
    writeOld(shared.Path + "/x.txt", "x");
    startBoth();
    ASSERT_TRUE(indexed(*a, shared.ID, "x.txt"));
    Peer p = peerOf(*a);
    b->notifyPeer(p);
    ASSERT_TRUE(settled());
    b->setStatus(shared.ID, "marker");
    b->notifyPeer(p);  // same generation
    Peer other = p;
    other.Folders[0].ID = "00000000000000aa";  // not synced here
    other.Folders[0].Gen = 12345;
    b->notifyPeer(other);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(b->Status(shared.ID), "marker");
}

TEST_F(PullTest, NeverSyncedFolderAtGenerationZeroQueuesNothing) {
    startBoth();
    Peer p = peerOf(*a);
    p.Folders[0].Gen = 0;
    b->notifyPeer(p);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(b->Status(shared.ID), "Waiting for other computers");
}

TEST_F(PullTest, APeerGoneBeforeItsJobRunsLeavesNoTrace) {
    startBoth();
    LogCapture log;
    peerVisible = false;
    b->notifyPeer(peerOf(*a));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(b->Status(shared.ID), "Waiting for other computers");
    EXPECT_FALSE(log.has("sync with"));
}

TEST_F(PullTest, BackoffGrowsAndASuccessResetsIt) {
    startBoth();
    LogCapture log;
    Peer p = peerOf(*a);
    b->notifyPeer(p);  // first sight
    ASSERT_TRUE(settled());
    EXPECT_EQ(log.count("found \"alpha\" at 127.0.0.1:"), 1);

    // The peer's port now leads nowhere.
    auto l = listenTCP(0, "127.0.0.1");
    ASSERT_TRUE(l);
    int dead = (*l)->port();
    (*l)->close();
    l->reset();
    b->setResolver([this, dead](const std::string&) -> std::optional<Peer> {
        Peer q = peerOf(*a);
        q.Port = dead;
        return q;
    });
    struct Step {
        const char* wait;
        int seen;  // lines with that wait so far
    } steps[] = {{"10s", 1}, {"20s", 1}, {"40s", 1}, {"1m20s", 1}, {"2m40s", 1}, {"2m40s", 2}};
    for (auto& s : steps) {
        b->syncWith(job{p.ID, shared.ID, 99});
        EXPECT_EQ(log.count(std::string("(retry in ") + s.wait + ")"), s.seen) << s.wait;
    }
    EXPECT_TRUE(b->Status(shared.ID).starts_with("Problem talking to alpha: ")) << b->Status(shared.ID);
    EXPECT_TRUE(log.has("[Shared] sync with alpha failed: "));

    // During the back-off a new generation queues nothing.
    writeOld(shared.Path + "/late.txt", "late");
    ASSERT_TRUE(indexed(*a, shared.ID, "late.txt"));
    b->setResolver([this](const std::string&) -> std::optional<Peer> { return peerOf(*a); });
    b->notifyPeer(peerOf(*a));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(mirror.Path + "/late.txt"));

    // A success sets the count back: the next failure waits 10 s again.
    b->syncWith(job{p.ID, shared.ID, 100});
    EXPECT_EQ(b->Status(shared.ID), "Up to date");
    EXPECT_TRUE(fs::exists(mirror.Path + "/late.txt"));
    b->setResolver([this, dead](const std::string&) -> std::optional<Peer> {
        Peer q = peerOf(*a);
        q.Port = dead;
        return q;
    });
    LogCapture again;
    b->syncWith(job{p.ID, shared.ID, 101});
    EXPECT_TRUE(again.has("(retry in 10s)"));
}

// A time on a whole second (no nanoseconds: an unpacked archive, a download,
// a FAT drive) is kept as it is: in the file that arrives, in the index and
// in its saved file; and the pull back finds nothing newer, so the computer
// the file came from keeps its version, its time and an empty trash.
TEST_F(PullTest, AWholeSecondTimeIsKeptThroughARoundTrip) {
    constexpr int64_t kSecond = 1'000'000'000;
    const struct Case {
        std::string rel;
        int64_t mtime;
    } cases[] = {
        {"a-minute-ago.txt", (nowNanos() / kSecond - 60) * kSecond},
        {"y2k.txt", 946'684'800 * kSecond},  // 2000-01-01 00:00:00 UTC
    };
    for (const auto& c : cases) {
        writeFile(shared.Path + "/" + c.rel, c.rel);
        setMTime(shared.Path + "/" + c.rel, c.mtime);
    }
    startBoth();
    for (const auto& c : cases) ASSERT_TRUE(indexed(*a, shared.ID, c.rel)) << c.rel;
    a->setResolver([weak = std::weak_ptr<Engine>(b)](const std::string&) -> std::optional<Peer> {
        auto eb = weak.lock();
        if (!eb) return std::nullopt;
        return peerOf(*eb);
    });
    auto mtimeOf = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return mtimeNanos(st);
    };
    const std::string& idA = a->config().DeviceID;

    b->notifyPeer(peerOf(*a));
    ASSERT_TRUE(settled());
    // Each file of root holds its name and its whole-second time, which the
    // index holds too, with A as its origin.
    auto kept = [&](const std::string& root, Files index) {
        for (const auto& c : cases) {
            SCOPED_TRACE(root + "/" + c.rel);
            EXPECT_EQ(readFile(root + "/" + c.rel), c.rel);
            EXPECT_EQ(mtimeOf(root + "/" + c.rel), c.mtime);
            EXPECT_EQ(index[c.rel].MTime, c.mtime);
            EXPECT_EQ(index[c.rel].Origin, idA);
        }
    };
    kept(mirror.Path, folderOf(*b, shared.ID)->snapshot());
    Files saved = newFolderState(dataB.path(), mirror, b->config().DeviceID, nullptr)->snapshot();
    for (const auto& c : cases) EXPECT_EQ(saved[c.rel].MTime, c.mtime) << c.rel;

    // The way back: A pulls from B, and B's entries win nothing there.
    a->notifyPeer(peerOf(*b));
    ASSERT_TRUE(waitFor([&] { return a->Status(shared.ID) == "Up to date"; })) << a->Status(shared.ID);
    kept(shared.Path, folderOf(*a, shared.ID)->snapshot());
    std::string trash = trashDir(dataA.path(), shared.ID);
    EXPECT_TRUE(!fs::exists(trash) || fs::is_empty(trash));
}

struct ScriptedPullTest : ::testing::Test {
    TempDir data, home, outside;
    Folder folder = testFolder(home / "Mirror", "Mirror");
    std::optional<SmallDisk> disk;  // goes after the engine has stopped
    ScriptedPeer peer{"pw"};
    std::shared_ptr<Engine> e;
    int64_t t0 = nowNanos() - 3600'000'000'000LL;

    void start() {
        fs::create_directories(folder.Path);
        e = newEngine(data.path(), testConfig(data.path(), "here", "pw", {folder}), nullptr);
        e->noDiscovery = true;
        ASSERT_TRUE(e->Start());
        e->setResolver([this](const std::string&) { return std::optional<Peer>(peer.peer(folder.ID, 1)); });
    }
    void TearDown() override {
        if (e) e->Stop();
    }
    bool noTransferFiles() { return transferFiles(folder.Path).empty(); }
    // The peer's blocker/big.bin cannot be put in place (blocker is a file
    // here) and is too long to read through: its body is left unread and the
    // connection dropped, so the n small files after it, whose names this
    // returns, need a dial again.
    std::vector<std::string> filesAfterADroppedConnection(int n) {
        peer.addFile("blocker/big.bin", std::string(kDrainLimit + (1 << 20), 'b'), t0);
        writeOld(folder.Path + "/blocker", "a file where the peer has a folder");
        std::vector<std::string> after;
        for (int i = 0; i < n; i++) {
            after.push_back(fmt::format("c{:03}", i));
            peer.addFile(after.back(), "c", t0);
        }
        return after;
    }
};

TEST_F(ScriptedPullTest, ARefusedFileDoesNotStopThePull) {
    peer.addFile("a.txt", "aaa", t0);
    peer.addFile("b.txt", "bbb", t0);
    peer.addFile("c.txt", "ccc", t0);
    peer.replies["b.txt"].refusal = "file changed, try again";
    start();
    e->notifyPeer(peer.peer(folder.ID, 1));
    ASSERT_TRUE(waitFor([&] { return e->Status(folder.ID).starts_with("Problem"); }));
    EXPECT_EQ(e->Status(folder.ID), "Problem talking to scripted: b.txt: file changed, try again");
    EXPECT_EQ(readFile(folder.Path + "/a.txt"), "aaa");
    EXPECT_EQ(readFile(folder.Path + "/c.txt"), "ccc");
    EXPECT_FALSE(fs::exists(folder.Path + "/b.txt"));
}

TEST_F(ScriptedPullTest, AFailedPullIsTriedAgainForTheSameGeneration) {
    peer.addFile("a.txt", "aaa", t0);
    peer.replies["a.txt"].refusal = "file changed, try again";
    start();
    e->notifyPeer(peer.peer(folder.ID, 1));
    ASSERT_TRUE(waitFor([&] { return e->Status(folder.ID).starts_with("Problem"); }));

    // The same peer, now serving the file, still announces generation 1: once
    // the back-off (10 s) is over, its next beacon brings the pull again.
    auto healed = std::make_shared<ScriptedPeer>("pw");
    healed->id = peer.id;
    healed->addFile("a.txt", "aaa", t0);
    e->setResolver([healed, id = folder.ID](const std::string&) { return std::optional<Peer>(healed->peer(id, 1)); });
    ASSERT_TRUE(waitFor(
        [&] {
            e->notifyPeer(healed->peer(folder.ID, 1));
            return fs::exists(folder.Path + "/a.txt");
        },
        30s));
    EXPECT_TRUE(waitFor([&] { return e->Status(folder.ID) == "Up to date"; }));
}

TEST_F(ScriptedPullTest, StatusCountsTheItemsFromOneToN) {
    for (std::string name : {"a.txt", "b.txt", "c.txt"}) peer.addFile(name, name, t0);
    start();
    peer.hold();
    e->notifyPeer(peer.peer(folder.ID, 1));
    peer.allow(1);  // the index
    for (int i = 1; i <= 3; i++) {
        std::string want = "Syncing with scripted (" + std::to_string(i) + " of 3)";
        EXPECT_TRUE(waitFor([&] { return e->Status(folder.ID) == want; })) << want << ", not " << e->Status(folder.ID);
        peer.allow(1);  // the item's file
    }
    EXPECT_TRUE(waitFor([&] { return e->Status(folder.ID) == "Up to date"; }));
    peer.release();
}

TEST_F(ScriptedPullTest, ACutConnectionStopsThePull) {
    peer.addFile("a.txt", "aaa", t0);
    peer.addFile("b.bin", std::string(1 << 20, 'b'), t0);
    peer.addFile("c.txt", "ccc", t0);
    peer.index["z"] = Entry{0, t0, false, true, peer.id};  // a directory: needs no transfer
    peer.replies["b.bin"].cut = true;
    start();
    LogCapture log;
    e->notifyPeer(peer.peer(folder.ID, 1));
    ASSERT_TRUE(waitFor([&] { return e->Status(folder.ID).starts_with("Problem"); }));
    EXPECT_TRUE(e->Status(folder.ID).starts_with("Problem talking to scripted: b.bin: transfer: "))
        << e->Status(folder.ID);
    EXPECT_EQ(peer.asked(), (std::vector<std::string>{"a.txt", "b.bin"}));
    EXPECT_EQ(readFile(folder.Path + "/a.txt"), "aaa");
    EXPECT_FALSE(fs::exists(folder.Path + "/b.bin"));
    // Nothing after the cut was tried: the rest waits for the next pull.
    EXPECT_FALSE(log.has("c.txt"));
    EXPECT_FALSE(fs::exists(folder.Path + "/z"));
    EXPECT_TRUE(noTransferFiles());
    // What was applied is saved.
    EXPECT_NE(readFile(indexPath(data.path(), folder.ID)).find("a.txt"), std::string::npos);
}

TEST_F(ScriptedPullTest, AFrameThatCannotBeReadStopsThePull) {
    peer.addFile("a.txt", "aaa", t0);
    peer.addFile("b.txt", "bbb", t0);
    peer.addFile("c.txt", "ccc", t0);
    peer.replies["b.txt"].oversized = true;
    start();
    LogCapture log;
    e->notifyPeer(peer.peer(folder.ID, 1));
    ASSERT_TRUE(waitFor([&] { return e->Status(folder.ID).starts_with("Problem"); }));
    EXPECT_EQ(e->Status(folder.ID), "Problem talking to scripted: b.txt: message too large");
    // The stream is out of step after the refused frame: the pull ends there
    // (requests sent ahead of it go unanswered), and no follow-on error is
    // reported.
    ASSERT_TRUE(waitFor([&] { return log.has("sync with"); }));
    EXPECT_EQ(log.count("[Mirror] "), 2);  // the item and the failed sync
    EXPECT_EQ(readFile(folder.Path + "/a.txt"), "aaa");
    EXPECT_FALSE(fs::exists(folder.Path + "/c.txt"));
}

TEST_F(ScriptedPullTest, APeersTextCannotForgeLogLines) {
    peer.name = "evil \"q\"\xff\n2026/01/01 00:00:00 forged";
    peer.addFile("bad\nname.txt", "x", t0);
    peer.replies["bad\nname.txt"].refusal = "no\nsuch file";
    start();
    LogCapture log;
    e->notifyPeer(peer.peer(folder.ID, 1));
    ASSERT_TRUE(waitFor([&] { return log.has("sync with"); }));
    EXPECT_TRUE(log.has(" [Mirror] bad\\nname.txt: no\\nsuch file\n"));
    EXPECT_TRUE(log.has(" [Mirror] sync with evil \"q\"\\xff\\n2026/01/01 00:00:00 forged failed: bad\\nname.txt: "
                        "no\\nsuch file (retry in 10s)\n"));
    EXPECT_TRUE(log.has(" found \"evil \\\"q\\\"\\xff\\n2026/01/01 00:00:00 forged\" at "));
}

// A peer's reason for a refusal is cut where it is read: a 1 MiB one (no
// reason of ours comes near) makes a short status text and short log lines,
// cut between characters and marked as cut. Much larger ones only make the
// read slower, which a busy machine under a sanitizer would feel.
TEST_F(ScriptedPullTest, APeersLongRefusalIsCutWhereItIsRead) {
    peer.addFile("a.txt", "aaa", t0);
    std::string huge;
    while (huge.size() < (1u << 20)) huge += "refus\u00e9 ";
    peer.replies["a.txt"].refusal = huge;
    start();
    LogCapture log;
    e->notifyPeer(peer.peer(folder.ID, 1));
    ASSERT_TRUE(waitFor([&] { return log.has("sync with"); }, 60s));
    std::string status = e->Status(folder.ID);
    EXPECT_TRUE(status.starts_with("Problem talking to scripted: a.txt: refus\u00e9 refus\u00e9 "))
        << status.substr(0, 100);
    EXPECT_TRUE(status.ends_with("\u2026")) << status;
    EXPECT_TRUE(validUTF8(status));
    EXPECT_LT(status.size(), 300u);
    EXPECT_LT(log.longest(), 500u);
}

TEST_F(ScriptedPullTest, PathsWithANulInAPeerIndexTouchNothing) {
    // "..\0x" is ".." where the system reads it: each would reach home.
    writeFile(home / "victim.txt", "keep");
    writeFile(home / "overwrite.txt", "keep");
    int64_t later = nowNanos();
    std::string up("..\0x/", 5);
    peer.addFile(up + "overwrite.txt", "evil", later - 10'000'000'000LL);
    peer.addFile(up + "planted.txt", "evil", later - 10'000'000'000LL);
    peer.index[up + "victim.txt"] = Entry{0, later, false, true, peer.id};  // a directory
    peer.index[up + "gone.txt"] = Entry{0, later, true, false, peer.id};   // a deletion
    peer.index[std::string("a\0", 2)] = Entry{0, later, false, true, peer.id};
    peer.addFile("fine.txt", "fine", t0);
    start();
    e->notifyPeer(peer.peer(folder.ID, 1));
    ASSERT_TRUE(waitFor([&] { return e->Status(folder.ID) == "Up to date"; }));
    EXPECT_EQ(readFile(home / "victim.txt"), "keep");
    EXPECT_EQ(readFile(home / "overwrite.txt"), "keep");
    EXPECT_FALSE(fs::exists(home / "planted.txt"));
    EXPECT_FALSE(fs::exists(folder.Path + "/a"));
    EXPECT_EQ(peer.asked(), (std::vector<std::string>{"fine.txt"}));
    Files got = folderOf(*e, folder.ID)->snapshot();
    EXPECT_EQ(got.size(), 1u);
}

// Failures of this computer, before or while a file's contents arrive, fail
// that file alone: a small file, one whose rest is read off, and one whose
// rest is not worth reading (the pull dials again). Later files still arrive.
TEST_F(ScriptedPullTest, ItemsThatFailHereFailAlone) {
    fs::create_directories(folder.Path);
    fs::create_directory_symlink(outside.path(), folder.Path + "/a-link");
    writeOld(folder.Path + "/b-file", "a file where a folder should be");
    writeOld(folder.Path + "/c-file", "another one");
    peer.addFile("a-link/small.txt", "small", t0);
    peer.addFile("b-file/mid.bin", std::string(2 << 20, 'm'), t0);
    peer.addFile("c-file/huge.bin", std::string(kDrainLimit + (1 << 20), 'h'), t0);
    peer.addFile("d.txt", "ddd", t0);
    peer.addFile("e.bin", std::string(3 << 20, 'e'), t0);
    LogCapture log;
    start();
    e->notifyPeer(peer.peer(folder.ID, 1));
    ASSERT_TRUE(waitFor([&] { return e->Status(folder.ID).starts_with("Problem"); }));
    EXPECT_EQ(e->Status(folder.ID), "Problem talking to scripted: a-link/small.txt: mkdir " + folder.Path +
                                        "/a-link: not a directory");
    EXPECT_EQ(readFile(folder.Path + "/d.txt"), "ddd");
    EXPECT_EQ(fs::file_size(folder.Path + "/e.bin"), 3u << 20);
    EXPECT_TRUE(log.has("[Mirror] b-file/mid.bin: mkdir "));
    EXPECT_TRUE(log.has("[Mirror] c-file/huge.bin: mkdir "));
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_EQ(peer.asked(), (std::vector<std::string>{"a-link/small.txt", "b-file/mid.bin", "c-file/huge.bin",
                                                      "d.txt", "e.bin"}));
    EXPECT_EQ(peer.connections(), 2);
    EXPECT_TRUE(noTransferFiles());
}

TEST_F(ScriptedPullTest, AFullDiskFailsOnlyTheFilesThatDoNotFit) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
    fs::create_directories(folder.Path);
    disk.emplace(folder.Path, 4 << 20);
    ASSERT_TRUE(disk->mounted);
    peer.addFile("a-big.bin", std::string(6 << 20, 'a'), t0);
    peer.addFile("b-huge.bin", std::string(12 << 20, 'b'), t0);
    peer.addFile("c.txt", "ccc", t0);
    peer.addFile("d/e.txt", "eee", t0);
    start();
    e->notifyPeer(peer.peer(folder.ID, 1));
    ASSERT_TRUE(waitFor([&] { return e->Status(folder.ID).starts_with("Problem"); }));
    std::string status = e->Status(folder.ID);
    EXPECT_TRUE(status.starts_with("Problem talking to scripted: a-big.bin: write ")) << status;
    EXPECT_TRUE(status.ends_with(": no space left on device")) << status;
    EXPECT_EQ(readFile(folder.Path + "/c.txt"), "ccc");
    EXPECT_EQ(readFile(folder.Path + "/d/e.txt"), "eee");
    EXPECT_FALSE(fs::exists(folder.Path + "/a-big.bin"));
    EXPECT_FALSE(fs::exists(folder.Path + "/b-huge.bin"));
    EXPECT_TRUE(noTransferFiles());
}

TEST_F(ScriptedPullTest, UnsafePathsInAPeerIndexTouchNothing) {
    writeFile(outside / "victim.txt", "keep");
    std::string rel = fs::relative(outside / "victim.txt", folder.Path).string();
    for (std::string bad : std::vector<std::string>{rel, outside / "victim.txt", "../escape.txt", "a/../../escape.txt", "./x", "a//b"}) {
        peer.index[bad] = Entry{0, nowNanos(), true, false, peer.id};  // a newer deletion
        peer.addFile(bad + "-file", "evil", nowNanos() - 10'000'000'000LL);
    }
    peer.addFile("fine.txt", "fine", t0);
    start();
    e->notifyPeer(peer.peer(folder.ID, 1));
    ASSERT_TRUE(waitFor([&] { return e->Status(folder.ID) == "Up to date"; }));
    EXPECT_EQ(readFile(outside / "victim.txt"), "keep");
    EXPECT_FALSE(fs::exists(home / "escape.txt"));
    EXPECT_FALSE(fs::exists(fs::path(home.path()).parent_path() / "escape.txt"));
    EXPECT_EQ(peer.asked(), (std::vector<std::string>{"fine.txt"}));
    Files got = folderOf(*e, folder.ID)->snapshot();
    EXPECT_EQ(got.size(), 1u);
}

// Paths that the scan here would never record: the pull leaves them out,
// says so in one log line, and touches none of the user's files there. (The
// path too long to be acceptable is left out too, but not counted.)
TEST_F(ScriptedPullTest, NeverSyncedPathsInAPeerIndexAreLeftOutWithOneLogLine) {
    writeOld(folder.Path + "/.git/config", "mine");
    writeOld(folder.Path + "/Thumbs.db", "mine");
    int64_t later = nowNanos() - 5'000'000'000LL;
    std::string deep = "a";
    for (int i = 1; i < 19800; i++) deep += "/a";
    for (std::string rel : {".git/config", "node_modules/lib/index.js", "sub/.git/hooks/post-checkout", "Thumbs.db",
                            "b/.quillmere-tmp-0123456789ab", deep.c_str()})
        peer.addFile(rel, "[core]\n\tfsmonitor = touch /tmp/pwned\n", later);
    peer.index["node_modules"] = Entry{0, later, false, true, peer.id};
    peer.index[".git/hooks"] = Entry{0, later, true, true, peer.id};
    peer.addFile("fine.txt", "fine", t0);
    start();
    LogCapture log;
    e->notifyPeer(peer.peer(folder.ID, 1));
    ASSERT_TRUE(waitFor([&] { return e->Status(folder.ID) == "Up to date"; })) << e->Status(folder.ID);
    EXPECT_EQ(peer.asked(), (std::vector<std::string>{"fine.txt"}));
    EXPECT_EQ(log.count("left out"), 1);
    EXPECT_TRUE(log.has(" [Mirror] left out 7 paths from \"scripted\" that are never synced\n"));
    EXPECT_EQ(readFile(folder.Path + "/.git/config"), "mine");
    EXPECT_EQ(readFile(folder.Path + "/Thumbs.db"), "mine");
    for (const char* rel : {"node_modules", "sub", "a", "b"}) EXPECT_FALSE(fs::exists(folder.Path + "/" + rel)) << rel;
    EXPECT_FALSE(fs::exists(trashDir(data.path(), folder.ID)));
    EXPECT_EQ(readFile(folder.Path + "/fine.txt"), "fine");
}

// A file whose size no file header could announce (past the largest file,
// far past it, or below 0) fails alone, before it is asked for: the files
// around it arrive, and the status shows the problem.
TEST_F(ScriptedPullTest, ASizeNoHeaderCouldAnnounceFailsThatFileAlone) {
    peer.addFile("a.txt", "aaa", t0);
    peer.addFile("b.bin", "bbb", t0);
    peer.index["b.bin"].Size = kMaxFileSize + 1;
    peer.addFile("c.bin", "ccc", t0);
    peer.index["c.bin"].Size = INT64_MAX - 1;
    peer.addFile("d.bin", "ddd", t0);
    peer.index["d.bin"].Size = -1;
    peer.addFile("e.txt", "eee", t0);
    start();
    LogCapture log;
    e->notifyPeer(peer.peer(folder.ID, 1));
    ASSERT_TRUE(waitFor([&] { return log.has("sync with scripted failed"); })) << e->Status(folder.ID);
    EXPECT_EQ(e->Status(folder.ID), "Problem talking to scripted: b.bin: bad file header");
    for (const char* rel : {"b.bin", "c.bin", "d.bin"}) {
        EXPECT_TRUE(log.has(fmt::format(" [Mirror] {}: bad file header\n", rel))) << rel;
        EXPECT_FALSE(fs::exists(folder.Path + "/" + rel)) << rel;
    }
    EXPECT_EQ(peer.asked(), (std::vector<std::string>{"a.txt", "e.txt"}));
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(readFile(folder.Path + "/a.txt"), "aaa");
    EXPECT_EQ(readFile(folder.Path + "/e.txt"), "eee");
}

TEST_F(ScriptedPullTest, JobsForOneKeyCoalesce) {
    peer.addFile("a.txt", "aaa", t0);
    start();
    peer.hold();
    e->notifyPeer(peer.peer(folder.ID, 1));
    ASSERT_TRUE(peer.waitHeld());
    for (int gen = 2; gen < 20; gen++) e->notifyPeer(peer.peer(folder.ID, gen));
    peer.release();
    ASSERT_TRUE(waitFor([&] { return e->Status(folder.ID) == "Up to date"; }));
    // The follow-up comes however long it takes; a third would come soon after.
    EXPECT_TRUE(waitFor([&] { return peer.connections() >= 2; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(peer.connections(), 2);  // the running sync and one follow-up
}

// A worker is counted out when it ends: an engine that has run many more
// pulls in its life than it may run at once still runs the next one.
TEST_F(ScriptedPullTest, PullsGoOnLongAfterTheFirstWorkersEnded) {
    start();
    for (int gen = 1; gen <= 3 * kMaxPullWorkers; gen++) {
        std::string rel = fmt::format("f{:03}", gen);
        peer.change([&] { peer.addFile(rel, rel, t0); });
        e->setStatus(folder.ID, "marker");
        e->notifyPeer(peer.peer(folder.ID, gen));
        ASSERT_TRUE(waitFor([&] { return e->Status(folder.ID) == "Up to date"; }))
            << "pull " << gen << " did not run: " << e->Status(folder.ID);
        EXPECT_EQ(readFile(folder.Path + "/" + rel), rel);
    }
}

// Pulls from slow peers that drip their bodies leave room for a healthy
// one: slow peers on one address take one pull between them, and slow peers
// on addresses of their own take one worker each, with workers to spare.
TEST(SlowPeers, AHealthyPeersFileArrivesWhileSlowPeersDripTheirBodies) {
    struct Case {
        const char* name;
        bool ownAddresses;
    } cases[] = {{"one host, many IDs", false}, {"many slow computers", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data, home;
        Folder folder = testFolder(home / "Mirror", "Mirror");
        fs::create_directories(folder.Path);
        int64_t t0 = nowNanos() - 3600'000'000'000LL;
        std::vector<std::unique_ptr<ScriptedPeer>> slow;
        for (int i = 0; i < 6; i++) {
            std::string ip = c.ownAddresses ? "127.0.0." + std::to_string(10 + i) : "127.0.0.1";
            auto& p = slow.emplace_back(std::make_unique<ScriptedPeer>("pw", ip));
            p->name = "slow";
            p->addFile("slow" + std::to_string(i) + ".bin", std::string(64 << 10, 's'), t0);
            p->replies.begin()->second.drip = true;
        }
        ScriptedPeer healthy("pw", "127.0.0.2");
        healthy.addFile("healthy.txt", "here at once", t0);
        std::map<std::string, Peer> seen;
        for (auto& p : slow) seen[p->id] = p->peer(folder.ID, 1);
        seen[healthy.id] = healthy.peer(folder.ID, 1);

        auto e = newEngine(data.path(), testConfig(data.path(), "here", "pw", {folder}), nullptr);
        e->noDiscovery = true;
        ASSERT_TRUE(e->Start());
        e->setResolver([&](const std::string& id) { return std::optional<Peer>(seen.at(id)); });
        auto midBody = [&] {
            int n = 0;
            for (auto& p : slow) n += p->midBody();
            return n;
        };
        for (auto& p : slow) e->notifyPeer(p->peer(folder.ID, 1));
        int dripping = c.ownAddresses ? 6 : 1;
        ASSERT_TRUE(waitFor([&] { return midBody() == dripping; })) << midBody() << " bodies under way";

        e->notifyPeer(healthy.peer(folder.ID, 1));
        EXPECT_TRUE(waitFor([&] { return fs::exists(folder.Path + "/healthy.txt"); }, 30s))
            << "the healthy peer waited behind the slow ones";
        EXPECT_EQ(midBody(), dripping) << "a slow body ended before the healthy file arrived";

        // The slow peers' files follow once their bodies move.
        for (auto& p : slow) p->finishBodies();
        EXPECT_TRUE(waitFor([&] {
            for (int i = 0; i < 6; i++)
                if (!fs::exists(folder.Path + "/slow" + std::to_string(i) + ".bin")) return false;
            return true;
        }, 30s));
        e->Stop();
    }
}

// An item that fails on every pull (the peer cannot read it here) waits out
// a back-off of its own; the peer's other changes still come at once.
TEST_F(ScriptedPullTest, AnItemThatKeepsFailingHoldsBackNothingElse) {
    HandClock clock;
    peer.addFile("a.txt", "aaa", t0);
    peer.addFile("bad.txt", "bad", t0);
    peer.replies["bad.txt"].refusal = "cannot read file";
    fs::create_directories(folder.Path);
    e = newEngine(data.path(), testConfig(data.path(), "here", "pw", {folder}), nullptr, clock.times());
    e->noDiscovery = true;
    ASSERT_TRUE(e->Start());
    e->setResolver([this](const std::string&) { return std::optional<Peer>(peer.peer(folder.ID, 1)); });
    int64_t gen = 1;
    LogCapture log;
    auto askedFor = [&](const std::string& rel) {
        auto a = peer.asked();
        return std::count(a.begin(), a.end(), rel);
    };

    e->notifyPeer(peer.peer(folder.ID, gen));
    ASSERT_TRUE(waitFor([&] { return log.has("sync with scripted failed"); }));
    EXPECT_EQ(readFile(folder.Path + "/a.txt"), "aaa");
    EXPECT_TRUE(log.has("failed: bad.txt: cannot read file (retry in 10s)"));
    EXPECT_EQ(e->Status(folder.ID), "Problem talking to scripted: bad.txt: cannot read file");

    // An unrelated new file arrives with the peer's next beacon.
    peer.change([&] { peer.addFile("new.txt", "new", t0); });
    gen = 2;
    e->notifyPeer(peer.peer(folder.ID, gen));
    ASSERT_TRUE(waitFor([&] { return fs::exists(folder.Path + "/new.txt"); }))
        << "the peer's next change waited behind the failing item";
    ASSERT_TRUE(waitFor([&] { return peer.connections() == 2 && e->Status(folder.ID).starts_with("Problem"); }));
    EXPECT_EQ(askedFor("bad.txt"), 1) << "the item was tried again before its back-off was over";
    EXPECT_EQ(e->Status(folder.ID), "Problem talking to scripted: bad.txt: cannot read file");

    // Once its back-off is over, a beacon of the same generation tries the
    // item again, and the next back-off is longer.
    clock.advance(11s);
    e->notifyPeer(peer.peer(folder.ID, gen));
    ASSERT_TRUE(waitFor([&] { return askedFor("bad.txt") == 2; }));
    EXPECT_TRUE(waitFor([&] { return log.has("failed: bad.txt: cannot read file (retry in 20s)"); }));

    // Served at last, it arrives at its next turn and the status clears.
    peer.change([&] { peer.replies["bad.txt"].refusal.clear(); });
    clock.advance(21s);
    e->notifyPeer(peer.peer(folder.ID, gen));
    EXPECT_TRUE(waitFor([&] { return fs::exists(folder.Path + "/bad.txt"); }));
    EXPECT_TRUE(waitFor([&] { return e->Status(folder.ID) == "Up to date"; }));
}

TEST_F(ScriptedPullTest, ARemovedFolderStaysRemovedWhileItsPullFinishes) {
    peer.addFile("a.txt", "aaa", t0);
    peer.addFile("b.txt", "bbb", t0);
    start();
    peer.hold();
    e->notifyPeer(peer.peer(folder.ID, 1));
    ASSERT_TRUE(peer.waitHeld());  // the index request waits
    e->RemoveFolder(folder.ID);
    peer.release();
    ASSERT_TRUE(waitFor([&] { return peer.asked().size() == 2; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(fs::exists(indexPath(data.path(), folder.ID)));
    EXPECT_EQ(e->Status(folder.ID), "Waiting for other computers");
    EXPECT_FALSE(e->HasFolder(folder.ID));
}

TEST_F(ScriptedPullTest, ARemovedFolderStaysRemovedWhileItsScanFinishes) {
    for (int i = 0; i < 3000; i++) writeOld(folder.Path + "/d" + std::to_string(i % 30) + "/f" + std::to_string(i), "x");
    start();
    e->RemoveFolder(folder.ID);
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(fs::exists(indexPath(data.path(), folder.ID)));
    EXPECT_EQ(e->Status(folder.ID), "Waiting for other computers");
}

// The names of the entries that came and went in a directory, in the order
// the kernel saw them: the temporary files of a pull, the files renamed into
// place, the deletions and the new directories.
class DirEvents {
public:
    explicit DirEvents(const std::string& dir) : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd, 0);
        EXPECT_GE(inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE), 0);
    }
    ~DirEvents() { close(fd); }
    // Every event so far: its name, and whether it brought the name in.
    std::vector<std::pair<std::string, bool>> read() {
        std::vector<std::pair<std::string, bool>> out;
        alignas(inotify_event) char buf[1 << 16];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                if (ev->len) out.emplace_back(ev->name, (ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0);
                p += sizeof(inotify_event) + ev->len;
            }
        return out;
    }

private:
    int fd;
};

TEST_F(ScriptedPullTest, ADeletionOrADirectoryWaitsForEveryFileBeforeIt) {
    // Small files, which helpers put in place, come before a deletion and a
    // new directory in the order of the pull.
    for (int i = 0; i < 60; i++) peer.addFile(fmt::format("a{:03}", i), "x", t0);
    peer.index["b.txt"] = Entry{.MTime = nowNanos(), .Deleted = true, .Origin = peer.id};
    peer.index["c"] = Entry{.MTime = t0, .Dir = true, .Origin = peer.id};
    writeOld(folder.Path + "/b.txt", "local");
    start();
    ASSERT_TRUE(indexed(*e, folder.ID, "b.txt"));
    DirEvents events(folder.Path);
    e->notifyPeer(peer.peer(folder.ID, 1));
    ASSERT_TRUE(waitFor([&] { return e->Status(folder.ID) == "Up to date"; })) << e->Status(folder.ID);
    EXPECT_FALSE(fs::exists(folder.Path + "/b.txt"));
    EXPECT_TRUE(fs::is_directory(folder.Path + "/c"));
    size_t lastFile = 0, placedFiles = 0, firstOther = SIZE_MAX;
    auto seen = events.read();
    for (size_t i = 0; i < seen.size(); i++) {
        const auto& [name, in] = seen[i];
        if (name.starts_with("a") && in) lastFile = i, placedFiles++;
        if (name == "b.txt" || name == "c") firstOther = std::min(firstOther, i);
    }
    EXPECT_EQ(placedFiles, 60u);
    EXPECT_LT(lastFile, firstOther) << "the deletion or the directory came before a file in front of it";
}

TEST_F(ScriptedPullTest, ADialAgainMidWindowGoesOnFromTheItemWhereTheStreamBroke) {
    // Requests for the small files after big.bin are out when big.bin cannot
    // be put in place (its folder is a file here): its body, too long to
    // read through, is left unread, the connection dropped, and the pull
    // dials again. (big.bin grew after the index was read, which put the
    // small files in its window.)
    peer.addFile("a.txt", "a", t0);
    std::vector<std::string> after = filesAfterADroppedConnection(20);
    peer.index["blocker/big.bin"].Size = 1;
    start();
    ASSERT_TRUE(indexed(*e, folder.ID, "blocker"));
    e->notifyPeer(peer.peer(folder.ID, 1));
    ASSERT_TRUE(waitFor([&] { return e->Status(folder.ID).starts_with("Problem"); }));
    EXPECT_TRUE(e->Status(folder.ID).starts_with("Problem talking to scripted: blocker/big.bin: ")) << e->Status(folder.ID);
    EXPECT_EQ(peer.connections(), 2);
    EXPECT_EQ(peer.askedOn(2), after);  // none skipped, none asked twice
    for (const auto& rel : after) EXPECT_EQ(readFile(folder.Path + "/" + rel), "c") << rel;
    EXPECT_EQ(readFile(folder.Path + "/a.txt"), "a");
}

// The dial again after an item left its connection closed meets a peer whose
// passphrase changed meanwhile: the refused handshake ends the pull as a
// failed session (the peer backs off), not item by item with a dial and a
// back-off for each item left.
TEST_F(ScriptedPullTest, ARefusedHandshakeOnTheDialAgainEndsThePull) {
    std::vector<std::string> after = filesAfterADroppedConnection(5);
    start();
    ASSERT_TRUE(indexed(*e, folder.ID, "blocker"));
    LogCapture log;
    peer.hold();
    e->notifyPeer(peer.peer(folder.ID, 1));
    ASSERT_TRUE(peer.waitHeld());  // the first session is in
    peer.setPassphrase("changed meanwhile");
    peer.release();
    ASSERT_TRUE(waitFor([&] { return log.has("sync with scripted failed"); }));
    EXPECT_TRUE(e->Status(folder.ID).starts_with("Problem talking to scripted: blocker/big.bin: mkdir "))
        << e->Status(folder.ID);
    EXPECT_EQ(peer.connections(), 2);
    EXPECT_EQ(log.count("authentication failed"), 1);
    EXPECT_TRUE(log.has(" [Mirror] c000: authentication failed (different passphrase?)\n"));
    for (const auto& rel : after) EXPECT_FALSE(fs::exists(folder.Path + "/" + rel)) << rel;

    // The peer backs off: a new generation brings no pull now. (A peer of its
    // own at the same address follows it in the queue: once that one is
    // reached, a pull the beacon queued would have run.)
    ScriptedPeer probe("pw");
    e->setResolver([&](const std::string& who) {
        return std::optional<Peer>(who == probe.id ? probe.peer(folder.ID, 1) : peer.peer(folder.ID, 1));
    });
    e->notifyPeer(peer.peer(folder.ID, 2));
    e->notifyPeer(probe.peer(folder.ID, 1));
    ASSERT_TRUE(waitFor([&] { return probe.connections() == 1; }));
    EXPECT_EQ(peer.connections(), 2);
}

// An index message that lists the entries in the order given, a path twice
// if need be.
std::string indexListing(const std::vector<std::pair<std::string, Entry>>& entries) {
    const std::string head = R"({"t":"index","files":{)";
    std::string listed;
    for (const auto& [rel, e] : entries) {
        std::string one = encodeMsg(Msg{.T = "index", .Files = Files{{rel, e}}});
        if (!listed.empty()) listed += ',';
        listed += one.substr(head.size(), one.size() - head.size() - 2);
    }
    return head + listed + "}}";
}

TEST_F(ScriptedPullTest, APathListedTwiceIsDecidedByItsLaterEntry) {
    // Each path is here already, written long ago; the peer lists it twice.
    const Entry newer{.Size = 5, .MTime = nowNanos(), .Origin = peer.id};
    const Entry older{.Size = 5, .MTime = t0 - 3600'000'000'000LL, .Origin = peer.id};
    Entry otherOrigin = newer;
    otherOrigin.Origin = "0123456789abcdef";
    const std::vector<std::string> paths = {"loses-then-wins", "wins-then-loses", "wins-twice"};
    for (const auto& rel : paths) {
        peer.replies[rel].body = "peer!";
        peer.replies[rel].mtime = newer.MTime;
        writeOld(folder.Path + "/" + rel, "local");
    }
    peer.rawIndex = indexListing({{"loses-then-wins", older},
                                  {"wins-then-loses", newer},
                                  {"wins-twice", otherOrigin},
                                  {"loses-then-wins", newer},
                                  {"wins-then-loses", older},
                                  {"wins-twice", newer}});
    start();
    for (const auto& rel : paths) ASSERT_TRUE(indexed(*e, folder.ID, rel)) << rel;
    e->notifyPeer(peer.peer(folder.ID, 1));
    ASSERT_TRUE(waitFor([&] { return e->Status(folder.ID) == "Up to date"; })) << e->Status(folder.ID);
    EXPECT_EQ(peer.asked(), (std::vector<std::string>{"loses-then-wins", "wins-twice"}));
    EXPECT_EQ(readFile(folder.Path + "/loses-then-wins"), "peer!");
    EXPECT_EQ(readFile(folder.Path + "/wins-then-loses"), "local");
    EXPECT_EQ(e->Folders().at(0)->snapshot()["wins-twice"].Origin, peer.id);
}

TEST_F(ScriptedPullTest, SnapshotsWhileAScanAndAPullWrite) {
    // Under ThreadSanitizer: the folder's index is read for snapshots while
    // a pull records what arrives and scans record what they find.
    for (int i = 0; i < 300; i++) peer.addFile(fmt::format("f{:03}", i), "x", t0);
    for (int i = 0; i < 300; i++) writeOld(folder.Path + fmt::format("/local/l{:03}", i), "y");
    start();
    auto fs = e->Folders().at(0);
    e->notifyPeer(peer.peer(folder.ID, 1));
    size_t largest = 0;
    EXPECT_TRUE(waitFor([&] {
        fs->requestScan();
        for (int i = 0; i < 50; i++) largest = std::max(largest, fs->snapshot().size());
        return e->Status(folder.ID) == "Up to date" && fs->snapshot().size() == 601;
    })) << e->Status(folder.ID);
    EXPECT_EQ(largest, 601u);  // the files, the local ones and their folder
}

// A folder of its own and an engine that syncs it, for a case of a table
// that starts from scratch.
struct Mirror {
    TempDir data, home;
    Folder folder = testFolder(home / "Mirror", "Mirror");
    int64_t t0 = nowNanos() - 3600'000'000'000LL;  // long ago
    std::shared_ptr<Engine> e;

    // Starts the engine; peers are found by resolve.
    bool start(PeerLookup resolve, EngineTimes times = {}) {
        fs::create_directories(folder.Path);
        e = newEngine(data.path(), testConfig(data.path(), "here", "pw", {folder}), nullptr, std::move(times));
        e->noDiscovery = true;
        if (auto st = e->Start(); !st) {
            ADD_FAILURE() << st.error().text;
            return false;
        }
        e->setResolver(std::move(resolve));
        return true;
    }
    ~Mirror() {
        if (e) e->Stop();
    }
};

// When several items of one pull fail, the status names the earliest in the
// pull's order, whichever failed first in time. Here a.txt fails last: its
// helper waits for the folder lock (the test holds it) until a later item
// has failed, and then the trash cannot take the version made here that
// a.txt would replace.
TEST(PullStatus, NamesTheEarliestFailingItemInTheOrderNotInTime) {
    struct Case {
        const char* name;
        std::string later;    // the later item, which fails first
        size_t bytes;         // its size
        std::string blocker;  // when not empty, a file here where the later item needs a folder
        std::string refusal;  // when not empty, the peer refuses the later item with this
        int64_t indexSize;    // when not 0, its size in the peer's index
        std::string line;     // the log line of its failure begins with this
    } cases[] = {
        {"the peer refuses it", "b.txt", 3, "", "file changed, try again", 0,
         " [Mirror] b.txt: file changed, try again\n"},
        {"it fails here as it streams in", "b/big.bin", 2 << 20, "b", "", 0, " [Mirror] b/big.bin: mkdir "},
        {"no header could announce its size", "b.bin", 3, "", "", -1, " [Mirror] b.bin: bad file header\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer("pw");
        Mirror m;
        writeOld(m.folder.Path + "/a.txt", "made here");
        writeFile(trashDir(m.data.path(), m.folder.ID), "a file where the trash needs a folder");
        if (!c.blocker.empty()) writeOld(m.folder.Path + "/" + c.blocker, "a file where the peer has a folder");
        peer.addFile("a.txt", "the peer's", nowNanos() - 5'000'000'000LL);
        peer.addFile(c.later, std::string(c.bytes, 'b'), m.t0);
        peer.replies[c.later].refusal = c.refusal;
        if (c.indexSize) peer.index[c.later].Size = c.indexSize;
        ASSERT_TRUE(m.start([&](const std::string&) { return std::optional<Peer>(peer.peer(m.folder.ID, 1)); }));
        ASSERT_TRUE(indexed(*m.e, m.folder.ID, "a.txt"));
        auto state = folderOf(*m.e, m.folder.ID);
        LogCapture log;
        peer.hold();
        peer.allow(1);  // the index
        m.e->notifyPeer(peer.peer(m.folder.ID, 1));
        ASSERT_TRUE(waitFor([&] { return !peer.asked().empty(); }));  // the index is weighed
        {
            std::unique_lock placing(state->mu);
            peer.release();
            ASSERT_TRUE(waitFor([&] { return log.has(c.line); }));
            EXPECT_FALSE(log.has("a.txt"));
        }
        ASSERT_TRUE(waitFor([&] { return log.has("sync with scripted failed"); }));
        EXPECT_TRUE(log.has(" [Mirror] a.txt: mkdir "));
        std::string status = m.e->Status(m.folder.ID);
        EXPECT_TRUE(status.starts_with("Problem talking to scripted: a.txt: mkdir ")) << status;
        EXPECT_EQ(readFile(m.folder.Path + "/a.txt"), "made here");
    }
}

// A peer index's paths that are no acceptable relative path are passed over
// in silence; the log line counts only the acceptable ones that name
// something never synced.
TEST(LeftOutPaths, OnlyAcceptablePathsOfNamesNeverSyncedAreCounted) {
    const std::vector<std::string> unsafe = {"../escape.txt", "a//b.txt", "/abs.txt", "x/./y.txt"};
    struct Case {
        const char* name;
        std::vector<std::string> neverSynced;  // acceptable paths of names that are never synced
        std::string line;                      // the log line; none when empty
    } cases[] = {
        {"beside names never synced",
         {".quillmere-tmp-0123456789ab", "Thumbs.db", "node_modules/lib.js"},
         " [Mirror] left out 3 paths from \"scripted\" that are never synced\n"},
        {"one name never synced", {"Thumbs.db"}, " [Mirror] left out 1 path from \"scripted\" that is never synced\n"},
        {"alone", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer("pw");
        Mirror m;
        for (const auto& rel : unsafe) peer.addFile(rel, "unsafe", m.t0);
        for (const auto& rel : c.neverSynced) peer.addFile(rel, "never", m.t0);
        peer.addFile("fine.txt", "fine", m.t0);
        ASSERT_TRUE(m.start([&](const std::string&) { return std::optional<Peer>(peer.peer(m.folder.ID, 1)); }));
        LogCapture log;
        m.e->notifyPeer(peer.peer(m.folder.ID, 1));
        ASSERT_TRUE(waitFor([&] { return m.e->Status(m.folder.ID) == "Up to date"; })) << m.e->Status(m.folder.ID);
        EXPECT_EQ(peer.asked(), (std::vector<std::string>{"fine.txt"}));
        EXPECT_EQ(log.count("left out"), c.line.empty() ? 0 : 1);
        if (!c.line.empty()) {
            EXPECT_TRUE(log.has(c.line));
        }
    }
}

// A connection that breaks in the middle of an item fails the session: the
// peer backs off, and the generation is not recorded. An item that fails on
// its own backs off alone: the peer does not, and the generation is
// recorded. Each probe is a beacon of the peer, followed by one of a peer of
// its own at the same address: pulls from one address run one at a time, in
// the order queued, so once that one connects, any pull the probe queued
// has run.
TEST(PullFailures, ABrokenConnectionBacksOffThePeerAndAnItemsOwnFailureTheItemAlone) {
    struct Probe {
        const char* name;
        Duration later;  // the clock moves on by this much first
        int64_t gen;     // the generation the beacon announces
    };
    const Probe probes[] = {
        {"the generation pulled, at once", 0s, 1},
        {"a new generation, at once", 0s, 2},
        {"the generation pulled, after the back-offs", 11s, 1},
    };
    struct Case {
        const char* name;
        bool cut;             // the peer sends half the body, then closes the connection
        std::string refusal;  // else the peer refuses the file with this
        std::string status;   // the status after the first pull begins with this
        std::vector<bool> pulls;  // whether each probe brings a pull
    } cases[] = {
        {"the connection breaks mid-item", true, "", "Problem talking to scripted: b.bin: transfer: ",
         {false, false, true}},
        {"the item fails on its own", false, "file changed, try again",
         "Problem talking to scripted: b.bin: file changed, try again", {false, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandClock clock;
        ScriptedPeer peer("pw");
        std::vector<std::unique_ptr<ScriptedPeer>> after;  // one for each probe
        for (size_t i = 0; i < std::size(probes); i++) after.push_back(std::make_unique<ScriptedPeer>("pw"));
        Mirror m;
        peer.addFile("a.txt", "aaa", m.t0);
        peer.addFile("b.bin", "0123456789", m.t0);
        peer.replies["b.bin"].cut = c.cut;
        peer.replies["b.bin"].refusal = c.refusal;
        const std::string& id = m.folder.ID;
        ASSERT_TRUE(m.start(
            [&](const std::string& who) {
                for (auto& a : after)
                    if (who == a->id) return std::optional<Peer>(a->peer(id, 1));
                return std::optional<Peer>(peer.peer(id, 1));
            },
            clock.times()));
        LogCapture log;
        m.e->notifyPeer(peer.peer(id, 1));
        ASSERT_TRUE(waitFor([&] { return log.has("sync with scripted failed"); }));
        EXPECT_TRUE(m.e->Status(id).starts_with(c.status)) << m.e->Status(id);
        EXPECT_EQ(readFile(m.folder.Path + "/a.txt"), "aaa");
        EXPECT_FALSE(fs::exists(m.folder.Path + "/b.bin"));

        for (size_t i = 0; i < std::size(probes); i++) {
            SCOPED_TRACE(probes[i].name);
            clock.advance(probes[i].later);
            int before = peer.connections();
            m.e->notifyPeer(peer.peer(id, probes[i].gen));
            m.e->notifyPeer(after[i]->peer(id, 1));
            ASSERT_TRUE(waitFor([&] { return after[i]->connections() == 1; }));
            EXPECT_EQ(peer.connections() > before, c.pulls[i]);
        }
    }
}

}  // namespace
}  // namespace qm::test
