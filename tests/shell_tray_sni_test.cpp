// The native tray part with a StatusNotifier host: the menu as the host reads
// it over D-Bus, the host's opened/closed events and its clicks.
#include "assets/assets.h"
#include "shell/native/qmtray.h"
#include "tests/support/private_bus.h"
#include "tests/support/sni_watcher.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

std::vector<int32_t> clickedIDs;  // main thread only

}  // namespace

extern "C" void qmTrayClicked(int32_t id) { clickedIDs.push_back(id); }

namespace {

using qm::test::DbusMenuRow;
using qm::test::SniWatcher;

DbusMenuRow sep() { return DbusMenuRow{0, "", true, true}; }
DbusMenuRow row(std::string label, bool enabled) { return DbusMenuRow{0, std::move(label), enabled, false}; }

// The layout without the IDs the exporter chose.
std::vector<DbusMenuRow> shape(std::vector<DbusMenuRow> rows) {
    for (auto& r : rows) r.id = 0;
    return rows;
}

// Keeps the main loop turning while fn, playing the host, waits on D-Bus calls.
void asHost(const std::function<void()>& fn) {
    std::atomic<bool> done = false;
    std::thread t([&] {
        fn();
        done = true;
    });
    while (!done) {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t.join();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Turns the main loop until cond holds or the hang guard's time passed.
bool until(const std::function<bool()>& cond) {
    auto end = std::chrono::steady_clock::now() + qm::test::kHangGuard;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class TraySni : public ::testing::Test {
protected:
    static inline SniWatcher* watcher = nullptr;
    static inline SniWatcher::Item item;
    static inline std::string menu;

    static void SetUpTestSuite() {
        // The watcher name must be ours alone, whatever else runs meanwhile.
        static qm::test::PrivateBus bus;
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
        watcher = new SniWatcher;  // before the item, as a desktop's host would be
        auto icon = qm::assets::trayIcon();
        qmSetup(icon.data(), static_cast<int>(icon.size()));
        ASSERT_TRUE(until([] { return qm::trayInstance && qm::trayInstance->hosted; }))
            << "the item never registered with the watcher";
        auto got = watcher->waitForItem(qm::test::kHangGuard);
        ASSERT_TRUE(got);
        item = *got;
        // A host reads the menu as soon as the icon registers: it is there.
        EXPECT_EQ(item.menuAtRegistration, "");
        asHost([] { menu = watcher->menuPath(item); });
        ASSERT_FALSE(menu.empty());
        EXPECT_FALSE(qm::trayInstance->open) << "set up with the menu showing";
    }
    static void TearDownTestSuite() {
        delete watcher;
        watcher = nullptr;
    }

    void SetUp() override {
        if (qm::trayInstance->open) asHost([] { watcher->event(item, menu, 0, "closed"); });
        qmMenu("1\x1f" "1\x1f" "Base\x1e");
        until([] { return layout() == std::vector{row("Base", true)}; });
        clickedIDs.clear();
    }

    static std::vector<DbusMenuRow> layout() {
        std::vector<DbusMenuRow> rows;
        asHost([&] { rows = watcher->layout(item, menu); });
        return shape(rows);
    }
    static std::vector<DbusMenuRow> rawLayout() {
        std::vector<DbusMenuRow> rows;
        asHost([&] { rows = watcher->layout(item, menu); });
        return rows;
    }
};

TEST_F(TraySni, HostReadsTitlesFlagsAndSeparators) {
    qmMenu("1\x1f" "1\x1f" "Open Quillmere\u2026\x1e" "0\x1f" "0\x1f\x1e" "2\x1f" "0\x1f" "Online with a_b\x1e"
           "7\x1f" "1\x1f" "Quit Quillmere\x1e");
    ASSERT_TRUE(until([] { return layout().size() == 4; }));
    // The exporter doubles underscores, so that hosts show them as they are.
    EXPECT_EQ(layout(), (std::vector{row("Open Quillmere\u2026", true), sep(), row("Online with a__b", false),
                                     row("Quit Quillmere", true)}));
}

TEST_F(TraySni, NewestPendingWinsWhileTheHostShowsTheMenu) {
    asHost([] {
        watcher->aboutToShow(item, menu, 0);
        watcher->event(item, menu, 0, "opened");
    });
    ASSERT_TRUE(qm::trayInstance->open);
    qmMenu("1\x1f" "1\x1f" "First\x1e");
    qmMenu("2\x1f" "1\x1f" "Second\x1e");
    qmMenu("3\x1f" "1\x1f" "Third\x1e");
    EXPECT_EQ(layout(), std::vector{row("Base", true)});
    asHost([] { watcher->event(item, menu, 0, "closed"); });
    ASSERT_FALSE(qm::trayInstance->open);
    EXPECT_EQ(layout(), std::vector{row("Third", true)});
}

TEST_F(TraySni, HostClicksReachTheShellOnlyForEnabledItems) {
    qmMenu("4\x1f" "0\x1f" "Disabled\x1e" "5\x1f" "1\x1f" "Enabled\x1e");
    ASSERT_TRUE(until([] { return layout().size() == 2; }));
    auto rows = rawLayout();
    asHost([&] {
        watcher->event(item, menu, rows[0].id, "clicked");
        watcher->event(item, menu, rows[1].id, "clicked");
    });
    ASSERT_TRUE(until([] { return !clickedIDs.empty(); }));
    // The exporter hands clicks to the main loop; give a stray one time to come.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    until([&] { return std::chrono::steady_clock::now() > end; });
    EXPECT_EQ(clickedIDs, std::vector<int32_t>{5});
}

}  // namespace
