// The log file with its rotation at start, and the single-instance lock.
#include "shell/shell.h"
#include "sync/log.h"
#include "tests/support/tmpdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qm;
using qm::test::readFile;
using qm::test::TempDir;
using qm::test::writeFile;

namespace {

class Log : public ::testing::Test {
protected:
    TempDir dir;
    std::string log = dir / "quillmere.log";
    void SetUp() override { dataDir = dir.path(); }
    void TearDown() override { setLogSink({}); }
};

}  // namespace

TEST_F(Log, RotatesOnlyWhenOverTheLimit) {
    const std::regex afterStart(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d after start\n)");
    struct Case {
        size_t size;
        bool rotated;
    } cases[] = {{2'097'152, false}, {2'097'153, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string before(c.size, 'x');
        writeFile(log, before);
        writeFile(log + ".old", "older generation");
        setupLogging();
        if (c.rotated) {
            EXPECT_TRUE(readFile(log + ".old") == before);
            logLine("after start");
            EXPECT_TRUE(std::regex_match(readFile(log), afterStart));
        } else {
            EXPECT_EQ(readFile(log + ".old"), "older generation");
            EXPECT_TRUE(readFile(log) == before);
            // Exactly at the limit it is appended to, and the older
            // generation stays.
            logLine("after start");
            EXPECT_EQ(readFile(log + ".old"), "older generation");
            std::string now = readFile(log);
            EXPECT_TRUE(now.substr(0, c.size) == before);
            EXPECT_TRUE(std::regex_match(now.substr(c.size), afterStart));
        }
        setLogSink({});
    }
}

// Standard error goes to /dev/null while it lives, for tests that log a lot.
struct QuietStderr {
    int saved = dup(2);
    QuietStderr() {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
    }
    ~QuietStderr() {
        dup2(saved, 2);
        close(saved);
    }
};

off_t sizeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST_F(Log, RotatesWhileRunningBeforeALineGoesToAFilePastTheLimit) {
    const std::string before(2'097'100, 'x');
    writeFile(log, before);
    writeFile(log + ".old", "older generation");
    setupLogging();
    const std::string line(99, 'y');  // 120 bytes with the time in front and the line feed
    logLine(line);
    // The line that takes the file past the limit still goes into it.
    EXPECT_EQ(readFile(log + ".old"), "older generation");
    EXPECT_EQ(sizeOf(log), 2'097'220);
    logLine("next");
    EXPECT_EQ(sizeOf(log + ".old"), 2'097'220);
    EXPECT_TRUE(readFile(log + ".old").substr(0, before.size()) == before);
    EXPECT_TRUE(std::regex_match(readFile(log), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d next\n)")));

    // However much is logged, each generation stays within the limit and a
    // line, and every line is kept whole in one of them.
    {
        QuietStderr quiet;
        const std::string chunk(65'000, 'z');
        for (int i = 0; i < 200; i++) logLine(chunk);
    }
    const off_t lineSize = 65'021;
    EXPECT_LE(sizeOf(log), 2'097'152 + lineSize);
    EXPECT_GT(sizeOf(log + ".old"), 2'097'152);
    EXPECT_LE(sizeOf(log + ".old"), 2'097'152 + lineSize);
    EXPECT_EQ(sizeOf(log) % lineSize, 0);
    EXPECT_EQ(sizeOf(log + ".old") % lineSize, 0);
}

TEST_F(Log, ALogRotatedByAnotherStartIsLeftToIt) {
    // A second start rotated the file: this process writes into the ".old"
    // one, and when that passes the limit it moves on to the new log
    // without moving the new log away.
    const std::string before(2'097'100, 'x');
    writeFile(log, before);
    setupLogging();
    std::filesystem::rename(log, log + ".old");
    writeFile(log, "other start\n");
    logLine(std::string(99, 'y'));
    EXPECT_TRUE(readFile(log + ".old").substr(0, before.size()) == before);
    EXPECT_EQ(sizeOf(log + ".old"), 2'097'220);
    logLine("next");
    std::string now = readFile(log);
    EXPECT_TRUE(now.starts_with("other start\n")) << now;
    EXPECT_TRUE(now.ends_with(" next\n")) << now;
}

TEST_F(Log, NewLogIsMadeWithMode0644AndTakesEveryLineWhole) {
    mode_t old = umask(0);
    setupLogging();
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    logLine("two\nlines");
    logf("{} started as {} ({}) on port {}", "Quillmere", quote("Attic \"PC\"\n"), "0123456789abcdef", 47771);
    std::string text = readFile(log);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d two\nlines\n)"
                                                  R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Quillmere started as )"
                                                  R"("Attic \\"PC\\"\\n" \(0123456789abcdef\) on port 47771\n)")))
        << text;
}

TEST_F(Log, UnopenableLogLeavesStandardErrorOnly) {
    dataDir = dir / "missing";
    setupLogging();
    ::testing::internal::CaptureStderr();
    logLine("to standard error");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d to standard error\n)"))) << err;
    EXPECT_FALSE(std::filesystem::exists(dataDir));
}

TEST(Lock, SecondHolderIsRefused) {
    TempDir dir;
    std::string d = dir / "a/b";
    mode_t old = umask(0);
    EXPECT_TRUE(acquireLock(d));
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat((d + "/lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    // Another open of the same file is another holder, as a second process would be.
    EXPECT_FALSE(acquireLock(d));

    // The held file is close-on-exec: no child inherits the lock.
    bool found = false;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec) != d + "/lock") continue;
        int fd = std::stoi(e.path().filename());
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        found = true;
    }
    EXPECT_TRUE(found);
}

TEST(Lock, UnopenableLockFileLetsTheProcessRun) {
    TempDir dir;
    writeFile(dir / "file", "");
    EXPECT_TRUE(acquireLock(dir / "file"));
}
