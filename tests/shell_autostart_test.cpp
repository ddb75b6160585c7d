// The login item: the autostart entry byte for byte, and switching it on and
// off on disk.
#include "shell/autostart.h"
#include "shell/shell.h"
#include "tests/support/tmpdir.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

using namespace qm;
using qm::test::readFile;
using qm::test::TempDir;
using qm::test::writeFile;

TEST(AutostartEntry, ExecIsQuotedByDesktopEntryRules) {
    struct Case {
        std::string program, exec;
    } cases[] = {
        {"/usr/bin/quillmere", R"("/usr/bin/quillmere")"},
        {"/opt/my app/quillmere", R"("/opt/my app/quillmere")"},
        // Quoting escapes " ` $ \, "%" doubles, then the string rules double
        // every backslash.
        {R"(/opt/$HOME/100%/a"b`c\d)", R"("/opt/\\$HOME/100%%/a\\"b\\`c\\\\d")"},
        {"/x\ny\tz", R"("/x\ny\tz")"},
        {"/o'k;&|<>", R"("/o'k;&|<>")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(autostartEntry(c.program),
                  "[Desktop Entry]\nType=Application\nName=Quillmere\nExec=" + c.exec + "\n");
    }
}

namespace {

// A private configuration folder and umask 0 for the length of a test.
class LoginItem : public ::testing::Test {
protected:
    TempDir dir;
    std::string cfg = dir / "config";
    mode_t oldMask = umask(0);

    void SetUp() override { setenv("XDG_CONFIG_HOME", cfg.c_str(), 1); }
    void TearDown() override { umask(oldMask); }

    static std::string self() {
        char buf[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
        return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
    static mode_t modeOf(const std::string& p) {
        struct stat st {};
        stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
};

}  // namespace

TEST_F(LoginItem, OnWritesTheEntryAndOffRemovesIt) {
    std::string path = cfg + "/autostart/com.brenik.quillmere.desktop";
    EXPECT_EQ(agentPath(), path);
    EXPECT_FALSE(autostartEnabled());

    ASSERT_TRUE(setAutostart(true));
    EXPECT_TRUE(autostartEnabled());
    EXPECT_EQ(readFile(path), autostartEntry(self()));
    EXPECT_EQ(modeOf(path), 0644u);
    EXPECT_EQ(modeOf(cfg + "/autostart"), 0755u);
    EXPECT_EQ(modeOf(cfg), 0755u);

    // On again rewrites a stale file in place with the current program.
    writeFile(path, "[Desktop Entry]\nExec=/old/place\n");
    ASSERT_TRUE(setAutostart(true));
    EXPECT_EQ(readFile(path), autostartEntry(self()));

    ASSERT_TRUE(setAutostart(false));
    EXPECT_FALSE(autostartEnabled());
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    // Off while off: no error, nothing changes.
    EXPECT_TRUE(setAutostart(false));
}

TEST_F(LoginItem, AnythingAtThePathCountsAsOn) {
    std::string path = cfg + "/autostart/com.brenik.quillmere.desktop";
    writeFile(path, "");
    EXPECT_TRUE(autostartEnabled());
    ASSERT_TRUE(setAutostart(false));
    EXPECT_FALSE(autostartEnabled());
}

TEST_F(LoginItem, FailuresAreReturned) {
    // The configuration folder is a file: the autostart folder cannot be made.
    writeFile(cfg, "not a folder");
    auto s = setAutostart(true);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text.find(cfg), std::string::npos) << s.error().text;
    EXPECT_FALSE(autostartEnabled());
    EXPECT_TRUE(setAutostart(false));  // removing what is not there is no error
}

TEST_F(LoginItem, FallsBackToTheHomeConfigFolder) {
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", dir.path().c_str(), 1);
    EXPECT_EQ(agentPath(), dir / ".config/autostart/com.brenik.quillmere.desktop");
    setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // not absolute: ignored
    EXPECT_EQ(agentPath(), dir / ".config/autostart/com.brenik.quillmere.desktop");
}
