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
#include "sync/task.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm {

class Conn;
class Discovery;
class Listener;
class session;

inline constexpr int kSessionPort = 47771;
// At most this many connections are served at once; further ones are closed
// as soon as they are accepted.
inline constexpr int kMaxConnections = 64;
// At most this many connections from one address may be in the handshake at
// once; further ones are closed as soon as they are accepted. Authenticated
// sessions do not count.
inline constexpr int kMaxHandshakesPerAddress = 8;
// A served connection that sends no request for this long is closed.
inline constexpr Duration kIdleTimeout = std::chrono::seconds(120);

// One folder offered on the network and not synced here.
struct NetFolder : FolderInfo {
    std::string From;  // the offering peer's name
};

// One queued sync: pull folder from peer because its beacon announced gen.
struct job {
    std::string peer;    // the peer's device ID
    std::string folder;  // the folder ID
    int64_t gen = 0;     // the generation in the beacon that caused the job
};

// The key of the pending and running tables: peer + "|" + folder.
std::string jobKey(const job& j);

// The engine's bookkeeping for one peer; created on first sight, never removed.
struct peerState {
    std::map<std::string, int64_t> synced;  // folder ID -> generation last pulled (absent: 0)
    int fails = 0;                          // consecutive failed syncs, all folders
    Clock::time_point failUntil{};          // end of the back-off; the epoch until a failure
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
void sortWork(std::vector<std::pair<std::string, Entry>>& items);

// Finds a visible peer's current record by device ID.
using PeerLookup = std::function<std::optional<Peer>(const std::string&)>;

// Lock discipline (one order for the whole process):
//   dialog lock (shell) -> engine lock mu -> a folder's lock FolderState::mu.
// The engine lock is never taken while a folder lock is held. The job-queue
// lock jobMu and discovery's lock are never held together with any other
// lock. No lock is held while a callback of another subsystem runs, nor while
// Discovery::Announce runs (it takes mu through buildBeacon and currentKey).
//
// mu guards: cfg's changing fields (Passphrase, SetupDone, Folders), key,
// folders, peers (the records' contents included), status and stopped.
// jobMu guards pending and running. hsMu guards handshaking and is never
// held together with any other lock.
// disc and resolve are published once by Start and read without a lock.
//
// The engine is always owned by a std::shared_ptr. Every task it starts (the
// accept task, connection tasks, folder tasks, sync workers, pruning, refresh
// callbacks) holds a shared_ptr to it and to the folder state it works on, so
// tasks may outlive Stop and nothing they touch is ever released under them.
//
// A folder that RemoveFolder took out of the table stays out: its folder task
// is waited for before the index file is deleted, and every later write of a
// sync (status texts, the final index save, the outcome) happens under mu and
// only while the same FolderState is still registered.
class Engine : public std::enable_shared_from_this<Engine> {
public:
    Engine(std::string dataDir, Config cfg, std::function<void()> onUpdate,
           Duration idleTimeout = kIdleTimeout);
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

    // Used inside the sync core.
    void update();                                         // start the refresh callback as a task
    void announce();                                       // send a beacon now (no lock held)
    void setStatus(const std::string& id, const std::string& text);
    Key currentKey();
    beacon buildBeacon();
    void startFolder(const Folder& f);

    // Jobs and pulls.
    void notifyPeer(Peer p);
    void enqueue(job j);
    void syncWith(const job& j);
    qm::Status pull(const std::shared_ptr<FolderState>& fs, const std::string& me, const Key& key,
                    const Peer& peer);

    // Serving.
    void acceptLoop();
    // Serves one accepted connection; handshakeOver, when given, is called
    // as soon as the handshake has ended, whatever its outcome.
    void serve(Conn c, const std::function<void()>& handshakeOver = nullptr);
    qm::Status sendFile(session& s, FolderState& fs, const std::string& rel);

    // How sync jobs find a peer's current address. Start sets discovery's
    // lookup; an engine without discovery may be given another one (tests).
    void setResolver(PeerLookup lookup);

private:
    void worker(const std::string& key);
    bool stillRegistered(const FolderState& fs);                     // under mu
    // Sets fs's status text unless fs has been removed since; then update().
    void setStatusOf(const FolderState& fs, const std::string& text);
    // Sets a pull's progress text for fs, unless fs has been removed since or
    // mu is busy, and asks for a refresh at most every 100 ms (shown: when
    // this pull last did). Never waits for a lock.
    void showProgress(const FolderState& fs, const std::string& text, Clock::time_point& shown);
    // Saves fs's index under mu, unless fs has been removed since.
    void saveIfRegistered(FolderState& fs);
    std::shared_ptr<Discovery> discovery() const { return disc.load(); }

    const std::string dataDir;
    Config cfg;
    const std::function<void()> onUpdate;
    const Duration idleTimeout;

    std::mutex mu;
    Key key{};
    std::map<std::string, std::shared_ptr<FolderState>> folders;
    std::map<std::string, std::shared_ptr<peerState>> peers;
    std::map<std::string, std::string> status;
    // The folder tasks' end signals, by folder state; RemoveFolder waits on them.
    std::map<const FolderState*, std::shared_ptr<OneSlot>> taskEnded;
    std::shared_ptr<Listener> ln;  // set by Start before any task starts
    int port = 0;
    bool stopped = false;

    std::atomic<std::shared_ptr<Discovery>> disc;
    std::atomic<std::shared_ptr<const PeerLookup>> resolve;
    std::atomic<int> serving{0};  // connections being served

    std::mutex hsMu;
    std::map<std::string, int> handshaking;  // source IP -> its accepted connections still in the handshake

    std::mutex jobMu;
    std::map<std::string, job> pending;
    std::map<std::string, bool> running;
};

// Makes the engine; nothing is read or written and nothing starts.
std::shared_ptr<Engine> newEngine(const std::string& dataDir, Config cfg,
                                  std::function<void()> onUpdate,
                                  Duration idleTimeout = kIdleTimeout);

}  // namespace qm
