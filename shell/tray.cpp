#include "shell/tray.h"

#include "assets/assets.h"
#include "shell/native/qmtray.h"
#include "shell/shell.h"
#include "sync/log.h"
#include "window/window.h"

#include <gtk/gtk.h>

#include <atomic>
#include <thread>

namespace qm {

namespace {
// Set once the main loop has ended: the refresh task then returns.
std::atomic<bool> trayDone{false};
}  // namespace

void runTray() {
    if (!gtk_init_check(nullptr, nullptr)) {
        // Said in the log and on standard error, where GTK would only warn.
        const char* display = std::getenv("DISPLAY");
        logf("cannot open display {}", display && *display ? display : "(DISPLAY is not set)");
        std::fflush(nullptr);
        std::_Exit(1);
    }
    auto icon = assets::trayIcon();
    qmSetup(icon.data(), static_cast<int>(icon.size()));
    std::thread refresher(refreshLoop);
    requestRefresh();
    afterTrayReady();
    // The tray's queued work runs in here; only Quit ends the loop, after
    // shutdown has stopped the engine and saved its indexes.
    gtk_main();
    trayDone = true;
    requestRefresh();
    refresher.join();
}

void refreshLoop() {
    serveRefreshes(
        refreshCh(),
        [] {
            rebuildMacMenu();
            requestWindowRefresh();
        },
        &trayDone);
}

void rebuildMacMenu() {
    MenuState s;
    s.peers = engine->PeerNames();
    s.folders = engine->Folders().size();
    s.login = autostartEnabled();
    std::string spec = menuSpec(s);
    qmMenu(spec.c_str());
}

}  // namespace qm
