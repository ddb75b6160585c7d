// The status window, as the shell sees it.
#pragma once

#include "sync/error.h"

#include <string>

namespace qm {

// Opens the status window, or raises and activates it when it is open.
// Safe from any task.
void showWindow();
// Asks the open window (if any) to draw a new frame. Safe from any task.
void requestWindowRefresh();
// Draws the window with the current engine state into a PNG file.
Status renderWindow(const std::string& path);

}  // namespace qm
