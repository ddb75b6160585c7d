// The shell's side of the tray: the menu specification as exact bytes, the
// refresh task's coalescing, and what each chosen item does.
#include "shell/native/qmtray.h"
#include "shell/shell.h"
#include "shell/tray.h"
#include "window/ui.h"
#include "window/window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The rows around the status line, byte for byte.
const std::string kHead =
    "1\x1f" "1\x1f" "Open Quillmere\xe2\x80\xa6\x1e"
    "0\x1f" "0\x1f" "\x1e"
    "2\x1f" "0\x1f";
const std::string kMiddle =
    "\x1e"
    "0\x1f" "0\x1f" "\x1e"
    "3\x1f" "1\x1f" "Share a Folder from This Mac\xe2\x80\xa6\x1e"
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

// Runs serveRefreshes on a task of its own, counting passes. The loop never
// ends, so what it uses lives as long as the process.
struct Refresher {
    qm::OneSlot* ch = new qm::OneSlot;
    std::atomic<int>* passes = new std::atomic<int>(0);
    std::atomic<int>* started = new std::atomic<int>(0);

    void start(std::chrono::milliseconds passTakes) {
        auto p = passes;
        auto s = started;
        auto c = ch;
        std::thread([c, p, s, passTakes] {
            qm::serveRefreshes(*c, [p, s, passTakes] {
                (*s)++;
                std::this_thread::sleep_for(passTakes);
                (*p)++;
            });
        }).detach();
    }
    void burst(int n) {
        for (int i = 0; i < n; i++) ch->put();
    }
};

TEST(TrayRefresh, BurstWithinTheWaitGivesOnePass) {
    Refresher r;
    r.start(0ms);
    r.burst(100);
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(*r.passes, 1);
}

TEST(TrayRefresh, RequestsDuringAPassGiveExactlyOneMore) {
    Refresher r;
    r.start(200ms);
    r.burst(50);
    while (*r.started == 0) std::this_thread::sleep_for(1ms);
    r.burst(50);  // while the first pass builds
    std::this_thread::sleep_for(900ms);
    EXPECT_EQ(*r.passes, 2);
}

TEST(TrayRefresh, RequestsBeforeTheTaskStartsWaitForIt) {
    Refresher r;
    r.burst(3);
    std::this_thread::sleep_for(50ms);
    r.start(0ms);
    r.burst(1);
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(*r.passes, 1);
}

}  // namespace

// Stand-ins for the shell and window operations that the items start. Each
// records its call and the thread it ran on.
namespace {

std::mutex callsMu;
std::vector<std::string> calls;
std::vector<std::thread::id> callThreads;
bool loginPresent = false;
bool loginFails = false;

void recordCall(std::string call) {
    std::lock_guard lk(callsMu);
    calls.push_back(std::move(call));
    callThreads.push_back(std::this_thread::get_id());
}

}  // namespace

namespace qm {
void addFolder() { recordCall("addFolder"); }
void setPassphrase(bool firstRun) { recordCall(firstRun ? "setPassphrase(true)" : "setPassphrase(false)"); }
std::string trashPath() { return "/data/trash"; }
void openPath(const std::string& path) { recordCall("openPath(" + path + ")"); }
bool autostartEnabled() { return loginPresent; }
Status setAutostart(bool on) {
    recordCall(on ? "setAutostart(true)" : "setAutostart(false)");
    if (loginFails) return fail("write /home/u/.config/autostart/quillmere.desktop: permission denied");
    return {};
}
void showError(const std::string& message) { recordCall("showError(" + message + ")"); }
void requestRefresh() { recordCall("requestRefresh"); }
void shutdown() { recordCall("shutdown"); }
}  // namespace qm

namespace {

class TrayClick : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard lk(callsMu);
        calls.clear();
        callThreads.clear();
        loginPresent = false;
        loginFails = false;
    }
    // The calls once n of them were made (or after 2 s).
    static std::vector<std::string> waitCalls(size_t n) {
        auto end = std::chrono::steady_clock::now() + 2s;
        for (;;) {
            {
                std::lock_guard lk(callsMu);
                if (calls.size() >= n || std::chrono::steady_clock::now() > end) return calls;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    static std::thread::id threadOf(size_t i) {
        std::lock_guard lk(callsMu);
        return callThreads.at(i);
    }
};

TEST_F(TrayClick, DialogsAndTheWindowStartOnTasksOfTheirOwn) {
    struct Case {
        int32_t id;
        std::string call;
    };
    for (const auto& c : std::vector<Case>{{3, "addFolder"}, {4, "setPassphrase(false)"}}) {
        SCOPED_TRACE(c.id);
        SetUp();
        qmTrayClicked(c.id);
        EXPECT_EQ(waitCalls(1), std::vector<std::string>{c.call});
        EXPECT_NE(threadOf(0), std::this_thread::get_id());
    }
}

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

TEST_F(TrayClick, RecoveredFilesOpensTheTrashAtOnce) {
    qmTrayClicked(5);
    EXPECT_EQ(waitCalls(1), std::vector<std::string>{"openPath(/data/trash)"});
    EXPECT_EQ(threadOf(0), std::this_thread::get_id());
}

TEST_F(TrayClick, LoginToggleSwitchesAndRefreshes) {
    qmTrayClicked(6);
    EXPECT_EQ(waitCalls(2), (std::vector<std::string>{"setAutostart(true)", "requestRefresh"}));
    SetUp();
    loginPresent = true;
    qmTrayClicked(6);
    EXPECT_EQ(waitCalls(2), (std::vector<std::string>{"setAutostart(false)", "requestRefresh"}));
}

TEST_F(TrayClick, LoginToggleFailureIsShownFromATask) {
    loginFails = true;
    qmTrayClicked(6);
    auto got = waitCalls(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "setAutostart(true)");
    // The refresh request does not wait for the dialog; the message comes from a task.
    std::vector<std::string> rest(got.begin() + 1, got.end());
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{
                        "requestRefresh",
                        "showError(Could not change the login setting: write "
                        "/home/u/.config/autostart/quillmere.desktop: permission denied)"}));
    for (size_t i = 0; i < 3; i++)
        if (got[i].starts_with("showError")) {
            EXPECT_NE(threadOf(i), std::this_thread::get_id());
        }
}

TEST_F(TrayClick, QuitStopsTheEngineThenEndsTheMainLoop) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
    qmTrayClicked(7);
    EXPECT_EQ(waitCalls(1), std::vector<std::string>{"shutdown"}) << "engine not stopped before quitting";
    gtk_main();  // returns only because Quit queued its end
}

TEST_F(TrayClick, OtherIDsDoNothing) {
    for (int32_t id : {0, 2, 8, -1, 1000}) qmTrayClicked(id);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(waitCalls(0).empty());
}

}  // namespace
