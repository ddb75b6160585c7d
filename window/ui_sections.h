// The four parts of the status window that the frame lays out from top to
// bottom: the header (peers line and flash message), the synced folders, the
// folders offered on the network, and the footer (passphrase, login switch,
// recovered files). Each draws what the frame read and decided in this frame
// and changes no state; their rows, buttons, field and switch report clicks
// and keys to the next frame.
#pragma once

#include "sync/engine.h"
#include "window/ui.h"

#include <memory>
#include <string>
#include <vector>

namespace qm {

Dims header(UI& ui, Ctx& c, const std::vector<std::string>& peers);
Dims syncedCard(UI& ui, Ctx& c, const std::vector<std::shared_ptr<FolderState>>& folders);
Dims networkCard(UI& ui, Ctx& c, const std::vector<NetFolder>& offers,
                 const std::vector<std::string>& peers);
Dims footer(UI& ui, Ctx& c);

}  // namespace qm
