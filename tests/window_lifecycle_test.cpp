// The real window on the test's X server: opening once, raising, redraw
// requests, clicks and typing through X input, the clipboard, the appearance
// poll, closing and opening afresh; and the destroy log line.
#include "sync/log.h"
#include "tests/support/fake_gsettings.h"
#include "tests/support/private_display.h"
#include "tests/support/wait.h"
#include "tests/window_support.h"
#include "window/ui.h"
#include "window/window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <thread>

namespace qm {
namespace {

// What the test frame saw; touched only on the main thread.
struct Seen {
    int frames = 0, submits = 0, saves = 0;
} seen;

// A small frame: the passphrase field, a "Save" button and the switch.
void testFrame(UI& ui, Ctx& c) {
    seen.frames++;
    EditorEvent e;
    while (ui.pass.nextEvent(e))
        if (e == EditorEvent::Submit) seen.submits++;
    if (ui.saveBtn.clicked()) seen.saves++;
    ui.login.update();
    fillRect(c, {0, 0, c.cs.max.w, c.cs.max.h}, ui.p.window);
    inset(c, {ui.m.pad, ui.m.pad, ui.m.pad, ui.m.pad}, [&](Ctx& c) {
        return flex(c, Axis::Horizontal, Cross::Center,
                    {rigid([&](Ctx& c) {
                         int w = c.dp(240);
                         return constrained(c, {{w, 0}, {w, c.cs.max.h}},
                                            [&](Ctx& c) { return ui.field(c, ui.pass, "blank means open to this network"); });
                     }),
                     rigid([&](Ctx& c) { return spacer(c, c.dp(8), 0); }),
                     rigid([&](Ctx& c) { return ui.button(c, ui.saveBtn, "Save", ButtonKind::Normal); }),
                     rigid([&](Ctx& c) { return spacer(c, c.dp(24), 0); }),
                     rigid([&](Ctx& c) { return ui.toggle(c, ui.login); })});
    });
}

std::shared_ptr<UI> buildTestWindow() {
    auto ui = newUI(test::standInApp());
    ui->frame = testFrame;
    return ui;
}

// Runs the main loop until pred holds or the limit has passed.
bool pump(const std::function<bool()>& pred, std::chrono::milliseconds limit = qm::test::kHangGuard) {
    auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The centre, in window coordinates, of the frame's input area that matches.
std::pair<int, int> centreOf(UI& ui, const std::function<bool(const Target&)>& want) {
    int sf = gtk_widget_get_scale_factor(ui.area);
    for (const auto& a : ui.input.areas)
        if (want(a.t)) return {(a.r.x0 + a.r.x1) / 2 / sf, (a.r.y0 + a.r.y1) / 2 / sf};
    ADD_FAILURE() << "no such area";
    return {0, 0};
}

void clickAt(UI& ui, std::pair<int, int> at) {
    GdkWindow* win = gtk_widget_get_window(ui.area);
    ASSERT_TRUE(gdk_test_simulate_button(win, at.first, at.second, 1, GdkModifierType(0), GDK_BUTTON_PRESS));
    ASSERT_TRUE(gdk_test_simulate_button(win, at.first, at.second, 1, GdkModifierType(0), GDK_BUTTON_RELEASE));
}

void keyAt(UI& ui, std::pair<int, int> at, guint keyval, GdkModifierType mods = GdkModifierType(0)) {
    GdkWindow* win = gtk_widget_get_window(ui.area);
    ASSERT_TRUE(gdk_test_simulate_key(win, at.first, at.second, keyval, mods, GDK_KEY_PRESS));
    ASSERT_TRUE(gdk_test_simulate_key(win, at.first, at.second, keyval, mods, GDK_KEY_RELEASE));
}

int quillmereWindows() {
    int n = 0;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
        if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), "Quillmere") == 0)
            n++;
    g_list_free(all);
    return n;
}

std::string clipboardText() {
    char* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string out = t ? t : "";
    g_free(t);
    return out;
}

TEST(WindowLifecycle, OpenTypeClickFollowAppearanceCloseAndReopen) {
    // The test input arrives as core X events (XSendEvent), which GTK reads
    // only without XInput 2.
    setenv("GDK_CORE_DEVICE_EVENTS", "1", 1);
    // GTK's own input method, which composes a character from its code.
    setenv("GTK_IM_MODULE", "gtk-im-context-simple", 1);
    // The input moves the pointer: on a screen of this test's own. It stays up
    // until the process ends, as the toolkit's connection to it does.
    static test::PrivateDisplay display;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "cannot open " << display.name();
    test::FakeGsettings gs;
    gs.set("color-scheme", "'default'\n");
    gs.set("accent-color", "'green'\n");
    unsetenv("QUILLMERE_THEME");
    unsetenv("QUILLMERE_UI");

    // Two opens at the same moment make one window.
    std::thread a([] { showWindowWith(buildTestWindow); });
    std::thread b([] { showWindowWith(buildTestWindow); });
    a.join();
    b.join();
    std::shared_ptr<UI> ui = openUI();
    ASSERT_NE(ui, nullptr);
    ASSERT_TRUE(pump([&] { return ui->area && gtk_widget_get_mapped(ui->area) && seen.frames > 0; }));
    EXPECT_EQ(quillmereWindows(), 1);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(ui->w)), "Quillmere");
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(ui->w), &w, &h);
    EXPECT_EQ(w, 900);
    EXPECT_EQ(h, 660);
    EXPECT_FALSE(ui->dark);
    EXPECT_EQ(ui->p, lightMac(hx(0x28CD41)));

    // A click on "Save" reaches the frame once.
    auto save = centreOf(*ui, [&](const Target& t) { return t.click == &ui->saveBtn; });
    clickAt(*ui, save);
    ASSERT_TRUE(pump([&] { return seen.saves == 1; }));

    // Clicking the field focuses it; typing goes through the input method.
    auto field = centreOf(*ui, [&](const Target& t) { return t.editor == &ui->pass; });
    clickAt(*ui, field);
    ASSERT_TRUE(pump([&] { return ui->pass.focused; }));
    for (char ch : std::string("hunter 2")) keyAt(*ui, field, gdk_unicode_to_keyval(ch));
    ASSERT_TRUE(pump([&] { return ui->pass.text == "hunter 2"; })) << ui->pass.text;
    keyAt(*ui, field, GDK_KEY_Return);
    ASSERT_TRUE(pump([&] { return seen.submits == 1; }));

    // What the input method composes shows in the field, and becomes text
    // only when it is done: GTK's own method composes a character from its
    // code typed while Ctrl and Shift are held, and ends when they let go.
    const auto ctrlShift = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    keyAt(*ui, field, GDK_KEY_U, ctrlShift);
    keyAt(*ui, field, GDK_KEY_4, ctrlShift);
    keyAt(*ui, field, GDK_KEY_1, ctrlShift);
    ASSERT_TRUE(pump([&] { return ui->pass.preedit == "u41"; })) << ui->pass.preedit << " / " << ui->pass.text;
    EXPECT_EQ(ui->pass.text, "hunter 2");
    ASSERT_TRUE(gdk_test_simulate_key(gtk_widget_get_window(ui->area), field.first, field.second, GDK_KEY_Shift_L,
                                      ctrlShift, GDK_KEY_RELEASE));
    ASSERT_TRUE(pump([&] { return ui->pass.text == "hunter 2A"; })) << ui->pass.text;
    EXPECT_EQ(ui->pass.preedit, "");
    keyAt(*ui, field, GDK_KEY_BackSpace);
    ASSERT_TRUE(pump([&] { return ui->pass.text == "hunter 2"; }));

    // The passphrase field keeps its text off the clipboard.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "before", -1);
    keyAt(*ui, field, GDK_KEY_a, GDK_CONTROL_MASK);
    keyAt(*ui, field, GDK_KEY_c, GDK_CONTROL_MASK);
    keyAt(*ui, field, GDK_KEY_x, GDK_CONTROL_MASK);
    ASSERT_TRUE(pump([&] { return ui->pass.hasSelection(); }));
    pump([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(clipboardText(), "before");
    EXPECT_EQ(ui->pass.text, "hunter 2");

    // Paste at the end.
    keyAt(*ui, field, GDK_KEY_End);
    keyAt(*ui, field, GDK_KEY_v, GDK_CONTROL_MASK);
    ASSERT_TRUE(pump([&] { return ui->pass.text == "hunter 2before"; })) << ui->pass.text;

    // An unmasked editor copies its selection.
    ui->pass.mask = false;
    keyAt(*ui, field, GDK_KEY_Left, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
    keyAt(*ui, field, GDK_KEY_c, GDK_CONTROL_MASK);
    ASSERT_TRUE(pump([&] { return clipboardText() == "2before"; }));
    ui->pass.mask = true;

    // The switch flips on a click.
    auto sw = centreOf(*ui, [&](const Target& t) { return t.click == &ui->login.click; });
    clickAt(*ui, sw);
    ASSERT_TRUE(pump([&] { return ui->login.value; }));

    // Opening again keeps the state and redraws; so does a refresh request.
    int frames = seen.frames;
    std::thread([] { showWindowWith(buildTestWindow); }).join();
    ASSERT_TRUE(pump([&] { return seen.frames > frames; }));
    EXPECT_EQ(openUI(), ui);
    EXPECT_EQ(quillmereWindows(), 1);
    EXPECT_EQ(ui->pass.text, "hunter 2before");
    frames = seen.frames;
    std::thread(requestWindowRefresh).join();
    ASSERT_TRUE(pump([&] { return seen.frames > frames; }));

    // The system turns dark: within about 2 s the frame gets the dark palette.
    gs.set("color-scheme", "'prefer-dark'\n");
    ASSERT_TRUE(pump([&] { return ui->dark; }, std::chrono::seconds(6)));
    EXPECT_EQ(ui->p, darkMac(hx(0x28CD41)));
    EXPECT_TRUE(ui->titled);

    // Closing ends the window only; the next open builds a fresh state.
    gtk_widget_destroy(ui->w);
    EXPECT_EQ(openUI(), nullptr);
    EXPECT_EQ(ui->w, nullptr);
    // The poll ends and every handler lets go: only this test holds the state.
    EXPECT_TRUE(pump([&] { return ui.use_count() == 1; })) << ui.use_count();
    requestWindowRefresh();  // nothing open: does nothing
    pump([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(quillmereWindows(), 0);

    showWindowWith(buildTestWindow);
    auto fresh = openUI();
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, ui);
    ASSERT_TRUE(pump([&] { return fresh->area && gtk_widget_get_mapped(fresh->area); }));
    EXPECT_EQ(fresh->pass.text, "");
    EXPECT_FALSE(fresh->login.value);
    EXPECT_TRUE(fresh->dark);
    gtk_widget_destroy(fresh->w);
    EXPECT_EQ(openUI(), nullptr);
}

TEST(WindowLifecycle, DestroyWithAnErrorLogsOneLine) {
    std::vector<std::string> lines;
    setLogSink([&](std::string_view l) { lines.emplace_back(l); });
    auto ui = std::make_shared<UI>();
    windowDestroyed(ui, nullptr);
    EXPECT_TRUE(lines.empty());
    Error err{"cannot open the display"};
    windowDestroyed(ui, &err);
    setLogSink(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("window: cannot open the display"), std::string::npos) << lines[0];
}

TEST(WindowLifecycle, PaletteHandedOverIsInstalledBeforeTheNextFrame) {
    UI ui;
    ui.p = lightMac(hx(0x007AFF));
    {
        std::lock_guard lock(ui.paletteMu);
        ui.nextPalette = std::make_pair(true, darkMac(hx(0x007AFF)));
    }
    {
        // A newer change replaces one not yet taken.
        std::lock_guard lock(ui.paletteMu);
        ui.nextPalette = std::make_pair(true, darkMac(hx(0xFF2D55)));
    }
    installPalette(ui);
    EXPECT_TRUE(ui.dark);
    EXPECT_EQ(ui.p, darkMac(hx(0xFF2D55)));
    EXPECT_FALSE(ui.nextPalette.has_value());
    installPalette(ui);
    EXPECT_EQ(ui.p, darkMac(hx(0xFF2D55)));
}

}  // namespace
}  // namespace qm
