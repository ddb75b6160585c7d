// The status window, as the program that opens it sees it.
//
// The window knows nothing of the program around it beyond WindowApp: the
// engine's views that every frame reads afresh, and the actions that its
// buttons, field and switch start. The shell fills one in from its engine and
// its dialog flows; tests hand in stand-ins.
#pragma once

#include "sync/engine.h"
#include "sync/error.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm {

struct WindowApp {
    // ---- views: called on the window's main thread, once or more per frame ----
    // The synced folders in list order; the window reads only ID, Label, Path.
    std::function<std::vector<std::shared_ptr<FolderState>>()> folders;
    // The folders other computers offer that are not synced here.
    std::function<std::vector<NetFolder>()> offers;
    // The names of the computers online.
    std::function<std::vector<std::string>()> peers;
    // The status text of a synced folder.
    std::function<std::string(const std::string& folderID)> status;
    // The stored passphrase, which fills the field at the first frame.
    std::function<std::string()> passphrase;

    // ---- actions ----
    // Share, join and stop ask questions in dialogs: each starts a task of its
    // own and returns at once, and that task reports its own failures in
    // dialogs.
    std::function<void()> share;
    std::function<void(NetFolder offer)> join;
    std::function<void(std::shared_ptr<FolderState> folder)> stop;
    // Stores typed text as the passphrase (trimmed and cut as the shell's
    // dialog does); the text stored, or the error of the save.
    std::function<Result<std::string>(const std::string& typed)> setPassphrase;
    // The login item: whether it is on, and switching it.
    std::function<bool()> loginItem;
    std::function<Status(bool on)> setLoginItem;
    // Opens a folder, or the recovered files, in the file manager; no wait.
    std::function<void(const std::string& path)> open;
    std::function<void()> openTrash;
    // Brings the application, and with it the open window, to the front.
    std::function<void()> activate;
};

// Opens the status window on app, or raises and activates the open one.
// Safe from any task.
void showWindow(const WindowApp& app);
// Asks the open window (if any) to draw a new frame. Safe from any task.
void requestWindowRefresh();
// Draws the window on app's state into a PNG file.
Status renderWindow(const std::string& path, const WindowApp& app);

}  // namespace qm
