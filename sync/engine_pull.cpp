// One pull: fetch a peer's index of a folder, pick and order what wins, and
// apply it item by item over one session.
//
// The per-file costs are kept out of the way of each other:
//   - file requests go out ahead of their replies (a bounded window), so the
//     wait for the peer is paid once per window, not once per file;
//   - small files are read whole off the connection and put in place by a
//     few helper threads, whose flushes to the disk overlap (flushes that run
//     side by side cost the disk little more than one). Larger files stream
//     straight into place on the pulling thread.
// Replies are still read one at a time in the sorted order, and a deletion or
// a directory waits until every file before it is in place.
#include "sync/engine.h"

#include "sync/log.h"
#include "sync/proto.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <thread>

namespace qm {

namespace {

// Requests sent ahead of their replies: at most this many, announcing at most
// this many bytes of contents between them (by the peer's index), but always
// the next one.
constexpr size_t kAheadRequests = 32;
constexpr int64_t kAheadBytes = 8 << 20;

// Files of at most this size are put in place by the helpers.
constexpr int64_t kPlacedAside = 1 << 20;
// The helpers: at most this many threads, holding at most this many files
// and bytes of contents between them (but always one file).
constexpr size_t kPlacers = 8;
constexpr size_t kPlacerFiles = 64;
constexpr size_t kPlacerBytes = 8 << 20;

// A pull asks for a refresh of its progress at most this often.
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

bool dirTombstone(const Entry& e) { return e.Dir && e.Deleted; }
bool isFile(const Entry& e) { return !e.Deleted && !e.Dir; }

// The contents of a file that arrived whole.
class bytesReader : public Reader {
public:
    explicit bytesReader(const std::string& b) : b(b) {}
    Result<size_t> read(std::span<char> buf) override {
        size_t n = std::min(buf.size(), b.size() - at);
        std::memcpy(buf.data(), b.data() + at, n);
        at += n;
        return n;
    }

private:
    const std::string& b;
    size_t at = 0;
};

// Puts files whose contents arrived whole in place with FolderState::receive,
// on up to kPlacers threads that it starts as work comes and joins when it
// goes away.
//
// Lock: mu guards everything below it; it is never held while a file is
// placed, nor while anything outside this class is called.
class Placer {
public:
    struct Done {
        size_t item;  // the caller's number for the file
        Status result;
    };

    explicit Placer(FolderState& fs) : fs(fs) {}
    ~Placer() {
        {
            std::lock_guard lk(mu);
            stopping = true;
        }
        work.notify_all();
        for (auto& t : threads) t.join();
    }
    Placer(const Placer&) = delete;
    Placer& operator=(const Placer&) = delete;

    // Queues one file; waits while the helpers hold their fill.
    void add(size_t item, std::string rel, const Entry& e, std::string body) {
        std::unique_lock lk(mu);
        space.wait(lk, [&] {
            return pending == 0 || (pending < kPlacerFiles && held + body.size() <= kPlacerBytes);
        });
        held += body.size();
        pending++;
        jobs.push_back({item, std::move(rel), e, std::move(body)});
        bool more = jobs.size() > idle && threads.size() < kPlacers;
        lk.unlock();
        work.notify_one();
        if (more) threads.emplace_back([this] { run(); });
    }

    // Waits until every queued file has been placed or has failed.
    void wait() {
        std::unique_lock lk(mu);
        space.wait(lk, [&] { return pending == 0; });
    }

    // The outcomes since the last call.
    std::vector<Done> take() {
        std::lock_guard lk(mu);
        return std::exchange(done, {});
    }

private:
    struct Job {
        size_t item;
        std::string rel;
        Entry e;
        std::string body;
    };

    void run() {
        std::unique_lock lk(mu);
        for (;;) {
            idle++;
            work.wait(lk, [&] { return stopping || !jobs.empty(); });
            idle--;
            if (jobs.empty()) return;
            Job j = std::move(jobs.front());
            jobs.pop_front();
            lk.unlock();
            bytesReader r(j.body);
            Status st = fs.receive(j.rel, j.e, r);
            lk.lock();
            held -= j.body.size();
            pending--;
            done.push_back({j.item, std::move(st)});
            space.notify_all();
        }
    }

    FolderState& fs;
    std::vector<std::thread> threads;  // the caller's thread alone adds and joins

    std::mutex mu;
    std::condition_variable work;   // a job came, or stopping
    std::condition_variable space;  // a job ended
    std::deque<Job> jobs;           // waiting for a helper
    size_t pending = 0;             // jobs queued or being placed
    size_t held = 0;                // their bytes of contents
    size_t idle = 0;                // helpers waiting for a job
    bool stopping = false;
    std::vector<Done> done;
};

// The file requests of a pull that are out ahead of their replies: at most
// kAheadRequests, announcing at most kAheadBytes of contents between them
// (by the peer's index), but always the next one. The peer answers in the
// order asked, so the replies are read oldest first.
class requestWindow {
public:
    requestWindow(std::unique_ptr<session>& sess, const std::string& folder,
                  const std::vector<const Files::value_type*>& work)
        : sess(sess), folder(folder), work(work) {}

    // Makes the reply to file item i, the next file to be read, the next one
    // on the connection: asks for it, and for the files after it as far as
    // the window reaches. A connection that an earlier item left closed is
    // first replaced by a new one from connect. Every error is the
    // connection's.
    template <class Connect>
    Status ready(size_t i, const Connect& connect) {
        if (!sess->conn.isOpen()) {
            // An item before this one failed here and left a body not worth
            // reading: carry on over a new connection.
            auto again = connect();
            if (!again) return fail(again.error());
            sess = std::move(*again);
            ahead.clear();
            bytes = 0;
            next = i;
        }
        if (auto st = fill(); !st) return st;
        ahead.pop_front();  // i's own request
        bytes -= work[i]->second.Size;
        return {};
    }

private:
    Status fill() {
        bool sent = false;
        for (; next < work.size(); next++) {
            const auto& [rel, re] = *work[next];
            // A file is asked for only when a file header could announce its
            // size (FolderState::receive refuses any other), so the sizes of
            // the requests out at once add up without overflow.
            if (!isFile(re) || !travelsAsFile(re.Size)) continue;
            if (!ahead.empty() && (ahead.size() >= kAheadRequests || bytes + re.Size > kAheadBytes)) break;
            if (auto st = sess->sendGet(folder, rel, false); !st) return st;
            ahead.push_back(next);
            bytes += re.Size;
            sent = true;
        }
        return sent ? sess->w.flush() : Status{};
    }

    std::unique_ptr<session>& sess;
    const std::string& folder;
    const std::vector<const Files::value_type*>& work;
    std::deque<size_t> ahead;  // the items whose requests are out, oldest first
    int64_t bytes = 0;         // their sizes by the peer's index
    size_t next = 0;           // the first item not yet asked for
};

// Reads the reply to file item i, whose request is the oldest out. A small
// file is read whole and handed to the placer (aside is then set, and its
// outcome comes from the placer); a larger one streams straight into place.
Status takeFile(session& s, FolderState& fs, Placer& placer, size_t i, const std::string& rel, const Entry& re,
                bool& aside) {
    return s.readFile([&](Entry e, Reader& body) -> Status {
        e.Origin = re.Origin;
        if (e.Size < 0 || e.Size > kPlacedAside) return fs.receive(rel, e, body);
        auto whole = std::string(size_t(e.Size), '\0');
        for (size_t got = 0; got < whole.size();) {
            auto n = body.read(std::span<char>(whole.data() + got, whole.size() - got));
            if (!n) return fail(wrap("transfer", n.error()));
            if (*n == 0) return fail(wrap("transfer", unexpectedEofError()));
            got += *n;
        }
        placer.add(i, rel, e, std::move(whole));
        aside = true;
        return {};
    });
}

// What the end of each item means for the pull. Its error is that of the
// earliest failing item in the order, whichever failed first in time. An
// item that failed on its own while the session worked gets a back-off of
// its own (in retry); a failure of the connection fails the session, and
// the pull stops there.
class pullOutcome {
public:
    pullOutcome(const std::string& label, const std::vector<const Files::value_type*>& work, failedItems& retry,
                const std::function<Clock::time_point()>& now)
        : label(label), work(work), retry(retry), now(now), earliest(work.size()) {}

    pullResult result;
    int applied = 0;  // items that succeeded

    // Records that item i ended with r; connLost: r is the connection's
    // failure, whatever its kind. False when the session is gone.
    bool record(size_t i, const Status& r, bool connLost = false) {
        const std::string& rel = work[i]->first;
        if (r) {
            applied++;
            retry.erase(rel);
            return true;
        }
        logf("[{}] {}: {}", escapeText(label), escapeText(rel), escapeText(r.error().text));
        Error e = wrap(rel, r.error());
        if (i < earliest) {
            earliest = i;
            result.earliestFailure = fail(e);
        }
        if (connLost || isConnError(r.error())) {
            result.sessionFailed = true;
            return false;
        }
        itemRetry& ir = retry[rel];
        ir.fails++;
        ir.until = now() + backoff(ir.fails);
        ir.error = e.text;
        return true;
    }

private:
    const std::string& label;
    const std::vector<const Files::value_type*>& work;
    failedItems& retry;
    const std::function<Clock::time_point()>& now;
    size_t earliest;  // the earliest failing item so far; work.size() when none
};

// The entries of the peer's index of fs that win over the local index,
// weighed as they arrive so that only the winners are kept. A path that the
// scan here would never record is left out, whatever the peer says of it;
// those that name something never synced are counted for the log, those
// that are no acceptable path at all are passed over in silence. Every
// error is the session's.
Result<Files> winnersFrom(session& s, FolderState& fs, const std::string& peerName) {
    Files wanted;
    size_t leftOut = 0;
    auto index = s.getIndex(fs.ID, [&](std::string rel, Entry re) {
        bool ok = recordable(rel, re.Dir);
        leftOut += !ok && safeRel(rel);
        if (ok && fs.peerWins(rel, re)) wanted.insert_or_assign(std::move(rel), std::move(re));
        else wanted.erase(rel);
    });
    if (!index) return fail(index.error());
    if (leftOut > 0)
        logf("[{}] left out {} {} from {} that {} never synced", escapeText(fs.Label), leftOut,
             leftOut == 1 ? "path" : "paths", quote(peerName), leftOut == 1 ? "is" : "are");
    return wanted;
}

// The items of wanted that are due, in the order of sortWork. The list
// points into wanted: the entries are held once. An item that failed before
// waits out its back-off; one no longer wanted is forgotten from retry.
std::vector<const Files::value_type*> dueWork(const Files& wanted, failedItems& retry, Clock::time_point now) {
    failedItems still;
    std::vector<const Files::value_type*> work;
    work.reserve(wanted.size());
    for (const auto& item : wanted) {
        if (auto it = retry.find(item.first); it != retry.end()) {
            still.insert(*it);
            if (now < it->second.until) continue;
        }
        work.push_back(&item);
    }
    retry = std::move(still);
    sortWork(work);
    return work;
}

// Applies the work list item by item over sess, in its order, and records
// how each one ended in out; progress(i) comes before item i. Ends early
// when the session is lost or stop fires, and only once every file handed
// to the helpers is in place or has failed.
template <class Connect>
void applyWork(FolderState& fs, std::unique_ptr<session>& sess, const Connect& connect,
               const std::vector<const Files::value_type*>& work, pullOutcome& out, const StopSignal& stop,
               const std::function<void(size_t)>& progress) {
    Placer placer(fs);
    auto placed = [&] {
        for (auto& d : placer.take()) out.record(d.item, d.result);
    };
    requestWindow window(sess, fs.ID, work);
    for (size_t i = 0; i < work.size() && !stop.stopped(); i++) {
        const auto& [rel, re] = *work[i];
        progress(i);
        qm::Status r;
        bool aside = false, connLost = false;
        if (!isFile(re)) {
            placer.wait();  // the files before it are in place first
            r = re.Deleted ? fs.applyDelete(rel, re) : fs.applyDir(rel, re);
        } else if (!travelsAsFile(re.Size)) {
            r = fail("bad file header");  // no header could announce it: never asked for
        } else {
            r = window.ready(i, connect);
            connLost = !r;
            if (r) r = takeFile(*sess, fs, placer, i, rel, re, aside);
        }
        placed();
        if (r && aside) continue;  // counted once it is in place
        if (!out.record(i, r, connLost)) break;
    }
    placer.wait();
    placed();
}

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

void Engine::showProgress(const FolderState& fs, const std::string& text, Clock::time_point& shown) {
    // The engine lock may be waiting for a folder lock that a scan holds
    // (buildBeacon reads every folder's generation): skip this text rather
    // than wait, the next item shows its own.
    std::unique_lock lk(mu, std::try_to_lock);
    if (!lk || !stillRegistered(fs)) return;
    status[fs.ID] = text;
    lk.unlock();
    auto now = Clock::now();
    if (now - shown < kProgressEvery) return;
    shown = now;
    update();
}

pullResult Engine::pull(const std::shared_ptr<FolderState>& fs, const std::string& me, const Key& k,
                        const Peer& peer, failedItems& retry) {
    auto connect = [&] { return dial(peer.IP, peer.Port, me, peer.ID, k, &stopping, &nonces); };
    auto s = connect();
    if (!s) return {fail(s.error()), true};
    std::unique_ptr<session> sess = std::move(*s);
    struct Closer {
        std::unique_ptr<session>& s;
        ~Closer() { s->close(); }
    } closer{sess};

    auto wanted = winnersFrom(*sess, *fs, peer.Name);
    if (!wanted) return {fail(wanted.error()), true};
    auto work = dueWork(*wanted, retry, times.now());

    pullOutcome out(fs->Label, work, retry, times.now);
    Clock::time_point shown{};
    auto progress = [&](size_t i) {
        showProgress(*fs, fmt::format("Syncing with {} ({} of {})", peer.Name, i + 1, work.size()), shown);
    };
    applyWork(*fs, sess, connect, work, out, stopping, progress);
    saveIfRegistered(*fs);
    if (out.applied > 0) announce();
    return out.result;
}

}  // namespace qm
