#include "shell/tray.h"

#include <glib.h>

#include <fmt/format.h>

namespace qm {

namespace {

// A peer name made safe for the specification: control characters (below
// U+0020 and U+007F, among them the separators and NUL) are removed, and
// anything that is not UTF-8 becomes U+FFFD, since the native part drops a
// specification that is not valid UTF-8.
std::string cleanName(const std::string& name) {
    std::string kept;
    for (unsigned char c : name)
        if (c >= 0x20 && c != 0x7F) kept += static_cast<char>(c);
    gchar* valid = g_utf8_make_valid(kept.data(), static_cast<gssize>(kept.size()));
    std::string out = valid;
    g_free(valid);
    return out;
}

void appendRecord(std::string& menu, int id, bool enabled, const std::string& title) {
    menu += fmt::format("{}\x1f{}\x1f{}\x1e", id, enabled ? "1" : "0", title);
}

}  // namespace

std::string statusLine(const std::vector<std::string>& peers, size_t folders) {
    std::string line;
    if (peers.empty()) {
        line = "No other computers found yet";
    } else {
        line = "Online with ";
        for (size_t i = 0; i < peers.size(); i++) {
            if (i > 0) line += ", ";
            line += cleanName(peers[i]);
        }
    }
    if (folders >= 1) line += fmt::format("  \u00b7  {} folder{}", folders, folders > 1 ? "s" : "");
    return line;
}

std::string menuSpec(const MenuState& s) {
    std::string menu;
    appendRecord(menu, 1, true, "Open Quillmere\u2026");
    appendRecord(menu, 0, false, "");
    appendRecord(menu, 2, false, statusLine(s.peers, s.folders));
    appendRecord(menu, 0, false, "");
    appendRecord(menu, 3, true, "Share a Folder from This Computer\u2026");
    appendRecord(menu, 4, true, "Set Passphrase\u2026");
    appendRecord(menu, 5, true, "Recovered Files\u2026");
    appendRecord(menu, 6, true, s.login ? "\u2713 Open at Login" : "Open at Login");
    appendRecord(menu, 0, false, "");
    appendRecord(menu, 7, true, "Quit Quillmere");
    return menu;
}

}  // namespace qm
