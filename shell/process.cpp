// The small process-wide services of the shell: errors shown to the user,
// the end of the process, refresh requests, the trash folder and opening
// folders.
#include "shell/shell.h"

#include "shell/dialog.h"
#include "sync/spawn.h"
#include "sync/fileio.h"
#include "sync/log.h"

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
    // The message may name a folder label or a computer that came from a peer.
    logLine("error shown: " + escapeText(message));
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

}  // namespace qm
