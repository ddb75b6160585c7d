// The native tray part without a StatusNotifier host (the XEmbed fallback):
// specification parsing into GtkMenu items, the pending rule while the menu
// shows, and what a chosen item reports.
#include "assets/assets.h"
#include "shell/native/qmtray.h"
#include "tests/support/private_bus.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// The shell's side of the boundary: records every reported item.
std::vector<int32_t> clickedIDs;
// Holds the thread each report arrived on, in the same order as clickedIDs, so a test can check
// that every report came on the main thread.
std::vector<std::thread::id> clickedOn;
// An optional hook run after a report is recorded; SetUp sets it back to nullptr so one test's
// hook never runs in the next.
void (*onClick)(int32_t) = nullptr;

}  // namespace

// Defined here with C linkage as the shell's side of the boundary: the id and thread are recorded
// before the hook runs, so a hook that quits the loop still leaves its report behind.
extern "C" void qmTrayClicked(int32_t id) {
    clickedIDs.push_back(id);
    clickedOn.push_back(std::this_thread::get_id());
    if (onClick) onClick(id);
}

namespace {

// One menu entry reduced to what the tests compare; a separator sets only separator and keeps the
// defaults, so the defaulted == treats any two separators as equal.
struct Row {
    bool separator = false;
    std::string title;
    int32_t tag = 0;
    bool enabled = false;

    bool operator==(const Row&) const = default;
};

// Used by gtest to print rows in failure messages, with separators as "---".
std::ostream& operator<<(std::ostream& os, const Row& r) {
    if (r.separator) return os << "---";
    return os << "{" << r.tag << ", " << (r.enabled ? "on" : "off") << ", \"" << r.title << "\"}";
}

Row sep() { return Row{true}; }
// The parameters come in the order tag, enabled, title, while the aggregate takes title second, so
// it is filled in field order here.
Row item(int32_t tag, bool enabled, std::string title) { return Row{false, std::move(title), tag, enabled}; }

// Runs everything queued on the main context.
void drain() {
    // With FALSE the iteration never blocks and returns whether anything was dispatched, so the
    // loop stops once nothing is ready.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

std::vector<GtkWidget*> children() {
    std::vector<GtkWidget*> out;
    // GTK hands back a new list that the caller owns, but the widgets in it are not referenced, so
    // only the list itself is freed.
    GList* all = gtk_container_get_children(GTK_CONTAINER(qm::trayInstance->menu));
    for (GList* l = all; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
    g_list_free(all);
    return out;
}

std::vector<Row> rows() {
    std::vector<Row> out;
    for (GtkWidget* w : children()) {
        if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
            out.push_back(sep());
            continue;
        }
        // The label is compared as GTK holds it, which is how the test sees underscores kept as
        // typed.
        out.push_back(item(qm::menuItemTag(GTK_MENU_ITEM(w)), gtk_widget_get_sensitive(w),
                           gtk_menu_item_get_label(GTK_MENU_ITEM(w))));
    }
    return out;
}

// Sets the menu to a known one, with the menu closed.
void reset(const char* spec = "1\x1f" "1\x1f" "Base\x1e") {
    // While the menu shows, specifications only wait, so the menu is closed first, or the reset
    // would not take effect.
    if (qm::trayInstance->open) {
        gtk_widget_hide(GTK_WIDGET(qm::trayInstance->menu));
        drain();
    }
    qmMenu(spec);
    drain();
}

class TrayNative : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // No StatusNotifier host: a bus on which nobody owns the watcher name.
        static qm::test::PrivateBus bus;
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
        // The tray instance outlives each suite, so qmSetup runs only when no instance exists yet.
        if (!qm::trayInstance) {
            auto icon = qm::assets::trayIcon();
            qmSetup(icon.data(), static_cast<int>(icon.size()));
            drain();
        }
        ASSERT_NE(qm::trayInstance, nullptr);
        // The icon gets its menu once the menu is on the bus, a few turns of
        // the main loop later; the tests open and close that menu.
        ASSERT_TRUE(qm::test::waitFor([] {
            drain();
            return app_indicator_get_menu(qm::trayInstance->item) != nullptr;
        })) << "the icon never got its menu";
        EXPECT_FALSE(qm::trayInstance->open) << "set up with the menu showing";
    }
    // Each test starts from a closed menu with one enabled item "Base" with tag 1, and with no
    // recorded reports.
    void SetUp() override {
        reset();
        clickedIDs.clear();
        clickedOn.clear();
        onClick = nullptr;
    }
};

TEST_F(TrayNative, SpecificationsBecomeMenuItems) {
    struct Case {
        const char* name;
        std::string spec;
        std::vector<Row> want;
    };
    const std::vector<Case> cases = {
        {"ten rows of the shell's menu",
         "1\x1f" "1\x1f" "Open Quillmere\u2026\x1e"
         "0\x1f" "0\x1f\x1e"
         "2\x1f" "0\x1f" "No other computers found yet\x1e"
         "7\x1f" "1\x1f" "Quit Quillmere\x1e",
         {item(1, true, "Open Quillmere\u2026"), sep(), item(2, false, "No other computers found yet"),
          item(7, true, "Quit Quillmere")}},
        {"extra fields are ignored", "5\x1f" "1\x1f" "Five\x1f" "more\x1e", {item(5, true, "Five")}},
        {"two fields are skipped", "5\x1f" "1\x1e" "6\x1f" "1\x1f" "Six\x1e", {item(6, true, "Six")}},
        {"an empty title is a separator whatever the flags", "7\x1f" "1\x1f\x1e", {sep()}},
        {"empty records are skipped", "\x1e\x1e" "3\x1f" "0\x1f" "Three\x1e\x1e", {item(3, false, "Three")}},
        {"the last record needs no separator", "4\x1f" "1\x1f" "Four", {item(4, true, "Four")}},
        {"the tag is the leading digits", "12ab\x1f" "1\x1f" "Twelve\x1e" "x\x1f" "1\x1f" "None\x1e",
         {item(12, true, "Twelve"), item(0, true, "None")}},
        {"the flag is true from 1 and false from 0", "1\x1f" "0\x1f" "Off\x1e" "2\x1f" "1\x1f" "On\x1e"
                                                    "3\x1f\x1f" "Empty\x1e",
         {item(1, false, "Off"), item(2, true, "On"), item(3, false, "Empty")}},
        {"underscores stay as they are", "1\x1f" "1\x1f" "my_mac\x1e", {item(1, true, "my_mac")}},
        {"no valid record leaves the menu empty", "1\x1f" "1\x1e\x1e", {}},
        {"an empty specification leaves the menu empty", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from a different item shows that every specification replaces the old items;
        // the empty cases would otherwise still show "Old item".
        reset("9\x1f" "1\x1f" "Old item\x1e");
        qmMenu(c.spec.c_str());
        drain();
        EXPECT_EQ(rows(), c.want);
    }
}

TEST_F(TrayNative, SpecificationFromAnotherThreadIsAppliedByTheMainLoop) {
    // The thread is joined first, so the specification has already been handed over, yet the rows
    // must not change until drain runs the main loop.
    std::thread([] { qmMenu("3\x1f" "1\x1f" "From a task\x1e"); }).join();
    EXPECT_EQ(rows(), std::vector<Row>{item(1, true, "Base")}) << "nothing may happen before the main loop runs";
    drain();
    EXPECT_EQ(rows(), std::vector<Row>{item(3, true, "From a task")});
}

TEST_F(TrayNative, NewestPendingWinsWhileTheMenuShows) {
    GtkWidget* menu = GTK_WIDGET(qm::trayInstance->menu);
    gtk_widget_show(menu);
    drain();
    ASSERT_TRUE(qm::trayInstance->open);
    // Three specifications arrive while the menu shows; only the newest, "Third", may survive the
    // wait.
    qmMenu("1\x1f" "1\x1f" "First\x1e");
    qmMenu("2\x1f" "1\x1f" "Second\x1e");
    qmMenu("3\x1f" "1\x1f" "Third\x1e");
    drain();
    EXPECT_EQ(rows(), std::vector<Row>{item(1, true, "Base")}) << "applied while the menu showed";

    gtk_widget_hide(menu);
    // Hiding alone changes nothing right away; the waiting specification is applied on a later
    // turn of the main loop.
    EXPECT_EQ(rows(), std::vector<Row>{item(1, true, "Base")}) << "applied inside the closing";
    drain();
    EXPECT_EQ(rows(), std::vector<Row>{item(3, true, "Third")});
}

TEST_F(TrayNative, MenuReopenedBeforeTheDeferredApplyKeepsItsItems) {
    GtkWidget* menu = GTK_WIDGET(qm::trayInstance->menu);
    gtk_widget_show(menu);
    drain();
    qmMenu("2\x1f" "1\x1f" "Waiting\x1e");
    drain();
    gtk_widget_hide(menu);
    // Showing again before the deferred apply runs makes the menu take the waiting "Waiting" item
    // at once, and "Later" then waits for the next close.
    gtk_widget_show(menu);  // opened again before the main loop turned
    // Showing applies what waits before the menu draws.
    EXPECT_EQ(rows(), std::vector<Row>{item(2, true, "Waiting")});
    qmMenu("3\x1f" "1\x1f" "Later\x1e");
    drain();
    EXPECT_EQ(rows(), std::vector<Row>{item(2, true, "Waiting")});
    gtk_widget_hide(menu);
    drain();
    EXPECT_EQ(rows(), std::vector<Row>{item(3, true, "Later")});
}

TEST_F(TrayNative, InvalidUTF8DiscardsThePendingSpecification) {
    GtkWidget* menu = GTK_WIDGET(qm::trayInstance->menu);
    gtk_widget_show(menu);
    drain();
    qmMenu("2\x1f" "1\x1f" "Pending\x1e");
    // A specification with invalid UTF-8 drops what was pending, so once closed the menu still
    // shows "Base" rather than "Pending".
    qmMenu("3\x1f" "1\x1f" "Bad \xff\x1e");
    drain();
    gtk_widget_hide(menu);
    drain();
    EXPECT_EQ(rows(), std::vector<Row>{item(1, true, "Base")});
}

TEST_F(TrayNative, ChoosingAnItemReportsItsTagOnTheMainThread) {
    reset("1\x1f" "1\x1f" "Open\x1e" "0\x1f" "0\x1f\x1e" "2\x1f" "0\x1f" "Status\x1e" "7\x1f" "1\x1f" "Quit\x1e");
    auto items = children();
    ASSERT_EQ(items.size(), 4u);
    gtk_menu_item_activate(GTK_MENU_ITEM(items[0]));
    // The disabled item is activated directly, yet it must give no report: the expected tags are 1
    // and 7, never 2.
    gtk_menu_item_activate(GTK_MENU_ITEM(items[2]));  // disabled: as sent by a host over D-Bus
    gtk_menu_item_activate(GTK_MENU_ITEM(items[3]));
    EXPECT_EQ(clickedIDs, (std::vector<int32_t>{1, 7}));
    auto main = std::this_thread::get_id();
    EXPECT_EQ(clickedOn, (std::vector<std::thread::id>{main, main}));
}

TEST_F(TrayNative, QuitFromAnItemEndsTheLoopOnlyAfterTheItemReturned) {
    reset("7\x1f" "1\x1f" "Quit\x1e");
    // Static because onClick is a plain function pointer, which only a captureless lambda can
    // convert to.
    static bool returned;
    returned = false;
    onClick = [](int32_t) {
        qmQuit();
        returned = true;
    };
    // Activating from an idle callback makes the click happen inside gtk_main; gtk_main returning
    // with returned set shows the loop ended only after the hook finished.
    g_idle_add(
        [](gpointer) -> gboolean {
            gtk_menu_item_activate(GTK_MENU_ITEM(children()[0]));
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_main();
    EXPECT_TRUE(returned);
    EXPECT_EQ(clickedIDs, std::vector<int32_t>{7});
}

}  // namespace
