// Process-wide state and the small services of the shell: errors shown to
// the user, refresh requests, the trash folder, opening folders, and what
// happens once the tray is ready.
#include "shell/shell.h"

#include "shell/dialog.h"
#include "shell/spawn.h"
#include "sync/fileio.h"
#include "sync/log.h"
#include "window/window.h"

#include <cstdio>

#include <unistd.h>

namespace qm {

void fatal(const std::string& message) {
    logLine(message);
    showErrorDialog("Quillmere", message);
    std::fflush(nullptr);
    // The engine's tasks may still run: end the process without running
    // destructors under them.
    _exit(1);
}

void showError(const std::string& message) {
    logLine("error shown: " + message);
    showErrorDialog("Quillmere", message);
}

void shutdown() {
    engine->Stop();
    logLine("stopped");
}

OneSlot& refreshCh() {
    static OneSlot slot;
    return slot;
}

void requestRefresh() { refreshCh().put(); }

std::string trashPath() {
    std::string p = joinPath(dataDir, "trash");
    (void)mkdirAll(p, 0755);
    return p;
}

void openPath(const std::string& path) {
    auto pid = startProgram({"xdg-open", path});
    if (!pid) {
        logf("open {}: {}", path, pid.error().text);
        return;
    }
    // Reap the child in the background so that no zombie is left behind.
    go([p = *pid] { waitProgram(p); });
}

void afterTrayReady() {
    if (!engine->setupDone()) {
        go([] {
            setPassphrase(true);
            showWindow();
        });
    } else if (openWindowAtStart) {
        go(showWindow);
    }
}

}  // namespace qm
