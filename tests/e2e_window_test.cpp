// The real program's window: opened from the tray menu (exported on a private
// session bus to the test's own StatusNotifier watcher), driven with X test
// input on the display, and looked at through screenshots of the window.
// Dialogs are answered by a stand-in zenity.
#include "tests/shell_zenity.h"
#include "tests/support/private_bus.h"
#include "tests/support/private_display.h"
#include "tests/support/sni_watcher.h"
#include "tests/support/tmpdir.h"
#include "tests/support/wait.h"
#include "tests/window_support.h"
#include "window/ui_theme.h"
// Xlib names a type Status: after everything that uses the program's own.
#include "tests/support/xclick.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::readFile;
using test::waitFor;
using test::writeFile;

std::string programPath() {
    auto exe = std::filesystem::read_symlink("/proc/self/exe");
    return (exe.parent_path().parent_path() / "quillmere").string();
}


// The program as a child process with its standard error in a file; killed
// when the test ends without it having exited.
class Program {
public:
    Program(const std::vector<std::string>& args, const std::string& errFile) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Standard output too: a child left running must not hold the test's output
        // open, or CTest waits for it until the time limit.
        posix_spawn_file_actions_adddup2(&fa, 2, 1);
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Program() {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
};

// The X display: finds the program's top-level window by its title, takes
// pictures of it and clicks into it.
class Screen {
public:
    // The program's windows come and go while the tree is walked; a request
    // about one that just went is answered with an error, which must not end
    // this process (Xlib's default handler exits).
    Screen() : d(XOpenDisplay(nullptr)) {
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~Screen() {
        if (d) XCloseDisplay(d);
    }
    bool ok() const { return d != nullptr; }

    // The viewable window titled title that belongs to process pid.
    Window find(const std::string& title, pid_t pid) { return find(DefaultRootWindow(d), title, pid); }

    // The window's pixels as 0xRRGGBB, row by row.
    struct Shot {
        int w = 0, h = 0;
        std::vector<uint32_t> px;
        uint32_t at(int x, int y) const { return px[size_t(y) * w + x]; }
        // The bounding box of the pixels of colour c inside r, if any.
        std::optional<std::array<int, 4>> box(std::array<int, 4> r, uint32_t c) const {
            std::optional<std::array<int, 4>> b;
            for (int y = r[1]; y < std::min(r[3], h); y++)
                for (int x = r[0]; x < std::min(r[2], w); x++) {
                    if (at(x, y) != c) continue;
                    if (!b) b = std::array<int, 4>{x, y, x + 1, y + 1};
                    (*b)[0] = std::min((*b)[0], x);
                    (*b)[1] = std::min((*b)[1], y);
                    (*b)[2] = std::max((*b)[2], x + 1);
                    (*b)[3] = std::max((*b)[3], y + 1);
                }
            return b;
        }
        int count(std::array<int, 4> r, uint32_t c) const {
            int n = 0;
            for (int y = r[1]; y < std::min(r[3], h); y++)
                for (int x = r[0]; x < std::min(r[2], w); x++) n += at(x, y) == c;
            return n;
        }
    };
    Shot shot(Window w) {
        XWindowAttributes a;
        XGetWindowAttributes(d, w, &a);
        Shot s{a.width, a.height, {}};
        XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
        if (!img) return {};
        s.px.resize(size_t(a.width) * a.height);
        for (int y = 0; y < a.height; y++)
            for (int x = 0; x < a.width; x++) s.px[size_t(y) * a.width + x] = XGetPixel(img, x, y) & 0xFFFFFF;
        XDestroyImage(img);
        return s;
    }

    void click(Window w, int x, int y) {
        int rx = 0, ry = 0;
        Window child;
        XTranslateCoordinates(d, w, DefaultRootWindow(d), x, y, &rx, &ry, &child);
        test::clickAt(d, rx, ry);
    }

private:
    Window find(Window w, const std::string& title, pid_t pid) {
        char* name = nullptr;
        if (XFetchName(d, w, &name) && name) {
            bool same = title == name;
            XFree(name);
            XWindowAttributes a;
            if (same && pidOf(w) == pid && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable)
                return w;
        }
        Window root, parent, *kids = nullptr;
        unsigned n = 0;
        Window found = 0;
        if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
            for (unsigned i = 0; i < n && !found; i++) found = find(kids[i], title, pid);
            if (kids) XFree(kids);
        }
        return found;
    }

    // The window's _NET_WM_PID, or -1.
    pid_t pidOf(Window w) {
        Atom type;
        int format;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        pid_t pid = -1;
        Atom prop = XInternAtom(d, "_NET_WM_PID", False);
        if (XGetWindowProperty(d, w, prop, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
                Success &&
            data && n == 1 && format == 32)
            pid = pid_t(*reinterpret_cast<unsigned long*>(data));
        if (data) XFree(data);
        return pid;
    }

    Display* d;
};

uint32_t rgb(Color c) { return uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b; }

TEST(WindowProgram, ShareFromTheWindowThenStopSyncing) {
    // Screenshots and clicks on a screen where no other test's window lies
    // over the program's.
    test::PrivateDisplay display;
    test::PrivateBus bus;
    test::SniWatcher watcher;
    test::TempDir tmp;
    const std::string data = tmp / "data", home = tmp / "home", folder = tmp / "home/Projects";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(tmp / "runtime");
    std::filesystem::permissions(tmp / "runtime", std::filesystem::perms::owner_all);
    writeFile(data + "/config.json",
              "{\n  \"device_id\": \"0123456789abcdef\",\n  \"name\": \"Window test\",\n"
              "  \"passphrase\": \"window-e2e-" + std::to_string(getpid()) + "\",\n"
              "  \"setup_done\": true,\n  \"autostart\": false,\n  \"folders\": []\n}\n");
    test::EnvVar envHome("HOME", home), envConfig("XDG_CONFIG_HOME", home + "/.config"),
        envRuntime("XDG_RUNTIME_DIR", tmp / "runtime"), envTheme("QUILLMERE_THEME", "light"),
        envFlavour("QUILLMERE_UI", "mac"), envBridge("NO_AT_BRIDGE", "1");
    test::EnvVar noDemo("QUILLMERE_DEMO", std::nullopt);
    test::FakeZenity zenity;  // first on PATH, for the program too
    Palette p = platformPalette(false);

    Screen screen;
    ASSERT_TRUE(screen.ok()) << "no X display";
    Program prog({programPath(), "-config", data}, tmp / "stderr");
    ASSERT_GT(prog.pid, 0);
    auto item = watcher.waitForItem(test::kHangGuard);
    ASSERT_TRUE(item) << "the tray icon never registered; stderr:\n" << readFile(tmp / "stderr");
    std::string menu = watcher.menuPath(*item);
    ASSERT_FALSE(menu.empty());
    EXPECT_EQ(item->menuAtRegistration, "");

    // "Open Quillmere…" from the tray menu opens the window.
    int openID = -1;
    ASSERT_TRUE(waitFor([&] {
        for (const auto& row : watcher.layout(*item, menu))
            if (row.label == "Open Quillmere\u2026") openID = row.id;
        return openID >= 0;
    }));
    ASSERT_TRUE(watcher.event(*item, menu, openID, "clicked"));
    Window win = 0;
    ASSERT_TRUE(waitFor([&] { return (win = screen.find("Quillmere", prog.pid)) != 0; }))
        << "no window; stderr:\n" << readFile(tmp / "stderr");

    // The window at 900 × 660 dp, scale 1; "Share a folder…" is the accent
    // button at the right end of the synced-folders section.
    Screen::Shot s;
    std::optional<std::array<int, 4>> share;
    ASSERT_TRUE(waitFor([&] {
        s = screen.shot(win);
        share = s.w ? s.box({s.w / 2, 0, s.w, s.h * 2 / 3}, rgb(p.accent)) : std::nullopt;
        return share.has_value();
    })) << "no share button";
    EXPECT_EQ(s.at(3, 3), rgb(p.window));
    int buttonsY = ((*share)[1] + (*share)[3]) / 2;
    // The empty list: no selected row yet.
    EXPECT_FALSE(s.box({0, 0, s.w, (*share)[1] - 4}, rgb(p.accent)));

    // A click that another test's pointer grab took is made again.
    auto clickUntilAsked = [&](int x, int y) {
        int before = zenity.count();
        for (int i = 0; i < 5; i++) {
            screen.click(win, x, y);
            if (waitFor([&] { return zenity.count() > before; }, 10s)) return true;
        }
        return false;
    };

    zenity.choose(folder);  // the folder chooser
    zenity.ok();            // "… is now shared."
    ASSERT_TRUE(clickUntilAsked(((*share)[0] + (*share)[2]) / 2, buttonsY));
    ASSERT_TRUE(waitFor([&] { return readFile(data + "/config.json").find(folder) != std::string::npos; }))
        << "not shared; zenity calls: " << zenity.count() << "\nstderr:\n" << readFile(tmp / "stderr");
    auto calls = zenity.calls();
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0][0], "--file-selection");

    // Listed and selected: an accent row above the buttons, with the neutral
    // status dot of "Waiting for other computers" (not up to date, not syncing,
    // no problem) in its right half.
    std::optional<std::array<int, 4>> rowBox;
    ASSERT_TRUE(waitFor([&] {
        s = screen.shot(win);
        rowBox = s.box({0, 0, s.w, (*share)[1] - 4}, rgb(p.accent));
        return rowBox && (*rowBox)[2] - (*rowBox)[0] > s.w / 2;
    })) << "the folder is not listed";
    std::array<int, 4> rightHalf{s.w / 2, (*rowBox)[1], (*rowBox)[2], (*rowBox)[3]};
    EXPECT_GT(s.count(rightHalf, rgb(p.faint)), 10);
    EXPECT_EQ(s.count(rightHalf, rgb(p.good)), 0);

    // "Stop syncing here…" (the second button on the left) asks, and then the
    // folder leaves the list.
    zenity.ok();
    int stopX = (*rowBox)[0] + (int)std::lround(0.2 * s.w);
    ASSERT_TRUE(clickUntilAsked(stopX, buttonsY));
    ASSERT_TRUE(waitFor([&] { return readFile(data + "/config.json").find(folder) == std::string::npos; }))
        << "still synced; zenity calls: " << zenity.count();
    calls = zenity.calls();
    EXPECT_EQ(calls.back()[0], "--question");
    EXPECT_TRUE(waitFor([&] {
        s = screen.shot(win);
        return !s.box({0, 0, s.w, (*share)[1] - 4}, rgb(p.accent));
    })) << "the folder is still listed";
    EXPECT_TRUE(std::filesystem::exists(folder));  // the files stay where they are
}

}  // namespace
}  // namespace qm
