// Start-up as a real process: the quillmere program run with a private data
// directory, a stand-in zenity on PATH, and its exit status, output, log and
// dialogs checked.
#include "shell_zenity.h"
#include "sync/config.h"
#include "tests/support/tmpdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using qm::test::FakeZenity;
using qm::test::readFile;
using qm::test::TempDir;
using qm::test::waitFor;
using qm::test::writeFile;
using Args = std::vector<std::string>;

extern char** environ;

namespace {

const std::string kRunning = "Quillmere is already running. Look for its icon in the tray or menu bar.";

// The program under test, built beside the test programs' folder.
std::string program() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
    std::string dir = self.substr(0, self.rfind('/'));
    return dir.substr(0, dir.rfind('/')) + "/quillmere";
}

struct Outcome {
    int status = -1;
    std::string out, err;
};

class Startup : public ::testing::Test {
protected:
    TempDir tmp;
    FakeZenity zenity;
    std::map<std::string, std::string> env;  // overrides; an empty value unsets
    std::string cwd;

    void SetUp() override {
        env["HOME"] = tmp / "home";
        env["XDG_CONFIG_HOME"] = tmp / "config";
    }

    // Starts the program with args; output goes to files in tmp.
    pid_t start(const Args& args, const std::string& tag = "run") {
        std::vector<std::string> argv = {program()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> av;
        for (auto& a : argv) av.push_back(a.data());
        av.push_back(nullptr);
        std::vector<std::string> envs;
        for (char** e = environ; *e; e++) {
            std::string kv = *e;
            if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
        }
        for (auto& [k, v] : env)
            if (!v.empty()) envs.push_back(k + "=" + v);
        std::vector<char*> ev;
        for (auto& e : envs) ev.push_back(e.data());
        ev.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, (tmp / (tag + ".out")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, (tmp / (tag + ".err")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    }

    // Waits up to 30 s for pid to end.
    Outcome finish(pid_t pid, const std::string& tag = "run") {
        Outcome r;
        int st = 0;
        bool ended = waitFor(
            [&] {
                if (waitpid(pid, &st, WNOHANG) != pid) return false;
                r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                return true;
            },
            30s);
        if (!ended) {
            ADD_FAILURE() << "the program did not end";
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
        r.out = readFile(tmp / (tag + ".out"));
        r.err = readFile(tmp / (tag + ".err"));
        return r;
    }

    Outcome run(const Args& args) { return finish(start(args)); }

    // Holds the lock of data directory dir as a running instance would.
    int holdLock(const std::string& dir) {
        std::filesystem::create_directories(dir);
        int fd = open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        return fd;
    }
};

}  // namespace

TEST_F(Startup, CommandLineExitStatuses) {
    struct Case {
        Args args;
        int status;
        std::string out, err;  // expected beginnings
    } cases[] = {
        {{"-h"}, 0, "Usage of ", ""},
        {{"--help"}, 0, "Usage of ", ""},
        {{"-bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of "},
        {{"-config"}, 2, "", "flag needs an argument: -config\nUsage of "},
        {{"-window=maybe"}, 2, "", "invalid boolean value \"maybe\" for -window: parse error\nUsage of "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    }
    // Nothing was made: the command line comes before the data directory.
    EXPECT_FALSE(std::filesystem::exists(tmp / "config"));
    EXPECT_EQ(zenity.count(), 0);
}

TEST_F(Startup, SecondInstanceSaysSoAndLogsNothing) {
    std::string data = tmp / "data";
    int fd = holdLock(data);
    std::string before(2'097'153, 'x');
    writeFile(data + "/quillmere.log", before);

    Outcome r = run({"-config", data, "-window"});
    EXPECT_EQ(r.status, 0);
    auto calls = zenity.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (Args{"--info", "--title=Quillmere", "--no-markup", "--text=" + kRunning}));
    // The oversized log was rotated at start, and the new one holds no line.
    EXPECT_EQ(readFile(data + "/quillmere.log.old"), before);
    EXPECT_EQ(readFile(data + "/quillmere.log"), "");
    EXPECT_FALSE(std::filesystem::exists(data + "/config.json"));
    close(fd);
}

TEST_F(Startup, DataDirectoryDefaultAndRelative) {
    // Default: the configuration folder joined with "Quillmere".
    int a = holdLock(tmp / "config/Quillmere");
    EXPECT_EQ(run({}).status, 0);
    // Without XDG_CONFIG_HOME: the home folder's ".config".
    env["XDG_CONFIG_HOME"] = "";
    int b = holdLock(tmp / "home/.config/Quillmere");
    EXPECT_EQ(run({}).status, 0);
    // A relative -config is taken against the working directory.
    cwd = tmp / "work";
    int c = holdLock(tmp / "work/rel/dir");
    EXPECT_EQ(run({"-config", "rel/./dir"}).status, 0);
    EXPECT_EQ(zenity.count(), 3);
    for (const auto& call : zenity.calls()) EXPECT_EQ(call.back(), "--text=" + kRunning);
    close(a);
    close(b);
    close(c);
}

TEST_F(Startup, UnsaveableDataDirectoryIsFatal) {
    writeFile(tmp / "file", "");
    std::string data = tmp / "file/data";
    Outcome r = run({"-config", data});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot read settings: "), std::string::npos) << r.err;
    auto calls = zenity.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][0], "--error");
    EXPECT_EQ(calls[0][1], "--title=Quillmere");
    EXPECT_TRUE(calls[0][3].starts_with("--text=Cannot read settings: ")) << calls[0][3];
}

TEST_F(Startup, WithoutADisplayItSaysSoAndExitsWithOne) {
    std::string data = tmp / "data";
    env["DISPLAY"] = "";  // unset
    env["WAYLAND_DISPLAY"] = "";
    Outcome r = run({"-config", data});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot open display "), std::string::npos) << r.err;
    std::string log = readFile(data + "/quillmere.log");
    EXPECT_NE(log.find(" started as "), std::string::npos) << log;
    EXPECT_NE(log.find(" cannot open display (DISPLAY is not set)\n"), std::string::npos) << log;

    env["DISPLAY"] = ":4711";  // no such server
    r = run({"-config", data});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(readFile(data + "/quillmere.log").find(" cannot open display :4711\n"), std::string::npos);
}

namespace {

bool haveDisplay() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

}  // namespace

TEST_F(Startup, RunsOnceWithTheFirstRunQuestionAndTheStartLine) {
    ASSERT_TRUE(haveDisplay()) << "needs a display for the tray (run under xvfb-run)";
    std::string data = tmp / "data";
    zenity.cancel();  // the first-run passphrase entry
    pid_t first = start({"-config", data, "-name", "Attic \"PC\""}, "first");

    std::string log;
    ASSERT_TRUE(waitFor([&] {
        log = std::filesystem::exists(data + "/quillmere.log") ? readFile(data + "/quillmere.log") : "";
        return log.find(" on port ") != std::string::npos;
    })) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Quillmere started as )"
                                                  R"("Attic \\"PC\\"" \([0-9a-f]{16}\) on port \d+\n)")))
        << log;

    // The first-run entry came up, and cancelling it still marks setup done.
    ASSERT_TRUE(zenity.waitCalls(1));
    EXPECT_EQ(zenity.calls()[0][0], "--entry");
    ASSERT_TRUE(waitFor([&] { return readFile(data + "/config.json").find("\"setup_done\": true") != std::string::npos; }));
    // The name from the command line reached the settings with that save.
    EXPECT_NE(readFile(data + "/config.json").find(R"("Attic \"PC\"")"), std::string::npos);

    // A second start on the same data directory is refused.
    Outcome second = finish(start({"-config", data}, "second"), "second");
    EXPECT_EQ(second.status, 0);
    ASSERT_TRUE(zenity.waitCalls(2));
    EXPECT_EQ(zenity.calls()[1].back(), "--text=" + kRunning);

    kill(first, SIGTERM);
    int st = 0;
    waitpid(first, &st, 0);
}

// The instance holding the lock is receiving a file: its transfer file is
// live, and a render beside it neither writes its indexes nor sweeps that file.
TEST_F(Startup, RenderTakesNoLockAndLeavesTheRunningInstancesFilesAlone) {
    std::string data = tmp / "data";
    std::string shared = tmp / "home/Shared";
    writeFile(shared + "/a.txt", "a");
    std::string transfer = shared + "/sub/.quillmere-tmp-0123456789ab";
    writeFile(transfer, "half of a file");
    auto cfg = qm::loadConfig(data);
    ASSERT_TRUE(cfg);
    cfg->SetupDone = true;
    cfg->Folders = std::vector<qm::Folder>{{.ID = "0123456789abcdef", .Label = "Shared", .Path = shared}};
    ASSERT_TRUE(cfg->save());
    int fd = holdLock(data);  // a running instance

    Outcome r = run({"-config", data, "-render", tmp / "window.png"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(zenity.count(), 0);
    EXPECT_TRUE(readFile(tmp / "window.png").starts_with("\x89PNG"));
    EXPECT_FALSE(std::filesystem::exists(data + "/index"));
    EXPECT_EQ(readFile(transfer), "half of a file");
    close(fd);
}
