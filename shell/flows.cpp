// The four dialog flows: share a folder, join a folder offered by another
// computer, stop syncing a folder, set the passphrase. Each makes at most one
// change, through the engine, and only after its last question.
#include "shell/shell.h"
#include "shell/standins.h"

#include "shell/dialog.h"
#include "shell/paths.h"
#include "shell/safety.h"
#include "sync/utf8.h"
#include "sync/config.h"
#include "sync/fileio.h"

#include <fmt/format.h>

#include <mutex>

namespace qm {

namespace {

// Lock: dialogMu runs the flows one at a time, each from its first step to
// its last return. It is taken before the engine lock, never after it, and
// the flows hold no engine lock themselves.
std::mutex dialogMu;

// Where the folder choosers open: the home folder with its trailing "/", so
// that the chooser shows it rather than its parent.
std::string chooserStart() {
    std::string home = homeDir();
    if (home.empty()) return "/";
    return home.back() == '/' ? home : home + "/";
}

// The refusal from the admission rules or the engine, shown; true when the
// path may be used.
bool admitted(const std::string& path) {
    std::string message = checkPath(path, dataDir);
    if (message.empty()) message = engine->pathConflict(path);
    if (message.empty()) return true;
    showError(message);
    return false;
}

}  // namespace

void addFolder() {
    std::lock_guard lk(dialogMu);
    auto chosen = chooseFolder("Choose a folder to share with your other computers", chooserStart());
    if (!chosen || !admitted(*chosen)) return;
    std::string warning = sizeUp(*chosen);
    if (!warning.empty() &&
        ask("Quillmere", warning + "\n\nShare it anyway?", "Share it", "", "Cancel", Icon::Warning) !=
            Answer::OK)
        return;

    Folder f;
    f.ID = randomID();
    f.Label = cleanLabel(lastElement(*chosen));
    f.Path = *chosen;
    f.Rel = homeRel(*chosen);
    if (auto s = engine->AddFolder(f); !s) {
        showError(s.error().text);
        return;
    }
    showInfo("Quillmere", fmt::format("\"{}\" is now shared.\n\nOn each other computer, open {} and "
                                      "choose it under \"On the network\".",
                                      f.Label, "Quillmere"));
}

void joinFolder(NetFolder nf) {
    std::lock_guard lk(dialogMu);
    if (engine->HasFolder(nf.ID)) return;

    std::string path = defaultJoinPath(nf.Label, nf.Rel);
    Answer a = ask("Quillmere",
                   fmt::format("Sync \"{}\" (shared by {}) to this computer?\n\nIt will live here:\n{}",
                               nf.Label, nf.From, path),
                   "Sync it here", "Choose another place\u2026", "Not now", Icon::Question);
    if (a == Answer::Cancel) return;
    if (a == Answer::Extra) {
        auto chosen = chooseFolder(fmt::format("Choose where \"{}\" should go", nf.Label), chooserStart());
        if (!chosen) return;
        std::string label = cleanLabel(nf.Label);
        if (equalFold(lastElement(*chosen), label)) {
            path = *chosen;
        } else {
            Answer where = ask("Quillmere",
                               fmt::format("Put the files inside a new folder called \"{}\" in:\n{}\n\nor "
                                           "directly into that folder?",
                                           label, *chosen),
                               "New folder inside it", "Directly into it", "Cancel", Icon::None);
            if (where == Answer::Cancel) return;
            path = where == Answer::OK ? joinPath(*chosen, label) : *chosen;
        }
    }

    if (!admitted(path)) return;
    std::string contents = describeContents(path);
    if (!contents.empty() &&
        ask("Quillmere", fmt::format("{}\n\n{}\n\nContinue?", path, contents), "Continue", "", "Cancel",
            Icon::Warning) != Answer::OK)
        return;

    Folder f;
    f.ID = nf.ID;
    f.Label = nf.Label;
    f.Path = path;
    f.Rel = homeRel(path);
    if (auto s = engine->AddFolder(f); !s) showError(s.error().text);
}

void stopFolder(std::shared_ptr<FolderState> fs) {
    std::lock_guard lk(dialogMu);
    std::string text = fmt::format(
        "Stop syncing \"{}\" on this computer?\n\nThe files stay where they are ({}) and nothing is "
        "deleted anywhere. The folder keeps syncing between the other computers.",
        fs->Label, fs->Path);
    if (ask("Quillmere", text, "Stop syncing", "", "Keep syncing", Icon::None) != Answer::OK) return;
    // The folder has stopped either way; unsaved, it would come back at the
    // next start without a word, so the user hears of it.
    if (auto removed = engine->RemoveFolder(fs->ID); !removed)
        showError(fmt::format("Could not save the settings: {}\n\n\"{}\" has stopped syncing for now, but "
                              "may sync again after Quillmere restarts.",
                              removed.error().text, fs->Label));
}

void setPassphrase(bool firstRun) {
    std::lock_guard lk(dialogMu);
    std::string text =
        "Type the same passphrase on every computer that should share folders.\n\nLeave it blank to let any "
        "Quillmere on your local network connect.";
    if (firstRun) text = "Welcome to Quillmere.\n\n" + text;
    // The stored passphrase is read under the engine lock (the window's field
    // may store one meanwhile) and shown masked: it is a secret, so the entry
    // gets stand-ins for its characters, never the passphrase itself.
    std::string stored = engine->passphrase();
    auto typed = askText("Quillmere passphrase", text, standIns(stored), "Save", true);
    if (typed) typed = restoreStandIns(*typed, stored);
    if (!typed) {
        // A cancelled first run still counts as set up.
        if (firstRun) (void)engine->SetPassphrase(stored);
        return;
    }
    if (auto s = engine->SetPassphrase(trimPassphrase(*typed)); !s)
        showError("Could not save the passphrase: " + s.error().text);
}

}  // namespace qm
