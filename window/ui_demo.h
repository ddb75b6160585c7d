// Demo mode: a fixed set of sample folders, offers, peers and status texts
// that the window shows in place of the engine's, for pictures of the window
// made without other computers or real folders.
#pragma once

#include "sync/engine.h"
#include "sync/folder.h"
#include "window/window.h"

#include <memory>
#include <string>
#include <vector>

namespace qm {

// The home folder that the demo folders live in.
inline constexpr const char* kDemoHome = "/home/robin";

// True when QUILLMERE_DEMO has a non-empty value; read anew at every call.
bool demoMode();

struct DemoData {
    // ID, Label and Path only; no index, no task, unknown to the engine.
    std::vector<std::shared_ptr<FolderState>> folders;
    std::vector<NetFolder> offers;
    std::vector<std::string> peers;
};

// Fresh lists holding the demo records.
DemoData demoData();

// A synced folder's status text: the demo text in demo mode, else app's.
std::string statusFor(const WindowApp& app, const std::string& id);

}  // namespace qm
