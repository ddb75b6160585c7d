// The folder index, its file, the path rules, the scan and the folder task.
#include "sync/beneath.h"
#include "sync/fileio.h"
#include "sync/folder.h"
#include "sync/log.h"
#include "sync/task.h"
#include "tests/support/netns.h"
#include "tests/support/tmpdir.h"
#include "tests/support/volume.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qm;
using namespace std::chrono_literals;
using qm::test::readFile;
using qm::test::setMTime;
using qm::test::TempDir;
using qm::test::waitFor;
using qm::test::writeFile;

namespace {

const std::string kMe = "1111111111111111";
constexpr int64_t kSec = 1'000'000'000;

// A synced folder and a data directory in one temporary directory.
struct Fixture {
    TempDir t;
    std::string root = t / "folder";
    std::string data = t / "data";
    // Change callbacks run on tasks of their own, which may outlive a test.
    std::shared_ptr<std::atomic<int>> changes = std::make_shared<std::atomic<int>>(0);

    Fixture() { std::filesystem::create_directories(root); }

    std::shared_ptr<FolderState> state(std::function<void()> cb = nullptr) {
        if (!cb) cb = [n = changes] { (*n)++; };
        return newFolderState(data, Folder{"00000000000000aa", "Docs", root, "Docs"}, kMe, cb);
    }
    std::string index() const { return indexPath(data, "00000000000000aa"); }

    // A file written some seconds ago, old enough for the scan to record it.
    std::string old(const std::string& rel, const std::string& content, int64_t ageSec = 10) {
        std::string p = root + "/" + rel;
        writeFile(p, content);
        setMTime(p, nowNanos() - ageSec * kSec);
        return p;
    }
};

int64_t mtimeOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return int64_t(st.st_mtim.tv_sec) * kSec + st.st_mtim.tv_nsec;
}

}  // namespace

TEST(PathRules, SafeRel) {
    for (const char* ok : {"a", "a/b", "...", ".hidden/.x", "with space/f g", "a..b", ".../x"})
        EXPECT_TRUE(safeRel(ok)) << ok;
    for (const char* bad : {"", "/a", "a/", "a//b", "./a", "a/.", "a/../b", "..", "a\\b", "c:d", "a/b:"})
        EXPECT_FALSE(safeRel(bad)) << bad;
}

// Paths with a NUL, written with their lengths: where the system reads an
// element as a C string, "..\0x" is "..".
const std::string kNulPaths[] = {
    std::string("..\0x", 4),     std::string("..\0x/outside.txt", 16), std::string("a/..\0/b", 7),
    std::string("a\0", 2),       std::string("\0", 1),                 std::string(".\0./outside.txt", 15),
    std::string("ok/name\0", 9),
};

TEST(PathRules, SafeRelRefusesANulAnywhere) {
    for (const std::string& bad : kNulPaths) EXPECT_FALSE(safeRel(bad)) << bad.size();
}

// A string's bytes, for receive.
class StringReader : public Reader {
public:
    explicit StringReader(std::string s) : s(std::move(s)) {}
    Result<size_t> read(std::span<char> buf) override {
        size_t n = std::min(buf.size(), s.size() - at);
        std::memcpy(buf.data(), s.data() + at, n);
        at += n;
        return n;
    }

private:
    std::string s;
    size_t at = 0;
};

TEST(PathRules, ANulNeverLeadsOutOfTheFolder) {
    Fixture f;
    std::string outside = f.t / "outside.txt";
    writeFile(outside, "keep");
    std::string up("..\0x/", 5);

    // The path layer refuses such an element itself, whatever let it through.
    for (const std::string& rel : kNulPaths) {
        SCOPED_TRACE(rel.size());
        auto st = lstatBeneath(f.root, rel);
        ASSERT_FALSE(st);
        EXPECT_FALSE(openBeneath(f.root, rel, O_RDONLY));
        EXPECT_FALSE(placeBeneath(f.root, rel, true));
        EXPECT_FALSE(openDirBeneath(f.root, rel, true));
    }
    EXPECT_TRUE(lstatBeneath(f.root, up + "outside.txt").error().text.ends_with(": bad path element"));
    for (std::string_view rel : {"..", "a/..", "../outside.txt", "a/../../outside.txt"}) {
        EXPECT_FALSE(lstatBeneath(f.root, rel)) << rel;
        EXPECT_FALSE(openDirBeneath(f.root, rel, true)) << rel;
    }
    EXPECT_FALSE(openDirBeneath(f.root + std::string("\0/..", 4), "", false));

    // And so does every operation that applies a peer's change.
    auto fs = f.state();
    int64_t later = nowNanos() + 3600 * kSec;
    EXPECT_EQ(fs->applyDelete(up + "outside.txt", Entry{0, later, true, false, "2222222222222222"})
                  .error()
                  .text,
              "bad path");
    EXPECT_EQ(fs->applyDir(up + "made", Entry{0, later, false, true, "2222222222222222"}).error().text,
              "bad path");
    StringReader body("evil");
    EXPECT_EQ(fs->receive(up + "outside.txt", Entry{4, later, false, false, "2222222222222222"}, body)
                  .error()
                  .text,
              "bad file header");
    EXPECT_FALSE(placeBeneath(f.root, up + "outside.txt", false));  // so nothing there reaches the trash
    EXPECT_EQ(readFile(outside), "keep");
    EXPECT_FALSE(std::filesystem::exists(f.t / "made"));
    EXPECT_TRUE(fs->snapshot().empty());
    EXPECT_FALSE(std::filesystem::exists(trashDir(f.data, "00000000000000aa")));
}

TEST(PathRules, NamesNeverSynced) {
    for (const char* n : {".DS_Store", "Thumbs.db", ".quillmere", "desktop.ini", ".quillmere-tmp-0a1b2c3d4e5f",
                          "~$doc.docx", ".~lock.file#", "x.tmp", "X.TMP", "a.crdownload", "a.Part",
                          "a.partial", "a.download"})
        EXPECT_TRUE(ignoredName(n)) << n;
    for (const char* n : {"thumbs.db", "THUMBS.DB", "Desktop.ini", "tmp", "a.tmpx", ".git", "~x", "a.parts"})
        EXPECT_FALSE(ignoredName(n)) << n;
    for (const char* n : {".git", "node_modules", ".quillmere", "$RECYCLE.BIN", "System Volume Information"})
        EXPECT_TRUE(ignoredDir(n)) << n;
    for (const char* n : {".GIT", "Node_Modules", "x.tmp", ".DS_Store"}) EXPECT_FALSE(ignoredDir(n)) << n;
}

// "a/a/a…": n elements of one letter, 2n - 1 bytes.
std::string deepPath(size_t n) {
    std::string p = "a";
    for (size_t i = 1; i < n; i++) p += "/a";
    return p;
}

TEST(PathRules, SafeRelRefusesPathsLongerThan4096Bytes) {
    EXPECT_TRUE(safeRel(deepPath(2048) + "b"));                  // 4096 bytes
    EXPECT_TRUE(safeRel(std::string(4096, 'x')));
    EXPECT_FALSE(safeRel(deepPath(2048) + "bb"));                // 4097
    EXPECT_FALSE(safeRel(std::string(4097, 'x')));
    EXPECT_FALSE(safeRel(deepPath(19800)));                      // 19,800 elements
}

// What the scan could ever record, as a directory or as a file: every other
// path a peer names is refused.
TEST(PathRules, RecordableIsWhatTheScanCouldRecord) {
    struct Case {
        std::string rel;
        bool dir;
        bool want;
    } cases[] = {
        {"a.txt", false, true},
        {"sub/b", false, true},
        {"sub", true, true},
        // Below a directory that the scan never enters.
        {".git/config", false, false},
        {"sub/.git/hooks/post-checkout", false, false},
        {"node_modules/lib/index.js", false, false},
        {"a/.quillmere/x", false, false},
        {"$RECYCLE.BIN/x", false, false},
        {"System Volume Information/x", false, false},
        {".git", true, false},
        {"a/node_modules", true, false},
        // Names ignored for their kind only.
        {"Thumbs.db", false, false},
        {"sub/desktop.ini", false, false},
        {"x.TMP", false, false},
        {"~$doc.docx", false, false},
        {"a/.quillmere-tmp-0123456789ab", false, false},
        {"Thumbs.db", true, true},
        {"x.tmp", true, true},
        {"x.tmp/a.txt", false, true},
        {".git", false, true},
        {"node_modules", false, true},
        {".GIT/config", false, true},
        {"Node_Modules/x", false, true},
        // Paths that are no path here.
        {"", false, false},
        {"a/../b", false, false},
        {"a:b", false, false},
        {"bad\xff/f", false, false},
        {deepPath(2048) + "bb", true, false},
        {deepPath(2048) + "b", false, true},
    };
    for (const auto& c : cases) EXPECT_EQ(recordable(c.rel, c.dir), c.want) << c.rel << (c.dir ? " (dir)" : "");
}

TEST(PathRules, AbsDiffNeverOverflows) {
    EXPECT_EQ(absDiff(5, 3), 2);
    EXPECT_EQ(absDiff(3, 5), 2);
    EXPECT_EQ(absDiff(INT64_MIN, INT64_MAX), INT64_MAX);
}

TEST(IndexFile, LoadingTakesOnlyUsableFiles) {
    struct Case {
        const char* name;
        std::string text;  // "" for no file
        bool usable;
    } cases[] = {
        {"no file", "", false},
        {"files null", R"({"gen":7,"files":null})", false},
        {"files missing", R"({"gen":7})", false},
        {"just null", "null", false},
        {"not JSON", "{\"gen\":7,", false},
        {"gen a string", R"({"gen":"7","files":{}})", false},
        {"gen too large", R"({"gen":9223372036854775808,"files":{}})", false},
        {"entry of the wrong type", R"({"gen":7,"files":{"a":[]}})", false},
        {"size a float", R"({"gen":7,"files":{"a":{"s":1.5,"m":1}}})", false},
        {"invalid UTF-8", "{\"gen\":7,\"files\":{\"a\xff\":{\"s\":1,\"m\":1}}}", false},
        {"deep nesting", "{\"gen\":7,\"files\":" + std::string(50000, '['), false},
        {"byte-order mark", "\xEF\xBB\xBF{\"gen\":7,\"files\":{}}", false},
        {"usable", R"({"gen":7,"files":{"a":{"s":1,"m":2,"o":"x","extra":1}},"more":true})", true},
        {"a path with a NUL left out", R"({"gen":7,"files":{"a":{"s":1,"m":2,"o":"x"},"..\u0000x/b":{"s":1,"m":2}}})",
         true},
        {"an array", R"([{"gen":7,"files":{}}])", false},
        {"files an array", R"({"gen":7,"files":[]})", false},
        {"text after the object", R"({"gen":7,"files":{}} x)", false},
        {"a bad entry under a path with a NUL", R"({"gen":7,"files":{"a":{"s":1,"m":2,"o":"x"},"a\u0000":{"s":"1"}}})",
         false},
        // Of a key that comes twice only the last value counts.
        {"a later gen", R"({"gen":"x","gen":7,"files":{"a":{"s":1,"m":2,"o":"x"}}})", true},
        {"a later gen of the wrong type", R"({"gen":7,"gen":[],"files":{}})", false},
        {"a later files", R"({"gen":7,"files":{"b":[]},"files":{"a":{"s":1,"m":2,"o":"x"}}})", true},
        {"a later files null", R"({"gen":7,"files":{"a":{"s":1,"m":2,"o":"x"}},"files":null})", false},
        {"a later entry", R"({"gen":7,"files":{"a":[],"a":{"s":1,"m":2,"o":"x"}}})", true},
        {"a later entry of the wrong type", R"({"gen":7,"files":{"a":{"s":1,"m":2,"o":"x"},"a":1}})", false},
        {"later fields", R"({"gen":7,"files":{"a":{"s":"1","s":1,"m":2,"d":true,"d":null,"o":"x"}}})", true},
        {"a later field of the wrong type", R"({"gen":7,"files":{"a":{"s":1,"s":{},"m":2}}})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (!c.text.empty()) writeFile(f.index(), c.text);
        int64_t before = nowNanos();
        auto fs = f.state();
        if (c.usable) {
            EXPECT_EQ(fs->Gen(), 7);
            EXPECT_EQ(fs->snapshot(), (Files{{"a", Entry{1, 2, false, false, "x"}}}));
        } else {
            EXPECT_GE(fs->Gen(), before);
            EXPECT_TRUE(fs->snapshot().empty());
        }
        if (!c.text.empty()) {
            EXPECT_EQ(readFile(f.index()), c.text);  // left as it was
        }
    }
}

TEST(IndexFile, UnreadableFileIsNoIndex) {
    Fixture f;
    std::filesystem::create_directories(f.index());  // opens, but every read fails
    int64_t before = nowNanos();
    auto fs = f.state();
    EXPECT_GE(fs->Gen(), before);
    EXPECT_TRUE(fs->snapshot().empty());
}

TEST(IndexFile, GenerationZeroIsReplacedAndEmptyFilesKept) {
    Fixture f;
    writeFile(f.index(), R"({"gen":5,"files":{}})");
    EXPECT_EQ(f.state()->Gen(), 5);
    writeFile(f.index(), R"({"gen":0,"files":{"a":{"s":1,"m":2}}})");
    int64_t before = nowNanos();
    auto fs = f.state();
    EXPECT_GE(fs->Gen(), before);
    EXPECT_EQ(fs->snapshot().size(), 1u);
}

TEST(IndexFile, WrittenCompactSortedAndOnlyWhenDirty) {
    Fixture f;
    auto fs = f.state();
    fs->save();
    EXPECT_FALSE(std::filesystem::exists(f.index()));  // nothing changed: nothing written
    {
        std::lock_guard lk(fs->mu);
        fs->files["b/\"q\""] = Entry{3, -4, false, false, kMe};
        fs->files["a"] = Entry{0, 9, false, true, ""};
        fs->files["a.txt"] = Entry{0, 10, true, false, "2222222222222222"};
        fs->files["a/x"] = Entry{1, 2, true, true, kMe};
        fs->bumpLocked();
        fs->gen = 42;
    }
    fs->save();
    EXPECT_EQ(readFile(f.index()),
              R"({"gen":42,"files":{"a":{"s":0,"m":9,"dir":true},"a.txt":{"s":0,"m":10,"d":true,"o":"2222222222222222"},)"
              R"("a/x":{"s":1,"m":2,"d":true,"dir":true,"o":"1111111111111111"},)"
              R"("b/\"q\"":{"s":3,"m":-4,"o":"1111111111111111"}}})");
    struct stat st {};
    ::stat(f.index().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(f.index() + ".tmp"));

    // Read back as written.
    auto again = f.state();
    EXPECT_EQ(again->Gen(), 42);
    EXPECT_EQ(again->snapshot(), fs->snapshot());

    // Empty index: "files" is an empty object.
    TempDir t2;
    auto empty = newFolderState(t2.path(), Folder{"e", "E", t2.path(), ""}, kMe, nullptr);
    {
        std::lock_guard lk(empty->mu);
        empty->bumpLocked();
        empty->gen = 1;
    }
    empty->save();
    EXPECT_EQ(readFile(indexPath(t2.path(), "e")), R"({"gen":1,"files":{}})");
}

TEST(IndexFile, FailedWriteIsLoggedKeepsTheOldFileAndClearsDirty) {
    Fixture f;
    writeFile(f.index(), R"({"gen":5,"files":{}})");
    auto fs = f.state();
    std::filesystem::create_directories(f.index() + ".tmp");  // the temporary file cannot be made
    std::vector<std::string> lines;
    setLogSink([&](std::string_view l) { lines.emplace_back(l); });
    {
        std::lock_guard lk(fs->mu);
        fs->bumpLocked();
        fs->saveLocked();
        EXPECT_FALSE(fs->dirty);
    }
    setLogSink(nullptr);
    EXPECT_EQ(readFile(f.index()), R"({"gen":5,"files":{}})");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[Docs] index not saved: open " + f.index() + ".tmp: "), std::string::npos) << lines[0];
}

TEST(IndexFile, AWriteThatFailsHalfWayLeavesTheOldFile) {
    Fixture f;
    const std::string old = R"({"gen":5,"files":{}})";
    writeFile(f.index(), old);
    auto fs = f.state();
    for (int i = 0; i < 200; i++) f.old("file" + std::to_string(i), "x");
    std::vector<std::string> lines;
    setLogSink([&](std::string_view l) { lines.emplace_back(l); });
    {
        qm::test::FileSizeLimit full(1000);  // room for a part of the new index only
        fs->scan();
    }
    setLogSink(nullptr);
    EXPECT_EQ(fs->snapshot().size(), 200u);
    EXPECT_EQ(readFile(f.index()), old);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[Docs] index not saved: write " + f.index() + ".tmp: file too large"), std::string::npos)
        << lines[0];
}

TEST(Scan, AScanCutShortByStopRecordsNoDeletion) {
    Fixture f;
    for (const char* rel : {"a", "d/b", "d/e/c"}) f.old(rel, "x");
    auto fs = f.state();
    fs->scan();
    const Files before = fs->snapshot();
    ASSERT_EQ(before.size(), 5u);
    // Stopped, a scan ends before it reaches anything: what it did not reach
    // is not gone, whether it is still there or not.
    std::filesystem::remove_all(f.root + "/d");
    fs->closeStop();
    fs->scan();
    EXPECT_EQ(fs->snapshot(), before);
}

TEST(Scan, RecordsFilesAndDirectoriesWithTheirRules) {
    Fixture f;
    f.old("a.txt", "hello");
    f.old("sub/b", "xy");
    f.old("Thumbs.db", "i");
    f.old("thumbs.db", "s");
    f.old("x.TMP", "i");
    f.old("~$lock", "i");
    f.old(".git/config", "i");
    f.old(".GIT/config", "s");
    f.old("node_modules/m.js", "i");
    f.old("we:ird/inner", "i");
    f.old("we:ird/deeper/f", "i");
    f.old("bad\xff/f", "i");
    f.old("name\xfe", "i");
    f.old(".quillmere-tmp-000000000000", "i");
    std::filesystem::create_directories(f.root + "/empty.tmp");
    symlink("a.txt", (f.root + "/link").c_str());
    mkfifo((f.root + "/fifo").c_str(), 0644);

    auto fs = f.state();
    int64_t gen0 = fs->Gen();
    int64_t start = nowNanos();
    fs->scan();
    auto files = fs->snapshot();
    std::vector<std::string> keys;
    for (auto& [k, e] : files) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{".GIT", ".GIT/config", "a.txt", "empty.tmp", "sub", "sub/b",
                                              "thumbs.db"}));
    EXPECT_EQ(files["a.txt"], (Entry{5, mtimeOf(f.root + "/a.txt"), false, false, kMe}));
    EXPECT_TRUE(files["sub"].Dir);
    EXPECT_GE(files["sub"].MTime, start);  // a directory's time is when it was first recorded
    EXPECT_EQ(files["sub"].Origin, kMe);
    EXPECT_GT(fs->Gen(), gen0);
    EXPECT_TRUE(waitFor([&] { return *f.changes == 1; }));
    // The index file was written.
    EXPECT_NE(readFile(f.index()).find("\"sub/b\""), std::string::npos);
}

TEST(Scan, RootNamedLikeAnIgnoredDirectoryIsSynced) {
    TempDir t;
    std::string root = t / "node_modules";
    writeFile(root + "/f", "x");
    setMTime(root + "/f", nowNanos() - 10 * kSec);
    // The root may be a link itself.
    symlink(root.c_str(), (t / "via-link").c_str());
    auto fs = newFolderState(t / "data", Folder{"id", "L", t / "via-link", ""}, kMe, nullptr);
    fs->scan();
    EXPECT_EQ(fs->snapshot().count("f"), 1u);
}

TEST(Scan, UnchangedRescanChangesNothing) {
    Fixture f;
    f.old("a", "1");
    f.old("d/b", "2");
    auto fs = f.state();
    fs->scan();
    ASSERT_TRUE(waitFor([&] { return *f.changes == 1; }));
    int64_t gen = fs->Gen();
    std::filesystem::remove(f.index());
    fs->scan();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fs->Gen(), gen);
    EXPECT_FALSE(std::filesystem::exists(f.index()));
    EXPECT_EQ(*f.changes, 1);
}

TEST(Scan, TimeToleranceAndSizes) {
    Fixture f;
    std::string p = f.old("a", "1234");
    auto fs = f.state();
    fs->scan();
    Entry first = fs->snapshot()["a"];
    {
        std::lock_guard lk(fs->mu);
        fs->files["a"].Origin = "2222222222222222";  // as if a peer's version was put there
    }
    setMTime(p, first.MTime + kSec + 499'999'999);  // less than 1.5 s: no change
    fs->scan();
    EXPECT_EQ(fs->snapshot()["a"].Origin, "2222222222222222");
    setMTime(p, first.MTime + 3 * kSec / 2);  // exactly 1.5 s: recorded
    fs->scan();
    EXPECT_EQ(fs->snapshot()["a"], (Entry{4, first.MTime + 3 * kSec / 2, false, false, kMe}));
    int64_t mt = mtimeOf(p);
    writeFile(p, "12345");
    setMTime(p, mt);  // same time, other size: recorded
    fs->scan();
    EXPECT_EQ(fs->snapshot()["a"].Size, 5);
}

TEST(Scan, YoungAndFutureFilesWait) {
    Fixture f;
    std::string p = f.old("a", "old");
    auto fs = f.state();
    fs->scan();
    Entry before = fs->snapshot()["a"];
    writeFile(p, "newer content");
    setMTime(p, nowNanos() - kSec);  // saved a second ago
    f.old("b", "x");
    writeFile(f.root + "/young", "y");
    writeFile(f.root + "/future", "z");
    setMTime(f.root + "/future", nowNanos() + 3600 * kSec);
    fs->scan();
    auto files = fs->snapshot();
    EXPECT_EQ(files["a"], before);
    EXPECT_EQ(files.count("b"), 1u);
    EXPECT_EQ(files.count("young"), 0u);
    EXPECT_EQ(files.count("future"), 0u);
}

TEST(Scan, GoneBecomesTombstonesLinksAreNotRecorded) {
    Fixture f;
    f.old("d/x", "1");
    f.old("d/e/y", "2");
    f.old("keep", "3");
    f.old("file", "4");
    auto fs = f.state();
    fs->scan();
    std::filesystem::remove_all(f.root + "/d");
    std::filesystem::remove(f.root + "/file");
    symlink("keep", (f.root + "/file").c_str());
    int64_t start = nowNanos();
    fs->scan();
    auto files = fs->snapshot();
    for (const char* gone : {"d", "d/e", "d/x", "d/e/y", "file"}) {
        SCOPED_TRACE(gone);
        const Entry& e = files[gone];
        EXPECT_TRUE(e.Deleted);
        EXPECT_EQ(e.Size, 0);
        EXPECT_GE(e.MTime, start);
        EXPECT_EQ(e.Origin, kMe);
        EXPECT_EQ(e.Dir, std::string(gone) == "d" || std::string(gone) == "d/e");
    }
    EXPECT_FALSE(files["keep"].Deleted);

    // A tombstone stays as it is, and a file that comes back gets a live entry.
    Entry tomb = files["d/x"];
    fs->scan();
    EXPECT_EQ(fs->snapshot()["d/x"], tomb);
    {
        std::lock_guard lk(fs->mu);
        fs->files["d/x"].Origin = "2222222222222222";
    }
    f.old("d/x", "back");
    fs->scan();
    EXPECT_EQ(fs->snapshot()["d/x"], (Entry{4, mtimeOf(f.root + "/d/x"), false, false, kMe}));
    EXPECT_EQ(fs->snapshot()["d"], (Entry{0, fs->snapshot()["d"].MTime, false, true, kMe}));
}

TEST(Scan, MissingRootChangesNothing) {
    Fixture f;
    f.old("a", "1");
    auto fs = f.state();
    fs->scan();
    int64_t gen = fs->Gen();
    std::filesystem::rename(f.root, f.t / "moved");
    fs->scan();
    writeFile(f.root, "now a file");
    fs->scan();
    EXPECT_EQ(fs->Gen(), gen);
    EXPECT_FALSE(fs->snapshot()["a"].Deleted);
}

TEST(Scan, UnreadableDirectoryKeepsWhatLiesBelowIt) {
    // Permissions do not stop root: the scan runs in a child as another user.
    Fixture f;
    f.old("open/a", "1");
    f.old("locked/b", "2");
    f.old("locked/c/d", "3");
    // No change callback: its task could still run at the fork, and a
    // process forked from several threads may start none of its own.
    auto fs = newFolderState(f.data, Folder{"00000000000000aa", "Docs", f.root, "Docs"}, kMe, nullptr);
    fs->scan();
    ASSERT_EQ(fs->snapshot().size(), 6u);
    for (auto p : std::filesystem::recursive_directory_iterator(f.t.path()))
        chmod(p.path().c_str(), p.is_directory() ? 0777 : 0666);
    chmod(f.t.path().c_str(), 0777);
    std::filesystem::remove(f.root + "/open/a");
    chmod((f.root + "/locked").c_str(), 0);

    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        fs->scan();
        auto files = fs->snapshot();
        bool ok = files["open/a"].Deleted && !files["locked"].Deleted && !files["locked/b"].Deleted &&
                  !files["locked/c"].Deleted && !files["locked/c/d"].Deleted;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A root that is there but cannot be opened says nothing of its files: no
// permission (after a change of owner), or no descriptor left.
TEST(Scan, ARootThatCannotBeOpenedRecordsNoDeletion) {
    struct Case {
        const char* name;
        std::function<bool(const std::string& root)> lock;  // in the child that scans
    } cases[] = {
        {"no permission",
         [](const std::string& root) {
             return ::chmod(root.c_str(), 0) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
         }},
        {"no descriptor left",
         [](const std::string&) {
             int lowest = ::dup(0);  // the lowest free descriptor, then none from it on
             if (lowest < 0) return false;
             ::close(lowest);
             rlimit lim{rlim_t(lowest), rlim_t(lowest)};
             return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.old("a", "1");
        f.old("d/b", "2");
        // No change callback: a process forked from several threads may start none.
        auto fs = newFolderState(f.data, Folder{"00000000000000aa", "Docs", f.root, "Docs"}, kMe, nullptr);
        fs->scan();
        ASSERT_EQ(fs->snapshot().size(), 3u);
        ::chmod(f.t.path().c_str(), 0755);  // the child may reach the root

        pid_t pid = fork();
        if (pid == 0) {
            if (!c.lock(f.root)) _exit(2);
            int64_t gen = fs->Gen();
            fs->scan();
            auto files = fs->snapshot();
            bool kept = files.size() == 3 && std::none_of(files.begin(), files.end(), [](auto& p) {
                return p.second.Deleted;
            });
            _exit(kept && fs->Gen() == gen ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ::chmod(f.root.c_str(), 0755);
    }
}

// A folder whose root is the root of a volume (a drive mounted there), in a
// mount namespace of the test's own. Unmounted, the volume leaves its mount
// point behind: an empty directory of the file system below.
struct OnAVolume : ::testing::Test {
    void SetUp() override { qm::test::ownMountNamespace(false); }
    Fixture f;
    static constexpr char kPeer[] = "2222222222222222";

    bool hasMark() const { return std::filesystem::exists(volumeMarkPath(f.data, "00000000000000aa")); }
};

// While the volume is away, in the run that saw it or in a later one, a scan
// records nothing and what a peer sends fails as for a missing root, with
// nothing written under the mount point. Back, the volume is scanned as
// ever: an edit made on it elsewhere is recorded, and nothing is deleted.
TEST_F(OnAVolume, WhileItIsAwayNothingIsRecordedOrWritten) {
    qm::test::Volume vol(qm::test::Volume::Tmpfs, f.root);
    ASSERT_TRUE(vol.ok());
    f.old("a", "1");
    f.old("d/b", "2");
    auto fs = f.state();
    fs->scan();
    ASSERT_EQ(fs->snapshot().size(), 3u);
    EXPECT_TRUE(hasMark());
    const Files before = fs->snapshot();
    const int64_t gen = fs->Gen();

    vol.unmount();
    const std::string missing = "open " + f.root + ": no such file or directory";
    int64_t later = nowNanos() + 3600 * kSec;
    for (auto& [when, state] : {std::pair{"this run", fs}, std::pair{"a later run", f.state()}}) {
        SCOPED_TRACE(when);
        state->scan();
        auto text = [](const Status& s) { return s ? std::string("done") : s.error().text; };
        StringReader body("new"), body2("new");
        EXPECT_EQ(text(state->receive("new.txt", Entry{3, later, false, false, kPeer}, body)), missing);
        EXPECT_EQ(text(state->receive("d/new.txt", Entry{3, later, false, false, kPeer}, body2)), missing);
        EXPECT_EQ(text(state->applyDir("e", Entry{0, later, false, true, kPeer})), missing);
        EXPECT_EQ(text(state->applyDelete("a", Entry{0, later, true, false, kPeer})), missing);
        EXPECT_EQ(state->snapshot(), before);
        EXPECT_EQ(state->Gen(), gen);
        EXPECT_TRUE(std::filesystem::is_empty(f.root));
        state->removeStaleTransfers();
    }
    EXPECT_FALSE(std::filesystem::exists(trashDir(f.data, "00000000000000aa")));

    vol.whileAway([](const std::string& top) {
        writeFile(top + "/a", "edited");
        setMTime(top + "/a", nowNanos() - 10 * kSec);
    });
    vol.mount();
    fs->scan();
    Files after = fs->snapshot();
    EXPECT_EQ(after["a"], (Entry{6, mtimeOf(f.root + "/a"), false, false, kMe}));
    EXPECT_EQ(after["d/b"], before.at("d/b"));
    EXPECT_EQ(after["d"], before.at("d"));
}

// Emptied by hand, a mounted volume and a plain folder alike record every
// deletion; only a plain folder gets no volume mark.
TEST_F(OnAVolume, EveryFileDeletedByHandIsRecorded) {
    for (bool onVolume : {true, false}) {
        SCOPED_TRACE(onVolume ? "volume" : "plain folder");
        std::filesystem::remove(volumeMarkPath(f.data, "00000000000000aa"));
        std::filesystem::remove(f.index());
        std::optional<qm::test::Volume> vol;
        if (onVolume) {
            vol.emplace(qm::test::Volume::Tmpfs, f.root);
            ASSERT_TRUE(vol->ok());
        }
        f.old("a", "1");
        f.old("d/b", "2");
        auto fs = f.state();
        fs->scan();
        ASSERT_EQ(fs->snapshot().size(), 3u);
        EXPECT_EQ(hasMark(), onVolume);
        std::filesystem::remove_all(f.root + "/a");
        std::filesystem::remove_all(f.root + "/d");
        fs->scan();
        for (const auto& [rel, e] : fs->snapshot()) EXPECT_TRUE(e.Deleted) << rel;
    }
}

// A volume that the data directory cannot remember is not scanned: a later
// run without the mark would take its absence for deletions.
TEST_F(OnAVolume, AVolumeThatCannotBeRememberedIsNotScanned) {
    qm::test::Volume vol(qm::test::Volume::Tmpfs, f.root);
    ASSERT_TRUE(vol.ok());
    writeFile(f.data + "/volumes", "in the way");
    f.old("a", "1");
    auto fs = f.state();
    fs->scan();
    EXPECT_TRUE(fs->snapshot().empty());
    EXPECT_FALSE(std::filesystem::exists(f.index()));

    std::filesystem::remove(f.data + "/volumes");
    fs->scan();
    EXPECT_EQ(fs->snapshot().size(), 1u);
    EXPECT_TRUE(hasMark());
}

// A tree deeper than the window of open directories, with more to walk at
// every level after the deepest point: the walk comes back up through
// directories that it had to close, and meets everything.
TEST(Scan, ATreeDeeperThanTheOpenDirectoriesIsWalkedWhole) {
    Fixture f;
    std::vector<std::string> want;
    std::string dir;
    for (int level = 0; level <= 40; level++) {
        std::string at = dir.empty() ? "" : dir + "/";
        f.old(at + "f", "f");
        f.old(at + "z/g", "g");
        writeFile(f.root + "/" + at + "z/.quillmere-tmp-0123456789ab", "part of a file");
        for (const char* rel : {"f", "z", "z/g"}) want.push_back(at + rel);
        if (level < 40) {
            dir = at + "a";
            want.push_back(dir);
        }
    }
    std::sort(want.begin(), want.end());
    auto fs = f.state();
    EXPECT_EQ(fs->removeStaleTransfers(), 41);
    fs->scan();
    std::vector<std::string> keys;
    for (auto& [k, e] : fs->snapshot()) keys.push_back(k);
    EXPECT_EQ(keys, want);
}

// A chain of depth directories named "d" below dir, made one level at a
// time, as no path that long can be named whole; files names a file to put
// at some levels (0 is dir itself).
void makeChain(const std::string& dir, int depth, const std::map<int, std::string>& files) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; fd >= 0; level++) {
        if (auto it = files.find(level); it != files.end()) {
            int file = ::openat(fd, it->second.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
            ::futimens(file, old);
            ::close(file);
        }
        if (level == depth) break;
        ::mkdirat(fd, "d", 0755);
        int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    ASSERT_GE(fd, 0);
    ::close(fd);
}

// Removes such a chain, from the bottom up.
void removeChain(const std::string& dir, int depth, const std::map<int, std::string>& files) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < depth && fd >= 0; level++) {
        int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    for (int level = depth; level > 0 && fd >= 0; level--) {
        if (auto it = files.find(level); it != files.end()) ::unlinkat(fd, it->second.c_str(), 0);
        int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = up;
        EXPECT_EQ(::unlinkat(fd, "d", AT_REMOVEDIR), 0) << level;
    }
    ::close(fd);
}

// A local tree 20,000 levels deep: the start-up sweep and the scan walk it
// whole in a process with a 1 MiB stack and 64 descriptors. The scan records
// every path of at most 4096 bytes in it, and none longer.
TEST(Scan, ADeepTreeNeedsNeitherADeepStackNorADescriptorPerLevel) {
    Fixture f;
    constexpr int kDepth = 20000;
    const std::map<int, std::string> files = {{1000, "f.txt"}, {kDepth, ".quillmere-tmp-0123456789ab"}};
    makeChain(f.root, kDepth, files);
    std::string folderOp = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "folder_op").string();
    std::string out;
    int status = qm::test::runCommand(
        {"prlimit", "--nofile=64", "--stack=1048576", "--", folderOp, f.data, f.root, "scan"}, &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "swept 1\nok\n");

    auto files2 = f.state()->snapshot();
    std::string fileRel;
    for (int i = 0; i < 1000; i++) fileRel += "d/";
    fileRel += "f.txt";
    EXPECT_EQ(files2.size(), 2049u);  // "d" … 2048 levels (4095 bytes), and the file
    EXPECT_TRUE(files2.contains(fileRel));
    size_t longest = 0;
    for (auto& [k, e] : files2) longest = std::max(longest, k.size());
    EXPECT_EQ(longest, 4095u);
    removeChain(f.root, kDepth, files);
}

TEST(Scan, ChangeCallbackRunsOnItsOwnTask) {
    Fixture f;
    f.old("a", "1");
    struct Shared {
        std::weak_ptr<FolderState> fs;
        std::atomic<bool> ran{false};
    };
    auto sh = std::make_shared<Shared>();
    auto fs = f.state([sh] {
        if (auto s = sh->fs.lock()) {
            std::lock_guard lk(s->mu);  // would deadlock if called inside the scan
            sh->ran = true;
        }
    });
    sh->fs = fs;
    fs->scan();
    EXPECT_TRUE(waitFor([&] { return sh->ran.load(); }));
}

// The folder task with a real watcher and real clocks.
class FolderTask : public ::testing::Test {
protected:
    Fixture f;
    std::shared_ptr<FolderState> fs;
    std::thread task;

    void start() {
        fs = f.state();
        task = std::thread([s = fs] { s->run(); });
    }
    void TearDown() override {
        if (fs) fs->closeStop();
        if (task.joinable()) task.join();
    }
};

TEST_F(FolderTask, YoungFileIsRecordedBySecondScan) {
    f.old("a", "1");
    writeFile(f.root + "/b", "2");  // just saved
    start();
    ASSERT_TRUE(waitFor([&] { return *f.changes >= 1; }));
    EXPECT_EQ(fs->snapshot().count("b"), 0u);
    ASSERT_TRUE(waitFor([&] { return fs->snapshot().count("b") == 1; }));
    EXPECT_EQ(fs->snapshot()["b"].Origin, kMe);
}

TEST_F(FolderTask, EventsStartADebouncedScan) {
    f.old("dir/a", "1");
    start();
    ASSERT_TRUE(waitFor([&] { return *f.changes == 1; }));
    f.old("dir/new", "2");  // in a directory the first scan watched
    ASSERT_TRUE(waitFor([&] { return fs->snapshot().count("dir/new") == 1; }));
    f.old("made/later/x", "3");  // new directories are watched by the scan that finds them
    ASSERT_TRUE(waitFor([&] { return fs->snapshot().count("made/later/x") == 1; }, 3000ms));
    f.old("made/later/y", "4");
    EXPECT_TRUE(waitFor([&] { return fs->snapshot().count("made/later/y") == 1; }, 3000ms));
}

TEST_F(FolderTask, AFileMovedInFromOutsideIsSeenAtOnce) {
    f.old("dir/a", "1");
    start();
    ASSERT_TRUE(waitFor([&] { return *f.changes == 1; }));
    // Written outside the folder, then renamed in: the folder sees only the
    // move, and the next periodic scan is minutes away.
    std::string outside = f.t / "moved";
    writeFile(outside, "moved");
    setMTime(outside, nowNanos() - 60 * kSec);
    ASSERT_EQ(rename(outside.c_str(), (f.root + "/dir/moved").c_str()), 0);
    EXPECT_TRUE(waitFor([&] { return fs->snapshot().count("dir/moved") == 1; }, 3000ms));
}

TEST_F(FolderTask, TransferFileEventsStartNoScan) {
    // A change made through a hard link outside the folder raises no event in
    // it, so only a scan started by something else can see it.
    std::string p = f.old("a", "1");
    std::string outside = f.t / "outside";
    ASSERT_EQ(link(p.c_str(), outside.c_str()), 0);
    start();
    ASSERT_TRUE(waitFor([&] { return *f.changes == 1; }));
    writeFile(outside, "longer");
    setMTime(outside, nowNanos() - 10 * kSec);
    writeFile(f.root + "/.quillmere-tmp-0123456789ab", "x");
    std::this_thread::sleep_for(900ms);
    EXPECT_EQ(fs->snapshot()["a"].Size, 1);
    f.old("other", "y");
    EXPECT_TRUE(waitFor([&] { return fs->snapshot()["a"].Size == 6; }));
}

TEST_F(FolderTask, RequestsDuringAScanLeadToOneMoreAndStopEndsTheTask) {
    f.old("a", "1");
    start();
    ASSERT_TRUE(waitFor([&] { return *f.changes == 1; }));
    f.old("b", "2");
    for (int i = 0; i < 100; i++) fs->requestScan();
    EXPECT_TRUE(waitFor([&] { return fs->snapshot().count("b") == 1; }, 2000ms));
    fs->closeStop();
    fs->closeStop();
    task.join();
}

TEST_F(FolderTask, TransferFilesLeftByAnEarlierRunGoAtTheStart) {
    std::vector<std::string> stale = {".quillmere-tmp-0123456789ab", "sub/deeper/.quillmere-tmp-ffffffffffff",
                                      "sub/.quillmere-tmp-aaaaaaaaaaaa/.quillmere-tmp-999999999999"};
    // Names near the pattern, things that are not regular files, and a
    // transfer that a receive is writing: all stay.
    std::vector<std::string> kept = {
        ".quillmere-tmp-0123456789AB", ".quillmere-tmp-0123456789a",  ".quillmere-tmp-0123456789abc",
        ".quillmere-tmp-0123456789ab.txt", "x.quillmere-tmp-0123456789ab", ".quillmere-tmp-0123456789ag",
        "sub/.quillmere-tmp-aaaaaaaaaaaa/inside", "sub/.quillmere-tmp-cccccccccccc",
    };
    for (const auto& rel : stale) writeFile(f.root + "/" + rel, "part of a file");
    for (const auto& rel : kept) writeFile(f.root + "/" + rel, "keep");
    std::string outside = f.t / "outside";
    writeFile(outside, "keep");
    ASSERT_EQ(symlink(outside.c_str(), (f.root + "/.quillmere-tmp-bbbbbbbbbbbb").c_str()), 0);
    ASSERT_EQ(symlink((f.t / "elsewhere").c_str(), (f.root + "/linked").c_str()), 0);
    writeFile(f.t / "elsewhere/.quillmere-tmp-dddddddddddd", "keep");
    mkfifo((f.root + "/sub/.quillmere-tmp-eeeeeeeeeeee").c_str(), 0644);

    fs = f.state();
    fs->transfers.insert("sub/.quillmere-tmp-cccccccccccc");
    task = std::thread([s = fs] { s->run(); });
    ASSERT_TRUE(waitFor([&] { return *f.changes >= 1; }));  // the first scan ran
    for (const auto& rel : stale) EXPECT_FALSE(std::filesystem::exists(f.root + "/" + rel)) << rel;
    for (const auto& rel : kept) EXPECT_EQ(readFile(f.root + "/" + rel), "keep") << rel;
    EXPECT_TRUE(std::filesystem::is_symlink(f.root + "/.quillmere-tmp-bbbbbbbbbbbb"));
    EXPECT_EQ(readFile(outside), "keep");
    EXPECT_EQ(readFile(f.t / "elsewhere/.quillmere-tmp-dddddddddddd"), "keep");
    EXPECT_TRUE(std::filesystem::is_fifo(f.root + "/sub/.quillmere-tmp-eeeeeeeeeeee"));
    EXPECT_TRUE(std::filesystem::is_directory(f.root + "/sub/deeper"));
}
