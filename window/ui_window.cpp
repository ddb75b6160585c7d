// The window's lifecycle on GTK: opening or raising it from any task, redraw
// requests, the event handlers that feed the input states and build frames,
// the appearance poll, and the end of a window.
#include "window/ui.h"
#include "window/window.h"

#include "sync/log.h"
#include "window/main_thread.h"
#include "window/ui_frame.h"
#include "window/ui_system.h"

#include <gtk/gtk.h>

#include <cmath>

namespace qm {

namespace {

// Lock: guards openWindow only (see ui.h).
std::mutex openWindowMu;
// The one window state, or null; showWindowWith sets it, and windowDestroyed clears it only while
// it still points at the state being destroyed.
std::shared_ptr<UI> openWindow;

// How often each open window's task asks whether the system appearance is dark.
constexpr auto kPollEvery = std::chrono::seconds(2);
// How long after the window is first shown the application is activated.
constexpr auto kActivateAfter = std::chrono::milliseconds(300);

// Main thread: asks for a new frame of a window that is still open.
void redraw(UI& ui) {
    // After windowDestroyed the area is null, so late redraw requests for a closed window do
    // nothing.
    if (ui.area) gtk_widget_queue_draw(ui.area);
}

// GTK reports event positions in logical pixels, but frames and hit areas are in device pixels, so
// every handler multiplies by this: at scale 2 an event at x = 10.5 becomes 21. A window without
// an area counts as scale 1.
int scaleOf(UI& ui) { return ui.area ? gtk_widget_get_scale_factor(ui.area) : 1; }

// Default passes a null cursor, which leaves the window on its inherited cursor; a named cursor is
// unreferenced right after being set because the window keeps its own reference.
void applyCursor(UI& ui) {
    GdkWindow* win = ui.area ? gtk_widget_get_window(ui.area) : nullptr;
    if (!win) return;
    const char* name = nullptr;
    switch (ui.input.cursor()) {
    case Cursor::Default: break;
    case Cursor::Hand: name = "pointer"; break;
    case Cursor::Text: name = "text"; break;
    }
    GdkCursor* cur = name ? gdk_cursor_new_from_name(gdk_window_get_display(win), name) : nullptr;
    gdk_window_set_cursor(win, cur);
    if (cur) g_object_unref(cur);
}

// The cursor is reapplied after every event because the area under the pointer can change even
// when nothing needs a new frame.
void afterInput(UI& ui, bool changed) {
    applyCursor(ui);
    if (changed) redraw(ui);
}

// The IM context follows the focused editor; a password field says so.
void syncIM(UI& ui) {
    if (!ui.im) return;
    Editor* ed = ui.input.focus;
    gtk_im_context_reset(ui.im);  // a composition does not follow the focus
    if (ed) {
        g_object_set(ui.im, "input-purpose", ed->mask ? GTK_INPUT_PURPOSE_PASSWORD : GTK_INPUT_PURPOSE_FREE_FORM,
                     nullptr);
        gtk_im_context_focus_in(ui.im);
    } else {
        gtk_im_context_focus_out(ui.im);
    }
}

// Tells the input method where the focused field's caret is, so that its
// own windows (candidates) open beside it.
void placeIM(UI& ui, int sf) {
    // Uses the first hit area bound to the focused editor. The caret's character index picks an
    // edge, clamped to the last one, and device pixels are divided by the scale: at scale 2,
    // origin 100 and edge 40 give x = 140 device, 70 logical. Height is kept at least 1.
    Editor* ed = ui.input.focus;
    if (!ui.im || !ed || ed->edges.empty()) return;
    for (const HitArea& a : ui.input.areas) {
        if (a.t.editor != ed) continue;
        int x = a.origin.x + ed->edges[std::min(ed->charAt(ed->caret), ed->edges.size() - 1)];
        GdkRectangle r{x / sf, a.r.y0 / sf, 1, std::max(1, (a.r.y1 - a.r.y0) / sf)};
        gtk_im_context_set_cursor_location(ui.im, &r);
        return;
    }
}

// ---- frames ----

void scheduleRedraw(UI& ui, const std::weak_ptr<UI>& weak, std::optional<Clock::time_point> at) {
    // Keeps at most one pending timer: any earlier one is cancelled, and a null time just cancels.
    // The wait is rounded up to whole milliseconds, clamped at 0, plus 1 ms, so a deadline 2.3 ms
    // away gives a 4 ms timer that fires after it, not before. The timer holds only a weak
    // reference, freed by the destroy callback, so it never keeps a closed window alive.
    if (ui.redrawTimer) g_source_remove(ui.redrawTimer);
    ui.redrawTimer = 0;
    if (!at) return;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now()).count();
    auto* holder = new std::weak_ptr<UI>(weak);
    ui.redrawTimer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, guint(std::max<long long>(wait, 0) + 1),
        [](gpointer data) -> gboolean {
            if (auto ui = static_cast<std::weak_ptr<UI>*>(data)->lock()) {
                // The source removes itself on return, so the id is cleared first; a later
                // g_source_remove would otherwise name a dead source.
                ui->redrawTimer = 0;
                redraw(*ui);
            }
            return G_SOURCE_REMOVE;
        },
        holder, [](gpointer data) { delete static_cast<std::weak_ptr<UI>*>(data); });
}

struct Handlers {
    static gboolean draw(GtkWidget* area, cairo_t* cr, gpointer data) {
        auto& ui = *static_cast<std::shared_ptr<UI>*>(data);
        // A palette handed over by the appearance poll takes effect at the start of a frame, never
        // midway through one.
        installPalette(*ui);
        int sf = gtk_widget_get_scale_factor(area);
        GtkAllocation a;
        gtk_widget_get_allocation(area, &a);
        Host host{&ui->input, {}};
        // The frame is built and its hit areas collected in device pixels, then painted under a
        // 1/scale transform, so event positions times the scale match the areas directly.
        Ops ops = buildFrame(*ui, {a.width * sf, a.height * sf}, float(sf), Clock::now(), host);
        cairo_save(cr);
        cairo_scale(cr, 1.0 / sf, 1.0 / sf);
        ops.paint(cr);
        cairo_restore(cr);
        std::vector<HitArea> areas;
        ops.collect(areas, {0, 0}, {0, 0, a.width * sf, a.height * sf});
        // When the new areas change the input state, one more frame is queued so the change shows.
        if (ui->input.newFrame(std::move(areas))) redraw(*ui);
        placeIM(*ui, sf);
        applyCursor(*ui);
        // The frame's own request for a later redraw, if any, replaces the pending timer; no
        // request cancels it.
        scheduleRedraw(*ui, ui, host.redrawAt);
        // The title bar is set on another task once, at the first frame.
        if (!ui->titled) {
            ui->titled = true;
            bool dark = ui->dark;
            go([dark] { applyDarkTitleBar(dark); });
        }
        return TRUE;
    }

    static gboolean motion(GtkWidget*, GdkEventMotion* e, gpointer data) {
        auto& ui = *static_cast<std::shared_ptr<UI>*>(data);
        int sf = scaleOf(*ui);
        afterInput(*ui, ui->input.motion(e->x * sf, e->y * sf));
        return TRUE;
    }

    static gboolean leave(GtkWidget*, GdkEventCrossing*, gpointer data) {
        auto& ui = *static_cast<std::shared_ptr<UI>*>(data);
        afterInput(*ui, ui->input.leave());
        return TRUE;
    }

    static gboolean press(GtkWidget* area, GdkEventButton* e, gpointer data) {
        auto& ui = *static_cast<std::shared_ptr<UI>*>(data);
        // Other buttons go on to GTK's default handling. Triple presses are swallowed without
        // effect; single and double presses reach the input state with their count.
        if (e->button != GDK_BUTTON_PRIMARY) return FALSE;
        if (e->type != GDK_BUTTON_PRESS && e->type != GDK_2BUTTON_PRESS) return TRUE;
        // Taking keyboard focus here is what makes later key events reach the area.
        gtk_widget_grab_focus(area);
        int sf = scaleOf(*ui);
        Editor* before = ui->input.focus;
        bool changed = ui->input.press(e->x * sf, e->y * sf, e->type == GDK_2BUTTON_PRESS ? 2 : 1,
                                       e->state & GDK_SHIFT_MASK);
        if (ui->input.focus != before) syncIM(*ui);
        afterInput(*ui, changed);
        return TRUE;
    }

    static gboolean release(GtkWidget*, GdkEventButton* e, gpointer data) {
        auto& ui = *static_cast<std::shared_ptr<UI>*>(data);
        if (e->button != GDK_BUTTON_PRIMARY) return FALSE;
        int sf = scaleOf(*ui);
        afterInput(*ui, ui->input.release(e->x * sf, e->y * sf));
        return TRUE;
    }

    static gboolean scroll(GtkWidget*, GdkEventScroll* e, gpointer data) {
        auto& ui = *static_cast<std::shared_ptr<UI>*>(data);
        int sf = scaleOf(*ui);
        // One wheel step or one unit of touchpad travel moves 50 dp.
        double step = std::lround(50.0 * sf), dy = 0;
        switch (e->direction) {
        case GDK_SCROLL_UP: dy = -step; break;
        case GDK_SCROLL_DOWN: dy = step; break;
        case GDK_SCROLL_SMOOTH: dy = e->delta_y * step; break;
        default: return FALSE;
        }
        afterInput(*ui, ui->input.scroll(e->x * sf, e->y * sf, dy));
        return TRUE;
    }

    // Connected to both key press and release so the input method sees both; without a focused
    // editor nothing is handled.
    static gboolean key(GtkWidget*, GdkEventKey* e, gpointer data) {
        auto& ui = *static_cast<std::shared_ptr<UI>*>(data);
        Editor* ed = ui->input.focus;
        if (!ed) return FALSE;
        if (gtk_im_context_filter_keypress(ui->im, e)) return TRUE;
        if (e->type != GDK_KEY_PRESS) return FALSE;
        bool ctrl = e->state & GDK_CONTROL_MASK, shift = e->state & GDK_SHIFT_MASK;
        // Lowered so Ctrl+C still copies with Shift or Caps Lock on.
        guint k = gdk_keyval_to_lower(e->keyval);
        bool copy = (ctrl && k == GDK_KEY_c) || (ctrl && k == GDK_KEY_Insert);
        bool cut = (ctrl && k == GDK_KEY_x) || (shift && k == GDK_KEY_Delete);
        bool paste = (ctrl && k == GDK_KEY_v) || (shift && k == GDK_KEY_Insert);
        GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (copy || cut) {
            // A masked editor keeps its text off the clipboard and in place.
            if (!ed->mask && ed->hasSelection()) {
                std::string t = ed->copyText();
                gtk_clipboard_set_text(cb, t.data(), int(t.size()));
                if (cut) ed->deleteSelection();
            }
        } else if (paste) {
            // The paste arrives later, so the callback holds a weak reference, which it frees
            // itself, and inserts into whichever editor has focus when the text arrives; no text
            // or no focus drops it.
            auto* weak = new std::weak_ptr<UI>(ui);
            gtk_clipboard_request_text(
                cb,
                [](GtkClipboard*, const gchar* text, gpointer data) {
                    std::unique_ptr<std::weak_ptr<UI>> w(static_cast<std::weak_ptr<UI>*>(data));
                    auto ui = w->lock();
                    if (!ui || !text || !ui->input.focus) return;
                    ui->input.focus->insert(text);
                    redraw(*ui);
                },
                weak);
        } else if (!ed->key(e->keyval, e->state)) {
            return FALSE;
        }
        redraw(*ui);
        return TRUE;
    }

    // The input method's composition: shown in the focused field as it changes.
    static void preedit(GtkIMContext* im, gpointer data) {
        auto& ui = *static_cast<std::shared_ptr<UI>*>(data);
        gchar* text = nullptr;
        gint cursor = 0;
        gtk_im_context_get_preedit_string(im, &text, nullptr, &cursor);
        if (Editor* ed = ui->input.focus) {
            ed->preedit = text ? text : "";
            ed->preeditCursor = size_t(std::max(cursor, 0));
        }
        g_free(text);
        redraw(*ui);
    }

    // Text committed while no editor has focus is dropped.
    static void commit(GtkIMContext*, const gchar* text, gpointer data) {
        auto& ui = *static_cast<std::shared_ptr<UI>*>(data);
        if (!ui->input.focus) return;
        ui->input.focus->insert(text);
        redraw(*ui);
    }

    static gboolean focusOut(GtkWidget*, GdkEventFocus*, gpointer data) {
        auto& ui = *static_cast<std::shared_ptr<UI>*>(data);
        if (ui->im) gtk_im_context_focus_out(ui->im);
        // Returning FALSE lets GTK's own focus handling run as well.
        return FALSE;
    }

    static gboolean focusIn(GtkWidget*, GdkEventFocus*, gpointer data) {
        auto& ui = *static_cast<std::shared_ptr<UI>*>(data);
        syncIM(*ui);
        return FALSE;
    }

    static void realize(GtkWidget* area, gpointer data) {
        auto& ui = *static_cast<std::shared_ptr<UI>*>(data);
        // The input method needs the area's GdkWindow, which exists only once the widget is
        // realized.
        gtk_im_context_set_client_window(ui->im, gtk_widget_get_window(area));
    }

    static void destroy(GtkWidget*, gpointer data) {
        // Copied, not referenced, so the state stays alive through windowDestroyed whatever
        // becomes of this connection's data.
        auto ui = *static_cast<std::shared_ptr<UI>*>(data);
        windowDestroyed(ui, nullptr);
    }
};

// Each connection owns its own heap reference to the state, freed when GLib drops the handler, so
// the widgets keep the state alive while connected.
void freeRef(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<UI>*>(data); }

template <class F>
void connect(gpointer obj, const char* signal, F handler, const std::shared_ptr<UI>& ui) {
    g_signal_connect_data(obj, signal, G_CALLBACK(handler), new std::shared_ptr<UI>(ui), freeRef, GConnectFlags(0));
}

// The appearance poll of one open window: every 2 s until the window is
// destroyed, hands a changed palette to the main thread.
void pollAppearance(std::shared_ptr<UI> ui, bool last) {
    // Runs until windowDestroyed puts to done. Only a change from the last seen appearance builds
    // a palette; it is computed here, off the main thread, and left in nextPalette for the next
    // frame, a later change replacing one not yet installed.
    while (!ui->done.takeUntil(Clock::now() + kPollEvery)) {
        bool d = systemDark();
        if (d == last) continue;
        last = d;
        Palette p = platformPalette(d);
        {
            std::lock_guard lock(ui->paletteMu);
            ui->nextPalette = std::make_pair(d, p);
        }
        onMain([ui] { redraw(*ui); });
    }
}

// Main thread: makes the GTK window of a new state and starts its poll and
// the activation 300 ms later.
void openOnScreen(std::shared_ptr<UI> ui) {
    // Without a display the state is ended at once and the error logged; this also clears
    // openWindow, so a later showWindow tries again.
    if (!gdk_display_get_default()) {
        Error err{"cannot open the display"};
        windowDestroyed(ui, &err);
        return;
    }
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    ui->w = w;
    gtk_window_set_title(GTK_WINDOW(w), "Quillmere");
    // Default and minimum sizes are in logical pixels.
    gtk_window_set_default_size(GTK_WINDOW(w), 900, 660);
    GdkGeometry geo{};
    geo.min_width = 720;
    geo.min_height = 540;
    gtk_window_set_geometry_hints(GTK_WINDOW(w), nullptr, &geo, GDK_HINT_MIN_SIZE);

    GtkWidget* area = gtk_drawing_area_new();
    ui->area = area;
    gtk_widget_set_can_focus(area, TRUE);
    gtk_widget_add_events(area, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                    GDK_LEAVE_NOTIFY_MASK | GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK |
                                    GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK);
    gtk_container_add(GTK_CONTAINER(w), area);
    // Owned by the state until windowDestroyed releases it.
    ui->im = gtk_im_multicontext_new();

    connect(area, "draw", Handlers::draw, ui);
    connect(area, "motion-notify-event", Handlers::motion, ui);
    connect(area, "leave-notify-event", Handlers::leave, ui);
    connect(area, "button-press-event", Handlers::press, ui);
    connect(area, "button-release-event", Handlers::release, ui);
    connect(area, "scroll-event", Handlers::scroll, ui);
    connect(area, "key-press-event", Handlers::key, ui);
    connect(area, "key-release-event", Handlers::key, ui);
    connect(area, "focus-in-event", Handlers::focusIn, ui);
    connect(area, "focus-out-event", Handlers::focusOut, ui);
    connect(area, "realize", Handlers::realize, ui);
    connect(ui->im, "commit", Handlers::commit, ui);
    connect(ui->im, "preedit-changed", Handlers::preedit, ui);
    connect(ui->im, "preedit-end", Handlers::preedit, ui);
    connect(w, "destroy", Handlers::destroy, ui);

    // The poll starts from the appearance the palette was built for, and its task holds the state
    // until done is put.
    go([ui, dark = ui->dark] { pollAppearance(ui, dark); });
    gtk_widget_show_all(w);
    gtk_widget_grab_focus(area);
    Timer::after(kActivateAfter, [ui] { activateApp(*ui); });
}

}  // namespace

// Builds the state only, with no GTK calls, so it can run on any task; the window is made later by
// openOnScreen. The passphrase editor is masked and submits on Enter.
std::shared_ptr<UI> newUI(const WindowApp& app) {
    auto ui = std::make_shared<UI>();
    ui->app = app;
    Faces f = loadFaces();
    ui->shaper = newShaper(f.faces);
    ui->family = f.family;
    ui->m = platformMetrics();
    ui->dark = systemDark();
    ui->p = platformPalette(ui->dark);
    ui->pass.submitOnEnter = true;
    ui->pass.mask = true;
    ui->frame = frame;
    return ui;
}

// build runs under the lock, so concurrent calls cannot open two windows. An existing window is
// raised on the main thread, skipped while it has no GTK window yet, and the application is
// activated from the calling task.
void showWindowWith(std::function<std::shared_ptr<UI>()> build) {
    std::shared_ptr<UI> ui;
    {
        std::lock_guard lock(openWindowMu);
        if (openWindow) {
            ui = openWindow;
        } else {
            openWindow = build();
            std::shared_ptr<UI> fresh = openWindow;
            onMain([fresh] { openOnScreen(fresh); });
            return;
        }
    }
    onMain([ui] {
        if (!ui->w) return;
        gtk_window_present(GTK_WINDOW(ui->w));
        redraw(*ui);
    });
    activateApp(*ui);
}

void showWindow(const WindowApp& app) {
    showWindowWith([&app] { return newUI(app); });
}

void requestWindowRefresh() {
    std::shared_ptr<UI> ui;
    {
        std::lock_guard lock(openWindowMu);
        ui = openWindow;
    }
    // The state is copied out under the lock, so the lock is never held while waiting on the main
    // thread.
    if (ui) onMain([ui] { redraw(*ui); });
}

std::shared_ptr<UI> openUI() {
    std::lock_guard lock(openWindowMu);
    return openWindow;
}

// Calls GTK directly rather than through onMain, so it must run on the main thread.
void presentWindow() {
    std::shared_ptr<UI> ui = openUI();
    if (!ui || !ui->w) return;
    gtk_window_present(GTK_WINDOW(ui->w));
    if (ui->area) gtk_widget_grab_focus(ui->area);
    redraw(*ui);
}

void activateApp(const UI& ui) { ui.app.activate(); }

void applyDarkTitleBar(bool) {}

// Takes the pending palette at most once; with none pending the current one stays.
void installPalette(UI& ui) {
    std::lock_guard lock(ui.paletteMu);
    if (!ui.nextPalette) return;
    ui.dark = ui.nextPalette->first;
    ui.p = ui.nextPalette->second;
    ui.nextPalette.reset();
}

Ops buildFrame(UI& ui, Size size, float scale, Clock::time_point now, Host& host) {
    Ops ops;
    Ctx c{Constraints::exact(size), &ops, scale, now, &host};
    // Without a frame function the whole size is filled with the window colour.
    if (ui.frame) ui.frame(ui, c);
    else fillRect(c, {0, 0, size.w, size.h}, ui.p.window);
    return ops;
}

void windowDestroyed(const std::shared_ptr<UI>& ui, const Error* err) {
    // Put first so the appearance poll stops.
    ui->done.put();
    {
        std::lock_guard lock(openWindowMu);
        // A newer window opened since is left in place.
        if (openWindow == ui) openWindow.reset();
    }
    if (ui->redrawTimer) g_source_remove(ui->redrawTimer);
    ui->redrawTimer = 0;
    if (ui->im) {
        gtk_im_context_set_client_window(ui->im, nullptr);
        g_object_unref(ui->im);
        ui->im = nullptr;
    }
    ui->w = ui->area = nullptr;
    // Resetting the input drops the old hit areas and focus, which pointed into the finished
    // window.
    ui->input = Input{};
    if (err) logf("window: {}", err->text);
}

}  // namespace qm
