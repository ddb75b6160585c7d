// Folders kept identical between real hosts: each host is a network
// namespace running engine_host on a data directory and a home folder of its
// own, and the tests act on it only through its files and the network.
#include "sync/discovery.h"
#include "sync/key.h"
#include "tests/support/netns.h"
#include "tests/sync_engine_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>

namespace qm::test {
namespace {

namespace fs = std::filesystem;

std::string program() {
    return (fs::read_symlink("/proc/self/exe").parent_path() / "engine_host").string();
}

// One computer of a lab.
struct Host {
    TempDir data, home;
    std::string name;
    std::unique_ptr<Child> proc;

    std::string folder() const { return home / "Shared"; }
    std::string file(const std::string& rel) const { return folder() + "/" + rel; }

    // The settings: one synced folder, the same ID on every host.
    void configure(const std::string& folderID, const std::string& passphrase) {
        Config c = testConfig(data.path(), name, passphrase, {Folder{folderID, "Shared", folder(), "Shared"}});
        ASSERT_TRUE(c.save());
        fs::create_directories(folder());
    }
    void start(NetLab& lab, int i) {
        proc = lab.spawn(i, {program(), data.path(), home.path()});
        ASSERT_TRUE(proc);
        auto line = proc->readLine(std::chrono::milliseconds(10000));
        ASSERT_TRUE(line && line->starts_with("ready")) << (line ? *line : "no output");
    }
    std::string status(const std::string& key) const {
        std::ifstream in(data / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with(key + "\t")) return line.substr(key.size() + 1);
        return "";
    }
    std::vector<std::string> trash(const std::string& folderID) const {
        std::vector<std::string> names;
        std::string dir = trashDir(data.path(), folderID);
        if (!fs::exists(dir)) return names;
        for (auto& d : fs::recursive_directory_iterator(dir))
            if (d.is_regular_file()) names.push_back(fs::relative(d.path(), dir).string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// What a folder holds: relative path to "d" for a directory or the file's
// size, a digest of its content and its modification time (a received file
// takes the time of the copy it came from).
std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        if (it->is_directory()) {
            out[rel] = "d";
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        uint64_t h = 1469598103934665603ULL, n = 0;
        char buf[1 << 16];
        while (in.read(buf, sizeof buf) || in.gcount() > 0) {
            for (std::streamsize i = 0; i < in.gcount(); i++) h = (h ^ static_cast<unsigned char>(buf[i])) * 1099511628211ULL;
            n += in.gcount();
        }
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        out[rel] = std::to_string(n) + ":" + std::to_string(h) + " at " + std::to_string(st.st_mtim.tv_sec) + "." +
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
    // Read quietly: while its new version takes its place, the file is away
    // in the trash for a moment.
    auto quietRead = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    ASSERT_TRUE(waitFor([&] { return quietRead(a.file("doc.txt")) == "edited on B"; }, 30s));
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

bool transferFileIn(const std::string& root) {
    for (auto& d : fs::recursive_directory_iterator(root))
        if (d.path().filename().string().starts_with(".quillmere-tmp-")) return true;
    return false;
}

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

TEST_F(E2E, APeerOfferingPathsOutsideTheFolderTouchesNothingThere) {
    QM_NETLAB(l, 2);
    lab = std::move(l);
    a.configure(folderID, "pw");
    writeOld(a.home / "outside.txt", "must stay");
    a.start(*lab, 0);

    // Host 1 is a peer that offers an index with escaping paths.
    std::unique_ptr<ScriptedPeer> peer;
    int udp = -1;
    lab->run(1, [&] {
        peer = std::make_unique<ScriptedPeer>("pw", NetLab::ip(1));
        udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        ::setsockopt(udp, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    });
    ASSERT_TRUE(peer);
    int64_t later = nowNanos();
    for (std::string bad : std::vector<std::string>{"../outside.txt", a.home / "outside.txt", "x/../../outside.txt"}) {
        peer->index[bad] = Entry{0, later, true, false, peer->id};
        peer->addFile(bad + ".new", "evil", later - 10'000'000'000LL);
    }
    peer->addFile("fine.txt", "fine", later - 10'000'000'000LL);
    peer->name = "mallory";
    beacon bc;
    bc.Magic = kBeaconMagic;
    bc.ID = peer->id;
    bc.Name = peer->name;
    bc.Port = peer->port;
    bc.Tag = mac(deriveKey("pw"), {kBeaconLabel, peer->id}).substr(0, 16);
    bc.Folders = std::vector<FolderInfo>{{folderID, "Shared", "", 42}};
    std::string text = encodeBeacon(bc);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kDiscoveryPort);
    inet_pton(AF_INET, NetLab::kBroadcast, &to.sin_addr);
    ASSERT_TRUE(waitFor(
        [&] {
            ::sendto(udp, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            return fs::exists(a.file("fine.txt"));
        },
        30s));
    ::close(udp);
    EXPECT_EQ(readFile(a.home / "outside.txt"), "must stay");
    EXPECT_FALSE(fs::exists(a.home / "outside.txt.new"));
    EXPECT_EQ(peer->asked(), (std::vector<std::string>{"fine.txt"}));
    a.proc.reset();
}

}  // namespace
}  // namespace qm::test
