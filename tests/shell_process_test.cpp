// The shell's small process services: error messages, the trash folder,
// opening a folder, refresh requests.
#include "shell/shell.h"
#include "shell_zenity.h"
#include "sync/log.h"
#include "tests/support/tmpdir.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace qm;
using namespace std::chrono_literals;
using qm::test::FakeZenity;
using qm::test::readFile;
using qm::test::TempDir;
using qm::test::writeFile;

namespace {

// Points the shell's data directory at a fresh "data" folder under a temporary directory and
// starts logging there, so log() reads what each call wrote; TearDown replaces the sink with an
// empty one before the temporary directory is removed.
class Process : public ::testing::Test {
protected:
    TempDir tmp;
    void SetUp() override {
        dataDir = tmp / "data";
        std::filesystem::create_directories(dataDir);
        setupLogging();
    }
    void TearDown() override { setLogSink({}); }
    std::string log() { return readFile(dataDir + "/quillmere.log"); }
};

// Children of this process that have ended and not been reaped.
int zombies() {
    // Each /proc/<pid>/stat begins with the pid, the command name, the state letter and the parent
    // pid; entries that are not processes, or that end during the scan, fail the read and are
    // skipped.
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "stat");
        std::string pid, comm, state, ppid;
        if (!(in >> pid >> comm >> state >> ppid)) continue;
        // Only entries in state Z whose parent is this process count.
        if (state == "Z" && ppid == std::to_string(getpid())) n++;
    }
    return n;
}

}  // namespace

// showError writes the message to the log first, then runs zenity once as an error dialog titled
// Quillmere with markup turned off.
TEST_F(Process, ShowErrorLogsThenShows) {
    FakeZenity zenity;
    zenity.ok();
    showError("That is a file, not a folder.");
    EXPECT_NE(log().find(" error shown: That is a file, not a folder.\n"), std::string::npos) << log();
    ASSERT_EQ(zenity.count(), 1);
    EXPECT_EQ(zenity.calls()[0], (std::vector<std::string>{"--error", "--title=Quillmere", "--no-markup",
                                                            "--text=That is a file, not a folder."}));

    // A label that came from a peer cannot add a line of its own to the log.
    zenity.ok();
    // The line feed in the label is logged escaped as "\n", so the forged timestamp stays inside
    // the one logged line.
    showError("That folder is already synced as \"Docs\n2026/01/01 00:00:00 forged\".");
    EXPECT_NE(log().find(" error shown: That folder is already synced as \"Docs\\n2026/01/01 00:00:00 forged\".\n"),
              std::string::npos)
        << log();
}

// trashPath creates the folder again whenever it is missing: after the remove below, the same path
// comes back as a directory.
TEST_F(Process, TrashPathIsMadeOnEveryCall) {
    std::string t = trashPath();
    EXPECT_EQ(t, dataDir + "/trash");
    EXPECT_TRUE(std::filesystem::is_directory(t));
    std::filesystem::remove(t);
    EXPECT_EQ(trashPath(), t);
    EXPECT_TRUE(std::filesystem::is_directory(t));
}

// A fake xdg-open put first on PATH records its argument count and first argument; "1:" in the
// record shows the path with spaces, a semicolon, $( ) and quotes arrived as one argument,
// unexpanded.
TEST_F(Process, OpenPathStartsTheFileManagerAndReapsIt) {
    TempDir bin;
    // The record is put in place whole: the test reads it as soon as it exists.
    writeFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#:$1\" > '" + bin.path() + "/opened.tmp' && mv '" +
                                    bin.path() + "/opened.tmp' '" + bin.path() + "/opened'\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms(0755));
    std::string path = getenv("PATH");
    setenv("PATH", (bin.path() + ":" + path).c_str(), 1);
    openPath("/some folder/with; $(odd) 'names'");
    setenv("PATH", path.c_str(), 1);

    // waitFor polls until the record exists; the script moves the file into place whole, so its
    // content is complete once it is seen.
    ASSERT_TRUE(qm::test::waitFor([&] { return std::filesystem::exists(bin / "opened"); }));
    EXPECT_EQ(readFile(bin / "opened"), "1:/some folder/with; $(odd) 'names'\n");
    // Once the child has ended, it must be reaped, leaving no zombie children of this process.
    EXPECT_TRUE(qm::test::waitFor([&] { return zombies() == 0; }));
}

TEST_F(Process, OpenPathFailureIsLogged) {
    std::string path = getenv("PATH");
    // PATH names a directory that was never made, so xdg-open cannot be found; the failure shows
    // up in the log with the path and the exec error.
    setenv("PATH", (tmp / "empty").c_str(), 1);
    openPath("/x");
    setenv("PATH", path.c_str(), 1);
    EXPECT_NE(log().find(" open /x: exec xdg-open: no such file or directory\n"), std::string::npos) << log();
}

// requestRefresh is called 100 times without blocking, yet only one request can be taken
// afterwards.
TEST(Refresh, RequestsNeverBlockAndCollapseIntoOne) {
    for (int i = 0; i < 100; i++) requestRefresh();
    EXPECT_TRUE(refreshCh().tryTake());
    EXPECT_FALSE(refreshCh().tryTake());
}
