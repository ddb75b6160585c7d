// How beacons become sync jobs: first sight of a peer, the back-off gate, the
// coalescing job queue with one worker per (peer, folder), and the outcome of
// each sync.
#include "sync/engine.h"

#include "sync/conn.h"
#include "sync/log.h"

#include <algorithm>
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

namespace {

// True when an item of the list has waited out its back-off.
bool retryDue(const failedItems& items, Clock::time_point now) {
    return std::any_of(items.begin(), items.end(), [&](const auto& kv) { return kv.second.until <= now; });
}

// The item whose back-off ends first; items must not be empty.
const failedItems::value_type& nextRetry(const failedItems& items) {
    return *std::min_element(items.begin(), items.end(),
                             [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
}

}  // namespace

void Engine::notifyPeer(Peer p) {
    auto now = times.now();
    std::vector<job> jobs;
    {
        std::lock_guard lk(mu);
        auto& ps = peers[p.ID];
        if (!ps) {
            if (peers.size() > kMaxPeers) dropOnePeer();
            ps = std::make_shared<peerState>();
            logf("found {} at {}:{} with {} folders", quote(p.Name), p.IP, p.Port, p.Folders.size());
        } else {
            silence.erase({ps->listedAt, p.ID});
        }
        ps->listedAt = now;
        silence.insert({now, p.ID});
        if (now < ps->failUntil) return;
        for (const FolderInfo& f : p.Folders) {
            if (!folders.contains(f.ID)) continue;
            auto it = ps->synced.find(f.ID);
            auto failed = ps->failed.find(f.ID);
            bool retry = failed != ps->failed.end() && retryDue(failed->second, now);
            if ((it == ps->synced.end() ? 0 : it->second) == f.Gen && !retry) continue;
            jobs.push_back({p.ID, f.ID, f.Gen, p.IP});
        }
    }
    for (job& j : jobs) enqueue(std::move(j));
}

void Engine::dropOnePeer() {
    // The one silent the longest among those without a job. One with a job
    // is passed over and goes to the young end of the order, so that a
    // crowd of peers with jobs is not looked through again at every newcomer.
    // When every one has a job, none is dropped.
    std::lock_guard lk(jobMu);
    auto now = times.now();
    std::vector<std::string> passed;
    auto it = silence.begin();
    while (it != silence.end() && jobsOf.contains(it->second)) {
        passed.push_back(it->second);
        it = silence.erase(it);
    }
    if (it != silence.end()) {
        peers.erase(it->second);
        silence.erase(it);
    }
    for (auto& id : passed) {
        peers.at(id)->listedAt = now;
        silence.insert({now, std::move(id)});
    }
}

void Engine::countJob(const std::string& peer, int change) {
    auto it = jobsOf.try_emplace(peer, 0).first;
    if ((it->second += change) <= 0) jobsOf.erase(it);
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
            countJob(j.peer, 1);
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
            auto dropped = pending.find(most->second.back());
            countJob(dropped->second.peer, -1);
            pending.erase(dropped);
            most->second.pop_back();
        }
        mine.push_back(key);
        countJob(j.peer, 1);
        pending.emplace(key, std::move(j));
    }
    startWorkers();
}

void Engine::startWorkers() {
    struct start {
        job j;
        std::string key, addr;
    };
    std::vector<start> starts;
    {
        std::lock_guard lk(jobMu);
        while (!stopping.stopped() && workers < kMaxPullWorkers) {
            start s;
            if (!takeJob(s.j, s.key, s.addr)) break;
            workers++;
            starts.push_back(std::move(s));
        }
    }
    for (auto& s : starts)
        tasks.start([this, s = std::move(s)]() mutable { worker(std::move(s.j), std::move(s.key), std::move(s.addr)); });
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

void Engine::worker(job j, std::string key, std::string addr) {
    for (;;) {
        syncWith(j);
        std::lock_guard lk(jobMu);
        // Jobs of this key queued meanwhile run right after, on this worker.
        auto it = pending.find(key);
        if (it != pending.end() && !stopping.stopped()) {
            j = std::move(it->second);
            pending.erase(it);
            countJob(j.peer, -1);  // its key still runs
            continue;
        }
        running.erase(key);
        countJob(j.peer, -1);
        pulling.erase(addr);
        // The address is free again: go on with the next job for a free one.
        if (stopping.stopped() || !takeJob(j, key, addr)) {
            workers--;
            return;
        }
    }
}

void Engine::syncWith(const job& j) {
    std::shared_ptr<FolderState> fs;
    std::shared_ptr<peerState> ps;
    std::string me;
    Key k;
    failedItems retry;
    {
        std::lock_guard lk(mu);
        if (auto it = folders.find(j.folder); it != folders.end()) fs = it->second;
        if (auto it = peers.find(j.peer); it != peers.end()) ps = it->second;
        me = cfg.DeviceID;
        k = key;
        if (ps) {
            if (auto it = ps->failed.find(j.folder); it != ps->failed.end()) retry = it->second;
        }
    }
    auto lookup = resolve.load();
    if (!fs || !ps || !lookup) return;
    std::optional<Peer> peer = (*lookup)(j.peer);
    if (!peer) return;

    pullResult result = pull(fs, me, k, *peer, retry);
    if (stopping.stopped()) return;  // cut short by Stop: not the peer's failure

    // A session that failed backs the peer off; items that failed on their
    // own while it worked wait out their own back-offs, and the peer's next
    // change is pulled at once.
    Duration wait{};
    {
        std::lock_guard lk(mu);
        bool live = stillRegistered(*fs);
        if (result.sessionFailed) {
            ps->fails++;
            wait = backoff(ps->fails);
            ps->failUntil = times.now() + wait;
        } else {
            ps->fails = 0;
            if (live) ps->synced[fs->ID] = j.gen;
            if (!retry.empty()) wait = backoff(nextRetry(retry).second.fails);
        }
        if (live) {
            std::string problem;
            if (!result.earliestFailure) problem = result.earliestFailure.error().text;
            else if (!retry.empty()) problem = nextRetry(retry).second.error;
            status[fs->ID] = problem.empty() ? "Up to date" : "Problem talking to " + peer->Name + ": " + problem;
            if (retry.empty()) ps->failed.erase(fs->ID);
            else ps->failed[fs->ID] = std::move(retry);
        }
    }
    if (!result.earliestFailure)
        logf("[{}] sync with {} failed: {} (retry in {})", escapeText(fs->Label), escapeText(peer->Name),
             escapeText(result.earliestFailure.error().text), minSec(wait));
    update();
}

}  // namespace qm
