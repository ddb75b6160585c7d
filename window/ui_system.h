// The system's appearance and accent colour, read from the desktop settings
// with `gsettings get org.gnome.desktop.interface ...` (run as a child process
// with an argument vector, never through a shell).
//
//   systemDark()    QUILLMERE_THEME "dark"/"light" (any letter case) decides;
//                   else dark when color-scheme's output contains "dark";
//                   a failing command gives light.
//   systemAccent()  accent-color mapped to the colours below; anything else or
//                   a failing command gives #007AFFFF.
//
// Both start a child process at every call and are safe from any task.
#pragma once

#include "window/ui_theme.h"

#include <optional>
#include <string>
#include <vector>

namespace qm {

bool systemDark();
Color systemAccent();

}  // namespace qm
