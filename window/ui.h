// The status window's state (`UI`), its widget kit, and its lifecycle.
//
// Frames. The window builds every frame from scratch on GTK's main thread by
// calling UI::frame with a context whose constraints are exactly the window's
// size in device pixels. UI::frame is the slot that the window's frame
// function fills (set it in newUI); while it is empty the window shows only
// its background colour. Input that arrived since the previous frame is
// already in the click, switch, list and editor states when the frame runs;
// the frame acts on it, then lays out and draws with the kit below. Nothing
// is kept between frames except what lives in UI.
//
// Widget kit (members of UI; each returns its Dims):
//   fnt(weight)                     font description: family, upright, weight
//   labelLayout(c, text, sp, w)     the one-line layout a label draws
//   label(c, text, sp, weight, colour)   one line, cut with "…" when too wide
//   click(table, key)               click state under key, made on first use
//   say(msg, now)                   flash message for 4 s
//   card(c, content)                content inset by `inner` on a card
//   button(c, click, text, kind)    normal or primary push button
//   toggle(c, switch)               on/off switch
//   folderIcon(c, colour)           18 dp folder glyph
//   section(c, title, body)         titled card; body fills the height left
//   row(c, click, selected, last, content)   clickable list row
//   field(c, editor, hint)          one-line text field around an Editor
//   iconColour(selected)            colour of a row's folder glyph
//   status(c, text, selected)       status text with a coloured dot
//   empty(c, text)                  wrapped, centred text of an empty list
//   emptyLayout(c, text)            the wrapped layout empty() draws
// Free drawing helpers: rrect / fillRR / strokeRR / fillRect (radii in dp).
// Layout pieces (flex, inset, list, ...) are in ui_layout.h.
//
// Lifecycle (see window.h for the shell's side):
//   newUI(app)               builds a state on app (window.h): fonts, shaper,
//                            metrics, appearance, palette. Shows nothing and
//                            needs no display.
//   showWindowWith(build)    showWindow with another builder (tests).
//   presentWindow()          main thread: raises, redraws and focuses the open
//                            window; what activating the application does on
//                            this platform.
//   activateApp(ui)          asks for that through ui.app.activate.
//   openUI()                 the open window's state, or null.
//   buildFrame(...)          one frame into Ops (the window and render mode).
//   installPalette(ui)       takes a palette handed over by the appearance poll.
//
// Lock discipline: openWindowMu (in ui_window.cpp) guards only the pointer to
// the open window; it is held while a new state is built and never while GTK
// is called, the engine is called or another lock is taken. UI::paletteMu
// guards only UI::nextPalette and is held only to copy it in or out. Every
// other field of UI is touched only on GTK's main thread.
#pragma once

#include "sync/error.h"
#include "sync/task.h"
#include "window/ui_input.h"
#include "window/ui_layout.h"
#include "window/ui_theme.h"
#include "window/window.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkIMContext GtkIMContext;
typedef struct _PangoLayout PangoLayout;
typedef struct _PangoFontDescription PangoFontDescription;

namespace qm {

enum class ButtonKind { Normal = 0, Primary = 1 };

inline constexpr auto kFlashLife = std::chrono::seconds(4);

struct UI {
    // What the window reads and starts (window.h); fixed for the state's life.
    WindowApp app;

    // GTK objects: made when the window opens, cleared when it is destroyed.
    GtkWidget* w = nullptr;     // the top-level window
    GtkWidget* area = nullptr;  // the drawing area that fills it
    GtkIMContext* im = nullptr;
    unsigned redrawTimer = 0;   // GLib source of the timed redraw, 0 if none

    std::unique_ptr<Shaper> shaper;
    std::string family;  // of the faces loadFaces gave: "Inter"
    Palette p;
    Metrics m;
    bool dark = false;

    ListState folderList, netList;
    std::map<std::string, Click> rowClicks, joinClicks;
    std::string selFolder, selNet;
    Click openBtn, stopBtn, addBtn, saveBtn, trashBtn;
    Switch login;
    Editor pass;
    bool passLoaded = false;
    std::string flash;
    Clock::time_point flashUntil{};
    bool titled = false;

    std::mutex paletteMu;
    std::optional<std::pair<bool, Palette>> nextPalette;  // guarded by paletteMu

    Input input;
    OneSlot done;  // fired once when the window is destroyed

    // Builds one frame; see the top of this file.
    std::function<void(UI&, Ctx&)> frame;

    // ---- widget kit ----
    std::unique_ptr<PangoFontDescription, void (*)(PangoFontDescription*)> fnt(Weight w) const;
    std::shared_ptr<PangoLayout> labelLayout(Ctx& c, std::string_view text, float sp, Weight w) const;
    Dims label(Ctx& c, std::string_view text, float sp, Weight w, Color col) const;
    Click& click(std::map<std::string, Click>& table, const std::string& key);
    void say(std::string msg, Clock::time_point now);
    Dims card(Ctx& c, const Widget& content) const;
    Dims button(Ctx& c, Click& cl, std::string_view text, ButtonKind kind) const;
    Dims toggle(Ctx& c, Switch& sw) const;
    Dims folderIcon(Ctx& c, Color col) const;
    Dims section(Ctx& c, std::string_view title, const Widget& body) const;
    Dims row(Ctx& c, Click& cl, bool selected, bool last, const Widget& content) const;
    Dims field(Ctx& c, Editor& ed, std::string_view hint) const;
    Color iconColour(bool selected) const;
    Dims status(Ctx& c, std::string_view text, bool selected) const;
    Dims empty(Ctx& c, std::string_view text) const;
    std::shared_ptr<PangoLayout> emptyLayout(Ctx& c, std::string_view text) const;
};

// Rounded rectangle from (0, 0) to size with its radius in dp, as a path on cr.
void rrect(const Ctx& c, cairo_t* cr, Size size, float radiusDp);
void fillRR(Ctx& c, Size size, float radiusDp, Color col);
// Outline of the same shape, `width` pixels wide, centred on the outline.
void strokeRR(Ctx& c, Size size, float radiusDp, int width, Color col);
void fillRect(Ctx& c, Rect r, Color col);

std::shared_ptr<UI> newUI(const WindowApp& app);
void showWindowWith(std::function<std::shared_ptr<UI>()> build);
void presentWindow();
void activateApp(const UI& ui);
void applyDarkTitleBar(bool dark);
std::shared_ptr<UI> openUI();
Ops buildFrame(UI& ui, Size size, float scale, Clock::time_point now, Host& host);
void installPalette(UI& ui);
// The end of a window: stops its poll, forgets it as the open window, and logs
// "window: " and the error when there is one.
void windowDestroyed(const std::shared_ptr<UI>& ui, const Error* err);

}  // namespace qm
