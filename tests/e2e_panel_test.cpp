// The real program's tray icon on real desktop panels, as a user sees it:
// tint2 (an XEmbed system tray) and xfce4-panel (its tray hosts
// StatusNotifier items), each under openbox on an X server of the test's own,
// once dark and once light. The icon must stand out from the panel, and a
// click on it must open the menu, whose last row quits the program.
//
// Every program of a desktop runs with HOME, XDG_CONFIG_HOME and
// XDG_RUNTIME_DIR inside the test's folder and on a session bus of the
// desktop's own, so nothing is read or written outside it; xfce4-panel's
// settings reach it through xfconfd, which the bus starts with that
// environment.
#include "shell/native/trayicon.h"
#include "tests/support/tmpdir.h"
#include "tests/sync_engine_support.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
// After GoogleTest, whose names the X headers' macros (None) would change.
#include "tests/support/xclick.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::readFile;
using test::kHangGuard;
using test::waitFor;
using test::writeFile;

constexpr int kWidth = 640, kHeight = 480, kPanel = 30;  // the panels sit at the bottom, 30 high

std::string hex(Rgb c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

// The strings as the null-terminated array of C strings that exec takes.
std::vector<char*> cstrings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// A picture of part of the screen.
struct Shot {
    int x = 0, y = 0, w = 0, h = 0;
    std::vector<Rgb> px;
    Rgb at(int i, int j) const { return px[size_t(j) * w + i]; }
    // The colour most pixels have.
    Rgb commonest(const std::function<bool(Rgb)>& which = [](Rgb) { return true; }) const {
        std::map<uint32_t, int> n;
        for (Rgb c : px)
            if (which(c)) n[uint32_t(c.r) << 16 | c.g << 8 | c.b]++;
        auto best = std::max_element(n.begin(), n.end(), [](auto& a, auto& b) { return a.second < b.second; });
        if (best == n.end()) return {};
        return Rgb{uint8_t(best->first >> 16), uint8_t(best->first >> 8), uint8_t(best->first)};
    }
};

// What the panel shows: its colour, and the icon as the pixels of another
// colour, with the colour most of them have (the icon is one colour; only its
// edges blend with the panel).
struct PanelLook {
    Rgb panel;
    bool icon = false;
    Rgb colour;
    int left = 0, top = 0, right = 0, bottom = 0;  // the icon's box on screen
    bool operator==(const PanelLook&) const = default;
    double contrast() const { return icon ? qm::contrast(colour, panel) : 1; }
    std::string describe() const {
        if (!icon) return "no icon on the panel (all " + hex(panel) + ")";
        return fmt::format("icon {} on panel {} (contrast {:.2f}) at {}x{}+{}+{}", hex(colour), hex(panel),
                           contrast(), right - left, bottom - top, left, top);
    }
};

PanelLook look(const Shot& s) {
    PanelLook l;
    l.panel = s.commonest();
    l.left = s.w, l.top = s.h;
    for (int j = 0; j < s.h; j++)
        for (int i = 0; i < s.w; i++) {
            if (s.at(i, j) == l.panel) continue;
            l.icon = true;
            l.left = std::min(l.left, i), l.top = std::min(l.top, j);
            l.right = std::max(l.right, i + 1), l.bottom = std::max(l.bottom, j + 1);
        }
    if (!l.icon) return l;
    l.colour = s.commonest([&](Rgb c) { return !(c == l.panel); });
    l.left += s.x, l.right += s.x, l.top += s.y, l.bottom += s.y;
    return l;
}

// A small desktop: an X server, a session bus, openbox and a panel, then the
// program. Every process is in one process group, which is ended as a whole.
class Desktop {
public:
    explicit Desktop(const test::TempDir& tmp) : tmp(tmp) {
        home = tmp / "home";
        for (auto d : {"home/.config", "home/.cache", "home/.local/share", "runtime", "data"})
            std::filesystem::create_directories(tmp / d);
        std::filesystem::permissions(tmp / "runtime", std::filesystem::perms::owner_all);
    }
    ~Desktop() {
        if (x) XCloseDisplay(x);
        if (group <= 0) return;
        kill(-group, SIGTERM);
        auto end = std::chrono::steady_clock::now() + 5s;
        for (pid_t pid : children)
            while (waitpid(pid, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(20ms);
        kill(-group, SIGKILL);
        for (pid_t pid : children) waitpid(pid, nullptr, 0);
    }

    // Starts the X server, the bus and openbox; false (with a test failure)
    // when one of them does not come up.
    bool start() {
        std::string number = startPrinting("Xvfb", {"Xvfb", "-displayfd", "3", "-screen", "0",
                                                    fmt::format("{}x{}x24", kWidth, kHeight), "-nolisten", "tcp"});
        if (number.empty()) return false;
        set["DISPLAY"] = ":" + number;
        x = XOpenDisplay(set["DISPLAY"].c_str());
        if (!x) {
            ADD_FAILURE() << "cannot open the test's display " << set["DISPLAY"];
            return false;
        }
        set["HOME"] = home;
        set["XDG_CONFIG_HOME"] = home + "/.config";
        set["XDG_CACHE_HOME"] = home + "/.cache";
        set["XDG_DATA_HOME"] = home + "/.local/share";
        set["XDG_RUNTIME_DIR"] = tmp / "runtime";
        set["NO_AT_BRIDGE"] = "1";
        // Set up before the bus starts: the bus hands this environment to
        // the services it starts (xfconfd).
        std::string bus =
            startPrinting("dbus-daemon", {"dbus-daemon", "--session", "--nofork", "--print-address=3"});
        if (bus.empty()) return false;
        set["DBUS_SESSION_BUS_ADDRESS"] = bus;
        start("openbox", {"openbox", "--sm-disable"});
        Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
        if (!waitFor([&] { return hasProperty(DefaultRootWindow(x), check); }, kHangGuard)) {
            ADD_FAILURE() << "openbox did not start:\n" << readFile(tmp / "openbox.err");
            return false;
        }
        return true;
    }

    // Starts a program of the desktop with its standard error in NAME.err.
    pid_t start(const std::string& name, const std::vector<std::string>& args) {
        return spawn(args, tmp / (name + ".err"), -1);
    }

    // The tray manager's window, or None.
    Window trayManager() { return XGetSelectionOwner(x, XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False)); }

    // Whether a name has an owner on the desktop's bus.
    bool busName(const char* name) {
        GDBusConnection* c = g_dbus_connection_new_for_address_sync(
            set["DBUS_SESSION_BUS_ADDRESS"].c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!c) return false;
        GVariant* r = g_dbus_connection_call_sync(
            c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        gboolean has = FALSE;
        if (r) {
            g_variant_get(r, "(b)", &has);
            g_variant_unref(r);
        }
        g_object_unref(c);
        return has;
    }

    Shot shot(int sx, int sy, int w, int h) {
        Shot s{sx, sy, w, h, {}};
        XImage* img = XGetImage(x, DefaultRootWindow(x), sx, sy, w, h, AllPlanes, ZPixmap);
        if (!img) return {};
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++) {
                unsigned long p = XGetPixel(img, i, j);
                s.px.push_back(Rgb{uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)});
            }
        XDestroyImage(img);
        return s;
    }
    PanelLook panel() { return look(shot(0, kHeight - kPanel, kWidth, kPanel)); }

    void click(int rx, int ry) { test::clickAt(x, rx, ry); }

    // The box of a shown menu: a mapped override-redirect window taller than
    // a few rows, above the panel.
    std::optional<std::array<int, 4>> menu() {
        Window root, parent, *kids = nullptr;
        unsigned n = 0;
        std::optional<std::array<int, 4>> found;
        if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &kids, &n)) return found;
        for (unsigned i = 0; i < n; i++) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(x, kids[i], &a)) continue;
            if (a.map_state == IsViewable && a.override_redirect && a.height > 100 && a.y + a.height <= kHeight)
                found = std::array<int, 4>{a.x, a.y, a.width, a.height};
        }
        if (kids) XFree(kids);
        return found;
    }

    // Sets the tray manager's foreground colour as a panel would.
    void setTrayForeground(Rgb c) {
        // Foreground, then GTK's error, warning and success colours.
        unsigned long v[12] = {c.r * 257ul, c.g * 257ul, c.b * 257ul, 0xcc00, 0,      0,
                               0xf500,      0x7900,      0,           0x4e00, 0x9a00, 0x0600};
        XChangeProperty(x, trayManager(), XInternAtom(x, "_NET_SYSTEM_TRAY_COLORS", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(v), 12);
        XSync(x, False);
    }

    const test::TempDir& tmp;
    std::string home;
    std::map<std::string, std::string> set;  // the desktop's environment over the test's own
    Display* x = nullptr;

private:
    // The test's environment with the desktop's variables over it.
    std::vector<std::string> environment() {
        std::vector<std::string> env;
        for (char** e = environ; *e; e++) {
            std::string kv = *e;
            std::string key = kv.substr(0, kv.find('='));
            if (!set.contains(key) && key != "SESSION_MANAGER" && key != "WAYLAND_DISPLAY") env.push_back(kv);
        }
        for (const auto& [k, v] : set) env.push_back(k + "=" + v);
        return env;
    }

    // Starts args[0] from the PATH in the desktop's process group, with its
    // standard error in err and, when out is not -1, out as its descriptor 3.
    pid_t spawn(const std::vector<std::string>& args, const std::string& err, int out) {
        auto env = environment();
        auto argv = cstrings(args), envp = cstrings(env);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 3);
        posix_spawnattr_t at;
        posix_spawnattr_init(&at);
        posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&at, group > 0 ? group : 0);
        pid_t pid = -1;
        if (posix_spawnp(&pid, argv[0], &fa, &at, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawnattr_destroy(&at);
        posix_spawn_file_actions_destroy(&fa);
        if (pid > 0) {
            if (group <= 0) group = pid;
            children.push_back(pid);
        } else {
            ADD_FAILURE() << "cannot start " << args[0] << " (is it installed? see scripts/install-deps)";
        }
        return pid;
    }

    // Starts a program that prints one line on its descriptor 3 once it is
    // ready (an X display number, a bus address), and returns that line.
    std::string startPrinting(const std::string& name, const std::vector<std::string>& args) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return "";
        pid_t pid = spawn(args, tmp / (name + ".err"), fds[1]);
        close(fds[1]);
        std::string line;
        auto end = std::chrono::steady_clock::now() + 10s;
        char c;
        while (pid > 0 && std::chrono::steady_clock::now() < end) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            if (read(fds[0], &c, 1) != 1 || c == '\n') break;
            line += c;
        }
        close(fds[0]);
        if (line.empty()) ADD_FAILURE() << name << " did not start:\n" << readFile(tmp / (name + ".err"));
        return line;
    }

    bool hasProperty(Window w, Atom prop) {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(x, w, prop, 0, 1, False, AnyPropertyType, &type, &format, &n, &after, &data);
        if (data) XFree(data);
        return type != None;
    }

    pid_t group = -1;
    std::vector<pid_t> children;
};

std::string programPath() {
    auto exe = std::filesystem::read_symlink("/proc/self/exe");
    return (exe.parent_path().parent_path() / "quillmere").string();
}

// The number of rows a menu shows: the bands of rows holding something
// other than the menu's background (a title or a separator line), inside
// its border.
std::vector<std::pair<int, int>> menuRows(const Shot& s) {
    Rgb bg = s.commonest();
    std::vector<std::pair<int, int>> rows;
    bool in = false;
    for (int j = 4; j < s.h - 4; j++) {
        bool ink = false;
        for (int i = 8; i < s.w - 8 && !ink; i++) ink = !(s.at(i, j) == bg);
        if (ink && !in) rows.push_back({j, j + 1});
        if (ink) rows.back().second = j + 1;
        in = ink;
    }
    return rows;
}

struct PanelCase {
    const char* name;
    const char* panel;  // "tint2" or "xfce4-panel"
    bool dark;
};

std::ostream& operator<<(std::ostream& os, const PanelCase& c) { return os << c.name; }

class PanelTray : public ::testing::TestWithParam<PanelCase> {
protected:
    // Writes the panel's settings and starts it; returns its process, or -1
    // (with a test failure) when it does not come up with its tray.
    static pid_t startPanel(Desktop& d, const PanelCase& c) {
        pid_t pid;
        if (std::string(c.panel) == "tint2") {
            writeTint2(d, c.dark);
            pid = d.start("tint2", {"tint2", "-c", d.tmp / "tint2rc"});
        } else {
            writeXfce(d, c.dark);
            pid = d.start("xfce4-panel", {"xfce4-panel"});
        }
        if (pid <= 0) return -1;
        if (!waitFor([&] { return d.trayManager() != None; }, 15s)) {
            ADD_FAILURE() << c.panel << " shows no system tray:\n" << readFile(d.tmp / (std::string(c.panel) + ".err"));
            return -1;
        }
        // xfce4-panel's tray is a StatusNotifier host too: the program must
        // find it there, not fall back to the XEmbed tray beside it.
        if (std::string(c.panel) == "xfce4-panel" &&
            !waitFor([&] { return d.busName("org.kde.StatusNotifierWatcher"); }, 15s)) {
            ADD_FAILURE() << "xfce4-panel hosts no StatusNotifier items:\n" << readFile(d.tmp / "xfce4-panel.err");
            return -1;
        }
        return pid;
    }

    static void writeTint2(Desktop& d, bool dark) {
        writeFile(d.tmp / "tint2rc", fmt::format(R"(rounded = 0
border_width = 0
background_color = {} 100
border_color = #000000 0
panel_items = S
panel_size = 100% {}
panel_margin = 0 0
panel_padding = 2 0 2
panel_background_id = 1
panel_position = bottom center horizontal
panel_layer = top
wm_menu = 0
systray_padding = 0 4 2
systray_background_id = 0
systray_icon_size = 22
)",
                                                 dark ? "#000000" : "#ffffff", kPanel));
    }

    static void writeXfce(Desktop& d, bool dark) {
        std::string dir = d.home + "/.config/xfce4/xfconf/xfce-perchannel-xml";
        std::filesystem::create_directories(dir);
        std::string rgba;
        for (double v : {dark ? 0.0 : 1.0, dark ? 0.0 : 1.0, dark ? 0.0 : 1.0, 1.0})
            rgba += fmt::format("<value type=\"double\" value=\"{}\"/>", v);
        writeFile(dir + "/xfce4-panel.xml", fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="dark-mode" type="bool" value="{}"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=8;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="{}"/>
      <property name="background-style" type="uint" value="1"/>
      <property name="background-rgba" type="array">{}</property>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)",
                                                        dark ? "true" : "false", kPanel, rgba));
    }

    // Starts the program, set up already, with no folders.
    static pid_t startProgram(Desktop& d) {
        writeFile(d.tmp / "data/config.json",
                  "{\"device_id\": \"fedcba9876543210\", \"name\": \"Panel test\", \"passphrase\": "
                  "\"panel-e2e-" + std::to_string(getpid()) + "\", \"setup_done\": true, \"autostart\": false, "
                  "\"folders\": []}\n");
        return d.start("quillmere", {programPath(), "-config", d.tmp / "data"});
    }

    // Waits for the icon to show on the panel, standing out from it.
    // It must have looked the same for half a second, as a person would see
    // it before clicking: a panel still laying its items out may not yet
    // answer clicks on it.
    static PanelLook waitForIcon(Desktop& d) {
        PanelLook l, last;
        auto since = std::chrono::steady_clock::now();
        waitFor([&] {
            l = d.panel();
            if (!(l == last)) since = std::chrono::steady_clock::now();
            last = l;
            return l.icon && l.contrast() >= kContrast && l.right - l.left >= 12 && l.bottom - l.top >= 12 &&
                   std::chrono::steady_clock::now() - since >= 500ms;
        }, 20s);
        return l;
    }

    // Clear contrast: what text needs to be read easily.
    static constexpr double kContrast = 4.5;
};

TEST_P(PanelTray, IconStandsOutAndOpensTheMenu) {
    const PanelCase& c = GetParam();
    test::TempDir tmp;
    Desktop d(tmp);
    ASSERT_TRUE(d.start());
    ASSERT_GT(startPanel(d, c), 0);
    pid_t program = startProgram(d);
    ASSERT_GT(program, 0);

    PanelLook l = waitForIcon(d);
    ASSERT_GE(l.contrast(), kContrast) << l.describe() << "\nprogram:\n" << readFile(tmp / "quillmere.err");
    EXPECT_LE(std::max(l.right - l.left, l.bottom - l.top), kPanel) << l.describe();

    d.click((l.left + l.right) / 2, (l.top + l.bottom) / 2);
    std::optional<std::array<int, 4>> box;
    ASSERT_TRUE(waitFor([&] { return (box = d.menu()).has_value(); }, kHangGuard))
        << "no menu after a click on the " << l.describe() << "\npanel:\n"
        << readFile(tmp / (std::string(c.panel) + ".err")) << "\nprogram:\n" << readFile(tmp / "quillmere.err");
    auto [mx, my, mw, mh] = *box;
    // The menu settles before it is counted.
    std::vector<std::pair<int, int>> rows;
    waitFor([&] {
        rows = menuRows(d.shot(mx, my, mw, mh));
        return rows.size() == 10;
    }, kHangGuard);
    // Seven titles and three separators.
    ASSERT_EQ(rows.size(), 10u) << "menu " << mw << "x" << mh;

    // The last row quits.
    d.click(mx + mw / 2, my + (rows.back().first + rows.back().second) / 2);
    int status = -1;
    waitFor([&] { return waitpid(program, &status, WNOHANG) == program; }, 20s);
    ASSERT_TRUE(WIFEXITED(status)) << "the program did not quit:\n" << readFile(tmp / "quillmere.err");
    EXPECT_EQ(WEXITSTATUS(status), 0) << readFile(tmp / "quillmere.err");
}

INSTANTIATE_TEST_SUITE_P(Panels, PanelTray,
                         ::testing::Values(PanelCase{"tint2_dark", "tint2", true},
                                           PanelCase{"tint2_light", "tint2", false},
                                           PanelCase{"xfce_dark", "xfce4-panel", true},
                                           PanelCase{"xfce_light", "xfce4-panel", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// An XEmbed tray that changes: the icon follows the panel's new background,
// then the foreground colour the tray names.
TEST_F(PanelTray, XEmbedIconFollowsTheTrayAsItChanges) {
    test::TempDir tmp;
    Desktop d(tmp);
    ASSERT_TRUE(d.start());
    pid_t tint2 = startPanel(d, {"tint2_dark", "tint2", true});
    ASSERT_GT(tint2, 0);
    ASSERT_GT(startProgram(d), 0);
    PanelLook l = waitForIcon(d);
    ASSERT_GE(l.contrast(), kContrast) << l.describe();

    // tint2 reads its settings again on SIGUSR1 and docks its icons anew.
    writeTint2(d, false);
    kill(tint2, SIGUSR1);
    ASSERT_TRUE(waitFor([&] { return d.panel().panel == Rgb{0xff, 0xff, 0xff}; }, 15s))
        << readFile(tmp / "tint2.err");
    l = waitForIcon(d);
    ASSERT_GE(l.contrast(), kContrast) << "after the panel turned light: " << l.describe();

    // A tray that names its foreground colour has the icon in it.
    const Rgb orange{0xff, 0x80, 0x00};
    d.setTrayForeground(orange);
    EXPECT_TRUE(waitFor([&] {
        l = d.panel();
        return l.icon && l.colour == orange;
    }, kHangGuard)) << l.describe();
}

}  // namespace
}  // namespace qm
