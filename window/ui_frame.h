// One frame of the status window: the input gathered since the previous
// frame and what it asks for, the engine's lists read afresh, the selection,
// the layout of the whole window and the redraw that ends a flash message.
//
// Everything runs on the task that draws the window, through the window's
// WindowApp (window.h). The engine's views, saving the passphrase, opening a
// folder and switching the login item run synchronously; sharing, joining and
// stopping a folder ask questions in dialogs and return at once.
#pragma once

#include "window/ui.h"

namespace qm {

// Builds one frame into c (the slot UI::frame).
void frame(UI& ui, Ctx& c);

// Stores the passphrase field's text (trimmed, cut to 200 bytes on a
// character boundary) and says how that went in the flash message.
void savePassphrase(UI& ui, Clock::time_point now);

}  // namespace qm
