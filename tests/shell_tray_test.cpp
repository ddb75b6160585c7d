// The shell's side of the tray: the menu specification as exact bytes, the
// refresh task's coalescing, and what each chosen item does.
#include "shell/native/qmtray.h"
#include "shell/shell.h"
#include "shell/tray.h"
#include "sync/log.h"
#include "tests/support/tmpdir.h"
#include "tests/support/wait.h"
#include "window/ui.h"
#include "window/window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

using namespace std::chrono_literals;
using qm::test::readFile;
using qm::test::writeFile;

namespace {

// The rows around the status line, byte for byte.
const std::string kHead =
    "1\x1f" "1\x1f" "Open Quillmere\xe2\x80\xa6\x1e"
    "0\x1f" "0\x1f" "\x1e"
    "2\x1f" "0\x1f";
const std::string kMiddle =
    "\x1e"
    "0\x1f" "0\x1f" "\x1e"
    "3\x1f" "1\x1f" "Share a Folder from This Computer\xe2\x80\xa6\x1e"
    "4\x1f" "1\x1f" "Set Passphrase\xe2\x80\xa6\x1e"
    "5\x1f" "1\x1f" "Recovered Files\xe2\x80\xa6\x1e"
    "6\x1f" "1\x1f";
const std::string kTail =
    "\x1e"
    "0\x1f" "0\x1f" "\x1e"
    "7\x1f" "1\x1f" "Quit Quillmere\x1e";
const std::string kLoginOff = "Open at Login";
const std::string kLoginOn = "\xe2\x9c\x93 Open at Login";

TEST(TrayMenu, SpecificationBytes) {
    struct Case {
        const char* name;
        qm::MenuState state;
        std::string status;
        std::string login;
    };
    const std::string nameWithControls = std::string("Ev\0il", 5) + "\x1e" "9\x1f" "1\x1f" "Quit\x1f\t\n\x7f" "x";
    const std::vector<Case> cases = {
        {"no peers, no folders", {}, "No other computers found yet", kLoginOff},
        {"no peers, two folders", {{}, 2, false}, "No other computers found yet  \xc2\xb7  2 folders", kLoginOff},
        {"one peer, one folder", {{"Studio"}, 1, false}, "Online with Studio  \xc2\xb7  1 folder", kLoginOff},
        {"two peers, three folders", {{"Attic", "Studio"}, 3, false},
         "Online with Attic, Studio  \xc2\xb7  3 folders", kLoginOff},
        {"equal and empty names are kept", {{"", "Mac", "Mac"}, 0, false}, "Online with , Mac, Mac", kLoginOff},
        {"control characters are removed from names", {{nameWithControls, "B\x1f"}, 1, false},
         "Online with Evil91Quitx, B  \xc2\xb7  1 folder", kLoginOff},
        {"a name that is not UTF-8 is mended", {{"caf\xe9"}, 0, false}, "Online with caf\xef\xbf\xbd", kLoginOff},
        {"login item present", {{}, 0, true}, "No other computers found yet", kLoginOn},
        {"login item present with peers", {{"Studio"}, 1, true}, "Online with Studio  \xc2\xb7  1 folder", kLoginOn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string spec = qm::menuSpec(c.state);
        EXPECT_EQ(spec, kHead + c.status + kMiddle + c.login + kTail);
        // Whatever the names, the text holds exactly ten records of three fields.
        EXPECT_EQ(std::count(spec.begin(), spec.end(), '\x1e'), 10);
        EXPECT_EQ(std::count(spec.begin(), spec.end(), '\x1f'), 20);
        EXPECT_EQ(spec.find('\0'), std::string::npos);
    }
}

// Runs serveRefreshes on a task of its own with a gathering wait and passes
// that the test scripts, so that what comes when is the test's to say, not
// the scheduler's. At the start of each pass it looks whether a request is
// left waiting (taking it): one that is would have made one more pass.
// Lock: mu guards left.
struct Refresher {
    qm::OneSlot ch;
    std::atomic<bool> quit = false;
    std::atomic<int> passes = 0, waits = 0;
    std::function<void(int)> duringWait, duringPass;  // given the wait's or pass's number
    std::mutex mu;
    std::vector<bool> left;  // by pass
    std::thread task;

    void start() {
        task = std::thread([this] {
            qm::serveRefreshes(
                ch,
                [this] {
                    {
                        std::lock_guard lk(mu);
                        left.push_back(ch.tryTake());
                    }
                    if (duringPass) duringPass(passes + 1);
                    passes++;
                },
                &quit,
                [this] {
                    waits++;
                    if (duringWait) duringWait(waits);
                });
        });
    }
    void burst(int n) {
        for (int i = 0; i < n; i++) ch.put();
    }
    // Waits until n passes have ended; false after the hang guard's time.
    bool waitPasses(int n) {
        return qm::test::waitFor([&] { return passes >= n; });
    }
    std::vector<bool> leftDuringPass() {
        std::lock_guard lk(mu);
        return left;
    }
    ~Refresher() {
        quit = true;
        ch.put();
        if (task.joinable()) task.join();
    }
};

TEST(TrayRefresh, RequestsDuringTheWaitAreFoldedIntoItsPass) {
    Refresher r;
    r.duringWait = [&](int) { r.burst(100); };
    r.start();
    r.burst(1);
    ASSERT_TRUE(r.waitPasses(1));
    // Nothing was left for another pass: the burst went with the first.
    EXPECT_EQ(r.leftDuringPass(), std::vector<bool>{false});
    EXPECT_EQ(r.waits, 1);
}

TEST(TrayRefresh, RequestsDuringAPassGiveExactlyOneMore) {
    Refresher r;
    r.duringPass = [&](int n) {
        if (n == 1) r.burst(50);
    };
    r.burst(50);
    r.start();
    ASSERT_TRUE(r.waitPasses(2));
    EXPECT_EQ(r.leftDuringPass(), (std::vector<bool>{false, false}));
    EXPECT_EQ(r.waits, 2);
}

TEST(TrayRefresh, RequestsBeforeTheTaskStartsWaitForIt) {
    Refresher r;
    r.burst(3);
    r.duringWait = [&](int) { r.burst(1); };
    r.start();
    ASSERT_TRUE(r.waitPasses(1));
    EXPECT_EQ(r.leftDuringPass(), std::vector<bool>{false});
}

}  // namespace

// The items' actions with the real shell and window: dialogs go to a stand-in
// zenity and folders to a stand-in xdg-open, each of which records its
// arguments.
namespace {

class TrayClick : public ::testing::Test {
protected:
    static inline qm::test::TempDir* tmp = nullptr;

    static void SetUpTestSuite() {
        tmp = new qm::test::TempDir;
        std::string bin = *tmp / "bin";
        std::filesystem::create_directories(bin);
        // Each records its arguments, one per line, then a blank line that ends
        // the record, all in one write; zenity cancels.
        for (const char* name : {"zenity", "xdg-open"}) {
            std::string log = *tmp / (std::string(name) + ".log");
            writeFile(bin + "/" + name, "#!/bin/sh\nprintf '%s\\n' \"$@\" '' >> \"" + log + "\"\nexit 1\n");
            chmod((bin + "/" + name).c_str(), 0755);
        }
        setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
        setenv("HOME", (*tmp / "home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (*tmp / "config").c_str(), 1);
        qm::dataDir = *tmp / "data";
        std::filesystem::create_directories(qm::dataDir);
        qm::Config cfg;
        cfg.DeviceID = "0123456789abcdef";
        cfg.Name = "Test";
        cfg.SetupDone = true;
        cfg.path = qm::dataDir + "/config.json";
        qm::engine = qm::newEngine(qm::dataDir, cfg, qm::requestRefresh);
        qm::engine->noDiscovery = true;
        ASSERT_TRUE(qm::engine->Start());
    }

    void SetUp() override {
        std::filesystem::remove(*tmp / "zenity.log");
        std::filesystem::remove(*tmp / "xdg-open.log");
        std::filesystem::remove_all(*tmp / "config");
        qm::refreshCh().tryTake();
    }

    // What a stand-in recorded once it holds the whole record of a call
    // with want among its arguments (or after the hang guard's time).
    static std::string waitLog(const std::string& name, const std::string& want) {
        std::string log;
        qm::test::waitFor([&] {
            std::error_code ec;
            if (std::filesystem::exists(*tmp / (name + ".log"), ec)) log = readFile(*tmp / (name + ".log"));
            size_t at = log.find(want);
            return at != std::string::npos && log.find("\n\n", at) != std::string::npos;
        });
        return log;
    }
};

TEST_F(TrayClick, OpenQuillmereOpensTheStatusWindow) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
    ASSERT_EQ(qm::openUI(), nullptr);
    qmTrayClicked(1);
    auto end = std::chrono::steady_clock::now() + 10s;
    std::shared_ptr<qm::UI> ui;
    while (!(ui = qm::openUI()) || !ui->w || !gtk_widget_get_visible(ui->w)) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "no window opened";
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
    gtk_widget_destroy(ui->w);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

TEST_F(TrayClick, ShareAndPassphraseAskWithoutHoldingTheCaller) {
    qmTrayClicked(3);
    EXPECT_NE(waitLog("zenity", "--file-selection").find(
                  "--title=Choose a folder to share with your other computers"),
              std::string::npos);
    qmTrayClicked(4);
    std::string log = waitLog("zenity", "--entry");
    EXPECT_NE(log.find("--title=Quillmere passphrase"), std::string::npos) << log;
    EXPECT_EQ(log.find("Welcome to Quillmere."), std::string::npos) << "not the first-run form:\n" << log;
}

TEST_F(TrayClick, RecoveredFilesOpensTheTrash) {
    std::filesystem::remove_all(*tmp / "data/trash");
    qmTrayClicked(5);
    EXPECT_EQ(waitLog("xdg-open", "trash"), *tmp / "data/trash\n\n");
    EXPECT_TRUE(std::filesystem::is_directory(*tmp / "data/trash"));
}

TEST_F(TrayClick, LoginToggleSwitchesBothWaysAndRefreshes) {
    ASSERT_FALSE(qm::autostartEnabled());
    qmTrayClicked(6);
    EXPECT_TRUE(qm::autostartEnabled());
    EXPECT_TRUE(qm::refreshCh().tryTake());
    EXPECT_NE(qm::menuSpec({{}, 0, qm::autostartEnabled()}).find("\xe2\x9c\x93 Open at Login"), std::string::npos);
    qmTrayClicked(6);
    EXPECT_FALSE(qm::autostartEnabled());
    EXPECT_TRUE(qm::refreshCh().tryTake());
}

TEST_F(TrayClick, LoginToggleFailureIsShownAndStillRefreshes) {
    // A file where the autostart folder should be: the entry cannot be written.
    writeFile(*tmp / "config", "not a folder");
    qmTrayClicked(6);
    EXPECT_TRUE(qm::refreshCh().tryTake());
    std::string log = waitLog("zenity", "--error");
    EXPECT_NE(log.find("--text=Could not change the login setting: "), std::string::npos) << log;
    EXPECT_FALSE(qm::autostartEnabled());
    std::filesystem::remove(*tmp / "config");
}

TEST_F(TrayClick, OtherIDsDoNothing) {
    for (int32_t id : {0, 2, 8, -1, 1000}) qmTrayClicked(id);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(std::filesystem::exists(*tmp / "zenity.log"));
    EXPECT_FALSE(std::filesystem::exists(*tmp / "xdg-open.log"));
    EXPECT_FALSE(qm::refreshCh().tryTake());
    EXPECT_EQ(qm::openUI(), nullptr);
}

// Last: the engine stays stopped afterwards.
TEST_F(TrayClick, QuitStopsTheEngineThenEndsTheMainLoop) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
    std::vector<std::string> lines;
    std::mutex linesMu;
    qm::setLogSink([&](std::string_view l) {
        std::lock_guard lk(linesMu);
        lines.emplace_back(l);
    });
    qmTrayClicked(7);
    {
        std::lock_guard lk(linesMu);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().ends_with(" stopped\n")) << lines.back();
    }
    gtk_main();  // returns only because Quit queued its end
    qm::setLogSink(nullptr);
}

}  // namespace
