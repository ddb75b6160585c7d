/*
 * Builds the window's variable texts from the peers and offers lists, with wording that also
 * depends on the flavour.
 */
#include "window/ui_texts.h"

namespace qm {

std::string peersLine(const std::vector<std::string>& peers) {
    if (peers.empty()) return "No other computers found yet";
    std::string s = "Online with ";
    for (size_t i = 0; i < peers.size(); i++) {
        // Each peer after the first is preceded by ", ", except the last, which gets " and ": {A,
        // B, C} gives "Online with A, B and C", and {A, B} gives "Online with A and B".
        if (i > 0) s += i + 1 == peers.size() ? " and " : ", ";
        s += peers[i];
    }
    return s;
}

std::string loginLabel(bool mac) { return mac ? "Open at login" : "Start when I sign in"; }

std::string networkEmptyText(const std::vector<NetFolder>& offers,
                             const std::vector<std::string>& peers) {
    // The function returns an empty string when there are offers, so the peers list only matters
    // when there are none.
    if (!offers.empty()) return "";
    if (peers.empty()) return "Folders shared by your other computers will appear here while they are on.";
    return "Your other computers are online but are not sharing any folders you don't already have.";
}

std::string sharedBy(const NetFolder& offer) { return "Shared by " + offer.From; }

}  // namespace qm
