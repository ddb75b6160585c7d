// The login item: a file whose presence makes the desktop start the program
// when the user logs in. On Linux it is an XDG autostart entry; on macOS the
// same rules hold for a per-user launch agent.
#pragma once

#include <string>

namespace qm {

inline constexpr const char* kAgentLabel = "com.brenik.quillmere";

// The autostart entry that starts program, with no arguments, at login.
std::string autostartEntry(const std::string& program);
// The launch agent property list that starts program at login on macOS.
std::string launchAgentPlist(const std::string& label, const std::string& program);

}  // namespace qm
