// Paths as the shell needs them: the user's folders, lexical cleaning and
// joining, and directory creation.
#pragma once

#include "sync/error.h"

#include <string>
#include <string_view>

namespace qm {

// $HOME; empty when it is not set.
std::string homeDir();
// The per-user configuration folder: $XDG_CONFIG_HOME when it is an absolute
// path, else the home folder joined with ".config"; empty when neither can be
// determined.
std::string userConfigDir();

// The shortest path equal to p by purely lexical processing: repeated "/"
// joined, "." elements dropped, ".." resolved against the element before it,
// no trailing "/" except for the root. An empty path becomes ".".
std::string cleanPath(std::string_view p);
// a and b joined with "/" and cleaned; an empty a or b is left out.
std::string joinPath(std::string_view a, std::string_view b);
// The last element of p after trailing "/" are removed; "/" for the root and
// "." for an empty path.
std::string baseName(std::string_view p);
// The path without its last element, cleaned ("/" for the root).
std::string dirName(std::string_view p);

// Creates path and any missing parents with the given mode (before the
// umask). An existing directory is no error.
Status makeDirs(const std::string& path, unsigned mode = 0755);

}  // namespace qm
