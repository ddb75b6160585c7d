// Applying a peer's deletions, directories and files; the trash.
#include "sync/beneath.h"
#include "sync/fileio.h"
#include "sync/folder.h"
#include "sync/task.h"
#include "tests/support/fat_volume.h"
#include "tests/support/live_folder.h"
#include "tests/support/netns.h"
#include "tests/support/tmpdir.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qm;
using namespace std::chrono_literals;
using qm::test::readFile;
using qm::test::setMTime;
using qm::test::TempDir;
using qm::test::writeFile;
namespace fs = std::filesystem;

namespace {

const std::string kMe = "1111111111111111";
const std::string kPeer = "2222222222222222";
constexpr int64_t kSec = 1'000'000'000;

Entry file(int64_t size, int64_t mtime, std::string origin = kPeer) {
    return Entry{size, mtime, false, false, std::move(origin)};
}
Entry dir(int64_t mtime) { return Entry{0, mtime, false, true, kPeer}; }
Entry tomb(int64_t mtime, bool isDir = false) { return Entry{0, mtime, true, isDir, kPeer}; }

int64_t mtimeOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return int64_t(st.st_mtim.tv_sec) * kSec + st.st_mtim.tv_nsec;
}

// Everything below dir: relative path to content ("<dir>" or "<link>" for
// those), to see that nothing outside a folder was touched.
std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        std::string rel = e.path().lexically_relative(dir).string();  // links not followed
        if (e.is_symlink()) out[rel] = "<link>";
        else if (e.is_directory()) out[rel] = "<dir>";
        else out[rel] = readFile(e.path().string());
    }
    return out;
}

// Moves the file at rel into st's trash (keep: a copy, the file stays), as
// the apply operations do under the folder lock.
Status trashAt(FolderState& st, const std::string& rel, bool keep = false) {
    auto at = placeBeneath(st.Path, rel, false);
    if (!at) return fail(at.error());
    std::lock_guard lk(st.mu);
    return keep ? st.copyToTrash(*at, rel) : st.toTrash(*at, rel);
}

// The local time 2024-03-05 14:07:09, for trash names.
std::tm march5() {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 14;
    tm.tm_min = 7;
    tm.tm_sec = 9;
    return tm;
}

// s, n times over.
std::string times(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

// Reads a real TCP connection over loopback whose other end a thread writes.
class Stream : public Reader {
public:
    // The writer sends data, then ends the stream cleanly, or with a reset
    // when reset is set. With hold, it sends that many bytes and waits for
    // release() before the rest: a transfer that the test holds open.
    Stream(std::string data, bool reset = false, size_t hold = std::string::npos) {
        int lst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(lst, (sockaddr*)&a, sizeof a), 0);
        listen(lst, 1);
        getsockname(lst, (sockaddr*)&a, &len);
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(fd, (sockaddr*)&a, sizeof a), 0);
        int peer = accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
        close(lst);
        timeval limit{10, 0};  // a reader that waits for more than was sent fails the test, not hangs it
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        writer = std::thread([this, peer, data = std::move(data), reset, hold] {
            for (size_t off = 0; off < data.size();) {
                if (off == hold) gate.get_future().wait();
                size_t end = off < hold ? std::min(hold, data.size()) : data.size();
                ssize_t n = ::write(peer, data.data() + off, end - off);
                if (n <= 0) break;
                off += size_t(n);
            }
            if (reset) {
                std::this_thread::sleep_for(50ms);
                linger l{1, 0};
                setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
            close(peer);
        });
    }
    ~Stream() override {
        release();
        shutdown(fd, SHUT_RDWR);
        writer.join();
        close(fd);
    }
    Result<size_t> read(std::span<char> buf) override {
        if (before) std::exchange(before, nullptr)();
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) return fail(Error{sysError("read", "", errno).text, ErrKind::Net, errno});
        return size_t(n);
    }
    // Runs once, before the first read.
    std::function<void()> before;
    // Lets a held stream send the rest.
    void release() {
        if (!released.exchange(true)) gate.set_value();
    }

private:
    int fd;
    std::promise<void> gate;
    std::atomic<bool> released = false;
    std::thread writer;
};

// A folder, its data directory and a directory outside both.
struct Fixture {
    TempDir t;
    std::string root = t / "folder";
    std::string data = t / "data";
    std::string outside = t / "outside";
    std::shared_ptr<FolderState> st;

    Fixture() {
        fs::create_directories(root);
        fs::create_directories(outside);
        st = newFolderState(data, Folder{"00000000000000aa", "Docs", root, ""}, kMe, nullptr);
    }
    std::string trash() const { return trashDir(data, "00000000000000aa"); }
    Entry entry(const std::string& rel) {
        std::lock_guard lk(st->mu);
        auto it = st->files.find(rel);
        return it == st->files.end() ? Entry{-1, -1, false, false, "absent"} : it->second;
    }
    void record(const std::string& rel, Entry e) {
        std::lock_guard lk(st->mu);
        st->files[rel] = e;
    }
    // A local file last changed here, recorded as the scan would.
    void local(const std::string& rel, const std::string& content, int64_t mtime) {
        writeFile(root + "/" + rel, content);
        setMTime(root + "/" + rel, mtime);
        record(rel, file(int64_t(content.size()), mtime, kMe));
    }
    std::vector<std::string> transferFiles() { return test::transferFiles(root); }
};

}  // namespace

TEST(Wants, Table) {
    const int64_t t = 1'700'000'000 * kSec;
    const Entry absent{0, 0, true, false, ""};
    struct Case {
        const char* name;
        Entry r, l;
        bool want;
    } cases[] = {
        {"two tombstones", tomb(t + 100 * kSec), tomb(t), false},
        {"two tombstones, directories", tomb(t + 100 * kSec, true), tomb(t), false},
        {"peer tombstone newer", tomb(t + 1), file(5, t), true},
        {"peer tombstone same time", tomb(t), file(5, t), false},
        {"peer tombstone older", tomb(t - 1), file(5, t), false},
        {"file over local tombstone", file(5, t + 1), tomb(t), true},
        {"file at tombstone's time", file(5, t), tomb(t), false},
        {"file where nothing is known", file(0, 1), absent, true},
        {"directory where nothing is known", dir(1), absent, true},
        {"time 0 where nothing is known", file(5, 0), absent, false},
        {"tombstone where nothing is known", tomb(t), absent, false},
        {"directory over file", dir(t + 100 * kSec), file(5, t), false},
        {"file over directory", file(5, t + 100 * kSec), dir(t), false},
        {"directory over directory", dir(t + 100 * kSec), dir(t), false},
        {"1.4 s newer, smaller", file(4, t + 1'400'000'000), file(5, t), false},
        {"1.4 s older, larger", file(6, t - 1'400'000'000), file(5, t), true},
        {"1.4 s newer, same size", file(5, t + 1'400'000'000), file(5, t), false},
        {"1.5 s newer, smaller", file(1, t + 1'500'000'000), file(5, t), true},
        {"1.5 s older, larger", file(9, t - 1'500'000'000), file(5, t), false},
        {"same time, larger", file(6, t), file(5, t), true},
        {"same time, same size", file(5, t), file(5, t), false},
        {"far apart times", file(1, INT64_MAX), file(5, INT64_MIN), true},
        {"far apart times, older", file(9, INT64_MIN), file(5, INT64_MAX), false},
    };
    for (const auto& c : cases) EXPECT_EQ(wants(c.r, c.l), c.want) << c.name;
}

TEST(Receive, PutsTheFileInPlace) {
    Fixture f;
    int64_t mt = 1'600'000'000 * kSec + 123'456'789;
    Stream s("hello world");
    ASSERT_TRUE(f.st->receive("d1/d2/f.txt", file(11, mt), s));
    EXPECT_EQ(readFile(f.root + "/d1/d2/f.txt"), "hello world");
    EXPECT_EQ(mtimeOf(f.root + "/d1/d2/f.txt"), mt);
    struct stat st {};
    ::stat((f.root + "/d1/d2/f.txt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { mode_t m = umask(0); umask(m); return m; }());
    EXPECT_EQ(f.entry("d1/d2/f.txt"), file(11, mt));
    EXPECT_EQ(f.entry("d1").Size, -1);  // directories made on the way are left to the next scan
    EXPECT_TRUE(f.st->dirty);
    EXPECT_FALSE(fs::exists(indexPath(f.data, "00000000000000aa")));  // the pull saves once at its end
    EXPECT_TRUE(f.transferFiles().empty());

    // An empty file and a time before 1970 (over an even older tombstone).
    f.record("empty", tomb(-10 * kSec));
    Stream empty("");
    ASSERT_TRUE(f.st->receive("empty", file(0, -kSec / 2), empty));
    EXPECT_EQ(readFile(f.root + "/empty"), "");
    EXPECT_EQ(f.entry("empty"), file(0, -kSec / 2));

    // A file of many copy buffers, handed to the disk in parts on the way.
    std::string big((20 << 20) + 7, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 2654435761u >> 24);
    Stream bs(big);
    ASSERT_TRUE(f.st->receive("big", file(int64_t(big.size()), mt), bs));
    EXPECT_TRUE(readFile(f.root + "/big") == big);
    EXPECT_TRUE(f.transferFiles().empty());
}

TEST(Receive, BadHeaders) {
    Fixture f;
    struct Case {
        std::string rel;
        Entry e;
    } cases[] = {
        {"../x", file(1, 5)},
        {"a//b", file(1, 5)},
        {"x", file(-1, 5)},
        {"x", file((int64_t(1) << 40) + 1, 5)},
        {"x", Entry{1, 5, false, true, kPeer}},
    };
    for (const auto& c : cases) {
        Stream s("x");
        auto r = f.st->receive(c.rel, c.e, s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "bad file header");
    }
    // The largest size is allowed: the stream's end is what fails here.
    Stream s("");
    auto r = f.st->receive("x", file(int64_t(1) << 40, 5), s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "transfer: unexpected EOF");
    EXPECT_TRUE(f.transferFiles().empty());
}

TEST(Receive, BrokenStreamsLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::string data;
        bool reset;
    } cases[] = {
        {"ends early", std::string(100'000, 'a'), false},
        {"nothing at all", "", false},
        {"reset midway", std::string(100'000, 'b'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.local("sub/f", "old", 1'000 * kSec);
        Stream s(c.data, c.reset);
        auto r = f.st->receive("sub/f", file(1'000'000, 2'000 * kSec), s);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text.starts_with("transfer: ")) << r.error().text;
        EXPECT_TRUE(f.transferFiles().empty());
        EXPECT_EQ(readFile(f.root + "/sub/f"), "old");
        EXPECT_EQ(f.entry("sub/f"), file(3, 1'000 * kSec, kMe));
        EXPECT_FALSE(fs::exists(f.trash()));
    }
}

TEST(Receive, ReadsExactlyTheStatedSize) {
    Fixture f;
    Stream s("0123456789rest");
    ASSERT_TRUE(f.st->receive("f", file(10, 5 * kSec), s));
    EXPECT_EQ(readFile(f.root + "/f"), "0123456789");
    char buf[16];
    auto n = s.read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "rest");
}

TEST(Receive, FolderInTheWay) {
    Fixture f;
    fs::create_directories(f.root + "/d/inner");
    Stream s("abc");
    auto r = f.st->receive("d", file(3, 5 * kSec), s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "a folder with that name is in the way");
    EXPECT_TRUE(fs::is_directory(f.root + "/d/inner"));

    // A file where a directory of the path should be.
    writeFile(f.root + "/plain", "x");
    Stream s2("abc");
    r = f.st->receive("plain/f", file(3, 5 * kSec), s2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "mkdir " + f.root + "/plain: not a directory");
}

TEST(Receive, LocalSaveDuringTheTransferWins) {
    Fixture f;
    int64_t old = nowNanos() - 100 * kSec;
    f.local("f", "local", old);
    Stream s(std::string(4096, 'p'));
    s.before = [&] {
        writeFile(f.root + "/f", "saved again");
        setMTime(f.root + "/f", old + 50 * kSec);
    };
    ASSERT_TRUE(f.st->receive("f", file(4096, old + 10 * kSec), s));
    EXPECT_EQ(readFile(f.root + "/f"), "saved again");
    EXPECT_EQ(f.entry("f"), file(11, old + 50 * kSec, kMe));
    EXPECT_TRUE(f.transferFiles().empty());
    EXPECT_FALSE(fs::exists(f.trash()));
}

TEST(Receive, LocalFileThatOnlyGrewDuringTheTransferIsKept) {
    // Same time, so size decides: the peer's 6 bytes beat the 5 the index
    // knows of, but not the 13 the file holds by the time it would be replaced.
    Fixture f;
    int64_t t = nowNanos() - 100 * kSec;
    f.local("f", "local", t);
    Stream s("peer's");
    s.before = [&] {
        writeFile(f.root + "/f", "local, longer");
        setMTime(f.root + "/f", t);
    };
    ASSERT_TRUE(f.st->receive("f", file(6, t), s));
    EXPECT_EQ(readFile(f.root + "/f"), "local, longer");
    EXPECT_EQ(f.entry("f"), file(13, t, kMe));
    EXPECT_TRUE(f.transferFiles().empty());
}

TEST(Receive, OwnVersionGoesToTheTrashOthersDoNot) {
    Fixture f;
    f.local("dir/mine.txt", "mine", 1'000 * kSec);
    f.local("theirs.txt", "theirs", 1'000 * kSec);
    f.record("theirs.txt", file(6, 1'000 * kSec, "3333333333333333"));
    Stream a("new!"), b("NEW!");
    ASSERT_TRUE(f.st->receive("dir/mine.txt", file(4, 2'000 * kSec), a));
    ASSERT_TRUE(f.st->receive("theirs.txt", file(4, 2'000 * kSec), b));
    EXPECT_EQ(readFile(f.root + "/dir/mine.txt"), "new!");
    EXPECT_EQ(readFile(f.root + "/theirs.txt"), "NEW!");
    auto trash = tree(f.trash());
    ASSERT_EQ(trash.size(), 2u);  // "dir" and the one trashed file
    auto it = std::find_if(trash.begin(), trash.end(), [](auto& kv) { return kv.second == "mine"; });
    ASSERT_NE(it, trash.end());
    EXPECT_TRUE(it->first.starts_with("dir/mine (")) << it->first;
    EXPECT_TRUE(it->first.ends_with(").txt")) << it->first;
    EXPECT_EQ(mtimeOf(f.trash() + "/" + it->first), 1'000 * kSec);  // linked, not copied
}

TEST(Receive, LocalVersionThatWinsIsKept) {
    Fixture f;
    f.local("f", "local and newer", 5'000 * kSec);
    Stream s("peer");
    ASSERT_TRUE(f.st->receive("f", file(4, 1'000 * kSec), s));
    EXPECT_EQ(readFile(f.root + "/f"), "local and newer");
    EXPECT_TRUE(f.transferFiles().empty());
}

// A receive running on a thread of its own whose stream the test holds open
// after half the body: the test changes the folder meanwhile, then lets it end.
struct HeldReceive {
    Fixture& f;
    Stream s;
    Status result;
    std::thread t;

    HeldReceive(Fixture& f, const std::string& rel, const std::string& body, int64_t mtime)
        : f(f), s(body, false, body.size() / 2) {
        t = std::thread([this, rel, size = int64_t(body.size()), mtime] {
            result = this->f.st->receive(rel, file(size, mtime), s);
        });
        // Half the body is in the transfer file: the transfer is open.
        EXPECT_TRUE(test::waitFor([&] {
            auto tf = this->f.transferFiles();
            std::error_code ec;
            return tf.size() == 1 && fs::file_size(tf[0], ec) == body.size() / 2;
        }));
    }
    Status finish() {
        s.release();
        t.join();
        return result;
    }
};

TEST(Receive, ADirectorySwappedDuringTheTransferFailsTheItem) {
    // The user holds v1 of a/doc.txt and runs "mv a b; mv c a" while v2 streams in.
    Fixture f;
    int64_t t = nowNanos() - 100 * kSec;
    f.local("a/doc.txt", "v1", t);
    f.local("c/doc.txt", "c's own file", t);
    HeldReceive r(f, "a/doc.txt", std::string(64 << 10, 'v'), t + 10 * kSec);
    fs::rename(f.root + "/a", f.root + "/b");
    fs::rename(f.root + "/c", f.root + "/a");
    auto res = r.finish();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text, f.root + "/a: moved away while the file arrived");
    // v1 is where it went, c's file where it went; nothing went to the
    // trash, nothing was placed, and the index still holds v1's entry.
    EXPECT_EQ(tree(f.root), (std::map<std::string, std::string>{
                                {"a", "<dir>"}, {"a/doc.txt", "c's own file"}, {"b", "<dir>"}, {"b/doc.txt", "v1"}}));
    EXPECT_FALSE(fs::exists(f.trash()));
    EXPECT_EQ(f.entry("a/doc.txt"), file(2, t, kMe));
}

TEST(Receive, TheFolderMovedAwayDuringTheTransferRecordsNothing) {
    // As a disk unplugged would: the folder's path leads nowhere.
    Fixture f;
    int64_t t = nowNanos() - 100 * kSec;
    f.local("doc.txt", "v1", t);
    f.local("sub/x.txt", "x", t);
    int64_t gen = f.st->Gen();
    HeldReceive r(f, "doc.txt", std::string(64 << 10, 'v'), t + 10 * kSec);
    fs::rename(f.root, f.t / "elsewhere");
    auto res = r.finish();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text, f.root + ": moved away while the file arrived");
    // Nor does a deletion or a directory of the peer's while it is gone.
    auto del = f.st->applyDelete("sub/x.txt", tomb(t + 20 * kSec));
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().text, "open " + f.root + ": no such file or directory");
    EXPECT_FALSE(f.st->applyDir("d", dir(t + 20 * kSec)));
    EXPECT_EQ(f.entry("doc.txt"), file(2, t, kMe));
    EXPECT_EQ(f.entry("sub/x.txt"), file(1, t, kMe));
    EXPECT_EQ(f.entry("d").Size, -1);
    EXPECT_EQ(f.st->Gen(), gen);
    EXPECT_EQ(tree(f.t / "elsewhere"), (std::map<std::string, std::string>{
                                           {"doc.txt", "v1"}, {"sub", "<dir>"}, {"sub/x.txt", "x"}}));
    EXPECT_FALSE(fs::exists(f.trash()));
}

TEST(Refresh, AMissingParentRecordsNoDeletion) {
    // The directory went (a scan would say so); the peer's older deletion
    // and the peer's directory below it must not turn that into one of ours.
    Fixture f;
    f.local("gone/f.txt", "f", 1'000 * kSec);
    f.record("gone", Entry{0, 1'000 * kSec, false, true, kMe});
    fs::remove_all(f.root + "/gone");
    int64_t gen = f.st->Gen();
    ASSERT_TRUE(f.st->applyDelete("gone/f.txt", tomb(500 * kSec)));
    EXPECT_EQ(f.entry("gone/f.txt"), file(1, 1'000 * kSec, kMe));
    EXPECT_EQ(f.st->Gen(), gen);
    // A file where the parent should be holds nothing either.
    writeFile(f.root + "/gone", "a file now");
    ASSERT_TRUE(f.st->applyDelete("gone/f.txt", tomb(500 * kSec)));
    EXPECT_EQ(f.entry("gone/f.txt"), file(1, 1'000 * kSec, kMe));
    // A definite "no such entry" in a parent that is there is a deletion.
    fs::remove(f.root + "/gone");
    f.local("here/f.txt", "f", 1'000 * kSec);
    fs::remove(f.root + "/here/f.txt");
    ASSERT_TRUE(f.st->applyDelete("here/f.txt", tomb(500 * kSec)));
    EXPECT_TRUE(f.entry("here/f.txt").Deleted);
    EXPECT_EQ(f.entry("here/f.txt").Origin, kMe);
}

TEST(Receive, AQuickEditOfAReceivedFileGoesToTheTrash) {
    // The user saves other bytes of the same size half a second after the
    // received time: the tolerance calls it the same version, but it is not
    // the file that was placed.
    Fixture f;
    int64_t t = nowNanos() - 100 * kSec;
    Stream first("peer's v1");
    ASSERT_TRUE(f.st->receive("o.txt", file(9, t), first));
    writeFile(f.root + "/o.txt", "my edit!!");
    setMTime(f.root + "/o.txt", t + kSec / 2);
    Stream second("peer's v2");
    ASSERT_TRUE(f.st->receive("o.txt", file(9, t + 10 * kSec), second));
    EXPECT_EQ(readFile(f.root + "/o.txt"), "peer's v2");
    ASSERT_TRUE(fs::exists(f.trash()));
    auto trash = tree(f.trash());
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_EQ(trash.begin()->second, "my edit!!");

    // The placed file itself, untouched, is the peer's: replaced without a copy.
    Stream third("peer's v3");
    ASSERT_TRUE(f.st->receive("o.txt", file(9, t + 20 * kSec), third));
    EXPECT_EQ(readFile(f.root + "/o.txt"), "peer's v3");
    EXPECT_EQ(tree(f.trash()).size(), 1u);
}

TEST(ApplyDelete, MovesToTheTrashAndRecordsTheTombstone) {
    Fixture f;
    f.local("a/f.txt", "gone", 1'000 * kSec);
    auto r = f.st->applyDelete("a/f.txt", tomb(2'000 * kSec));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_FALSE(fs::exists(f.root + "/a/f.txt"));
    EXPECT_EQ(f.entry("a/f.txt"), tomb(2'000 * kSec));
    auto trash = tree(f.trash() + "/a");
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_EQ(trash.begin()->second, "gone");

    // A local file newer than the deletion stays.
    f.local("keep", "k", 3'000 * kSec);
    ASSERT_TRUE(f.st->applyDelete("keep", tomb(2'000 * kSec)));
    EXPECT_EQ(readFile(f.root + "/keep"), "k");
    EXPECT_FALSE(f.entry("keep").Deleted);

    // A tombstone for a path nobody knows is not recorded.
    ASSERT_TRUE(f.st->applyDelete("unknown", tomb(2'000 * kSec)));
    EXPECT_EQ(f.entry("unknown").Size, -1);

    auto bad = f.st->applyDelete("a/../x", tomb(2'000 * kSec));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "bad path");
}

TEST(ApplyDelete, DirectoriesAreRemovedOnlyWhenEmpty) {
    Fixture f;
    fs::create_directories(f.root + "/empty");
    fs::create_directories(f.root + "/full");
    writeFile(f.root + "/full/.DS_Store", "x");
    f.record("empty", Entry{0, 1'000 * kSec, false, true, kMe});
    f.record("full", Entry{0, 1'000 * kSec, false, true, kMe});
    ASSERT_TRUE(f.st->applyDelete("empty", tomb(2'000 * kSec, true)));
    ASSERT_TRUE(f.st->applyDelete("full", tomb(2'000 * kSec, true)));
    EXPECT_FALSE(fs::exists(f.root + "/empty"));
    EXPECT_EQ(f.entry("empty"), tomb(2'000 * kSec, true));
    EXPECT_TRUE(fs::exists(f.root + "/full/.DS_Store"));
    EXPECT_EQ(f.entry("full"), (Entry{0, 1'000 * kSec, false, true, kMe}));
}

TEST(ApplyDir, CreatesDirectoriesButNeverReplacesAFile) {
    Fixture f;
    ASSERT_TRUE(f.st->applyDir("x/y", dir(2'000 * kSec)));
    EXPECT_TRUE(fs::is_directory(f.root + "/x/y"));
    EXPECT_EQ(f.entry("x/y"), dir(2'000 * kSec));
    EXPECT_EQ(f.entry("x").Size, -1);

    // A file where the directory should be: its refreshed entry wins.
    writeFile(f.root + "/file", "x");
    setMTime(f.root + "/file", 1'000 * kSec);
    ASSERT_TRUE(f.st->applyDir("file", dir(2'000 * kSec)));
    EXPECT_TRUE(fs::is_regular_file(f.root + "/file"));
    EXPECT_EQ(f.entry("file"), file(1, 1'000 * kSec, kMe));

    // A file that appeared while the index knew nothing: nothing in the way is replaced.
    auto bad = f.st->applyDir("", dir(2'000 * kSec));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "bad path");
}

// A peer's change to a path that the scan never records touches nothing:
// not the user's own files there (nothing replaced, deleted or trashed), not
// the index, and no directory is made on the way. That holds whatever kind
// the peer names, for what stands there now, and for paths too long to be
// safe.
TEST(NeverSynced, PeersChangeNothingThere) {
    Fixture f;
    for (const char* rel : {".git/config", "sub/.git/hooks/post-checkout", "Thumbs.db", "x.tmp", "lib/desktop.ini"})
        writeFile(f.root + "/" + rel, std::string("mine: ") + rel);
    fs::create_directories(f.root + "/pkg/node_modules");
    const auto before = tree(f.root);
    int64_t later = nowNanos() + 3600 * kSec;
    auto outcome = [](const Status& st) { return st ? std::string("applied") : st.error().text; };
    std::string deep = "a";
    for (int i = 1; i < 19800; i++) deep += "/a";

    for (std::string rel : {".git/config", "node_modules/lib/index.js", "sub/.git/hooks/post-checkout", "Thumbs.db",
                            "x.tmp", "a/.quillmere-tmp-0123456789ab", "pkg/node_modules/x.js", deep.c_str()}) {
        SCOPED_TRACE(rel.substr(0, 40));
        Stream body("theirs");
        EXPECT_EQ(outcome(f.st->receive(rel, file(6, later), body)), "bad file header");
        EXPECT_EQ(outcome(f.st->applyDelete(rel, tomb(later))), "bad path");
    }
    for (std::string rel : {".git", "node_modules/x", "sub/.git/hooks", deep.c_str()}) {
        SCOPED_TRACE(rel.substr(0, 40));
        EXPECT_EQ(outcome(f.st->applyDir(rel, dir(later))), "bad path");
        EXPECT_EQ(outcome(f.st->applyDelete(rel, tomb(later, true))), "bad path");
    }
    // Names whose kind here differs from the one the peer names: a
    // directory Thumbs.db or x.tmp would be synced, the files there are not;
    // a file named .git would be, the directory there is not. Nothing
    // happens to them, and nothing is recorded.
    for (auto [rel, isDir] : {std::pair{"Thumbs.db", true}, {"x.tmp", true}, {".git", false}, {"pkg/node_modules", false}}) {
        SCOPED_TRACE(rel);
        EXPECT_EQ(outcome(f.st->applyDelete(rel, tomb(later, isDir))), "applied");
        if (isDir) {
            EXPECT_EQ(outcome(f.st->applyDir(rel, dir(later))), "applied");
        }
    }

    EXPECT_EQ(tree(f.root), before);
    EXPECT_FALSE(fs::exists(f.trash()));
    EXPECT_TRUE(f.st->snapshot().empty());
}

// Links planted at every level of a peer's path lead nowhere outside the folder.
TEST(Links, NothingOutsideTheFolderIsTouched) {
    struct Case {
        const char* rel;   // the path the peer names
        const char* link;  // where the link stands
        bool last;         // the link is the path's last element
    } cases[] = {
        {"L/x", "L", false},
        {"d1/L/x", "d1/L", false},
        {"d1/d2/L/x", "d1/d2/L", false},
        {"d1/d2/L/deeper/x", "d1/d2/L", false},
        {"d1/d2/x", "d1/d2/x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        Fixture f;
        fs::create_directories(f.root + "/d1/d2");
        writeFile(f.outside + "/x", "outside");
        writeFile(f.outside + "/deeper/x", "outside");
        std::string target = c.last ? f.outside + "/x" : f.outside;
        const int64_t later = nowNanos() + 1'000 * kSec;  // the peer's changes beat the refreshed entries
        ASSERT_EQ(symlink(target.c_str(), (f.root + "/" + c.link).c_str()), 0);
        auto before = tree(f.outside);

        // The index still believes in an older real file at the path.
        f.record(c.rel, file(7, 1'000 * kSec, kMe));
        Stream s("peer!");
        auto r = f.st->receive(c.rel, file(5, later), s);
        EXPECT_EQ(bool(r), c.last);
        if (!r) {
            EXPECT_TRUE(r.error().text.ends_with("not a directory")) << r.error().text;
        }
        EXPECT_EQ(tree(f.outside), before);
        if (c.last) {
            // The link itself was replaced by the received file.
            EXPECT_FALSE(fs::is_symlink(f.root + "/" + c.rel));
            EXPECT_EQ(readFile(f.root + "/" + c.rel), "peer!");
            fs::remove(f.root + "/" + c.rel);
            ASSERT_EQ(symlink(target.c_str(), (f.root + "/" + c.link).c_str()), 0);
        }

        r = f.st->applyDir(std::string(c.rel) + "/sub", dir(later + kSec));
        EXPECT_FALSE(r);
        // A link in the way, of the last element or of a parent: nothing done.
        r = f.st->applyDir(c.rel, dir(later + kSec));
        EXPECT_TRUE(r) << r.error().text;
        EXPECT_EQ(tree(f.outside), before);

        f.record(c.rel, file(7, 1'000 * kSec, kMe));
        r = f.st->applyDelete(c.rel, tomb(later + 2 * kSec));
        EXPECT_TRUE(r) << r.error().text;
        EXPECT_EQ(tree(f.outside), before);
        // A link is no file: a tombstone now, the refresh's (the link is the
        // last element) or the peer's (a link as a parent holds nothing).
        EXPECT_TRUE(f.entry(c.rel).Deleted);

        // The move into the trash on its own.
        r = trashAt(*f.st, c.rel);
        EXPECT_EQ(bool(r), c.last);
        EXPECT_EQ(tree(f.outside), before);
        if (c.last) {
            // The link went to the trash as a link, beside the one that the
            // received file replaced.
            EXPECT_FALSE(fs::exists(fs::symlink_status(f.root + "/" + c.rel)));
            auto trash = tree(f.trash());
            EXPECT_EQ(std::count_if(trash.begin(), trash.end(), [](auto& kv) { return kv.second == "<link>"; }), 2);
        }
    }
}

TEST(Links, TrashDirectoryLinksAreNotFollowed) {
    Fixture f;
    f.local("d1/f", "mine", 1'000 * kSec);
    fs::create_directories(f.trash());
    ASSERT_EQ(symlink(f.outside.c_str(), (f.trash() + "/d1").c_str()), 0);
    auto r = f.st->applyDelete("d1/f", tomb(2'000 * kSec));
    ASSERT_FALSE(r);
    EXPECT_TRUE(tree(f.outside).empty());
    EXPECT_EQ(readFile(f.root + "/d1/f"), "mine");
    EXPECT_FALSE(f.entry("d1/f").Deleted);
}

TEST(Links, RootMayBeALink) {
    TempDir t;
    fs::create_directories(t / "real");
    ASSERT_EQ(symlink((t / "real").c_str(), (t / "root").c_str()), 0);
    auto st = newFolderState(t / "data", Folder{"id", "L", t / "root", ""}, kMe, nullptr);
    Stream s("abc");
    ASSERT_TRUE(st->receive("a/b", file(3, 5 * kSec), s));
    EXPECT_EQ(readFile(t / "real/a/b"), "abc");
    auto fd = openBeneath(t / "root", "a/b", O_RDONLY);
    ASSERT_TRUE(fd);
    auto none = openBeneath(t / "root", "a", O_RDONLY | O_DIRECTORY);
    EXPECT_TRUE(none);
    ASSERT_EQ(symlink("b", (t / "real/a/c").c_str()), 0);
    auto link = openBeneath(t / "root", "a/c", O_RDONLY);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().text, "open " + (t / "root/a/c") + ": too many levels of symbolic links");
}

TEST(Trash, Names) {
    const std::tm tm = march5();
    struct Case {
        const char *name, *want;
    } cases[] = {
        {"report.pdf", "report (2024-03-05 14-07-09).pdf"},
        {"archive.tar.gz", "archive.tar (2024-03-05 14-07-09).gz"},
        {"Makefile", "Makefile (2024-03-05 14-07-09)"},
        {".bashrc", " (2024-03-05 14-07-09).bashrc"},
        {"trailing.", "trailing (2024-03-05 14-07-09)."},
    };
    for (const auto& c : cases) EXPECT_EQ(trashName(c.name, tm), c.want);
    // Later versions within the same second: the number goes just before the extension.
    struct Numbered {
        const char* name;
        int n;
        const char* want;
    } numbered[] = {
        {"report.pdf", 2, "report (2024-03-05 14-07-09) 2.pdf"},
        {"archive.tar.gz", 3, "archive.tar (2024-03-05 14-07-09) 3.gz"},
        {"Makefile", 2, "Makefile (2024-03-05 14-07-09) 2"},
        {".bashrc", 12, " (2024-03-05 14-07-09) 12.bashrc"},
    };
    for (const auto& c : numbered) EXPECT_EQ(trashName(c.name, tm, c.n), c.want);
    EXPECT_EQ(trashDir("/data", "00000000000000aa"), "/data/trash/00000000000000aa");
}

// Names near the file systems' limit of 255 bytes lose the end of their
// base, cut between two characters, and keep the time, the number and the
// extension.
TEST(Trash, LongNamesAreShortenedToFit) {
    const std::tm tm = march5();
    const std::string stamp = " (2024-03-05 14-07-09)";
    const std::string cjk = "\u6587";  // three bytes
    struct Case {
        std::string name;
        int n;
        std::string want;
    } cases[] = {
        // 240 bytes: the base keeps 255 - 22 - 4 bytes.
        {times("a", 236) + ".txt", 1, times("a", 229) + stamp + ".txt"},
        {times("a", 236) + ".txt", 2, times("a", 227) + stamp + " 2.txt"},
        {times("a", 236) + ".txt", 10000, times("a", 223) + stamp + " 10000.txt"},
        // 78 three-byte characters and ".md": 230 bytes of room leave 76 whole characters.
        {times(cjk, 78) + ".md", 1, times(cjk, 76) + stamp + ".md"},
        {times(cjk, 78) + ".md", 3, times(cjk, 76) + stamp + " 3.md"},
        // Two-byte characters: 232 bytes of room, an even cut.
        {times("\u00e9", 127), 1, times("\u00e9", 116) + stamp},
        // Four-byte characters with no extension: 233 bytes leave 58.
        {times("\U0001F600", 63), 1, times("\U0001F600", 58) + stamp},
        // An extension longer than the room: its end goes too.
        {"a." + times("x", 252), 1, stamp + "." + times("x", 232)},
        // A name that fits stays whole: 233 bytes of base and ".x".
        {times("b", 231) + ".x", 1, times("b", 231) + stamp + ".x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.n));
        std::string got = trashName(c.name, tm, c.n);
        EXPECT_EQ(got, c.want);
        EXPECT_LE(got.size(), 255u);
        std::tm t = tm;
        t.tm_isdst = -1;
        EXPECT_EQ(trashStamp(got), int64_t(std::mktime(&t)) * kSec);
    }
}

TEST(Trash, StampsReadBackFromNames) {
    auto local = [](int y, int mo, int d, int h, int mi, int sec) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = sec;
        tm.tm_isdst = -1;
        return int64_t(std::mktime(&tm)) * kSec;
    };
    struct Case {
        std::string name;
        std::optional<int64_t> want;
    } cases[] = {
        {"report (2024-03-05 14-07-09).pdf", local(2024, 3, 5, 14, 7, 9)},
        {"report (2024-03-05 14-07-09) 2.pdf", local(2024, 3, 5, 14, 7, 9)},
        {" (2024-03-05 14-07-09).bashrc", local(2024, 3, 5, 14, 7, 9)},
        {"Makefile (2024-03-05 14-07-09) 17", local(2024, 3, 5, 14, 7, 9)},
        // A file restored from the trash and trashed again: the later time.
        {"a (2020-01-01 00-00-00) (2024-03-05 14-07-09).txt", local(2024, 3, 5, 14, 7, 9)},
        {"a (2024-03-05 14-07-09).b (2020-01-01 00-00-00)", local(2024, 3, 5, 14, 7, 9)},
        // Times a peer put in a file's name elsewhere do not count.
        {"a (2999-01-01 00-00-00) (2024-03-05 14-07-09).txt", local(2024, 3, 5, 14, 7, 9)},
        {"a (2999-01-01 00-00-00) (2024-03-05 14-07-09) 3", local(2024, 3, 5, 14, 7, 9)},
        {"a (2024-03-05 14-07-09) x.txt", std::nullopt},
        // Too far from today for nanoseconds: the farthest time that fits.
        {"a (9999-12-31 23-59-59).txt", INT64_MAX / kSec * kSec},
        {"report.pdf", std::nullopt},
        {"report (2024-03-05).pdf", std::nullopt},
        {"report (2024-13-05 14-07-09).pdf", std::nullopt},
        {"report (2024-03-05 14:07:09).pdf", std::nullopt},
        {"(2024-03-05 14-07-0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(trashStamp(c.name), c.want) << c.name;
}

namespace {

// The programs that tests start beside themselves (tests/programs).
std::string program(const std::string& name) {
    return (fs::read_symlink("/proc/self/exe").parent_path() / name).string();
}

// A tmpfs mounted for the life of the object: a volume other than the one of
// the temporary directories, as a trash on another disk would be.
class OtherVolume {
public:
    explicit OtherVolume(const std::string& size = "64m") {
        std::string opts = "size=" + size + ",mode=0755";
        if (::mount("tmpfs", t.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0)
            ADD_FAILURE() << "cannot mount a tmpfs: " << std::strerror(errno);
        else
            mounted = true;
    }
    ~OtherVolume() {
        if (mounted) ::umount2(t.path().c_str(), MNT_DETACH);
    }
    bool ok() const { return mounted; }
    std::string operator/(const std::string& rel) const { return t / rel; }
    // Mounts the volume again, read-only or writable.
    void readOnly(bool ro) {
        unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (ro ? MS_RDONLY : 0);
        ASSERT_EQ(::mount(nullptr, t.path().c_str(), nullptr, flags, nullptr), 0) << std::strerror(errno);
    }
    // Writes the file rel until the volume is full.
    void fill(const std::string& rel) {
        int fd = ::open((t / rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        std::string chunk(1 << 16, 'x');
        ssize_t n;
        while ((n = ::write(fd, chunk.data(), chunk.size())) > 0) {
        }
        int err = errno;
        ::close(fd);
        ASSERT_EQ(err, ENOSPC);
    }

private:
    TempDir t;
    bool mounted = false;
};

#define NEED_ROOT() \
    if (geteuid() != 0) GTEST_SKIP() << "needs root (mounts a tmpfs, traces a process)"

// The trash names of one second for d/f.txt, stamped at local time t.
std::string stamped(std::time_t t, int n = 1) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return trashName("f.txt", tm, n);
}

// Device and inode of a file, to tell a hard link from a copy.
std::pair<dev_t, ino_t> identity(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return {st.st_dev, st.st_ino};
}

}  // namespace

TEST(Trash, ANameTakesItsExtensionFromItsLastDot) {
    // Dots elsewhere (in the name and in its folder's name) are part of the
    // base; the time read back from the trash name is that of the move.
    Fixture f;
    writeFile(f.root + "/v1.2/a.tar.gz", "archive");
    auto before = std::time(nullptr);
    ASSERT_TRUE(trashAt(*f.st, "v1.2/a.tar.gz"));
    auto after = std::time(nullptr);
    auto all = tree(trashDir(f.data, "00000000000000aa"));
    ASSERT_EQ(all.size(), 2u);  // the folder and the file in it
    EXPECT_EQ(all.begin()->second, "<dir>");
    const std::string name = std::next(all.begin())->first;
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(v1\.2/a\.tar \(\d{4}-\d\d-\d\d \d\d-\d\d-\d\d\)\.gz)"))) << name;
    auto stamp = trashStamp(name.substr(name.find('/') + 1));
    ASSERT_TRUE(stamp) << name;
    EXPECT_GE(*stamp / kSec, before - 1);
    EXPECT_LE(*stamp / kSec, after + 1);
}

TEST(Trash, NeverReplacesAFileInTheTrash) {
    NEED_ROOT();
    OtherVolume other;
    ASSERT_TRUE(other.ok());
    // Every way into the trash: moved or kept in place, on the folder's
    // volume (rename, link) or on another (copy).
    struct Case {
        const char* name;
        bool keep, otherVolume;
    } cases[] = {
        {"moved", false, false},
        {"kept", true, false},
        {"moved to another volume", false, true},
        {"kept on another volume", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::string data = c.otherVolume ? other / c.name : f.data;
        auto st = newFolderState(data, Folder{"00000000000000aa", "Docs", f.root, ""}, kMe, nullptr);
        std::string trash = trashDir(data, "00000000000000aa") + "/d";
        // Versions trashed earlier within each second of the next minute.
        std::time_t now = std::time(nullptr);
        for (std::time_t t = now - 1; t < now + 60; t++) writeFile(trash + "/" + stamped(t), "earlier");
        writeFile(trash + "/" + stamped(now, 2), "earlier");

        for (std::string version : {"first", "second"}) {
            // A new file, as a receive puts one in place: a kept version's
            // link must not be written through.
            fs::remove(f.root + "/d/f.txt");
            writeFile(f.root + "/d/f.txt", version);
            ASSERT_TRUE(trashAt(*st, "d/f.txt", c.keep));
            EXPECT_EQ(fs::exists(f.root + "/d/f.txt"), c.keep);
        }
        auto all = tree(trash);
        EXPECT_EQ(all.size(), 64u);
        std::vector<std::string> versions;
        for (auto& [name, content] : all) {
            if (content == "earlier") continue;
            versions.push_back(content);
            // " N" right after the closing parenthesis, before the extension.
            EXPECT_TRUE(std::regex_match(name, std::regex(R"(f \(\d{4}-\d\d-\d\d \d\d-\d\d-\d\d\) \d+\.txt)")))
                << name;
        }
        std::sort(versions.begin(), versions.end());
        EXPECT_EQ(versions, (std::vector<std::string>{"first", "second"}));
    }
}

TEST(Trash, CopiesWhenTheTrashIsOnAnotherVolume) {
    NEED_ROOT();
    OtherVolume other;
    ASSERT_TRUE(other.ok());
    Fixture f;
    auto st = newFolderState(other / "data", Folder{"id", "L", f.root, ""}, kMe, nullptr);
    writeFile(f.root + "/f", "content");
    setMTime(f.root + "/f", 1'000 * kSec);
    writeFile(f.root + "/kept", "stays");
    ASSERT_TRUE(trashAt(*st, "f"));
    ASSERT_TRUE(trashAt(*st, "kept", true));
    EXPECT_FALSE(fs::exists(f.root + "/f"));
    EXPECT_EQ(readFile(f.root + "/kept"), "stays");
    auto trash = tree(trashDir(other / "data", "id"));
    ASSERT_EQ(trash.size(), 2u);
    auto copied = std::find_if(trash.begin(), trash.end(), [](auto& kv) { return kv.second == "content"; });
    ASSERT_NE(copied, trash.end());
    std::string path = trashDir(other / "data", "id") + "/" + copied->first;
    struct stat a {};
    ::stat(path.c_str(), &a);
    EXPECT_EQ(a.st_mode & 0777, 0666u & ~[] { mode_t m = umask(0); umask(m); return m; }());
    EXPECT_GT(mtimeOf(path), 1'000 * kSec);  // a copy has the time of the copy
}

TEST(Trash, KeepingAFileInPlaceLinksItOnTheSameVolume) {
    Fixture f;
    writeFile(f.root + "/a/f.txt", "mine");
    setMTime(f.root + "/a/f.txt", 1'000 * kSec);
    ASSERT_TRUE(trashAt(*f.st, "a/f.txt", true));
    auto trash = tree(f.trash() + "/a");
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_EQ(identity(f.trash() + "/a/" + trash.begin()->first), identity(f.root + "/a/f.txt"));
    EXPECT_EQ(mtimeOf(f.trash() + "/a/" + trash.begin()->first), 1'000 * kSec);
}

// The file system calls of a folder_op run, in order (see syscall_trap).
struct Traced {
    int status;
    std::string out;
    std::vector<std::string> calls;
};
Traced traced(std::vector<std::string> trapArgs, std::vector<std::string> opArgs, const std::string& logFile) {
    std::vector<std::string> argv = {program("syscall_trap"), "--log", logFile};
    argv.insert(argv.end(), trapArgs.begin(), trapArgs.end());
    argv.push_back(program("folder_op"));
    argv.insert(argv.end(), opArgs.begin(), opArgs.end());
    Traced t;
    t.status = test::runCommand(argv, &t.out);
    std::string all = fs::exists(logFile) ? readFile(logFile) : "", line;
    for (char ch : all) {
        if (ch == '\n') t.calls.push_back(std::exchange(line, ""));
        else line += ch;
    }
    return t;
}

size_t indexOf(const std::vector<std::string>& calls, const std::string& call) {
    return size_t(std::find(calls.begin(), calls.end(), call) - calls.begin());
}

TEST(Trash, ACopyIsOnTheDiskBeforeTheOriginalGoes) {
    NEED_ROOT();
    OtherVolume other;
    ASSERT_TRUE(other.ok());
    // A deletion moves the file: the copy must be flushed before the
    // original is removed. A replacement keeps a copy: flushed before the
    // new version is renamed over the original.
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "deleted");
        Fixture f;
        std::string data = other / (replace ? "r" : "d");
        writeFile(f.root + "/sub/f.txt", "mine");
        setMTime(f.root + "/sub/f.txt", 1'000 * kSec);
        writeFile(f.t / "new", "theirs");
        std::vector<std::string> op = {data, f.root};
        if (replace) op.insert(op.end(), {"receive", "sub/f.txt", std::to_string(2'000 * kSec), f.t / "new"});
        else op.insert(op.end(), {"delete", "sub/f.txt"});
        Traced t = traced({}, op, f.t / "calls");
        ASSERT_EQ(t.status, 0) << t.out;

        std::string trash = trashDir(data, "00000000000000aa") + "/sub";
        auto kept = tree(trash);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept.begin()->second, "mine");
        size_t copySynced = indexOf(t.calls, "fsync " + trash + "/" + kept.begin()->first);
        size_t dirSynced = indexOf(t.calls, "fsync " + trash);
        ASSERT_LT(copySynced, t.calls.size()) << ::testing::PrintToString(t.calls);
        ASSERT_LT(dirSynced, t.calls.size()) << ::testing::PrintToString(t.calls);
        auto original = std::find_if(t.calls.begin(), t.calls.end(), [&](const std::string& c) {
            return replace ? c.starts_with("rename ") && c.ends_with(" " + f.root + "/sub/f.txt")
                           : c == "unlink " + f.root + "/sub/f.txt";
        });
        ASSERT_NE(original, t.calls.end()) << ::testing::PrintToString(t.calls);
        EXPECT_LT(copySynced, size_t(original - t.calls.begin()));
        EXPECT_LT(dirSynced, size_t(original - t.calls.begin()));
        if (replace) EXPECT_EQ(readFile(f.root + "/sub/f.txt"), "theirs");
        else EXPECT_FALSE(fs::exists(f.root + "/sub/f.txt"));
    }
}

TEST(Receive, KilledBeforeTheNewVersionIsInPlaceTheOldOneIsStillThere) {
    NEED_ROOT();
    OtherVolume other;
    ASSERT_TRUE(other.ok());
    for (bool otherVolume : {false, true}) {
        SCOPED_TRACE(otherVolume ? "trash on another volume" : "trash on the same volume");
        Fixture f;
        std::string data = otherVolume ? other / "data" : f.data;
        writeFile(f.root + "/doc.txt", "my own edit");
        setMTime(f.root + "/doc.txt", 1'000 * kSec);
        writeFile(f.t / "new", "the peer's newer version");
        Traced t = traced({"--kill-before-rename", ".quillmere-tmp-"},
                          {data, f.root, "receive", "doc.txt", std::to_string(2'000 * kSec), f.t / "new"},
                          f.t / "calls");
        ASSERT_EQ(t.status, 0) << t.out;
        ASSERT_EQ(t.out, "killed\n");

        // Killed at the last moment before the rename: the path still holds
        // the old version, and the trash already has its copy.
        EXPECT_EQ(readFile(f.root + "/doc.txt"), "my own edit");
        auto trash = tree(trashDir(data, "00000000000000aa"));
        ASSERT_EQ(trash.size(), 1u);
        EXPECT_EQ(trash.begin()->second, "my own edit");
        EXPECT_EQ(f.transferFiles().size(), 1u);  // left for the next start to remove
    }
}

// A receive that found nothing at its name never replaces a file that
// someone puts there at the last moment, just before the new version's
// rename: no trash copy was made of a file nobody had seen. The item fails,
// the file stays as it was, and the index records nothing of the peer's.
TEST(Receive, AFileThatAppearsJustBeforeTheRenameIsNotReplaced) {
    Fixture f;
    fs::create_directories(f.root + "/sub");
    writeFile(f.t / "new", "the peer's version");
    Traced t = traced({"--plant-before-rename", ".quillmere-tmp-", "the user's new file"},
                      {f.data, f.root, "receive", "sub/doc.txt", std::to_string(2'000 * kSec), f.t / "new"},
                      f.t / "calls");
    EXPECT_EQ(t.status, 1) << t.out;
    EXPECT_TRUE(t.out.ends_with(" " + f.root + "/sub/doc.txt: file exists\n")) << t.out;
    EXPECT_EQ(tree(f.root), (std::map<std::string, std::string>{{"sub", "<dir>"},
                                                                {"sub/doc.txt", "the user's new file"}}));
    EXPECT_FALSE(fs::exists(f.trash()));
    Files saved = newFolderState(f.data, Folder{"00000000000000aa", "Docs", f.root, ""}, kMe, nullptr)->files;
    EXPECT_FALSE(saved.contains("sub/doc.txt"));
}

namespace {

// The paths that a logged call names (see syscall_trap): every path begins
// with "/", and the names in this test hold no " /".
std::vector<std::string> pathsOf(const std::string& call) {
    std::vector<std::string> out;
    size_t at = call.find(" /");
    while (at != std::string::npos) {
        size_t next = call.find(" /", at + 1);
        out.push_back(call.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
        at = next;
    }
    return out;
}

// The directories whose names a logged call changed: the parents of what it
// made, renamed or removed (a link changes only the directory of the new name).
// The calls are logged before they run: a mkdir of one of the directories
// that were there already made nothing.
std::vector<std::string> dirsChangedBy(const std::string& call, const std::set<std::string>& dirsThere) {
    std::vector<std::string> out;
    if (call.starts_with("fsync ")) return out;
    auto paths = pathsOf(call);
    if (call.starts_with("mkdir ") && dirsThere.contains(paths.at(0))) return out;
    if (call.starts_with("link ")) paths.erase(paths.begin());
    for (auto& p : paths) out.emplace_back(dirName(p));
    return out;
}

}  // namespace

// The index reaches the disk only after the directories that hold what it
// lists: after a power loss it never lists a name that the disk lost (the
// next scan would take the loss for a deletion made here, which wins on
// every peer). Every directory below the folder or the trash whose names a
// change made, renamed or removed is flushed after that change and before
// the index file is renamed into place: a directory that was there already
// as well as one that the change made.
TEST(Index, SavedOnlyOnceWhatItListsIsOnTheDisk) {
    struct Case {
        const char* name;
        std::vector<std::string> op;    // folder_op's operation and its arguments
        std::vector<std::string> dirs;  // below the test's directory: those that must be flushed
    } cases[] = {
        {"a file in a new directory", {"receive", "new/f.txt"}, {"folder/new", "folder"}},
        {"a file in a directory that was there", {"receive", "old/f.txt"}, {"folder/old"}},
        {"a file at the top", {"receive", "f.txt"}, {"folder"}},
        {"a file that replaces one of another computer's", {"receive", "old/theirs.txt"}, {"folder/old"}},
        {"a deletion", {"delete", "old/mine.txt"}, {"folder/old", "data/trash/00000000000000aa/old"}},
        {"a new directory", {"dir", "new/sub"}, {"folder/new", "folder"}},
        {"a directory in a directory that was there", {"dir", "old/sub"}, {"folder/old"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // old/mine.txt was last changed here; old/theirs.txt, as the index
        // has it, on another computer.
        writeFile(f.root + "/old/mine.txt", "mine");
        writeFile(f.root + "/old/theirs.txt", "theirs");
        setMTime(f.root + "/old/theirs.txt", 1'000 * kSec);
        ASSERT_TRUE(mkdirAll(f.data + "/index", 0755));
        const char* theirs = R"({"gen":5,"files":{"old/theirs.txt":{"s":6,"m":1000000000000,"o":"3333333333333333"}}})";
        ASSERT_TRUE(writeWhole(indexPath(f.data, "00000000000000aa"), theirs, 0600));
        writeFile(f.t / "new", "the peer's version");
        std::vector<std::string> op = {f.data, f.root};
        op.insert(op.end(), c.op.begin(), c.op.end());
        if (c.op[0] == "receive") op.insert(op.end(), {std::to_string(2'000 * kSec), f.t / "new"});
        std::set<std::string> dirsThere = {f.t.path()};
        for (auto& e : fs::recursive_directory_iterator(f.t.path()))
            if (e.is_directory()) dirsThere.insert(e.path().string());
        Traced t = traced({}, op, f.t / "calls");
        ASSERT_EQ(t.status, 0) << t.out;
        EXPECT_EQ(fs::exists(f.trash()), c.op[0] == "delete");  // a file of another computer's goes nowhere

        std::string index = indexPath(f.data, "00000000000000aa");
        auto saved = std::find_if(t.calls.begin(), t.calls.end(), [&](const std::string& call) {
            return call.starts_with("rename " + index + ".tmp ");
        });
        ASSERT_NE(saved, t.calls.end()) << ::testing::PrintToString(t.calls);
        // Every directory changed below the folder or the trash, the ones
        // named above among them, is flushed after its last change.
        std::set<std::string> changed;
        for (auto call = t.calls.begin(); call != saved; call++)
            for (auto& d : dirsChangedBy(*call, dirsThere))
                if (d == f.root || pathInside(d, f.root) || pathInside(d, f.data + "/trash")) changed.insert(d);
        for (auto& d : c.dirs) EXPECT_TRUE(changed.contains(f.t / d)) << d << " unchanged";
        for (auto& d : changed) {
            auto last = std::find_if(std::make_reverse_iterator(saved), t.calls.rend(), [&](const std::string& call) {
                auto ds = dirsChangedBy(call, dirsThere);
                return std::find(ds.begin(), ds.end(), d) != ds.end();
            });
            bool flushed = std::find(last.base(), saved, "fsync " + d) != saved;
            EXPECT_TRUE(flushed) << d << " not flushed before the index: " << ::testing::PrintToString(t.calls);
        }
    }
}

// A local version with a name near the limit still goes to the trash, both
// when a peer's version replaces it and when a peer's deletion removes it.
TEST(Trash, LongNamesStillGoToTheTrash) {
    for (std::string name : {times("a", 236) + ".txt", times("\u6587", 78) + ".md"}) {
        for (bool replace : {true, false}) {
            SCOPED_TRACE(name + (replace ? " replaced" : " deleted"));
            Fixture f;
            f.local("d/" + name, "my own edit", 1'000 * kSec);
            Stream s("theirs");
            auto r = replace ? f.st->receive("d/" + name, file(6, 2'000 * kSec), s)
                             : f.st->applyDelete("d/" + name, tomb(2'000 * kSec));
            ASSERT_TRUE(r) << r.error().text;
            auto trash = tree(f.trash() + "/d");
            ASSERT_EQ(trash.size(), 1u);
            EXPECT_EQ(trash.begin()->second, "my own edit");
            EXPECT_LE(trash.begin()->first.size(), 255u);
            EXPECT_TRUE(trash.begin()->first.ends_with(name.substr(name.rfind('.')))) << trash.begin()->first;
            EXPECT_TRUE(trashStamp(trash.begin()->first));
            if (replace) EXPECT_EQ(readFile(f.root + "/d/" + name), "theirs");
            else EXPECT_FALSE(fs::exists(f.root + "/d/" + name));
        }
    }
}

// A data directory on a volume that is full or read-only: the trash cannot
// take the local version, so the peer's change does not happen. The item
// fails, the local version and its entry stay, and once the volume takes
// files again the same change goes through with the old version in the trash.
TEST(Trash, NoTrashCopyNoChange) {
    NEED_ROOT();
    for (bool full : {true, false}) {
        for (bool replace : {true, false}) {
            SCOPED_TRACE(std::string(full ? "full" : "read-only") + (replace ? ", replaced" : ", deleted"));
            OtherVolume other("1m");
            ASSERT_TRUE(other.ok());
            Fixture f;
            std::string data = other / "data";
            fs::create_directories(data);
            auto st = newFolderState(data, Folder{"00000000000000aa", "Docs", f.root, ""}, kMe, nullptr);
            writeFile(f.root + "/doc.txt", "my own edit");
            setMTime(f.root + "/doc.txt", 1'000 * kSec);
            const Entry mine = file(11, 1'000 * kSec, kMe);
            {
                std::lock_guard lk(st->mu);
                st->files["doc.txt"] = mine;
            }
            auto entry = [&] {
                std::lock_guard lk(st->mu);
                return st->files.at("doc.txt");
            };
            auto apply = [&] {
                Stream s("the peer's version");
                return replace ? st->receive("doc.txt", file(18, 2'000 * kSec), s)
                               : st->applyDelete("doc.txt", tomb(2'000 * kSec));
            };
            if (full) other.fill("filler");
            else other.readOnly(true);

            auto r = apply();
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().text.find(full ? "no space left on device" : "read-only file system"),
                      std::string::npos)
                << r.error().text;
            EXPECT_EQ(readFile(f.root + "/doc.txt"), "my own edit");
            EXPECT_EQ(entry(), mine);
            EXPECT_TRUE(f.transferFiles().empty());

            // Room again: the next pull makes the change.
            if (full) fs::remove(other / "filler");
            else other.readOnly(false);
            r = apply();
            ASSERT_TRUE(r) << r.error().text;
            auto trash = tree(trashDir(data, "00000000000000aa"));
            ASSERT_EQ(trash.size(), 1u);
            EXPECT_EQ(trash.begin()->second, "my own edit");
            if (replace) {
                EXPECT_EQ(readFile(f.root + "/doc.txt"), "the peer's version");
                EXPECT_EQ(entry().Origin, kPeer);
            } else {
                EXPECT_FALSE(fs::exists(f.root + "/doc.txt"));
                EXPECT_EQ(entry(), tomb(2'000 * kSec));
            }
        }
    }
}

// A symbolic link where a peer's file arrives is the user's, though the
// index never holds one: it goes to the trash as a link to the same target,
// by a link on the same volume and made anew on another.
TEST(Links, ALinkThatAFileReplacesGoesToTheTrashAsALink) {
    NEED_ROOT();
    OtherVolume other;
    ASSERT_TRUE(other.ok());
    for (bool otherVolume : {false, true}) {
        for (bool known : {false, true}) {
            SCOPED_TRACE(std::string(otherVolume ? "trash on another volume" : "trash on the same volume") +
                         (known ? ", the index held a file there" : ""));
            Fixture f;
            std::string data = otherVolume ? other / (known ? "known" : "unknown") : f.data;
            auto st = newFolderState(data, Folder{"00000000000000aa", "Docs", f.root, ""}, kMe, nullptr);
            fs::create_directories(f.root + "/d");
            ASSERT_EQ(symlink("../elsewhere/target.txt", (f.root + "/d/l.txt").c_str()), 0);
            if (known) {
                std::lock_guard lk(st->mu);
                st->files["d/l.txt"] = file(3, 1'000 * kSec, kMe);
            }
            Stream s("a file");
            ASSERT_TRUE(st->receive("d/l.txt", file(6, nowNanos() + 1'000 * kSec), s));
            EXPECT_FALSE(fs::is_symlink(f.root + "/d/l.txt"));
            EXPECT_EQ(readFile(f.root + "/d/l.txt"), "a file");
            std::string trash = trashDir(data, "00000000000000aa") + "/d";
            ASSERT_TRUE(fs::is_directory(trash));
            auto kept = tree(trash);
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(kept.begin()->second, "<link>");
            EXPECT_EQ(fs::read_symlink(trash + "/" + kept.begin()->first), "../elsewhere/target.txt");
        }
    }

    // Moved, not kept: the link leaves the folder, made anew on the other volume.
    Fixture f;
    auto st = newFolderState(other / "moved", Folder{"00000000000000aa", "Docs", f.root, ""}, kMe, nullptr);
    ASSERT_EQ(symlink("/somewhere", (f.root + "/l").c_str()), 0);
    ASSERT_TRUE(trashAt(*st, "l"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.root + "/l")));
    auto kept = tree(trashDir(other / "moved", "00000000000000aa"));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(fs::read_symlink(trashDir(other / "moved", "00000000000000aa") + "/" + kept.begin()->first),
              "/somewhere");
}

// A data directory on a FAT or exFAT drive, which refuses names that the
// folder's volume holds ("?" on both, anything beyond ASCII under fusefat):
// the trash falls back to names it takes, refused characters made "_", with
// the time and the extension kept. What it cannot hold at all (a link) is
// not replaced.
TEST(Trash, ADriveThatRefusesANameGetsAPlainerOne) {
    NEED_ROOT();
    struct Case {
        std::string rel;
        bool replace;
        std::string fat, exfat;  // the trash file, its time as "(T)"
    } cases[] = {
        {"what?.txt", true, "what_ (T).txt", "what_ (T).txt"},
        {"what?.txt", false, "what_ (T).txt", "what_ (T).txt"},
        {"q?/a*b<c>|d.md", true, "q_/a_b_c__d (T).md", "q_/a_b_c__d (T).md"},
        {"\u00e9t\u00e9?.txt", true, "_t__ (T).txt", "\u00e9t\u00e9_ (T).txt"},
        {"\u00e9t\u00e9.txt", false, "_t_ (T).txt", "\u00e9t\u00e9 (T).txt"},
        {"plain.txt", true, "plain (T).txt", "plain (T).txt"},
    };
    const std::regex stamp(R"(\(\d{4}-\d\d-\d\d \d\d-\d\d-\d\d\))");
    for (auto kind : {test::FatVolume::Fat, test::FatVolume::ExFat}) {
        SCOPED_TRACE(kind == test::FatVolume::Fat ? "FAT" : "exFAT");
        test::FatVolume vol(kind);
        ASSERT_TRUE(vol.ok());
        for (const auto& c : cases) {
            SCOPED_TRACE(c.rel + (c.replace ? " replaced" : " deleted"));
            Fixture f;
            std::string data = vol / ("data" + std::to_string(&c - cases));
            auto st = newFolderState(data, Folder{"00000000000000aa", "Docs", f.root, ""}, kMe, nullptr);
            writeFile(f.root + "/" + c.rel, "my own edit");
            setMTime(f.root + "/" + c.rel, 1'000 * kSec);
            Stream s("theirs");
            auto r = c.replace ? st->receive(c.rel, file(6, 2'000 * kSec), s)
                               : st->applyDelete(c.rel, tomb(2'000 * kSec));
            ASSERT_TRUE(r) << r.error().text;
            std::map<std::string, std::string> files;
            for (auto& [name, content] : tree(trashDir(data, "00000000000000aa")))
                if (content != "<dir>") files[std::regex_replace(name, stamp, "(T)")] = content;
            EXPECT_EQ(files, (std::map<std::string, std::string>{
                                 {kind == test::FatVolume::Fat ? c.fat : c.exfat, "my own edit"}}));
            if (c.replace) EXPECT_EQ(readFile(f.root + "/" + c.rel), "theirs");
            else EXPECT_FALSE(fs::exists(f.root + "/" + c.rel));
        }

        // No links on these drives: a link stays where it is, and the item fails.
        Fixture f;
        std::string data = vol / "links";
        auto st = newFolderState(data, Folder{"00000000000000aa", "Docs", f.root, ""}, kMe, nullptr);
        ASSERT_EQ(symlink("target", (f.root + "/l?").c_str()), 0);
        Stream s("theirs");
        EXPECT_FALSE(st->receive("l?", file(6, nowNanos() + 1'000 * kSec), s));
        EXPECT_EQ(fs::read_symlink(f.root + "/l?"), "target");
        EXPECT_TRUE(f.transferFiles().empty());
    }
}

TEST(Trash, PruningWaitsThirtyDaysFromTheMoveIntoTheTrash) {
    TempDir t;
    std::string trash = t / "trash";
    int64_t now = nowNanos();
    int64_t day = 24 * 3600 * kSec;
    auto named = [](int64_t when, int n = 1) {
        std::time_t secs = std::time_t(when / kSec);
        std::tm tm{};
        localtime_r(&secs, &tm);
        return trashName("f.txt", tm, n);
    };
    struct Case {
        std::string rel;
        int64_t mtime;
        bool kept;
    } cases[] = {
        // Trashed today, last changed long ago: stays.
        {"a/" + named(now), now - 400 * day, true},
        {"a/" + named(now - day, 3), now - 40 * day, true},
        // Both times past 30 days: goes.
        {"a/" + named(now - 31 * day), now - 40 * day, false},
        {"a/b/" + named(now - 31 * day, 2), now - 31 * day, false},
        // A copy made 29 days ago (its own time) with an old stamp: stays.
        {"a/" + named(now - 31 * day, 4), now - 29 * day, true},
        // No time in the name: its modification time alone.
        {"a/old.txt", now - 31 * day, false},
        {"a/b/older", now - 400 * day, false},
        {"a/recent.txt", now - 29 * day, true},
    };
    for (const auto& c : cases) {
        writeFile(trash + "/" + c.rel, "x");
        setMTime(trash + "/" + c.rel, c.mtime);
    }
    fs::create_directories(trash + "/empty");
    setMTime(trash + "/empty", now - 100 * day);
    writeFile(t / "outside/old", "x");
    setMTime(t / "outside/old", now - 100 * day);
    ASSERT_EQ(symlink((t / "outside").c_str(), (trash + "/link").c_str()), 0);
    pruneTrash(t.path());
    for (const auto& c : cases) EXPECT_EQ(fs::exists(trash + "/" + c.rel), c.kept) << c.rel;
    EXPECT_TRUE(fs::is_directory(trash + "/a/b"));
    EXPECT_TRUE(fs::is_directory(trash + "/empty"));
    EXPECT_TRUE(fs::exists(t / "outside/old"));
    EXPECT_TRUE(fs::is_symlink(trash + "/link"));  // its own time is recent

    TempDir none;
    pruneTrash(none.path());  // no trash directory: nothing to do
}

TEST(Trash, AnOldFileMovedToTheTrashOutlivesTheNextPruning) {
    Fixture f;
    writeFile(f.root + "/old.txt", "last changed long ago");
    setMTime(f.root + "/old.txt", nowNanos() - int64_t(40) * 24 * 3600 * kSec);
    ASSERT_TRUE(f.st->applyDelete("old.txt", tomb(nowNanos())));
    pruneTrash(f.data);
    auto trash = tree(f.trash());
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_EQ(trash.begin()->second, "last changed long ago");
}

namespace {

// The names a directory lists, sorted: what the volume really holds.
std::vector<std::string> listed(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A folder on a FAT or exFAT volume, which holds one spelling of a name in
// any letter case; the data directory stays on the test's own volume.
struct FoldingFixture {
    test::FatVolume vol;
    TempDir t;
    std::shared_ptr<FolderState> st;
    explicit FoldingFixture(test::FatVolume::Kind kind) : vol(kind) {
        st = newFolderState(t / "data", Folder{"00000000000000aa", "Docs", vol.path(), ""}, kMe, nullptr);
    }
    Entry entry(const std::string& rel) {
        std::lock_guard lk(st->mu);
        auto it = st->files.find(rel);
        return it == st->files.end() ? Entry{-1, -1, false, false, "absent"} : it->second;
    }
    std::map<std::string, std::string> trash() {
        std::string d = trashDir(t / "data", "00000000000000aa");
        return fs::exists(d) ? tree(d) : std::map<std::string, std::string>{};
    }
};

const std::pair<test::FatVolume::Kind, const char*> kFolding[] = {{test::FatVolume::ExFat, "exFAT"},
                                                                   {test::FatVolume::Fat, "FAT"}};

}  // namespace

TEST(LetterCase, ARenameOnThePeerThatChangesOnlyCaseLosesNothing) {
    NEED_ROOT();
    // The peer ran "mv report.txt Report.txt": its index offers Report.txt
    // (the same file) and a tombstone for report.txt, in that order.
    for (auto [kind, name] : kFolding) {
        SCOPED_TRACE(name);
        FoldingFixture f(kind);
        ASSERT_TRUE(f.vol.ok());
        // Later than now: fusefat dates a renamed file now, whatever time it had.
        int64_t t = nowNanos() + 100 * kSec;
        Stream first("the report");
        ASSERT_TRUE(f.st->receive("report.txt", file(10, t), first));
        Entry placed = f.entry("report.txt");

        Stream again("the report");
        auto r = f.st->receive("Report.txt", file(10, t), again);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text,
                  f.vol.path() + "/Report.txt: report.txt is in the way (the names differ only in letter case)");
        EXPECT_EQ(f.entry("Report.txt").Size, -1);  // nothing recorded for the peer's name
        EXPECT_EQ(f.entry("report.txt"), placed);
        EXPECT_EQ(listed(f.vol.path()), std::vector<std::string>{"report.txt"});
        EXPECT_TRUE(f.trash().empty());

        // The peer's deletion of report.txt: that very file, to the trash.
        ASSERT_TRUE(f.st->applyDelete("report.txt", tomb(t + 5 * kSec)));
        EXPECT_EQ(f.entry("report.txt"), tomb(t + 5 * kSec));
        EXPECT_EQ(f.trash().size(), 1u);

        // The next pull: Report.txt arrives under its own name. (The FUSE
        // driver lets the kernel keep its lookup of the other spelling for a
        // moment: the next pull comes after it has expired.)
        ASSERT_TRUE(test::waitFor([&] { return !fs::exists(fs::symlink_status(f.vol / "Report.txt")); }));
        Stream next("the report");
        auto placedNow = f.st->receive("Report.txt", file(10, t), next);
        ASSERT_TRUE(placedNow) << placedNow.error().text;
        EXPECT_EQ(listed(f.vol.path()), std::vector<std::string>{"Report.txt"});
        EXPECT_EQ(readFile(f.vol / "Report.txt"), "the report");
        Entry arrived = f.entry("Report.txt");
        EXPECT_EQ(arrived.Origin, kPeer);

        // The scan records what the volume lists, and nothing else.
        f.st->scan();
        EXPECT_EQ(f.entry("Report.txt"), arrived);
        EXPECT_EQ(f.entry("report.txt"), tomb(t + 5 * kSec));
        EXPECT_EQ(f.st->snapshot().size(), 2u);

        // The placed file is the peer's as it stands: the next version
        // replaces it with no copy in the trash (the volume's coarser times
        // were read back when it was placed).
        Stream newer("the report, v2");
        ASSERT_TRUE(f.st->receive("Report.txt", file(14, t + 10 * kSec), newer));
        EXPECT_EQ(f.trash().size(), 1u);
    }
}

TEST(LetterCase, NamesThatDifferOnlyInCaseFailAloneAndRecordNothing) {
    NEED_ROOT();
    // The peer holds Doc.txt and doc.txt, and a directory sub; this volume
    // holds DOC.txt and a directory SUB, each of its own.
    for (auto [kind, name] : kFolding) {
        SCOPED_TRACE(name);
        FoldingFixture f(kind);
        ASSERT_TRUE(f.vol.ok());
        int64_t t = nowNanos() - 100 * kSec;
        writeFile(f.vol / "DOC.txt", "mine");
        setMTime(f.vol / "DOC.txt", t);
        fs::create_directory(f.vol / "SUB");
        f.st->scan();
        auto before = f.st->snapshot();
        ASSERT_EQ(before.size(), 2u);

        std::string clash = " is in the way (the names differ only in letter case)";
        for (std::string rel : {"Doc.txt", "doc.txt"}) {
            Stream s("theirs, newer");
            auto r = f.st->receive(rel, file(13, t + 10 * kSec), s);
            ASSERT_FALSE(r) << rel;
            EXPECT_EQ(r.error().text, f.vol / rel + ": DOC.txt" + clash);
            auto d = f.st->applyDelete(rel, tomb(t + 10 * kSec));
            ASSERT_FALSE(d) << rel;
            EXPECT_EQ(d.error().text, f.vol / rel + ": DOC.txt" + clash);
        }
        Stream below("theirs");
        auto r = f.st->receive("sub/x.txt", file(6, t + 10 * kSec), below);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, f.vol / "sub: SUB" + clash);
        r = f.st->applyDir("sub", dir(t + 10 * kSec));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, f.vol / "sub: SUB" + clash);
        r = f.st->applyDir("sub/deeper", dir(t + 10 * kSec));
        ASSERT_FALSE(r);

        EXPECT_EQ(listed(f.vol.path()), (std::vector<std::string>{"DOC.txt", "SUB"}));
        EXPECT_EQ(readFile(f.vol / "DOC.txt"), "mine");
        EXPECT_TRUE(fs::is_empty(f.vol / "SUB"));
        EXPECT_TRUE(f.trash().empty());
        f.st->scan();
        EXPECT_EQ(f.st->snapshot(), before);  // no local version, no tombstone for the peer's names
    }

    // Where names of every case are distinct, both arrive side by side.
    Fixture f;
    writeFile(f.root + "/DOC.txt", "mine");
    for (std::string rel : {"Doc.txt", "doc.txt"}) {
        Stream s(rel);
        ASSERT_TRUE(f.st->receive(rel, file(7, 5 * kSec), s)) << rel;
    }
    EXPECT_EQ(tree(f.root), (std::map<std::string, std::string>{
                                {"DOC.txt", "mine"}, {"Doc.txt", "Doc.txt"}, {"doc.txt", "doc.txt"}}));
}
