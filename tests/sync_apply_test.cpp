// Applying a peer's deletions, directories and files; the trash.
#include "sync/beneath.h"
#include "sync/fileio.h"
#include "sync/folder.h"
#include "sync/task.h"
#include "tests/support/netns.h"
#include "tests/support/tmpdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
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
        std::string rel = fs::relative(e.path(), dir).string();
        if (e.is_symlink()) out[rel] = "<link>";
        else if (e.is_directory()) out[rel] = "<dir>";
        else out[rel] = readFile(e.path().string());
    }
    return out;
}

// Reads a real TCP connection over loopback whose other end a thread writes.
class Stream : public Reader {
public:
    // The writer sends data, then ends the stream cleanly, or with a reset
    // when reset is set.
    Stream(std::string data, bool reset = false) {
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
        writer = std::thread([peer, data = std::move(data), reset] {
            for (size_t off = 0; off < data.size();) {
                ssize_t n = ::write(peer, data.data() + off, data.size() - off);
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

private:
    int fd;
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
    std::vector<std::string> transferFiles() {
        std::vector<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(root))
            if (e.path().filename().string().starts_with(".quillmere-tmp-")) out.push_back(e.path());
        return out;
    }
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
        r = f.st->applyDir(c.rel, dir(later + kSec));
        EXPECT_EQ(bool(r), c.last);  // a link in the way of the last element: nothing done
        EXPECT_EQ(tree(f.outside), before);

        f.record(c.rel, file(7, 1'000 * kSec, kMe));
        r = f.st->applyDelete(c.rel, tomb(later + 2 * kSec));
        EXPECT_TRUE(r) << r.error().text;
        EXPECT_EQ(tree(f.outside), before);
        // A link is no file: the refresh made the entry a tombstone, so
        // the peer's tombstone changes nothing.
        EXPECT_TRUE(f.entry(c.rel).Deleted);

        // The move into the trash on its own.
        {
            std::lock_guard lk(f.st->mu);
            r = f.st->toTrash(c.rel);
        }
        EXPECT_EQ(bool(r), c.last);
        EXPECT_EQ(tree(f.outside), before);
        if (c.last) {
            // The link went to the trash as a link.
            EXPECT_FALSE(fs::exists(fs::symlink_status(f.root + "/" + c.rel)));
            auto trash = tree(f.trash());
            EXPECT_EQ(std::count_if(trash.begin(), trash.end(), [](auto& kv) { return kv.second == "<link>"; }), 1);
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
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 14;
    tm.tm_min = 7;
    tm.tm_sec = 9;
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
    OtherVolume() {
        if (::mount("tmpfs", t.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=0755") != 0)
            ADD_FAILURE() << "cannot mount a tmpfs: " << std::strerror(errno);
        else
            mounted = true;
    }
    ~OtherVolume() {
        if (mounted) ::umount2(t.path().c_str(), MNT_DETACH);
    }
    bool ok() const { return mounted; }
    std::string operator/(const std::string& rel) const { return t / rel; }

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
    {
        std::lock_guard lk(f.st->mu);
        ASSERT_TRUE(f.st->toTrash("v1.2/a.tar.gz"));
    }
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
            std::lock_guard lk(st->mu);
            ASSERT_TRUE(c.keep ? st->copyToTrash("d/f.txt") : st->toTrash("d/f.txt"));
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
    {
        std::lock_guard lk(st->mu);
        ASSERT_TRUE(st->toTrash("f"));
        ASSERT_TRUE(st->copyToTrash("kept"));
    }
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
    {
        std::lock_guard lk(f.st->mu);
        ASSERT_TRUE(f.st->copyToTrash("a/f.txt"));
    }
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
