// The window's own words: section titles, empty-list texts, labels and the
// peers line, chosen by flavour and by what the lists hold.
#pragma once

#include "sync/engine.h"

#include <string>
#include <vector>

namespace qm {

// "No other computers found yet", or "Online with " and the names joined by
// ", " and a final " and ", in the order given.
std::string peersLine(const std::vector<std::string>& peers);

// The login switch's label for the flavour.
std::string loginLabel(bool mac);

// What the network section shows in place of its list; empty when there are
// offers, which are then listed whatever the peers list holds.
std::string networkEmptyText(const std::vector<NetFolder>& offers,
                             const std::vector<std::string>& peers);

// The second line of an offer's row.
std::string sharedBy(const NetFolder& offer);

// The synced-folders section's title, in both flavours.
inline constexpr const char* kSyncedTitle = "Synced on this computer";
inline constexpr const char* kNoFolders =
    "No folders yet. Share one from this computer, or pick one from the network below.";
inline constexpr const char* kNetworkTitle = "On the network";
inline constexpr const char* kNetworkHint =
    "Pick a folder and it lands in the same place as on the other computer unless you "
    "choose otherwise.";
inline constexpr const char* kPassHint = "blank means open to this network";

// Flash messages.
inline constexpr const char* kPassSaved = "Passphrase saved.";
inline constexpr const char* kPassCleared =
    "Passphrase cleared. Any Quillmere on this network can connect.";
inline constexpr const char* kPassFailed = "Could not save the passphrase: ";
inline constexpr const char* kLoginFailed = "Could not change the login setting: ";

}  // namespace qm
