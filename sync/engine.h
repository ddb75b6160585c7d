// The sync engine: the one object through which the rest of the system works
// with the sync core. Lifecycle, folder registry and views (engine.cpp,
// engine_views.cpp); the sync jobs and pulls (engine_jobs.cpp,
// engine_pull.cpp); serving peers (engine_serve.cpp).
#pragma once

#include "sync/config.h"
#include "sync/discovery.h"
#include "sync/error.h"
#include "sync/folder.h"
#include "sync/lan.h"
#include "sync/serve_slots.h"
#include "sync/proto.h"
#include "sync/task.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm {

class Discovery;
class Listener;

inline constexpr int kSessionPort = 47771;
// At most this many connections are in the handshake at once. When all are
// taken, a newcomer waits; a handshake older than kHandshakeGrace then gives
// way to it (the oldest of the address, IPv6: the /64, with the most of
// them). Authenticated sessions have slots of their own.
inline constexpr int kMaxHandshakes = 64;
// Of those, this many are kept for addresses that proved the passphrase in
// this run: connections from other addresses hold the rest at most.
inline constexpr int kHandshakesForKnown = 8;
// A handshake younger than this never gives way: a peer that answers at
// once finishes, however fast others arrive. Far above a LAN's round trips,
// far below kHandshakeTimeout.
inline constexpr Duration kHandshakeGrace = std::chrono::seconds(1);
// At most this many connections from one address (IPv6: one /64) are in the
// handshake at once; further ones wait for a turn, within the handshake's
// time limit, without a task of their own.
inline constexpr int kMaxHandshakesPerAddress = 8;
// At most this many connections wait for a handshake slot or turn, over all
// addresses; beyond it one is closed: the newest of an address that keeps
// more waiting than it may, else of one let in lately or reconnecting
// often, before a newcomer that has had no turn (serve_slots.h).
inline constexpr size_t kMaxWaitingConnections = 256;
// Addresses that proved the passphrase have their turns first; the table
// remembers this many, the least recent go.
inline constexpr size_t kMaxKnownAddresses = 1024;
// The slot table remembers of this many addresses how lately each was let in
// and how often it connected since, so that addresses that keep
// reconnecting give way before a newcomer; the one that connected least
// lately goes.
inline constexpr size_t kMaxRememberedAddresses = 4096;
// At most this many authenticated sessions are served at once; one more
// ends the oldest session of the address holding the most.
inline constexpr int kMaxSessions = 64;
// One address (IPv6: one /64), whatever device IDs it names, and one device
// ID hold at most this many sessions each; a further one closes the oldest
// of that address or ID.
inline constexpr int kMaxSessionsPerAddress = 32;
inline constexpr int kMaxSessionsPerPeer = 32;
// Pulls run on workers started as work comes, at most this many at once and
// one per peer address at a time; further jobs wait in the queue.
inline constexpr int kMaxPullWorkers = 32;
// The queue holds at most this many waiting jobs (one per job key).
inline constexpr size_t kMaxQueuedJobs = 1024;
// The engine remembers this many peers; a new one then takes the place of
// the peer silent the longest that has no job (peers with a job stay, so the
// table may hold as many more as there are jobs). Well above the jobs that
// may wait (kMaxQueuedJobs), so that a newcomer finds a peer without one.
inline constexpr size_t kMaxPeers = 4096;

// The engine's periods and time limits. The defaults are the program's;
// tests shorten them.
struct EngineTimes {
    // A served connection that sends no request for this long is closed.
    Duration idle = std::chrono::seconds(120);
    // Each synced folder is scanned again this often.
    Duration rescan = std::chrono::seconds(120);
    // Old trash files are removed at start and then this often.
    Duration pruneTrash = std::chrono::hours(6);
    // The clock of peers' silence and back-offs; tests move it.
    std::function<Clock::time_point()> now = Clock::now;
    // The clock of the serving slots: handshakes' graces and the time that
    // connections wait for a slot. Tests move it by hand.
    std::function<Clock::time_point()> slotNow = Clock::now;
    // A served connection's handshake, its wait for a slot included, must be
    // over within this. Tests lengthen it, so that only their slot clock
    // ends a wait.
    Duration handshake = kHandshakeTimeout;
};

// One folder offered on the network and not synced here.
struct NetFolder : FolderInfo {
    std::string From;  // the offering peer's name
};

// One queued sync: pull folder from peer because its beacon announced gen.
struct job {
    std::string peer;    // the peer's device ID
    std::string folder;  // the folder ID
    int64_t gen = 0;     // the generation in the beacon that caused the job
    std::string from;    // the beacon's source address: pulls to one address run one at a time
};

// The key of the pending and running tables: peer + "|" + folder.
std::string jobKey(const job& j);

// An item of a peer's folder that failed on its own while the session
// worked: it is tried again once its own back-off is over.
struct itemRetry {
    int fails = 0;              // consecutive failures of this item
    Clock::time_point until{};  // the end of its back-off
    std::string error;          // its latest failure: "rel: reason"
};
using failedItems = std::map<std::string, itemRetry>;  // by relative path

// The engine's bookkeeping for one peer; created on first sight and kept for
// the run, unless kMaxPeers newer peers push it out.
struct peerState {
    std::map<std::string, int64_t> synced;  // folder ID -> generation last pulled (absent: 0)
    std::map<std::string, failedItems> failed;  // folder ID -> items waiting out a back-off
    int fails = 0;                          // consecutive failed syncs, all folders
    Clock::time_point failUntil{};          // end of the back-off; the epoch until a failure
    Clock::time_point listedAt{};           // its place in silence: its latest beacon, or when dropOnePeer passed it over
};

// What one pull came to.
struct pullResult {
    qm::Status earliestFailure;  // the error of the earliest failing item in the order, or none
    bool sessionFailed = false;  // connecting, the handshake, the index or the connection failed
};

// The back-off after the given number of consecutive failures (1 or more):
// 10 s, 20 s, 40 s, 80 s, then 160 s.
Duration backoff(int fails);
// A duration as minutes and seconds: "10s", "1m20s", "2m40s".
std::string minSec(Duration d);

// True when the error leaves a session unusable, judged by its kind: a
// network error, an end of stream (expected or not), a frame that could not
// be read, or a body that was not taken in full ("transfer: ...").
bool isConnError(const Error& e);

// Orders a pull's work list: everything but directory tombstones by path in
// ascending byte order, then directory tombstones deepest first (equal depths
// by path), so that a directory's contents go before the directory.
void sortWork(std::vector<const Files::value_type*>& items);

// Finds a visible peer's current record by device ID.
using PeerLookup = std::function<std::optional<Peer>(const std::string&)>;

// Lock discipline (one order for the whole process):
//   dialog lock (shell) -> engine lock mu -> a folder's lock FolderState::mu.
// The engine lock is never taken while a folder lock is held, and it is held
// only for short steps (the settings file is written under it): never while
// waiting for a folder lock, so the views never wait for a scan. The
// job-queue lock jobMu takes no other lock, and is taken under mu only to
// see which peers have a job. The notice lock noteMu, the slot table's lock,
// the nonce book's lock and discovery's lock are never held together with
// any other lock. No lock is held while a callback of another subsystem
// runs, nor while Discovery::Announce runs (it takes mu through buildBeacon and currentKey).
//
// mu guards: cfg's changing fields (Passphrase, SetupDone, Folders), key,
// folders, peers (the records' contents included), silence, status and
// stopped.
// jobMu guards pending, running, jobsOf, waiting, pulling, lastTurn and
// workers.
// noteMu guards wantUpdate and wantAnnounce.
// disc and resolve are published once by Start and read without a lock.
//
// Tasks: the engine owns every task it starts (the accept task, one per
// connection in the handshake up to kMaxHandshakes and one per session up to
// kMaxSessions, the slot clock that closes waiters and lets them in with
// time, one per folder, up to
// kMaxPullWorkers sync workers, the notice task that runs the refresh
// callback and announces, and the timer task that prunes the trash). Stop
// ends them all (sockets of pulls and connections are cancelled, waits woken,
// scans cut short) and joins them; the destructor stops the engine too.
//
// A folder that RemoveFolder took out of the table stays out: its folder task
// is waited for before the index file is deleted, the folder state refuses
// every later index write, and the status texts and outcome of a sync are
// written under mu only while the same FolderState is still registered.
class Engine {
public:
    Engine(std::string dataDir, Config cfg, std::function<void()> onUpdate, EngineTimes times = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Lifecycle: Start and Stop each run once.
    qm::Status Start();
    void Stop();

    // Folder registry (the dialog flows run these one at a time).
    qm::Status AddFolder(Folder f);
    // Stops and forgets the folder. The result is that of saving the
    // settings; the folder is out of the running engine either way.
    qm::Status RemoveFolder(const std::string& id);
    qm::Status SetPassphrase(const std::string& passphrase);
    bool HasFolder(const std::string& id);
    // A sentence naming the synced folder that path equals, lies inside or
    // contains; empty when there is none.
    std::string pathConflict(const std::string& path);

    // Views for the menu and the window.
    std::vector<std::shared_ptr<FolderState>> Folders();
    std::vector<NetFolder> NetworkFolders();
    std::vector<std::string> PeerNames();
    std::string Status(const std::string& id);

    // The settings. DeviceID and Name may be read without the lock; read
    // Passphrase and SetupDone under mu or through these copies.
    const Config& config() const { return cfg; }
    std::string passphrase();
    bool setupDone();
    // The TCP port the listener is bound to; set by Start.
    int sessionPort() const { return port; }

    // Set by start-up before Start: no discovery (render mode).
    bool noDiscovery = false;
    // Set by start-up before Start when this process does not hold the
    // single-instance lock (render mode): its folder tasks remove no transfer
    // files, since the instance that holds the lock may be writing them.
    bool noSweep = false;

    // Used inside the sync core.
    void update();    // asks the notice task to run the refresh callback; never blocks
    void announce();  // send a beacon now (no lock held)
    void setStatus(const std::string& id, const std::string& text);
    Key currentKey();
    beacon buildBeacon();
    void startFolder(const Folder& f);

    // Jobs and pulls.
    void notifyPeer(Peer p);
    void enqueue(job j);
    void syncWith(const job& j);
    // Pulls fs from peer. Items of retry whose back-off is not over are left
    // for a later pull; retry comes back holding the items that failed on
    // their own, each with its back-off.
    pullResult pull(const std::shared_ptr<FolderState>& fs, const std::string& me, const Key& key,
                    const Peer& peer, failedItems& retry);

    // Serving.
    void acceptLoop();
    // Serves one connection that the slot table let in.
    void serve(servedConn& a);
    qm::Status sendFile(session& s, FolderState& fs, const std::string& rel);

    // How sync jobs find a peer's current address. Start sets discovery's
    // lookup; an engine without discovery may be given another one (tests).
    void setResolver(PeerLookup lookup);

private:
    // Runs the jobs of one key, then of further keys while there are any for
    // a free address; ends when there are none.
    void worker(job j, std::string key, std::string addr);
    // Starts a worker for each job a free address waits with, up to
    // kMaxPullWorkers.
    void startWorkers();
    // Takes the next job for a free address, round robin over addresses
    // (under jobMu); false when there is none.
    bool takeJob(job& j, std::string& key, std::string& addr);
    // Starts a task for each connection let in.
    void startServing(std::vector<servedConn> conns);
    // The slot clock: closes waiters whose time ran out and lets waiters in
    // as handshakes pass their grace.
    void slotClock();
    bool stillRegistered(const FolderState& fs);                     // under mu
    // Sets fs's status text unless fs has been removed since; then update().
    void setStatusOf(const FolderState& fs, const std::string& text);
    // Sets a pull's progress text for fs, unless fs has been removed since or
    // mu is busy, and asks for a refresh at most every 100 ms (shown: when
    // this pull last did). Never waits for a lock.
    void showProgress(const FolderState& fs, const std::string& text, Clock::time_point& shown);
    // Saves fs's index unless fs has been removed since.
    void saveIfRegistered(FolderState& fs);
    std::shared_ptr<Discovery> discovery() const { return disc.load(); }
    // The notice task: runs the refresh callback and announces, coalesced.
    void noticeTask();
    // Asks the notice task to announce and then refresh (a folder changed).
    void folderChanged();
    // The timer task: trash pruning.
    void timerTask();
    // Makes room for one more peer (under mu; takes jobMu).
    void dropOnePeer();
    // Counts a job of peer in or out of jobsOf (under jobMu).
    void countJob(const std::string& peer, int change);

    const std::string dataDir;
    Config cfg;
    const std::function<void()> onUpdate;
    const EngineTimes times;

    std::mutex mu;
    Key key{};
    std::map<std::string, std::shared_ptr<FolderState>> folders;
    std::map<std::string, std::shared_ptr<peerState>> peers;
    std::set<std::pair<Clock::time_point, std::string>> silence;  // the peers by listedAt, oldest first
    std::map<std::string, std::string> status;
    // The folder tasks' end signals, by folder state; RemoveFolder waits on them.
    std::map<const FolderState*, std::shared_ptr<OneSlot>> taskEnded;
    std::shared_ptr<Listener> ln;  // set by Start before any task starts
    int port = 0;
    bool stopped = false;

    std::atomic<std::shared_ptr<Discovery>> disc;
    std::atomic<std::shared_ptr<const PeerLookup>> resolve;
    ServeSlots slots;  // the served connections and those waiting for a turn

    // The nonces of this engine's handshakes under way, served and dialled.
    NonceBook nonces;

    std::mutex jobMu;
    std::map<std::string, job> pending;   // by job key: at most one per key
    std::map<std::string, bool> running;  // keys that a worker holds
    std::map<std::string, int> jobsOf;    // peer ID -> its jobs pending and keys running
    // Keys waiting for a worker (not running), oldest first, by the address
    // they will reach; addresses are served in turn, one pull each at a time,
    // so one address cannot keep every worker.
    std::map<std::string, std::deque<std::string>> waiting;
    std::set<std::string> pulling;  // addresses with a pull under way
    std::string lastTurn;           // the address that was served last
    int workers = 0;                // pull workers started and not ended

    std::mutex noteMu;
    std::condition_variable noteCv;
    bool wantUpdate = false;
    bool wantAnnounce = false;

    StopSignal stopping;  // fired by Stop
    TaskGroup tasks;      // declared last: joined before the fields above go
};

// Makes the engine; nothing is read or written and nothing starts.
std::shared_ptr<Engine> newEngine(const std::string& dataDir, Config cfg,
                                  std::function<void()> onUpdate, EngineTimes times = {});

}  // namespace qm
