// One pull: fetch a peer's index of a folder, pick and order what wins, and
// apply it item by item over one session.
#include "sync/engine.h"

#include "sync/log.h"
#include "sync/proto.h"

#include <algorithm>
#include <fmt/format.h>

namespace qm {

namespace {

bool dirTombstone(const Entry& e) { return e.Dir && e.Deleted; }

}  // namespace

void sortWork(std::vector<std::pair<std::string, Entry>>& items) {
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        bool ad = dirTombstone(a.second), bd = dirTombstone(b.second);
        if (ad != bd) return bd;  // everything else before directory tombstones
        if (ad) {
            auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
            auto da = depth(a.first), db = depth(b.first);
            if (da != db) return da > db;  // deepest first
        }
        return a.first < b.first;
    });
}

qm::Status Engine::pull(const std::shared_ptr<FolderState>& fs, const std::string& me, const Key& k,
                        const Peer& peer) {
    auto s = dial(peer.IP, peer.Port, me, peer.ID, k);
    if (!s) return fail(s.error());
    session& sess = **s;
    struct Closer {
        session& s;
        ~Closer() { s.close(); }
    } closer{sess};

    auto remote = sess.getIndex(fs->ID);
    if (!remote) return fail(remote.error());
    Files local = fs->snapshot();

    std::vector<std::pair<std::string, Entry>> work;
    for (auto& [rel, re] : *remote) {
        if (!safeRel(rel)) continue;
        auto it = local.find(rel);
        Entry le = it == local.end() ? Entry{.Deleted = true} : it->second;
        if (wants(re, le)) work.emplace_back(rel, re);
    }
    sortWork(work);

    qm::Status first;
    int applied = 0;
    for (size_t i = 0; i < work.size(); i++) {
        const auto& [rel, re] = work[i];
        setStatusOf(*fs, fmt::format("Syncing with {} ({} of {})", peer.Name, i + 1, work.size()));
        qm::Status r;
        if (re.Deleted) {
            r = fs->applyDelete(rel, re);
        } else if (re.Dir) {
            r = fs->applyDir(rel, re);
        } else {
            r = sess.getFile(fs->ID, rel, [&](Entry e, Reader& body) {
                e.Origin = re.Origin;
                return fs->receive(rel, e, body);
            });
        }
        if (r) {
            applied++;
            continue;
        }
        logf("[{}] {}: {}", escapeText(fs->Label), escapeText(rel), escapeText(r.error().text));
        if (first) first = fail(wrap(rel, r.error()));
        if (isConnError(r.error())) break;
    }
    saveIfRegistered(*fs);
    if (applied > 0) announce();
    return first;
}

}  // namespace qm
