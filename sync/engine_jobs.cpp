// How beacons become sync jobs: first sight of a peer, the back-off gate, the
// coalescing job queue with one worker per (peer, folder), and the outcome of
// each sync.
#include "sync/engine.h"

#include "sync/log.h"

#include <fmt/format.h>

namespace qm {

std::string jobKey(const job& j) { return j.peer + "|" + j.folder; }

Duration backoff(int fails) {
    return std::chrono::seconds(5) * (1 << std::min(fails, 5));
}

std::string minSec(Duration d) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    if (s < 60) return fmt::format("{}s", s);
    return fmt::format("{}m{}s", s / 60, s % 60);
}

bool isConnError(const Error& e) {
    // By kind alone: the text may hold anything, a local path with
    // "transfer:" in it or a peer's refusal included.
    switch (e.kind) {
    case ErrKind::Net:
    case ErrKind::Eof:
    case ErrKind::UnexpectedEof:
    case ErrKind::Frame:
    case ErrKind::Transfer:
        return true;
    case ErrKind::Other:
    case ErrKind::Auth:
        return false;
    }
    return false;
}

void Engine::notifyPeer(Peer p) {
    std::vector<job> jobs;
    {
        std::lock_guard lk(mu);
        auto& ps = peers[p.ID];
        if (!ps) {
            ps = std::make_shared<peerState>();
            logf("found {} at {}:{} with {} folders", quote(p.Name), p.IP, p.Port, p.Folders.size());
        }
        if (Clock::now() < ps->failUntil) return;
        for (const FolderInfo& f : p.Folders) {
            if (!folders.contains(f.ID)) continue;
            auto it = ps->synced.find(f.ID);
            if ((it == ps->synced.end() ? 0 : it->second) == f.Gen) continue;
            jobs.push_back({p.ID, f.ID, f.Gen});
        }
    }
    for (job& j : jobs) enqueue(std::move(j));
}

void Engine::enqueue(job j) {
    std::string key = jobKey(j);
    {
        std::lock_guard lk(jobMu);
        pending[key] = std::move(j);
        if (running[key]) return;
        running[key] = true;
    }
    auto self = shared_from_this();
    go([self, key] { self->worker(key); });
}

void Engine::worker(const std::string& key) {
    for (;;) {
        job j;
        {
            std::lock_guard lk(jobMu);
            auto it = pending.find(key);
            if (it == pending.end()) {
                running.erase(key);
                return;
            }
            j = std::move(it->second);
            pending.erase(it);
        }
        syncWith(j);
    }
}

void Engine::syncWith(const job& j) {
    std::shared_ptr<FolderState> fs;
    std::shared_ptr<peerState> ps;
    std::string me;
    Key k;
    {
        std::lock_guard lk(mu);
        if (auto it = folders.find(j.folder); it != folders.end()) fs = it->second;
        if (auto it = peers.find(j.peer); it != peers.end()) ps = it->second;
        me = cfg.DeviceID;
        k = key;
    }
    auto lookup = resolve.load();
    if (!fs || !ps || !lookup) return;
    std::optional<Peer> peer = (*lookup)(j.peer);
    if (!peer) return;

    qm::Status result = pull(fs, me, k, *peer);

    Duration wait{};
    {
        std::lock_guard lk(mu);
        bool live = stillRegistered(*fs);
        if (!result) {
            ps->fails++;
            wait = backoff(ps->fails);
            ps->failUntil = Clock::now() + wait;
            if (live) status[fs->ID] = "Problem talking to " + peer->Name + ": " + result.error().text;
        } else {
            ps->fails = 0;
            if (live) {
                ps->synced[fs->ID] = j.gen;
                status[fs->ID] = "Up to date";
            }
        }
    }
    if (!result)
        logf("[{}] sync with {} failed: {} (retry in {})", escapeText(fs->Label), quote(peer->Name),
             escapeText(result.error().text), minSec(wait));
    update();
}

}  // namespace qm
