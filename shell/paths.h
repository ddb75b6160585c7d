// The user's folders, and the one path rule the shell needs beyond the sync
// core's path helpers (sync/fileio.h).
#pragma once

#include <string>
#include <string_view>

namespace qm {

// $HOME; empty when it is not set.
std::string homeDir();
// The per-user configuration folder: $XDG_CONFIG_HOME when it is an absolute
// path, else the home folder joined with ".config"; empty when neither can be
// determined.
std::string userConfigDir();

// The last element of p once trailing "/" are removed: "/" for the root and
// "." for an empty path.
std::string lastElement(std::string_view p);

}  // namespace qm
