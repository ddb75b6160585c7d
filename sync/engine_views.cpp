// The engine's views for the menu and the window, and the path-conflict
// sentences of the share and join flows.
#include "sync/engine.h"

#include "sync/discovery.h"
#include "sync/fileio.h"
#include "sync/utf8.h"

#include <fmt/format.h>
#include <set>
#include <algorithm>

namespace qm {

namespace {

// Computes each label's lowerText key once and moves each element into a key/element pair. It
// sorts by key alone and moves the elements back. std::sort is not stable, so labels with equal
// keys may come out in any order.
template <class T, class Label>
void sortByLabel(std::vector<T>& v, Label label) {
    std::vector<std::pair<std::string, T>> keyed;
    keyed.reserve(v.size());
    // std::move is only a cast: x is moved inside emplace_back, after label(x) has already been
    // read into the key.
    for (auto& x : v) keyed.emplace_back(lowerText(label(x)), std::move(x));
    std::sort(keyed.begin(), keyed.end(), [](auto& a, auto& b) { return a.first < b.first; });
    v.clear();
    for (auto& [k, x] : keyed) v.push_back(std::move(x));
}

}  // namespace

std::vector<std::shared_ptr<FolderState>> Engine::Folders() {
    std::vector<std::shared_ptr<FolderState>> out;
    {
        // Only the shared_ptrs are copied under the engine lock. Sorting runs after it is
        // released, and the copies keep each state alive even if the engine drops it.
        std::lock_guard lk(mu);
        for (auto& [id, fs] : folders) out.push_back(fs);
    }
    sortByLabel(out, [](const std::shared_ptr<FolderState>& fs) -> const std::string& { return fs->Label; });
    return out;
}

// Returns a sentence for the first folder, in label order, that equals path, holds it or lies
// inside it; "" when none does. For example, path "/home/a/b" against a folder at "/home/a" gives
// the "inside" sentence.
std::string Engine::pathConflict(const std::string& path) {
    std::string clean = cleanPath(path);
    std::string p = lowerText(clean);
    for (const auto& f : Folders()) {
        std::string qClean = cleanPath(f->Path);
        std::string q = lowerText(qClean);
        if (equalFold(clean, qClean)) return fmt::format("That folder is already synced as \"{}\".", f->Label);
        if (pathInside(p, q)) return fmt::format("That folder is inside \"{}\", which is already synced.", f->Label);
        if (pathInside(q, p)) return fmt::format("That folder contains \"{}\", which is already synced.", f->Label);
    }
    return "";
}

std::vector<NetFolder> Engine::NetworkFolders() {
    std::vector<NetFolder> out;
    auto d = discovery();
    if (!d) return out;
    std::set<std::string> taken;
    for (const Peer& p : d->Peers()) {
        for (const FolderInfo& f : p.Folders) {
            // Each ID is taken from the first peer, in Peers() order, that lists it; later peers'
            // copies of it are skipped.
            if (taken.contains(f.ID) || HasFolder(f.ID)) continue;
            taken.insert(f.ID);
            NetFolder nf;
            // Assigns only nf's FolderInfo part; From is set on the next line.
            static_cast<FolderInfo&>(nf) = f;
            nf.From = p.Name;
            out.push_back(std::move(nf));
        }
    }
    sortByLabel(out, [](const NetFolder& f) -> const std::string& { return f.Label; });
    return out;
}

std::vector<std::string> Engine::PeerNames() {
    std::vector<std::string> out;
    auto d = discovery();
    if (!d) return out;
    for (const Peer& p : d->Peers()) out.push_back(p.Name);
    // Sorted by raw byte order, not by sortByLabel, and duplicate names are kept.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace qm
