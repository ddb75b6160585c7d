// The sync engine: the one object through which the rest of the system works
// with the sync core. Lifecycle, folder registry and views; the sync jobs and
// pulls; serving peers.
#pragma once

#include "sync/config.h"
#include "sync/discovery.h"
#include "sync/error.h"
#include "sync/folder.h"
#include "sync/lan.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qm {

inline constexpr int kSessionPort = 47771;

// One folder offered on the network and not synced here.
struct NetFolder : FolderInfo {
    std::string From;  // the offering peer's name
};

// Lock discipline (one order for the whole process):
//   dialog lock (shell) -> engine lock mu -> a folder's lock FolderState::mu.
// The engine lock is never taken while a folder lock is held. The job-queue
// lock jobMu and discovery's lock are never held together with any other
// lock. No lock is held while a callback of another subsystem runs or while
// Discovery::Announce runs (it takes mu through its callbacks).
//
// mu guards: cfg's changing fields (Passphrase, SetupDone, Folders), key,
// folders, peers (records included), status and stopped.
//
// The engine is always owned by a std::shared_ptr; its tasks hold one too,
// so nothing a task touches is ever released under it.
class Engine : public std::enable_shared_from_this<Engine> {
public:
    // Lifecycle.
    qm::Status Start();
    void Stop();

    // Folder registry (the dialog flows run these one at a time).
    qm::Status AddFolder(Folder f);
    void RemoveFolder(const std::string& id);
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

    struct Internals;  // the parts specified with jobs, pulls and serving

    Engine(std::string dataDir, Config cfg, std::function<void()> onUpdate);
    ~Engine();

private:
    const std::string dataDir;
    Config cfg;
    const std::function<void()> onUpdate;
    std::mutex mu;
    int port = 0;
    std::unique_ptr<Internals> in;
};

// Makes the engine; nothing is read or written and nothing starts.
std::shared_ptr<Engine> newEngine(const std::string& dataDir, Config cfg,
                                  std::function<void()> onUpdate);

}  // namespace qm
