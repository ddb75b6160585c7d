// The user's folders beyond the home folder (homeDir, sync/config.h), and the
// one path rule the shell needs beyond the sync core's path helpers
// (sync/fileio.h).
#pragma once

#include "sync/config.h"

#include <string>
#include <string_view>

namespace qm {

// The per-user configuration folder: $XDG_CONFIG_HOME when it is an absolute
// path, else the home folder joined with ".config"; empty when neither can be
// determined.
std::string userConfigDir();

// The last element of p once trailing "/" are removed: "/" for the root and
// "." for an empty path.
std::string lastElement(std::string_view p);

}  // namespace qm
