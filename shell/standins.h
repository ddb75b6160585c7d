// Stand-ins for a secret shown in a hidden entry.
//
// zenity can preset its entry only through its command line, which every
// local user can read (/proc/<pid>/cmdline). So the stored passphrase never
// goes there: the hidden entry is preset with one stand-in character per
// character of the passphrase instead, each a distinct private-use character,
// and the entry shows the same number of bullets. In the text that comes back
// each stand-in is replaced by the character it stands for, so whatever the
// user does with the hidden text (keeps it, adds to it, deletes part of it,
// replaces it) gives what the same keys would have given on the real text.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// One stand-in per character of secret (a byte that is not valid UTF-8 counts
// as one character).
std::string standIns(std::string_view secret);

// typed with every stand-in of secret replaced by the character it stands for.
std::string restoreStandIns(std::string_view typed, std::string_view secret);

}  // namespace qm
