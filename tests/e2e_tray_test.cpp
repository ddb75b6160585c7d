// The real program in its tray: started with a data directory of its own on a
// private session bus with a StatusNotifier watcher of the test's own; the
// test reads the exported menu as a desktop panel would and quits through it,
// and counts the icon's registrations, also when the watcher restarts.
#include "tests/support/live_folder.h"
#include "tests/support/private_bus.h"
#include "tests/support/private_display.h"
#include "tests/support/sni_watcher.h"
#include "tests/support/tmpdir.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
// After GoogleTest, whose names the X headers' macros (None) would change.
#include <X11/Xlib.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace std::chrono_literals;
using qm::test::DbusMenuRow;
using qm::test::SniWatcher;
using qm::test::readFile;
using qm::test::readIfThere;
using qm::test::waitFor;
using qm::test::writeFile;

namespace {

// The program, built beside the tests directory.
std::string programPath() {
    auto exe = std::filesystem::read_symlink("/proc/self/exe");
    return (exe.parent_path().parent_path() / "quillmere").string();
}

// The environment with some variables replaced.
std::vector<std::string> environment(const std::map<std::string, std::string>& set) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        std::string kv = *e;
        if (!set.contains(kv.substr(0, kv.find('=')))) env.push_back(kv);
    }
    for (const auto& [k, v] : set) env.push_back(k + "=" + v);
    return env;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out) {
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard output too: a child left running must not hold the test's output
    // open, or CTest waits for it until the time limit.
    posix_spawn_file_actions_adddup2(&fa, 2, 1);
    pid_t pid = -1;
    int err = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return err == 0 ? pid : -1;
}

// The child's exit status, or -1 when it did not end within the time.
int waitExit(pid_t pid, std::chrono::seconds limit) {
    int status = -1;
    waitFor(
        [&] {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) != pid) return false;
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return true;
        },
        limit);
    return status;
}

// An XEmbed system tray of the test's own: it owns the tray selection of the
// X server's screen and hears the icons that ask to dock; it embeds none, but
// reads whether an icon's window says it is shown (_XEMBED_INFO).
class XembedTray {
public:
    XembedTray() : x(XOpenDisplay(nullptr)) {
        if (!x) {
            ADD_FAILURE() << "no X display";
            return;
        }
        // An icon's window may be gone by the time it is read.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        opcode = XInternAtom(x, "_NET_SYSTEM_TRAY_OPCODE", False);
        info = XInternAtom(x, "_XEMBED_INFO", False);
        Window w = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(x, XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False), w, CurrentTime);
        XSync(x, False);
    }
    ~XembedTray() {
        if (x) XCloseDisplay(x);
    }
    XembedTray(const XembedTray&) = delete;
    XembedTray& operator=(const XembedTray&) = delete;

    // Whether an icon that asked to dock is shown.
    bool showsAnIcon() {
        constexpr long kRequestDock = 0;
        constexpr unsigned long kMapped = 1;
        while (x && XPending(x)) {
            XEvent e;
            XNextEvent(x, &e);
            if (e.type == ClientMessage && e.xclient.message_type == opcode && e.xclient.data.l[1] == kRequestDock)
                icons.push_back(static_cast<Window>(e.xclient.data.l[2]));
        }
        for (Window icon : icons) {
            Atom type = 0;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            int status = XGetWindowProperty(x, icon, info, 0, 2, False, info, &type, &format, &count, &after, &data);
            // Two 32-bit items: the XEmbed version, then the flags.
            bool shown = status == Success && data && format == 32 && count == 2 &&
                         (reinterpret_cast<unsigned long*>(data)[1] & kMapped);
            if (data) XFree(data);
            if (shown) return true;
        }
        return false;
    }

private:
    Display* x;
    Atom opcode = 0, info = 0;
    std::vector<Window> icons;  // that asked to dock
};

DbusMenuRow sep() { return DbusMenuRow{0, "", true, true}; }
DbusMenuRow row(std::string label, bool enabled) { return DbusMenuRow{0, std::move(label), enabled, false}; }

// The program as started, and with the tray library's own session bus coming
// only after it has seen the watcher, which is already there. Each test makes
// its bus, and its watcher on it, before it starts the program.
class TrayProgram : public ::testing::TestWithParam<bool> {
protected:
    // Starts the program, set up already with one folder, with a stand-in
    // zenity that records and cancels, so that no real dialog may open.
    void start() {
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(data);
        std::filesystem::create_directories(bin);
        std::filesystem::create_directories(tmp / "runtime");
        chmod((tmp / "runtime").c_str(), 0700);
        writeFile(folder + "/hello.txt", "hello\n");
        // Old enough that the first scan records it rather than waiting for it to settle.
        qm::test::setMTime(folder + "/hello.txt",
                           (std::chrono::system_clock::now() - 1h).time_since_epoch() / 1ns);
        // Set up already, with a passphrase no other copy on this network holds.
        writeFile(data + "/config.json",
                  "{\n  \"device_id\": \"fedcba9876543210\",\n  \"name\": \"Tray test\",\n"
                  "  \"passphrase\": \"tray-e2e-" + folderID + std::to_string(getpid()) + "\",\n"
                  "  \"setup_done\": true,\n  \"autostart\": false,\n  \"folders\": [\n"
                  "    {\"id\": \"" + folderID + "\", \"label\": \"Notes\", \"path\": \"" + folder +
                  "\", \"rel\": \"Notes\"}\n  ]\n}\n");
        writeFile(bin + "/zenity", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/zenity.log\"\nexit 1\n");
        chmod((bin + "/zenity").c_str(), 0755);

        std::map<std::string, std::string> set = {
            {"HOME", home},
            {"XDG_CONFIG_HOME", home + "/.config"},
            {"XDG_RUNTIME_DIR", tmp / "runtime"},
            {"PATH", bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")},
            {"NO_AT_BRIDGE", "1"}};
        if (GetParam()) {
            set["LD_PRELOAD"] = QM_LATE_INDICATOR_BUS;
            // A sanitized program wants its runtime first; the preloaded library needs none.
            std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
            set["ASAN_OPTIONS"] = asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0";
        }
        pid = spawn({programPath(), "-config", data}, environment(set), tmp / "stderr");
        ASSERT_GT(pid, 0);
    }

    void TearDown() override {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    qm::test::TempDir tmp;
    const std::string data = tmp / "data", home = tmp / "home", folder = tmp / "home/Notes", bin = tmp / "bin";
    const std::string folderID = "0123456789abcdef";
    pid_t pid = -1;
};

INSTANTIATE_TEST_SUITE_P(IndicatorBus, TrayProgram, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Late" : "OnTime"; });

TEST_P(TrayProgram, QuitFromTheExportedMenuStopsAndSaves) {
    qm::test::PrivateBus bus;
    qm::test::SniWatcher watcher;
    ASSERT_NO_FATAL_FAILURE(start());

    auto item = watcher.waitForItem(qm::test::kHangGuard);
    ASSERT_TRUE(item) << "the tray icon never registered; stderr:\n" << readFile(tmp / "stderr");
    std::string menu = watcher.menuPath(*item);
    ASSERT_FALSE(menu.empty());
    // A host reads the menu as soon as the icon registers.
    EXPECT_EQ(item->menuAtRegistration, "");

    // The first build follows the refresh request of start-up.
    const std::vector<DbusMenuRow> want = {
        row("Open Quillmere\u2026", true),
        sep(),
        row("No other computers found yet  \u00b7  1 folder", false),
        sep(),
        row("Share a Folder from This Computer\u2026", true),
        row("Set Passphrase\u2026", true),
        row("Recovered Files\u2026", true),
        row("Open at Login", true),
        sep(),
        row("Quit Quillmere", true),
    };
    std::vector<DbusMenuRow> got, shape;
    waitFor([&] {
        got = shape = watcher.layout(*item, menu);
        for (auto& r : shape) r.id = 0;
        return shape == want;
    });
    ASSERT_EQ(shape, want);

    // Quit once the folder's first scan is on disk, so the saved index is known.
    // The file is replaced whole (written beside it, then renamed), so only
    // its own name is read, and it is absent until the first save.
    const std::string index = data + "/index/" + folderID + ".json";
    ASSERT_TRUE(waitFor([&] { return readIfThere(index).value_or("").contains("hello.txt"); }));

    ASSERT_TRUE(watcher.post(*item, menu, got.back().id, "clicked"));
    EXPECT_EQ(waitExit(pid, 30s), 0) << "stderr:\n" << readFile(tmp / "stderr");

    std::string log = readFile(data + "/quillmere.log");
    EXPECT_NE(log.find(" stopped\n"), std::string::npos) << log;
    // The folder's index file lists what the folder holds.
    EXPECT_NE(readFile(index).find("hello.txt"), std::string::npos) << readFile(index);
    EXPECT_FALSE(std::filesystem::exists(bin + "/zenity.log")) << readFile(bin + "/zenity.log");
}

// The icon is registered once on start, by the library or else by the tray
// for it. It falls back to an XEmbed tray icon while the watcher is gone, and
// is registered once again when a watcher comes back.
TEST_P(TrayProgram, IconRegistersOnceAndAgainAfterTheWatcherRestarts) {
    qm::test::PrivateBus bus;
    qm::test::PrivateDisplay display;
    XembedTray tray;
    auto watcher = std::make_unique<SniWatcher>();
    ASSERT_NO_FATAL_FAILURE(start());

    auto item = watcher->waitForItem(qm::test::kHangGuard);
    ASSERT_TRUE(item) << "the tray icon never registered; stderr:\n" << readFile(tmp / "stderr");
    // The tray registers the icon only once it has read the watcher's list
    // of items; whatever it sends on hearing it is here after the settling.
    ASSERT_TRUE(waitFor([&] { return watcher->listReadsBy(item->bus) > 0 || watcher->registrations() > 1; }))
        << "the tray never read the watcher's list of items";
    watcher->settle(*item);
    EXPECT_EQ(watcher->registrations(), 1u);

    watcher.reset();
    EXPECT_TRUE(waitFor([&] { return tray.showsAnIcon(); }))
        << "no XEmbed icon without the watcher; stderr:\n" << readFile(tmp / "stderr");

    watcher = std::make_unique<SniWatcher>();
    item = watcher->waitForItem(qm::test::kHangGuard);
    ASSERT_TRUE(item) << "the tray icon never came back; stderr:\n" << readFile(tmp / "stderr");
    watcher->settle(*item);
    EXPECT_EQ(watcher->registrations(), 1u);
}

}  // namespace
