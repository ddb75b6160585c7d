// Folders kept identical between real hosts: each host is a network
// namespace running engine_host on a data directory and a home folder of its
// own, and the tests act on it only through its files and the network.
#include "sync/discovery.h"
#include "sync/key.h"
#include "tests/support/fat_volume.h"
#include "tests/support/live_folder.h"
#include "tests/support/netns.h"
#include "tests/support/volume.h"
#include "tests/sync_engine_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include <fmt/format.h>

namespace qm::test {
namespace {

namespace fs = std::filesystem;

std::string program(const std::string& name = "engine_host") {
    return (fs::read_symlink("/proc/self/exe").parent_path() / name).string();
}

// One computer of a lab.
struct Host {
    TempDir data, home;
    std::string name;
    std::string id;  // its device ID
    int port = 0;    // its session port, once started
    int rescanMs = 0;  // when set, its folders are scanned again this often
    std::unique_ptr<Child> proc;

    std::string folder() const { return home / "Shared"; }
    std::string file(const std::string& rel) const { return folder() + "/" + rel; }

    // The settings: one synced folder, the same ID on every host.
    void configure(const std::string& folderID, const std::string& passphrase) {
        Config c = testConfig(data.path(), name, passphrase, {Folder{folderID, "Shared", folder(), "Shared"}});
        ASSERT_TRUE(c.save());
        id = c.DeviceID;
        fs::create_directories(folder());
    }
    // Starts engine_host on host i; wrap, when given, runs it (syscall_trap).
    void start(NetLab& lab, int i, std::vector<std::string> wrap = {}) {
        wrap.insert(wrap.end(), {program(), data.path(), home.path()});
        if (rescanMs > 0) wrap.push_back(std::to_string(rescanMs));
        proc = lab.spawn(i, wrap);
        ASSERT_TRUE(proc);
        auto line = proc->readLine(std::chrono::milliseconds(10000));
        ASSERT_TRUE(line && line->starts_with("ready ")) << (line ? *line : "no output");
        port = std::stoi(line->substr(6));
    }
    std::string status(const std::string& key) const {
        std::ifstream in(data / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with(key + "\t")) return line.substr(key.size() + 1);
        return "";
    }
    // The files in the folder's trash, sorted (none while it has none).
    std::vector<std::string> trash(const std::string& folderID) const {
        std::vector<std::string> names;
        for (const Listed& e : listFolder(trashDir(data.path(), folderID), true))
            if (e.kind == Listed::File) names.push_back(e.rel);
        return names;
    }
};

// What a folder holds: relative path to "d" for a directory, "link" for a
// link, or the file's size, a digest of its content and its modification
// time (a received file takes the time of the copy it came from). Transfer
// files are left out, and what vanishes while the folder is read is not
// there: a host may be changing it, and the next look sees it settled.
std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const Listed& e : listFolder(root, true)) {
        if (e.kind != Listed::File) {
            out[e.rel] = e.kind == Listed::Dir ? "d" : e.kind == Listed::Link ? "link" : "other";
            continue;
        }
        uint64_t h = 1469598103934665603ULL, n = 0;
        auto digest = [&](std::string_view piece) {
            for (unsigned char c : piece) h = (h ^ c) * 1099511628211ULL;
            n += piece.size();
        };
        struct stat st {};
        if (!readChunks(e.path, digest, &st)) continue;
        out[e.rel] = std::to_string(n) + ":" + std::to_string(h) + " at " + std::to_string(st.st_mtim.tv_sec) + "." +
                     std::to_string(st.st_mtim.tv_nsec);
    }
    return out;
}

bool identical(const std::vector<Host*>& hosts, std::chrono::milliseconds timeout) {
    return waitFor(
        [&] {
            auto first = tree(hosts[0]->folder());
            for (size_t i = 1; i < hosts.size(); i++)
                if (tree(hosts[i]->folder()) != first) return false;
            return true;
        },
        timeout);
}

bool trashNamed(const std::vector<std::string>& names, const std::string& pattern) {
    std::regex re(pattern);
    return std::any_of(names.begin(), names.end(), [&](auto& n) { return std::regex_match(n, re); });
}

// Writes a file of mib MiB whose every 4 KiB block carries the number of its
// MiB, dated a minute ago so that a scan takes it at once.
void writeBig(const std::string& path, int mib) {
    {
        std::ofstream out(path, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (int i = 0; i < mib; i++) {
            for (size_t k = 0; k < block.size(); k += 4096) std::memcpy(&block[k], &i, sizeof i);
            out.write(block.data(), block.size());
        }
    }
    setMTime(path, nowNanos() - 60'000'000'000LL);
}

constexpr char kStamp[] = R"( \(\d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2}\))";

struct E2E : ::testing::Test {
    std::string folderID = randomID();
    Host a, b, c;
    std::unique_ptr<NetLab> lab;

    void SetUp() override {
        a.name = "alpha";
        b.name = "beta";
        c.name = "gamma";
    }
    void TearDown() override {
        for (Host* h : {&a, &b, &c}) h->proc.reset();
    }

    // A and B running on a lab of two, both holding rel, which A made.
    void shareOneFile(const std::string& rel, const std::string& content) {
        a.configure(folderID, "pw");
        b.configure(folderID, "pw");
        writeOld(a.file(rel), content);
        a.start(*lab, 0);
        b.start(*lab, 1);
        ASSERT_TRUE(identical({&a, &b}, 30s));
    }

    // A and B running on a lab of two, sharing doc.txt last changed on B:
    // the version there is B's own.
    void editOnB() {
        shareOneFile("doc.txt", "original");
        if (HasFatalFailure()) return;
        writeFile(b.file("doc.txt"), "my edit on B");
        setMTime(b.file("doc.txt"), nowNanos() - 20'000'000'000LL);
        ASSERT_TRUE(waitFor([&] { return readIfThere(a.file("doc.txt")) == "my edit on B"; }, 30s));
    }
};

TEST_F(E2E, ChangesOfEveryKindReachTheOtherHost) {
    QM_NETLAB(l, 2);
    lab = std::move(l);
    a.configure(folderID, "pw");
    b.configure(folderID, "pw");
    writeOld(a.file("keep.txt"), "kept");
    writeOld(a.file("chg.txt"), "first version");
    writeOld(a.file("del.txt"), "to be deleted");
    writeOld(a.file("tree/x/1.txt"), "one");
    writeOld(a.file("tree/2.txt"), "two");
    a.start(*lab, 0);
    b.start(*lab, 1);
    ASSERT_TRUE(identical({&a, &b}, 30s));
    EXPECT_EQ(readFile(b.file("tree/x/1.txt")), "one");
    EXPECT_TRUE(waitFor([&] { return b.status(folderID) == "Up to date"; }));
    EXPECT_NE(b.status("peers").find("alpha"), std::string::npos);

    // On A: a new file, a new empty directory, a deleted file and tree.
    writeOld(a.file("new.txt"), "new on A");
    fs::create_directories(a.file("empty"));
    fs::remove(a.file("del.txt"));
    fs::remove_all(a.file("tree"));
    // On B: a changed file that A made.
    writeOld(b.file("chg.txt"), "second version, from B");
    ASSERT_TRUE(identical({&a, &b}, 30s));
    EXPECT_EQ(readFile(a.file("chg.txt")), "second version, from B");
    EXPECT_EQ(readFile(b.file("new.txt")), "new on A");
    EXPECT_TRUE(fs::is_directory(b.file("empty")));
    EXPECT_FALSE(fs::exists(b.file("tree")));

    // A last changed chg.txt, so its replaced version is in A's trash; B's
    // copies of what A deleted are in B's trash.
    EXPECT_TRUE(trashNamed(a.trash(folderID), std::string("chg") + kStamp + R"(\.txt)"));
    auto bt = b.trash(folderID);
    EXPECT_TRUE(trashNamed(bt, std::string("del") + kStamp + R"(\.txt)"));
    EXPECT_TRUE(trashNamed(bt, std::string("tree/x/1") + kStamp + R"(\.txt)"));
    EXPECT_TRUE(trashNamed(bt, std::string("tree/2") + kStamp + R"(\.txt)"));
}

TEST_F(E2E, BothHostsEditingOneFileEndWithTheLaterVersion) {
    QM_NETLAB(l, 2);
    lab = std::move(l);
    a.configure(folderID, "pw");
    b.configure(folderID, "pw");
    writeOld(a.file("doc.txt"), "original");
    a.start(*lab, 0);
    b.start(*lab, 1);
    ASSERT_TRUE(identical({&a, &b}, 30s));

    int64_t now = nowNanos();
    writeFile(a.file("doc.txt"), "edited on A");
    setMTime(a.file("doc.txt"), now - 20'000'000'000LL);
    writeFile(b.file("doc.txt"), "edited on B");
    setMTime(b.file("doc.txt"), now - 5'000'000'000LL);
    // While its new version takes its place, the file is away in the trash
    // for a moment.
    ASSERT_TRUE(waitFor([&] { return readIfThere(a.file("doc.txt")) == "edited on B"; }, 30s));
    ASSERT_TRUE(identical({&a, &b}, 30s));
    auto at = a.trash(folderID);
    ASSERT_TRUE(trashNamed(at, std::string("doc") + kStamp + R"(\.txt)"));
    EXPECT_EQ(readFile(trashDir(a.data.path(), folderID) + "/" + at[0]), "edited on A");
}

TEST_F(E2E, ThreeHostsShareOneFolder) {
    QM_NETLAB(l, 3);
    lab = std::move(l);
    for (Host* h : {&a, &b, &c}) h->configure(folderID, "pw");
    writeOld(a.file("from-a.txt"), "a");
    writeOld(c.file("from-c/c.txt"), "c");
    a.start(*lab, 0);
    b.start(*lab, 1);
    c.start(*lab, 2);
    ASSERT_TRUE(identical({&a, &b, &c}, 40s));
    EXPECT_EQ(readFile(b.file("from-c/c.txt")), "c");
    EXPECT_EQ(readFile(c.file("from-a.txt")), "a");
}

TEST_F(E2E, ALargeFileAndManySmallFiles) {
    QM_NETLAB(l, 2);
    lab = std::move(l);
    a.configure(folderID, "pw");
    b.configure(folderID, "pw");
    writeBig(a.file("big.bin"), 1024);
    std::string small(4096, 's');
    for (int i = 0; i < 10000; i++) {
        std::string p = a.file("many/" + std::to_string(i % 100) + "/" + std::to_string(i) + ".txt");
        small[0] = char('0' + i % 10);
        writeOld(p, small);
    }
    a.start(*lab, 0);
    b.start(*lab, 1);
    ASSERT_TRUE(identical({&a, &b}, 180s));  // well within the test's time limit
    EXPECT_EQ(fs::file_size(b.file("big.bin")), 1ull << 30);
}

TEST_F(E2E, DifferentPassphrasesNeverMeetUntilTheyMatch) {
    QM_NETLAB(l, 2);
    lab = std::move(l);
    a.configure(folderID, "one");
    b.configure(folderID, "two");
    writeOld(a.file("secret.txt"), "only for passphrase one");
    a.start(*lab, 0);
    b.start(*lab, 1);
    std::this_thread::sleep_for(6s);  // three rounds of beacons
    EXPECT_FALSE(fs::exists(b.file("secret.txt")));
    EXPECT_EQ(a.status("peers"), "");
    EXPECT_EQ(b.status("peers"), "");
    EXPECT_EQ(b.status(folderID), "Waiting for other computers");

    writeFile(b.data / "new-passphrase", "one");
    ::kill(b.proc->pid(), SIGHUP);
    ASSERT_TRUE(identical({&a, &b}, 30s));
    EXPECT_EQ(readFile(b.file("secret.txt")), "only for passphrase one");
    EXPECT_TRUE(waitFor([&] { return b.status("peers") == "alpha,"; }));
}

bool transferFileIn(const std::string& root) { return !transferFiles(root).empty(); }

TEST_F(E2E, ServerKilledMidTransferLeavesNothingHalfDone) {
    QM_NETLAB(l, 2);
    lab = std::move(l);
    a.configure(folderID, "pw");
    b.configure(folderID, "pw");
    writeBig(a.file("big.bin"), 768);
    a.start(*lab, 0);
    b.start(*lab, 1);
    ASSERT_TRUE(waitFor([&] { return transferFileIn(b.folder()); }, 30s));
    a.proc->kill();
    ASSERT_TRUE(waitFor([&] { return b.status(folderID).starts_with("Problem talking to alpha: "); }, 30s))
        << b.status(folderID);
    EXPECT_FALSE(transferFileIn(b.folder()));
    EXPECT_FALSE(fs::exists(b.file("big.bin")));

    a.start(*lab, 0);
    ASSERT_TRUE(identical({&a, &b}, 60s));
    EXPECT_TRUE(waitFor([&] { return b.status(folderID) == "Up to date"; }));
}

// A scripted peer on a host of its own that knows the passphrase: it serves
// whatever index it is given and announces it by broadcast beacons.
struct HostilePeer {
    std::unique_ptr<ScriptedPeer> peer;
    int udp = -1;

    HostilePeer(NetLab& lab, int host, const std::string& passphrase) {
        lab.run(host, [&] {
            peer = std::make_unique<ScriptedPeer>(passphrase, NetLab::ip(host));
            udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int on = 1;
            ::setsockopt(udp, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        });
        if (peer) peer->name = "mallory";
        key = deriveKey(passphrase);
    }
    ~HostilePeer() {
        if (udp >= 0) ::close(udp);
    }

    // Announces folderID at generation gen until done() holds.
    bool announceUntil(const std::string& folderID, int64_t gen, const std::function<bool()>& done) {
        beacon bc;
        bc.Magic = kBeaconMagic;
        bc.ID = peer->id;
        bc.Name = peer->name;
        bc.Port = peer->port;
        bc.Tag = mac(key, {kBeaconLabel, peer->id}).substr(0, 16);
        bc.Folders = std::vector<FolderInfo>{{folderID, "Shared", "", gen}};
        std::string text = encodeBeacon(bc);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kDiscoveryPort);
        inet_pton(AF_INET, NetLab::kBroadcast, &to.sin_addr);
        return waitFor(
            [&] {
                ::sendto(udp, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                return done();
            },
            30s);
    }

    // Asks the engine of host for each path over one session from host
    // mine: "file:" and the contents, or the refusal's text.
    std::vector<std::string> getAll(NetLab& lab, int mine, const Host& host, const std::string& folderID,
                                    const std::vector<std::string>& rels) {
        std::vector<std::string> answers;
        lab.run(mine, [&] {
            auto s = dial(NetLab::ip(0), host.port, peer->id, host.id, key);
            ASSERT_TRUE(s) << s.error().text;
            for (const std::string& rel : rels) {
                std::string got;
                Entry header;
                auto st = (*s)->getFile(folderID, rel, readAll(got, header));
                answers.push_back(st ? "file:" + got : st.error().text);
            }
            (*s)->close();
        });
        return answers;
    }

    Key key;
};

// What a host without the passphrase got out of reflecting handshakes.
struct Reflection {
    std::atomic<bool> dialled{false};  // the engine's client connected to it
    bool authSent = false;             // the client answered a hello it was handed
    std::string serverReply;           // what the engine's server answered such an "auth"
    bool served = false;               // the server then gave it the folder's index
    bool seen = false;                 // what the caller waited for came to pass
};

// The host (lab host 1) re-sends a beacon of another computer, peerID, from
// its own address with its own session port: the tag covers only the device
// ID, so the bytes of any beacon seen on the network will do (the key below
// only stands in for that computer). The engine dials it; for every such
// connection it opens one to the engine's own server and hands the engine's
// client that server's "hello" (with the ID of the computer the client
// expects when rewrite is set), then the client's "auth" to the server; if
// the server answers "ok" it asks for the folder's index. It goes on until
// seen() holds (a generous deadline guards against a hang).
void reflect(NetLab& lab, const Host& a, const std::string& folderID, const std::string& peerID,
             const std::string& name, bool rewrite, Reflection& out, const std::function<bool()>& seen) {
    auto once = [&](Conn client) {
        auto server = connectTCP(NetLab::ip(0), a.port, 5s);
        ASSERT_TRUE(server) << server.error().text;
        client.setDeadline(Clock::now() + 30s);
        server->setDeadline(Clock::now() + 30s);
        session toClient(std::move(client)), toServer(std::move(*server));
        auto hello = readMsg(toServer.r);
        ASSERT_TRUE(hello) << hello.error().text;
        if (rewrite) hello->ID = peerID;
        ASSERT_TRUE(writeMsg(toClient.w, *hello));
        auto auth = readMsg(toClient.r);
        if (!auth) return;  // refused: there is nothing to hand on
        out.authSent = true;
        ASSERT_TRUE(writeMsg(toServer.w, *auth));
        auto reply = readMsg(toServer.r);
        out.serverReply = reply ? reply->T : reply.error().text;
        if (!reply || reply->T != "ok") return;
        ASSERT_TRUE(writeMsg(toServer.w, Msg{.T = "index", .F = folderID}));
        auto index = readMsg(toServer.r);
        out.served = out.served || (index && index->T == "index");
    };
    lab.run(1, [&] {
        auto l = listenTCP(0, NetLab::ip(1));
        ASSERT_TRUE(l) << l.error().text;
        std::thread relay([&] {
            for (;;) {
                auto client = (*l)->accept();
                if (!client) return;  // closed: done
                out.dialled = true;
                once(std::move(*client));
            }
        });
        beacon bc;
        bc.Magic = kBeaconMagic;
        bc.ID = peerID;
        bc.Name = name;
        bc.Port = (*l)->port();
        bc.Tag = mac(deriveKey("pw"), {kBeaconLabel, peerID}).substr(0, 16);
        bc.Folders = std::vector<FolderInfo>{{folderID, "Shared", "", 42}};
        std::string text = encodeBeacon(bc);
        int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kDiscoveryPort);
        inet_pton(AF_INET, NetLab::ip(0).c_str(), &to.sin_addr);
        out.seen = waitFor(
            [&] {
                if (!out.dialled)
                    ::sendto(udp, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                return out.dialled && seen();
            },
            30s);
        ::close(udp);
        (*l)->close();
        relay.join();
    });
}

// A reflected handshake: the engine's client refuses its own server's hello,
// whether it carries the server's device ID or the one it expected, so its
// server never sees a proof it made, and nothing is served.
TEST_F(E2E, AReflectedHandshakeIsRefusedAndServesNothing) {
    QM_NETLAB(l, 2);
    lab = std::move(l);
    a.configure(folderID, "pw");
    writeOld(a.file("secret.txt"), "for this computer's own peers only");
    a.start(*lab, 0);
    struct Case {
        std::string name;
        bool rewrite;
    } cases[] = {{"beta", false}, {"gamma", true}};
    for (const auto& c : cases) {
        std::string want = "Problem talking to " + c.name + ": reflected handshake";
        Reflection r;
        reflect(*lab, a, folderID, randomID(), c.name, c.rewrite, r, [&] { return a.status(folderID) == want; });
        ASSERT_TRUE(r.dialled) << c.name;
        EXPECT_FALSE(r.authSent) << c.name;
        EXPECT_EQ(r.serverReply, "") << c.name;
        EXPECT_FALSE(r.served) << c.name;
        EXPECT_TRUE(r.seen) << a.status(folderID);
    }
    a.proc.reset();
}

TEST_F(E2E, AVersionNeverReplacesAnotherInTheTrash) {
    QM_NETLAB(l, 2);
    lab = std::move(l);
    int64_t now = nowNanos();
    editOnB();
    if (HasFatalFailure()) return;

    // Earlier versions in B's trash under every name that a move into it
    // could take in the next two minutes, as if trashed within that second.
    std::string trash = trashDir(b.data.path(), folderID);
    std::time_t from = std::time(nullptr) - 1;
    for (std::time_t t = from; t < from + 120; t++) {
        std::tm tm{};
        localtime_r(&t, &tm);
        writeFile(trash + "/" + trashName("doc.txt", tm), "earlier");
    }

    // A's newer version replaces B's own edit; A's deletion then removes it.
    writeFile(a.file("doc.txt"), "newer on A");
    setMTime(a.file("doc.txt"), now - 5'000'000'000LL);
    ASSERT_TRUE(waitFor([&] { return readIfThere(b.file("doc.txt")) == "newer on A"; }, 30s));
    fs::remove(a.file("doc.txt"));
    ASSERT_TRUE(waitFor([&] { return !fs::exists(b.file("doc.txt")); }, 30s));

    std::map<std::string, int> versions;
    for (const auto& name : b.trash(folderID)) versions[readFile(trash + "/" + name)]++;
    EXPECT_EQ(versions, (std::map<std::string, int>{{"earlier", 120}, {"my edit on B", 1}, {"newer on A", 1}}));
    EXPECT_TRUE(trashNamed(b.trash(folderID), std::string("doc") + kStamp + R"( \d+\.txt)"));
}

TEST_F(E2E, KilledJustBeforeANewVersionTakesThePathTheOldOneStays) {
    QM_NETLAB(l, 2);
    lab = std::move(l);
    int64_t now = nowNanos();
    editOnB();
    if (HasFatalFailure()) return;
    b.proc->kill();

    // B comes back under a trap that kills it as it is about to rename a
    // transfer file into place: the moment when the old version must still
    // be there. A has a newer version meanwhile.
    writeFile(a.file("doc.txt"), "newer on A");
    setMTime(a.file("doc.txt"), now - 5'000'000'000LL);
    b.start(*lab, 1, {program("syscall_trap"), "--kill-before-rename", ".quillmere-tmp-"});
    auto line = b.proc->readLine(30000ms);
    ASSERT_EQ(line, std::optional<std::string>("killed"));
    EXPECT_EQ(readFile(b.file("doc.txt")), "my edit on B");
    auto trashed = b.trash(folderID);
    ASSERT_EQ(trashed.size(), 1u);
    EXPECT_EQ(readFile(trashDir(b.data.path(), folderID) + "/" + trashed[0]), "my edit on B");

    // Restarted, B takes A's version; no deletion ever reaches A.
    b.start(*lab, 1);
    ASSERT_TRUE(identical({&a, &b}, 30s));
    EXPECT_EQ(readFile(a.file("doc.txt")), "newer on A");
    EXPECT_EQ(readFile(b.file("doc.txt")), "newer on A");
}

TEST_F(E2E, TransferFilesOfAKilledReceiverGoWhenItStartsAgain) {
    QM_NETLAB(l, 2);
    lab = std::move(l);
    a.configure(folderID, "pw");
    b.configure(folderID, "pw");
    writeBig(a.file("big.bin"), 256);
    a.start(*lab, 0);
    b.start(*lab, 1);
    std::string left;
    ASSERT_TRUE(waitFor(
        [&] {
            for (const auto& p : transferFiles(b.folder())) {
                std::error_code ec;
                if (fs::file_size(p, ec) > (8u << 20) && !ec) left = p;
            }
            return !left.empty();
        },
        30s));
    b.proc->kill();  // SIGKILL in the middle of the transfer
    ASSERT_TRUE(fs::exists(left));

    b.start(*lab, 1);
    ASSERT_TRUE(identical({&a, &b}, 60s));
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(transferFiles(b.folder()), std::vector<std::string>{});
    EXPECT_EQ(fs::file_size(b.file("big.bin")), 256ull << 20);
}

// n files named m/000/0000.txt, m/000/0001.txt, ... (a hundred to a
// directory), each with its own content.
std::map<std::string, std::string> manyFiles(int n) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < n; i++) {
        std::string name = fmt::format("m/{:03}/{:04}.txt", i / 100, i);
        files[name] = fmt::format("file {} ", i) + std::string(size_t(i % 700), 'x');
    }
    return files;
}

// A file that the serving host refuses ("file changed, try again": it keeps
// changing, so its scans leave it for later) in the middle of a window of
// requests sent ahead: the files around it still arrive.
TEST_F(E2E, ARefusedItemInTheMiddleOfAWindowFailsAlone) {
    QM_NETLAB(l, 2);
    lab = std::move(l);
    a.configure(folderID, "pw");
    b.configure(folderID, "pw");
    auto files = manyFiles(100);
    for (auto& [rel, body] : files) writeOld(a.file(rel), body);
    const std::string busy = "m/000/0050.txt";
    a.start(*lab, 0);
    ASSERT_TRUE(waitFor([&] { return readIfThere(indexPath(a.data.path(), folderID)).value_or("").contains(busy); }));
    std::atomic<bool> stop{false};
    std::thread touch([&] {
        for (int i = 0; !stop; i++) {
            writeFile(a.file(busy), "changing " + std::to_string(i));
            std::this_thread::sleep_for(100ms);
        }
    });
    b.start(*lab, 1);
    bool refused = waitFor([&] { return b.status(folderID).starts_with("Problem"); }, 30s);
    std::string status = b.status(folderID);
    std::map<std::string, std::string> got;
    for (auto& [rel, body] : files)
        if (rel != busy && fs::exists(b.file(rel))) got[rel] = readFile(b.file(rel));
    stop = true;
    touch.join();
    ASSERT_TRUE(refused);
    EXPECT_EQ(status, "Problem talking to alpha: " + busy + ": file changed, try again");
    files.erase(busy);
    EXPECT_EQ(got, files);
    ASSERT_TRUE(identical({&a, &b}, 60s));
}

// The serving host dies while requests are out: what arrived whole stays,
// recorded in the index, and nothing half-written is left.
TEST_F(E2E, TheServingHostKilledMidWindowKeepsWhatArrived) {
    QM_NETLAB(l, 2);
    lab = std::move(l);
    a.configure(folderID, "pw");
    b.configure(folderID, "pw");
    auto files = manyFiles(5000);
    for (auto& [rel, body] : files) writeOld(a.file(rel), body);
    a.start(*lab, 0);
    b.start(*lab, 1);
    // Killed as soon as the first file is in place, while requests are out.
    auto end = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(b.file(files.begin()->first)) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    a.proc->kill();
    ASSERT_TRUE(waitFor([&] { return b.status(folderID).starts_with("Problem talking to alpha: "); }, 30s))
        << b.status(folderID);
    EXPECT_FALSE(transferFileIn(b.folder()));
    size_t arrived = 0;
    std::string index = readFile(indexPath(b.data.path(), folderID));
    for (auto& [rel, body] : files) {
        if (!fs::exists(b.file(rel))) continue;
        arrived++;
        EXPECT_EQ(readFile(b.file(rel)), body) << rel;
        EXPECT_NE(index.find("\"" + rel + "\""), std::string::npos) << rel;
    }
    EXPECT_LT(arrived, files.size());

    a.start(*lab, 0);
    ASSERT_TRUE(identical({&a, &b}, 60s));
}

// Failures of the pulling host itself (a full disk, a link where a folder
// should be) fail their files alone; the files after them arrive.
TEST_F(E2E, AFileThatFailsHereFailsAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
    QM_NETLAB(l, 2);
    lab = std::move(l);
    a.configure(folderID, "pw");
    b.configure(folderID, "pw");
    TempDir outside;
    SmallDisk disk(b.folder(), 4 << 20);
    ASSERT_TRUE(disk.mounted);
    fs::create_directory_symlink(outside.path(), b.file("b-link"));
    writeBig(a.file("a-big.bin"), 16);
    writeOld(a.file("b-link/x.txt"), "not through a link");
    writeOld(a.file("c.txt"), "c");
    writeOld(a.file("d/e.txt"), "e");
    a.start(*lab, 0);
    b.start(*lab, 1);
    ASSERT_TRUE(waitFor([&] { return b.status(folderID).starts_with("Problem"); }, 30s));
    std::string status = b.status(folderID);
    EXPECT_TRUE(status.starts_with("Problem talking to alpha: a-big.bin: write ")) << status;
    EXPECT_TRUE(status.ends_with(": no space left on device")) << status;
    EXPECT_EQ(readFile(b.file("c.txt")), "c");
    EXPECT_EQ(readFile(b.file("d/e.txt")), "e");
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_FALSE(transferFileIn(b.folder()));
    b.proc.reset();  // before the disk goes
}

TEST_F(E2E, ARenameThatChangesOnlyLetterCaseKeepsTheFileOnBothHosts) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount an exFAT volume";
    QM_NETLAB(l, 2);
    lab = std::move(l);
    // A's folder is on an exFAT drive, B's on the test's own volume.
    FatVolume drive(FatVolume::ExFat);
    ASSERT_TRUE(drive.ok());
    fs::create_directories(a.home.path());
    fs::create_directory_symlink(drive.path(), a.folder());
    a.configure(folderID, "pw");
    b.configure(folderID, "pw");
    writeOld(b.file("report.txt"), "the report");
    a.start(*lab, 0);
    b.start(*lab, 1);
    // The names the folders list, each with its content.
    auto listing = [](const std::string& dir) { return folderContents(dir, false); };
    using Listing = std::map<std::string, std::string>;
    ASSERT_TRUE(waitFor([&] { return listing(a.folder()) == Listing{{"report.txt", "the report"}}; }, 30s));

    fs::rename(b.file("report.txt"), b.file("Report.txt"));
    ASSERT_TRUE(waitFor([&] { return listing(a.folder()) == Listing{{"Report.txt", "the report"}}; }, 60s))
        << ::testing::PrintToString(listing(a.folder()));

    // A scans after the file arrived, and B takes what that scan recorded:
    // no deletion of Report.txt comes with it.
    writeOld(a.file("marker.txt"), "m");
    ASSERT_TRUE(waitFor([&] { return fs::exists(b.file("marker.txt")); }, 30s));
    EXPECT_EQ(listing(b.folder()), (Listing{{"Report.txt", "the report"}, {"marker.txt", "m"}}));
    EXPECT_EQ(listing(a.folder()), (Listing{{"Report.txt", "the report"}, {"marker.txt", "m"}}));
    EXPECT_TRUE(b.trash(folderID).empty());
    a.proc.reset();  // before the drive goes
    b.proc.reset();
}

TEST_F(E2E, APeerOfferingPathsOutsideTheFolderTouchesNothingThere) {
    QM_NETLAB(l, 2);
    lab = std::move(l);
    a.configure(folderID, "pw");
    writeOld(a.home / "outside.txt", "must stay");
    a.start(*lab, 0);

    // Host 1 is a peer that offers an index with escaping paths.
    HostilePeer h(*lab, 1, "pw");
    ASSERT_TRUE(h.peer);
    ScriptedPeer& peer = *h.peer;
    int64_t later = nowNanos();
    for (std::string bad : std::vector<std::string>{"../outside.txt", a.home / "outside.txt", "x/../../outside.txt"}) {
        peer.index[bad] = Entry{0, later, true, false, peer.id};
        peer.addFile(bad + ".new", "evil", later - 10'000'000'000LL);
    }
    peer.addFile("fine.txt", "fine", later - 10'000'000'000LL);
    ASSERT_TRUE(h.announceUntil(folderID, 42, [&] { return fs::exists(a.file("fine.txt")); }));
    EXPECT_EQ(readFile(a.home / "outside.txt"), "must stay");
    EXPECT_FALSE(fs::exists(a.home / "outside.txt.new"));
    EXPECT_EQ(peer.asked(), (std::vector<std::string>{"fine.txt"}));
    a.proc.reset();
}

// "..\0x" is ".." wherever the system reads a path element as a C string.
// The hostile peer offers such paths as a file (to write outside the folder),
// as a directory (to get a file outside indexed) and then as a newer
// tombstone (to delete it), and asks for them with "get" (to read them).
TEST_F(E2E, AHostilePeerWithNulPathsReachesNothingOutsideTheFolder) {
    QM_NETLAB(l, 2);
    lab = std::move(l);
    a.configure(folderID, "pw");
    for (const char* name : {"keep.txt", "victim.txt", "secret.txt"}) writeOld(a.home / name, "must stay");
    a.start(*lab, 0);

    HostilePeer h(*lab, 1, "pw");
    ASSERT_TRUE(h.peer);
    ScriptedPeer& peer = *h.peer;
    const std::string up("..\0x/", 5);
    int64_t old = nowNanos() - 10'000'000'000LL;
    peer.addFile(up + "keep.txt", "evil", nowNanos());
    peer.addFile(up + "planted.txt", "evil", old);
    peer.index[up + "victim.txt"] = Entry{0, old, false, true, peer.id};
    peer.index[up + "secret.txt"] = Entry{0, old, false, true, peer.id};
    peer.addFile("fine.txt", "fine", old);
    ASSERT_TRUE(h.announceUntil(folderID, 42, [&] {
        return fs::exists(a.file("fine.txt")) && a.status(folderID) == "Up to date";
    })) << a.status(folderID);

    // A newer deletion of what the directory entry would have indexed.
    peer.change([&] {
        peer.index[up + "victim.txt"] = Entry{0, nowNanos(), true, false, peer.id};
        peer.addFile("fine2.txt", "fine too", old);
    });
    ASSERT_TRUE(h.announceUntil(folderID, 43, [&] {
        return fs::exists(a.file("fine2.txt")) && a.status(folderID) == "Up to date";
    })) << a.status(folderID);

    // Reading: every such "get" is refused before anything is opened, and
    // the same session still serves an ordinary file.
    auto answers = h.getAll(*lab, 1, a, folderID, {up + "secret.txt", up + "keep.txt", up + "victim.txt", "fine.txt"});
    EXPECT_EQ(answers, (std::vector<std::string>{"unknown file", "unknown file", "unknown file", "file:fine"}));

    for (const char* name : {"keep.txt", "victim.txt", "secret.txt"})
        EXPECT_EQ(readFile(a.home / name), "must stay") << name;
    EXPECT_FALSE(fs::exists(a.home / "planted.txt"));
    EXPECT_TRUE(a.trash(folderID).empty());
    EXPECT_EQ(readFile(a.file("fine2.txt")), "fine too");
    EXPECT_EQ(peer.asked(), (std::vector<std::string>{"fine.txt", "fine2.txt"}));
    // Nothing of it entered the index, so no honest peer is ever offered it.
    EXPECT_EQ(readFile(indexPath(a.data.path(), folderID)).find("\\u0000"), std::string::npos);
    a.proc.reset();
}

// A file system in an image file, loop-mounted on dir: a disk whose content
// the test copies as it stands, which is what a power cut at that moment
// would leave. ext4 and btrfs commit their journals only when something is
// flushed or after commit= seconds; the kernel's own 5 s or 30 s would let a
// slow run commit what the program left unflushed, so these disks wait long
// (a laptop's commit=600 does the same). xfs pushes its log every 30 s.
struct DiskImage {
    std::string type, image, dir;
    bool mounted = false;

    DiskImage(std::string type, std::string image, std::string dir)
        : type(std::move(type)), image(std::move(image)), dir(std::move(dir)) {
        std::string out;
        int made = runCommand({"truncate", "-s", "320M", this->image}, &out);
        std::string force = this->type == "ext4" ? "-F" : "-f";
        if (made == 0) made = runCommand({"mkfs." + this->type, "-q", force, this->image}, &out);
        if (made != 0) {
            ADD_FAILURE() << "cannot make a " << this->type << " image: " << out;
            return;
        }
        mount(this->image);
        fs::remove(this->dir + "/lost+found");  // ext4's, which would be synced like any directory
    }
    ~DiskImage() { unmount(); }
    DiskImage(const DiskImage&) = delete;
    DiskImage& operator=(const DiskImage&) = delete;

    void mount(const std::string& img) {
        fs::create_directories(dir);
        // A process in another mount namespace (a lab host of a test running
        // beside this one) may keep the unmounted disk alive: xfs then
        // refuses the copy's UUID unless told not to look.
        std::string opts = type == "xfs" ? "loop,nouuid" : "loop,commit=600";
        std::string out;
        mounted = runCommand({"mount", "-t", type, "-o", opts, img, dir}, &out) == 0;
        if (!mounted) ADD_FAILURE() << "cannot mount " << img << " on " << dir << ": " << out;
    }
    void unmount() {
        if (mounted && runCommand({"umount", dir}) != 0) ADD_FAILURE() << "cannot unmount " << dir;
        mounted = false;
    }
    // The image as the disk holds it now, copied beside it; the disk stays mounted.
    std::string copy() {
        std::string to = image + ".copy", out;
        if (runCommand({"cp", "--sparse=always", image, to}, &out) != 0) ADD_FAILURE() << "cannot copy: " << out;
        return to;
    }
    // Unmounts the disk and mounts the copy in its place.
    void swapForCopy(const std::string& copied) {
        unmount();
        mount(copied);
    }
};

// A folder's index as its file holds it.
Files indexFile(const std::string& dataDir, const std::string& folderID) {
    return newFolderState(dataDir, Folder{folderID, "Shared", "/nonexistent", ""}, "", nullptr)->files;
}

// Flushes the whole file system that holds path, as time would.
void settle(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::syncfs(fd), 0);
    ::close(fd);
}

// Power cuts on the file systems a folder or a data directory lives on: B's
// folder and its data directory are two disks of that kind.
struct PowerCut : E2E, ::testing::WithParamInterface<std::string> {
    std::unique_ptr<TempDir> images;
    std::unique_ptr<DiskImage> folderDisk, dataDisk;

    void SetUp() override {
        E2E::SetUp();
        images = std::make_unique<TempDir>();
        dataDisk = std::make_unique<DiskImage>(GetParam(), *images / "data.img", b.data.path());
        folderDisk = std::make_unique<DiskImage>(GetParam(), *images / "folder.img", b.folder());
    }
    void TearDown() override {
        E2E::TearDown();
        folderDisk.reset();
        dataDisk.reset();
    }

    // Stops B where it stands (SIGSTOP), copies both disks as they are, ends
    // B and A, and puts the copies in the disks' places: B's files as they
    // would be after a power cut now.
    void cutPower() {
        ASSERT_EQ(::kill(b.proc->pid(), SIGSTOP), 0);
        std::string folderCopy = folderDisk->copy(), dataCopy = dataDisk->copy();
        b.proc.reset();
        a.proc.reset();
        folderDisk->swapForCopy(folderCopy);
        dataDisk->swapForCopy(dataCopy);
    }
};

INSTANTIATE_TEST_SUITE_P(FileSystems, PowerCut, ::testing::Values("ext4", "xfs", "btrfs"),
                         [](const auto& info) { return info.param; });

// What a pull placed and the index then recorded is on the disk once the
// index is: a new file in a new directory, a new empty directory, and a
// deletion whose old version went to the trash. B, started again on what the
// disks held, records no deletion of its own.
TEST_P(PowerCut, WhatTheSavedIndexListsSurvivesAPowerCut) {
    QM_NETLAB(l, 2);
    lab = std::move(l);
    ASSERT_TRUE(folderDisk->mounted && dataDisk->mounted);
    shareOneFile("gone.txt", "going");
    if (HasFatalFailure()) return;
    settle(b.folder());
    settle(b.data.path());

    fs::remove(a.file("gone.txt"));
    writeOld(a.file("newdir/new.txt"), "new");
    fs::create_directories(a.file("emptydir"));
    ASSERT_TRUE(waitFor(
        [&] {
            Files idx = indexFile(b.data.path(), folderID);
            auto live = [&](const std::string& rel) { return idx.contains(rel) && !idx[rel].Deleted; };
            return live("newdir/new.txt") && live("emptydir") && idx.contains("gone.txt") &&
                   idx["gone.txt"].Deleted;
        },
        30s));
    cutPower();
    if (HasFatalFailure()) return;

    EXPECT_EQ(readFile(b.file("newdir/new.txt")), "new");
    EXPECT_TRUE(fs::is_directory(b.file("emptydir")));
    EXPECT_FALSE(fs::exists(b.file("gone.txt")));
    auto trashed = b.trash(folderID);
    ASSERT_EQ(trashed.size(), 1u);
    EXPECT_EQ(readFile(trashDir(b.data.path(), folderID) + "/" + trashed[0]), "going");

    // B alone on the copies: once its first scan has recorded marker.txt it
    // has looked at everything, and found nothing of A's live entries gone
    // (a deletion of them would win on A).
    writeOld(b.file("marker.txt"), "m");
    b.start(*lab, 1);
    ASSERT_TRUE(waitFor([&] { return indexFile(b.data.path(), folderID).contains("marker.txt"); }, 30s));
    Files idx = indexFile(b.data.path(), folderID);
    for (const std::string rel : {"newdir/new.txt", "emptydir"})
        EXPECT_TRUE(idx.contains(rel) && !idx[rel].Deleted) << rel << " recorded as deleted on B";
    b.proc.reset();
}

// A passphrase reported as saved is the one a power cut leaves.
TEST_P(PowerCut, ASavedPassphraseSurvivesAPowerCut) {
    QM_NETLAB(l, 1);
    lab = std::move(l);
    ASSERT_TRUE(dataDisk->mounted);
    b.configure(folderID, "old secret");
    settle(b.data.path());
    b.start(*lab, 0);
    writeFile(b.data / "new-passphrase", "new secret");
    ASSERT_EQ(::kill(b.proc->pid(), SIGHUP), 0);
    ASSERT_EQ(b.proc->readLine(30000ms), std::optional<std::string>("passphrase saved"));
    cutPower();
    if (HasFatalFailure()) return;

    auto cfg = loadConfig(b.data.path());
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Passphrase, "new secret");
}

// A peer offers what the scan here never records: a .git/config whose
// fsmonitor command the user's next "git status" would run, a package's
// code, a hook, a Thumbs.db, and a path of 19,800 elements. None is written,
// the user's own .git/config stays where it is and out of the trash, the
// peer's ordinary files still arrive, and this host serves no such path.
TEST_F(E2E, APeerOfferingNeverSyncedPathsWritesNothingThere) {
    QM_NETLAB(l, 2);
    lab = std::move(l);
    a.configure(folderID, "pw");
    const std::string mine = "[core]\n\tbare = false\n";
    writeOld(a.file(".git/config"), mine);
    a.start(*lab, 0);

    HostilePeer h(*lab, 1, "pw");
    ASSERT_TRUE(h.peer);
    ScriptedPeer& peer = *h.peer;
    int64_t old = nowNanos() - 10'000'000'000LL;
    std::string deep = "a";
    for (int i = 1; i < 19800; i++) deep += "/a";
    for (std::string rel : {".git/config", "node_modules/lib/index.js", "sub/.git/hooks/post-checkout", "Thumbs.db",
                            deep.c_str()})
        peer.addFile(rel, "[core]\n\tfsmonitor = \"touch /tmp/quillmere-pwned\"\n", old);
    peer.addFile("fine.txt", "fine", old);
    peer.addFile("sub/fine.txt", "fine too", old);
    ASSERT_TRUE(h.announceUntil(folderID, 42, [&] {
        return fs::exists(a.file("sub/fine.txt")) && a.status(folderID) == "Up to date";
    })) << a.status(folderID);

    EXPECT_EQ(readFile(a.file(".git/config")), mine);
    for (const char* rel : {"node_modules", "sub/.git", "Thumbs.db", "a"}) EXPECT_FALSE(fs::exists(a.file(rel))) << rel;
    EXPECT_TRUE(a.trash(folderID).empty());
    EXPECT_EQ(readFile(a.file("fine.txt")), "fine");
    EXPECT_EQ(peer.asked(), (std::vector<std::string>{"fine.txt", "sub/fine.txt"}));
    EXPECT_EQ(readFile(indexPath(a.data.path(), folderID)).find(".git"), std::string::npos);
    EXPECT_EQ(h.getAll(*lab, 1, a, folderID, {".git/config", "fine.txt"}),
              (std::vector<std::string>{"no such file", "file:fine"}));
    a.proc.reset();
}

// Counts the looks that programs take at a directory from now on: each time
// one opens it for reading and closes it again, as a scan does with its
// folder's root (and the sweep at a folder task's start). The test's own
// looks count too, so it takes none while it counts.
class Looks {
public:
    explicit Looks(const std::string& dir) : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd < 0 || ::inotify_add_watch(fd, dir.c_str(), IN_CLOSE_NOWRITE) < 0)
            ADD_FAILURE() << "cannot watch " << dir << ": " << std::strerror(errno);
    }
    ~Looks() {
        if (fd >= 0) ::close(fd);
    }
    // Waits until n looks were taken in all.
    bool waitFor(int n) {
        return qm::test::waitFor([&] {
            alignas(inotify_event) char buf[4096];
            for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) {
                for (ssize_t at = 0; at < got;) {
                    auto* ev = reinterpret_cast<inotify_event*>(buf + at);
                    seen += (ev->mask & IN_CLOSE_NOWRITE) != 0;
                    at += ssize_t(sizeof(inotify_event) + ev->len);
                }
            }
            return seen >= n;
        });
    }

private:
    int fd;
    int seen = 0;
};

// The paths that the index records as deleted.
std::vector<std::string> tombstones(const Files& index) {
    std::vector<std::string> out;
    for (const auto& [rel, e] : index)
        if (e.Deleted) out.push_back(rel);
    return out;
}

// B's folder is the root of a volume, in a mount namespace of the test's
// own that B's engine follows (a drive unmounted on a desktop is gone for
// every program). A's folder is a plain one. B scans every 200 ms, so that
// its scans of the bare mount point can be counted (Looks) and the volume,
// once back, is scanned soon.
struct VolumeAway : E2E, ::testing::WithParamInterface<Volume::Kind> {
    std::unique_ptr<Volume> vol;

    void SetUp() override {
        E2E::SetUp();
        ownMountNamespace(true);
        b.rescanMs = 200;
    }
    void TearDown() override {
        E2E::TearDown();
        vol.reset();
    }

    // A and B running, sharing what B's volume holds: one.txt,
    // sub/two.txt, sub/three.txt and edited.txt, all of them made on B.
    void shareFromTheVolume() {
        a.configure(folderID, "pw");
        b.configure(folderID, "pw");
        vol = std::make_unique<Volume>(GetParam(), b.folder());
        ASSERT_TRUE(vol->ok());
        for (const char* rel : {"one.txt", "sub/two.txt", "sub/three.txt", "edited.txt"}) writeOld(b.file(rel), rel);
        a.start(*lab, 0);
        b.start(*lab, 1);
        ASSERT_TRUE(identical({&a, &b}, 30s));
    }

    // Nothing anywhere was taken for deleted: B's index records no deletion,
    // and neither host moved a file to its trash.
    void nothingDeleted() {
        EXPECT_EQ(tombstones(indexFile(b.data.path(), folderID)), std::vector<std::string>{});
        EXPECT_EQ(a.trash(folderID), std::vector<std::string>{});
        EXPECT_EQ(b.trash(folderID), std::vector<std::string>{});
    }
};

INSTANTIATE_TEST_SUITE_P(Volumes, VolumeAway, ::testing::Values(Volume::Tmpfs, Volume::Ext4),
                         [](const auto& info) { return std::string(Volume::name(info.param)); });

// Unmounted while B runs, the volume's files stay everywhere; what A makes
// meanwhile fails on B and is written nowhere under the bare mount point.
// Back, the volume takes A's new file, and A takes the edit made on the
// volume elsewhere while it was away.
TEST_P(VolumeAway, UnmountedWhileRunningAndBackAgain) {
    QM_NETLAB(l, 2);
    lab = std::move(l);
    shareFromTheVolume();
    if (HasFatalFailure()) return;
    const auto shared = tree(a.folder());

    vol->unmount();
    Looks looks(b.folder());
    ASSERT_TRUE(looks.waitFor(3));  // two scans of the bare mount point, the first of them over
    nothingDeleted();
    EXPECT_EQ(tree(a.folder()), shared);

    writeOld(a.file("new.txt"), "made on A while B's volume was away");
    vol->whileAway([](const std::string& top) {
        writeFile(top + "/edited.txt", "edited elsewhere while away");
        setMTime(top + "/edited.txt", nowNanos() - 30'000'000'000LL);
    });
    ASSERT_TRUE(waitFor([&] { return b.status(folderID).starts_with("Problem talking to alpha: "); }, 30s))
        << b.status(folderID);
    EXPECT_EQ(b.status(folderID), "Problem talking to alpha: new.txt: open " + b.folder() +
                                      ": no such file or directory");
    EXPECT_TRUE(fs::is_empty(b.folder()));

    vol->mount();
    ASSERT_TRUE(identical({&a, &b}, 90s));
    EXPECT_EQ(readFile(b.file("new.txt")), "made on A while B's volume was away");
    EXPECT_EQ(readFile(a.file("edited.txt")), "edited elsewhere while away");
    EXPECT_EQ(readFile(a.file("sub/three.txt")), "sub/three.txt");
    nothingDeleted();
    b.proc.reset();  // before the volume goes
}

// Unmounted while B is stopped, the volume is still told from an emptied
// folder when B starts again: the data directory remembers it.
TEST_P(VolumeAway, UnmountedWhileStoppedAndStartedAgain) {
    QM_NETLAB(l, 2);
    lab = std::move(l);
    shareFromTheVolume();
    if (HasFatalFailure()) return;
    const auto shared = tree(a.folder());

    b.proc.reset();
    vol->unmount();
    Looks looks(b.folder());
    b.start(*lab, 1);
    ASSERT_TRUE(looks.waitFor(3));  // the sweep at the start and two scans, the first of them over
    nothingDeleted();
    EXPECT_EQ(tree(a.folder()), shared);
    EXPECT_TRUE(fs::is_empty(b.folder()));

    vol->mount();
    writeOld(b.file("after.txt"), "made once the volume was back");
    ASSERT_TRUE(identical({&a, &b}, 60s));
    EXPECT_EQ(tree(a.folder()).size(), shared.size() + 1);
    nothingDeleted();
    b.proc.reset();  // before the volume goes
}

// Every file deleted by hand from B's folder, the root of a mounted volume
// or a plain folder, is deleted on A too (into A's trash).
struct EmptiedByHand : E2E, ::testing::WithParamInterface<std::optional<Volume::Kind>> {};

INSTANTIATE_TEST_SUITE_P(Folders, EmptiedByHand,
                         ::testing::Values(std::nullopt, std::optional(Volume::Tmpfs), std::optional(Volume::Ext4)),
                         [](const auto& info) { return std::string(info.param ? Volume::name(*info.param) : "plain"); });

TEST_P(EmptiedByHand, EveryDeletionReachesThePeer) {
    ownMountNamespace(true);
    QM_NETLAB(l, 2);
    lab = std::move(l);
    a.configure(folderID, "pw");
    b.configure(folderID, "pw");
    std::unique_ptr<Volume> vol;
    if (GetParam()) {
        vol = std::make_unique<Volume>(*GetParam(), b.folder());
        ASSERT_TRUE(vol->ok());
    }
    for (const char* rel : {"one.txt", "sub/two.txt"}) writeOld(b.file(rel), rel);
    a.start(*lab, 0);
    b.start(*lab, 1);
    ASSERT_TRUE(identical({&a, &b}, 30s));

    for (const auto& entry : fs::directory_iterator(b.folder())) fs::remove_all(entry.path());
    ASSERT_TRUE(waitFor([&] { return fs::is_empty(a.folder()); }, 30s)) << ::testing::PrintToString(tree(a.folder()));
    EXPECT_EQ(a.trash(folderID).size(), 2u);
    b.proc.reset();  // before the volume goes
}

}  // namespace
}  // namespace qm::test
