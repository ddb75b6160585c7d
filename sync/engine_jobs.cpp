// How beacons become sync jobs: first sight of a peer, the back-off gate, the
// coalescing job queue with one worker per (peer, folder), and the outcome of
// each sync.
#include "sync/engine.h"

#include "sync/conn.h"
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
        ps->lastSeen = Clock::now();
        if (Clock::now() < ps->failUntil) return;
        for (const FolderInfo& f : p.Folders) {
            if (!folders.contains(f.ID)) continue;
            auto it = ps->synced.find(f.ID);
            if ((it == ps->synced.end() ? 0 : it->second) == f.Gen) continue;
            jobs.push_back({p.ID, f.ID, f.Gen, hostPort(p.IP, p.Port)});
        }
    }
    for (job& j : jobs) enqueue(std::move(j));
}

void Engine::enqueue(job j) {
    std::string key = jobKey(j);
    {
        std::lock_guard lk(jobMu);
        if (stopping.stopped()) return;
        if (auto it = pending.find(key); it != pending.end()) {
            // Waiting already, or the follow-up of the running sync: the
            // newer job takes its place.
            it->second = std::move(j);
            return;
        }
        if (running.contains(key)) {
            pending.emplace(key, std::move(j));  // its worker takes it next
            return;
        }
        auto& mine = waiting[j.from];
        if (pending.size() >= kMaxQueuedJobs) {
            // Full: the address with the most jobs waiting gives up its newest,
            // unless that is this job's own address. Its peer's next beacon
            // queues it again.
            auto most = waiting.end();
            for (auto it = waiting.begin(); it != waiting.end(); ++it)
                if (most == waiting.end() || it->second.size() > most->second.size()) most = it;
            if (most == waiting.end() || most->second.size() <= mine.size() + 1) {
                if (mine.empty()) waiting.erase(j.from);
                return;
            }
            pending.erase(most->second.back());
            most->second.pop_back();
        }
        mine.push_back(key);
        pending.emplace(key, std::move(j));
    }
    jobCv.notify_one();
}

bool Engine::takeJob(job& j, std::string& key, std::string& addr) {
    if (waiting.empty()) return false;
    // Round robin: the first free address after the one served last.
    auto start = waiting.upper_bound(lastTurn);
    for (size_t n = 0, all = waiting.size(); n < all; n++, ++start) {
        if (start == waiting.end()) start = waiting.begin();
        if (pulling.contains(start->first)) continue;
        addr = start->first;
        key = std::move(start->second.front());
        start->second.pop_front();
        if (start->second.empty()) waiting.erase(start);
        auto it = pending.find(key);
        j = std::move(it->second);
        pending.erase(it);
        running[key] = true;
        pulling.insert(addr);
        lastTurn = addr;
        return true;
    }
    return false;
}

void Engine::worker() {
    for (;;) {
        job j;
        std::string key, addr;
        {
            std::unique_lock lk(jobMu);
            jobCv.wait(lk, [&] { return stopping.stopped() || takeJob(j, key, addr); });
            if (stopping.stopped()) return;
        }
        // Jobs of this key queued meanwhile run right after, on this worker.
        for (;;) {
            syncWith(j);
            std::lock_guard lk(jobMu);
            auto it = pending.find(key);
            if (it == pending.end() || stopping.stopped()) {
                running.erase(key);
                pulling.erase(addr);
                jobCv.notify_all();  // the address is free again
                break;
            }
            j = std::move(it->second);
            pending.erase(it);
        }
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
    if (stopping.stopped()) return;  // cut short by Stop: not the peer's failure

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
        logf("[{}] sync with {} failed: {} (retry in {})", escapeText(fs->Label), escapeText(peer->Name),
             escapeText(result.error().text), minSec(wait));
    update();
}

void Engine::forgetPeers() {
    auto now = Clock::now();
    auto quiet = [&](const peerState& ps) {
        return now - ps.lastSeen > times.forgetPeer && now >= ps.failUntil;
    };
    std::vector<std::string> ids;
    {
        std::lock_guard lk(mu);
        for (auto& [id, ps] : peers)
            if (quiet(*ps)) ids.push_back(id);
    }
    if (ids.empty()) return;
    {
        // A peer with a job waiting or running stays: the job needs it.
        std::lock_guard lk(jobMu);
        auto hasJob = [](const auto& table, const std::string& prefix) {
            auto it = table.lower_bound(prefix);
            return it != table.end() && it->first.starts_with(prefix);
        };
        std::erase_if(ids, [&](const std::string& id) {
            std::string prefix = id + "|";
            return hasJob(pending, prefix) || hasJob(running, prefix);
        });
    }
    // A beacon since the first look makes the peer stay (its job, if any,
    // was queued after lastSeen moved).
    std::lock_guard lk(mu);
    for (const auto& id : ids) {
        auto it = peers.find(id);
        if (it != peers.end() && quiet(*it->second)) peers.erase(it);
    }
}

}  // namespace qm
