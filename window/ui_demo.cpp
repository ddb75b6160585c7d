/*
 * Supplies sample folders, offers, peers and fixed status texts that the window shows instead of
 * the engine's whenever the QUILLMERE_DEMO environment variable is set to anything non-empty.
 */
#include "window/ui_demo.h"

#include <cstdlib>

namespace qm {

bool demoMode() {
    const char* v = std::getenv("QUILLMERE_DEMO");
    // An empty value counts as unset, the same as a missing variable.
    return v != nullptr && *v != '\0';
}

DemoData demoData() {
    const std::string home = kDemoHome;
    auto folder = [&](const char* id, const char* label, const std::string& path) {
        // Only the Folder record is filled in; the other constructor arguments are empty strings
        // or null.
        return std::make_shared<FolderState>(std::string(), Folder{id, label, path, ""},
                                             std::string(), nullptr);
    };
    auto offer = [](const char* id, const char* label, const char* from) {
        NetFolder nf;
        nf.ID = id;
        nf.Label = label;
        nf.From = from;
        return nf;
    };
    DemoData d;
    d.folders = {
        folder("d1", "Family Photos", home + "/Pictures/Family Photos"),
        folder("d2", "Household", home + "/Documents/Household"),
        folder("d3", "Desktop", home + "/Desktop"),
    };
    d.offers = {offer("n1", "Recipes", "Kitchen"), offer("n2", "Tax 2026", "Laptop")};
    d.peers = {"Kitchen", "Laptop"};
    return d;
}

std::string statusFor(const WindowApp& app, const std::string& id) {
    // In demo mode the engine is never asked: only ID d3 reads as syncing, and every other ID,
    // demo or not, reads as up to date.
    if (demoMode()) return id == "d3" ? "Syncing with Laptop (12 of 40)" : "Up to date";
    return app.status(id);
}

}  // namespace qm
