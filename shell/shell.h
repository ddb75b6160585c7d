// The application shell: process-wide state and the operations that the
// tray menu calls and that windowApp hands to the status window.
#pragma once

#include "sync/engine.h"
#include "sync/error.h"
#include "sync/task.h"
#include "window/window.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qm {

// Set once by start-up on the main thread before any other task exists, and
// never changed afterwards: read them from any task without a lock.
extern std::string dataDir;
extern std::shared_ptr<Engine> engine;
// The -window option: open the window at start (read by afterTrayReady).
extern bool openWindowAtStart;
// Whether the settings loaded at start mark setup as done (read by
// afterTrayReady, which so takes no engine lock on the main thread).
extern bool setupDoneAtStart;

// Start-up, log, lock and exit.
void setupLogging();
bool acquireLock(const std::string& dir);
[[noreturn]] void fatal(const std::string& message);
// Logs message, shows it in an error dialog titled "Quillmere", returns once dismissed.
void showError(const std::string& message);
// Quit: stops the engine and logs "stopped".
void shutdown();
// Asks the refresh task for a menu rebuild and window redraw; never blocks.
void requestRefresh();
// The one-slot queue behind requestRefresh.
OneSlot& refreshCh();
// The data directory's "trash" folder, created when missing.
std::string trashPath();
// Opens a folder in the file manager (xdg-open); does not wait.
void openPath(const std::string& path);
// Called by runTray once the tray is set up: the first-run or -window task.
void afterTrayReady();

// Dialog flows; each runs under the dialog lock and blocks its caller (run
// them as tasks of their own, never on the main thread or in a frame).
void addFolder();
void joinFolder(NetFolder nf);
void stopFolder(std::shared_ptr<FolderState> fs);
void setPassphrase(bool firstRun);

// What both places that set the passphrase (the dialog and the window's field)
// store for typed text: white space trimmed from both ends, then at most the
// first kMaxPassphrase bytes, never ending inside a UTF-8 character.
inline constexpr size_t kMaxPassphrase = 200;
std::string trimPassphrase(std::string_view typed);

// The login item.
std::string agentPath();
bool autostartEnabled();
Status setAutostart(bool on);

// What the status window reads and starts: the engine's views, the dialog
// flows (each started as a task), the passphrase, the login item, opening
// folders and activating the application. Hand it to showWindow and
// renderWindow.
WindowApp windowApp();

// The tray: sets up the icon, starts the refresh task and runs GTK's main
// loop on the main thread; returns once Quit has ended that loop and the
// refresh task has ended.
void runTray();

}  // namespace qm

// Called by the native tray part on the main thread when an item is chosen.
extern "C" void qmTrayClicked(int32_t id);
