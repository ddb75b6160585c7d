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

void sortWork(std::vector<const Files::value_type*>& items) {
    std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) {
        bool ad = dirTombstone(a->second), bd = dirTombstone(b->second);
        if (ad != bd) return bd;  // everything else before directory tombstones
        if (ad) {
            auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
            auto da = depth(a->first), db = depth(b->first);
            if (da != db) return da > db;  // deepest first
        }
        return a->first < b->first;
    });
}

qm::Status Engine::pull(const std::shared_ptr<FolderState>& fs, const std::string& me, const Key& k,
                        const Peer& peer) {
    auto s = dial(peer.IP, peer.Port, me, peer.ID, k, &stopping);
    if (!s) return fail(s.error());
    session& sess = **s;
    struct Closer {
        session& s;
        ~Closer() { s.close(); }
    } closer{sess};

    // The peer's entries are weighed against the local index as they
    // arrive, so that only the winners are kept.
    Files wanted;
    auto got = sess.getIndex(fs->ID, [&](std::string rel, Entry re) {
        if (safeRel(rel) && fs->peerWins(rel, re)) wanted.insert_or_assign(std::move(rel), std::move(re));
        else wanted.erase(rel);
    });
    if (!got) return fail(got.error());

    // The work list points into wanted: the entries are held once.
    std::vector<const Files::value_type*> work;
    work.reserve(wanted.size());
    for (const auto& item : wanted) work.push_back(&item);
    sortWork(work);

    qm::Status first;
    int applied = 0;
    for (size_t i = 0; i < work.size() && !stopping.stopped(); i++) {
        const auto& [rel, re] = *work[i];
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
        logf("[{}] {}: {}", fs->Label, rel, r.error().text);
        if (first) first = fail(wrap(rel, r.error()));
        if (isConnError(r.error())) break;
    }
    saveIfRegistered(*fs);
    if (applied > 0) announce();
    return first;
}

}  // namespace qm
