// The folder admission rules: refusals, containment, and the size and
// contents warnings.
#include "shell/safety.h"
#include "tests/support/tmpdir.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qm;
using namespace std::chrono_literals;
using qm::test::TempDir;
using qm::test::writeFile;

namespace {

// Expected refusal messages, matched exactly by checkPath's tests.
const std::string kDrive = "A whole drive cannot be synced. Choose a folder inside it.";
const std::string kHome =
    "Your whole home folder cannot be synced. Choose a folder inside it, such as Desktop or Documents.";
const std::string kData = "That folder holds Quillmere's own data and cannot be synced.";
// Names the listed system folder that matched, not the chosen path, e.g. "/usr/local/tools" gives
// "(/usr)".
std::string sys(const std::string& s) { return "System and application folders cannot be synced (" + s + ")."; }
// Follows the first sentence of each size warning, its leading space included.
const std::string kTail = " Syncing it will take a long time and use a lot of space on every machine.";

// Makes n empty files named f0, f1, ... in dir.
void makeFiles(const std::string& dir, int n, const std::string& prefix = "f") {
    // A failed mkdir is ignored, so an existing folder just gets more files; ASSERT_GE inside this
    // void helper returns from the helper only, not from the calling test.
    mkdir(dir.c_str(), 0755);
    for (int i = 0; i < n; i++) {
        int fd = open((dir + "/" + prefix + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
}

}  // namespace

// Paths are compared by component, not by string prefix, after collapsing repeated slashes, "."
// and "..", and ignoring case, non-ASCII letters such as "Ä" and "ä" included; "/Users/ab" is
// outside "/Users/a", and a relative parent holds nothing.
TEST(SameOrInside, Table) {
    struct Case {
        std::string parent, child;
        bool want;
    } cases[] = {
        {"/", "/anything/below", true},
        {"/", "/", true},
        {"/Users/a", "/Users/a", true},
        {"/Users/a", "/Users/a/b", true},
        {"/Users/a", "/Users/ab", false},
        {"/Users/a/", "/users/A/b", true},
        {"/Applications", "/applications/tools", true},
        {"/a/b/..", "/a/c", true},
        {"/a", "/a/../b", false},
        {"//a//b/", "/a/b/./c", true},
        {"/x/y", "/x", false},
        {"Library", "/Library", false},
        {"/Ä", "/ä/x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parent + " | " + c.child);
        EXPECT_EQ(sameOrInside(c.parent, c.child), c.want);
    }
}

// checkPath returns the refusal message, or an empty string when the folder may be synced. HOME is
// set and XDG_CONFIG_HOME removed so the configuration folder is /home/ann/.config; a chosen
// folder that holds the data directory, like "/home", or lies inside it is refused as data. Paths
// that do not exist yet pass, and only an existing file is refused as a file.
TEST(CheckPath, Table) {
    TempDir dir;
    writeFile(dir / "file", "x");
    mkdir((dir / "folder").c_str(), 0755);
    symlink("/usr", (dir / "usr-link").c_str());
    setenv("HOME", "/home/ann", 1);
    unsetenv("XDG_CONFIG_HOME");
    const std::string data = "/home/ann/.config/Quillmere";

    struct Case {
        std::string path, want;
    } cases[] = {
        {"", "No folder was chosen."},
        {"Documents", "The folder must be a full path."},
        {"./x/..", "The folder must be a full path."},
        {"/", kDrive},
        {"//", kDrive},
        {"/\\", kDrive},
        {"/media/ann/Backup", ""},
        {"/home/ann", kHome},
        {"/home/ann/", kHome},
        {"/home/ann/Documents", ""},
        // The data directory comes before the system folders, and the home
        // rule is byte-exact, so these all name the data.
        {"/home/ann/.config", kData},
        {"/home", kData},
        {"/home/ANN", kData},
        {"/home/ann/.config/Quillmere/trash", kData},
        {"/home/ann/.config/nvim", sys("/home/ann/.config")},
        {"/usr/local/tools", sys("/usr")},
        {"/USR/local", sys("/usr")},
        {"/a/../etc", sys("/etc")},
        {"/proc/1", sys("/proc")},
        {"/tmp/work", ""},
        {"/var/home/ann/work", ""},
        {dir / "file", "That is a file, not a folder."},
        {dir / "folder", ""},
        {dir / "folder/not/yet", ""},
        {dir / "usr-link", ""},  // links are not resolved
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(checkPath(c.path, data), c.want);
    }
    // Without a data directory that rule is skipped.
    EXPECT_EQ(checkPath(data, ""), sys("/home/ann/.config"));
}

// With XDG_CONFIG_HOME set, the list starts with /usr and ends with that folder, here /srv/cfg,
// which checkPath then refuses when the data directory lies elsewhere.
TEST(SystemFolders, FollowTheConfigurationFolder) {
    setenv("HOME", "/home/ann", 1);
    setenv("XDG_CONFIG_HOME", "/srv/cfg", 1);
    auto list = systemFolders();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front(), "/usr");
    EXPECT_EQ(list.back(), "/srv/cfg");
    EXPECT_EQ(checkPath("/srv/cfg/x", "/elsewhere"), sys("/srv/cfg"));
}

// The limit is 50000 files: 49,999 pass and one more gives the warning, so the warning starts only
// past the limit. The 100 files in .git and node_modules would push the count past it if they were
// counted.
TEST(SizeUp, CountsFilesUpToTheLimit) {
    TempDir dir;
    std::string root = dir / "share";
    mkdir(root.c_str(), 0755);
    // 49,999 files in five folders; directories, and whatever lies in
    // ignored directories, do not count.
    for (int d = 0; d < 4; d++) makeFiles(root + "/d" + std::to_string(d), 10'000);
    makeFiles(root + "/d4", 9'999);
    makeFiles(root + "/.git", 50);
    makeFiles(root + "/d4/node_modules", 50);
    // The count is the verdict here, not the time it takes: the budget has a
    // test of its own.
    const auto unlimited = std::chrono::hours(24);
    EXPECT_EQ(sizeUp(root, unlimited), "");

    makeFiles(root + "/d4", 1, "extra");
    EXPECT_EQ(sizeUp(root, unlimited), "This folder has more than 50000 files." + kTail);

    // A link at the root counts as one entry and is not followed.
    symlink(root.c_str(), (dir / "link").c_str());
    // Called without a budget, so the default one applies.
    EXPECT_EQ(sizeUp(dir / "link"), "");
    // A root that is itself an ignored directory counts nothing.
    rename(root.c_str(), (dir / ".git").c_str());
    EXPECT_EQ(sizeUp(dir / ".git"), "");
}

// A sparse file has a large length with almost no blocks used, so this shows the file's length is
// what is counted; one byte under 50 GiB passes and exactly 50 GiB warns.
TEST(SizeUp, StopsAtFiftyGiB) {
    TempDir dir;
    std::string root = dir / "big";
    mkdir(root.c_str(), 0755);
    int fd = open((root + "/sparse").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (50LL << 30) - 1), 0);
    EXPECT_EQ(sizeUp(root), "");
    ASSERT_EQ(ftruncate(fd, 50LL << 30), 0);
    close(fd);
    EXPECT_EQ(sizeUp(root), "This folder is over 50 GB." + kTail);
}

// A zero budget makes even three files count as too long to count, while a missing folder still
// gives an empty string.
TEST(SizeUp, TimeBudget) {
    TempDir dir;
    makeFiles(dir / "few", 3);
    EXPECT_EQ(sizeUp(dir / "few"), "");
    EXPECT_EQ(sizeUp(dir / "few", 0ns),
              "This folder is very large (it took too long to count)." + kTail);
    EXPECT_EQ(sizeUp(dir / "missing", 0ns), "");
}

// Only direct entries are counted, hidden ones included, and a folder counts as one whatever it
// holds; a missing or empty folder gives an empty string, and the number is written as is, even "1
// items".
TEST(DescribeContents, CountsEveryEntryOneLevelDown) {
    TempDir dir;
    mkdir((dir / "empty").c_str(), 0755);
    EXPECT_EQ(describeContents(dir / "empty"), "");
    EXPECT_EQ(describeContents(dir / "missing"), "");
    writeFile(dir / "one/.hidden", "");
    EXPECT_EQ(describeContents(dir / "one"),
              "It already contains 1 items. They will be shared with the other machines too.");
    writeFile(dir / "one/sub/deep", "");
    EXPECT_EQ(describeContents(dir / "one"),
              "It already contains 2 items. They will be shared with the other machines too.");
}
