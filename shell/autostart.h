// The login item: an XDG autostart entry, whose presence makes the desktop
// start the program when the user logs in.
#pragma once

#include <string>

namespace qm {

inline constexpr const char* kAgentLabel = "com.brenik.quillmere";

// The autostart entry that starts program, with no arguments, at login.
std::string autostartEntry(const std::string& program);

}  // namespace qm
