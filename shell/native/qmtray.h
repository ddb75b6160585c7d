// The native tray part: the tray icon (an application indicator) with its
// GtkMenu, driven by the shell through four plain C functions.
//
// The functions may be called from any thread: they copy their input, queue
// the real work on the GLib main context and return at once. Everything else
// here runs on the main thread, inside GTK's main loop, in the order queued.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

extern "C" {
// Copies the PNG bytes; later creates the tray icon with that image and an
// empty menu.
void qmSetup(const void* bytes, int length);
// Copies the NUL-terminated UTF-8 menu specification; later stores it as
// pending and applies it unless the menu is showing.
void qmMenu(const char* items);
// Later ends GTK's main loop.
void qmQuit(void);
// Later raises and focuses the open status window, if any.
void qmActivate(void);
}

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkMenu GtkMenu;
typedef struct _GtkMenuItem GtkMenuItem;

namespace qm {

// The process's one tray icon. Every member is touched on the main thread
// only, so it needs no lock.
class QMTray {
public:
    AppIndicator* item = nullptr;        // the tray icon
    GtkMenu* menu = nullptr;             // its menu (one reference held)
    std::optional<std::string> pending;  // newest specification not yet applied
    bool open = false;                   // the menu is showing
    bool hosted = false;                 // a StatusNotifier host shows the icon

    // A menu item was chosen: reports its tag to the shell unless disabled.
    void clicked(GtkMenuItem* sender);
    // Replaces the menu's items by those of a specification.
    void applySpec(const std::string& items);
    // Applies and clears the pending specification, if any.
    void applyPending();
    // The menu is about to be shown.
    void menuNeedsUpdate();
    void menuWillOpen();
    void menuDidClose();
};

// Set by qmSetup's queued work; never replaced afterwards.
extern QMTray* trayInstance;

// The tag a menu item was given by applySpec.
int32_t menuItemTag(GtkMenuItem* item);

}  // namespace qm
