// The engine's lifecycle and folder registry: making, starting and stopping
// it, the folder table, the passphrase, the beacon content and the refresh
// callback.
#include "sync/engine.h"

#include "sync/discovery.h"
#include "sync/fileio.h"
#include "sync/key.h"
#include "sync/log.h"
#include "sync/conn.h"
#include "sync/proto.h"
#include "sync/utf8.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <fmt/format.h>

namespace qm {

namespace {

// A folder ID names the index file and the trash directory, so it must be one
// plain path element.
bool safeID(const std::string& id) { return id.size() <= 64 && safeElement(id); }

// The folders of the settings that may run: an entry whose ID is no plain
// path element, or repeats the ID of an entry before it, is left out with a
// log line (two folder tasks must never share one index file). The settings
// themselves keep every entry.
std::vector<Folder> usableFolders(const std::vector<Folder>& listed) {
    std::vector<Folder> out;
    std::set<std::string> ids;
    for (const Folder& f : listed) {
        if (!safeID(f.ID)) {
            logf("[{}] not started: bad folder ID {}", escapeText(f.Label), quote(f.ID));
        } else if (!ids.insert(f.ID).second) {
            logf("[{}] not started: folder ID {} is listed twice", escapeText(f.Label), quote(f.ID));
        } else {
            out.push_back(f);
        }
    }
    return out;
}

// The sentence shown when a folder's path cannot be kept in the settings.
constexpr char kUnstorablePath[] =
    "That folder's path is not valid UTF-8 text, so Quillmere cannot keep it in its settings. "
    "Rename the folder (or the folder that holds it) and try again.";

}  // namespace

Engine::Engine(std::string dataDir, Config cfg, std::function<void()> onUpdate, EngineTimes times)
    : dataDir(std::move(dataDir)),
      cfg(std::move(cfg)),
      onUpdate(std::move(onUpdate)),
      times(times),
      key(deriveKey(this->cfg.Passphrase)),
      slots(times.slotNow) {}

Engine::~Engine() { Stop(); }

std::shared_ptr<Engine> newEngine(const std::string& dataDir, Config cfg,
                                  std::function<void()> onUpdate, EngineTimes times) {
    return std::make_shared<Engine>(dataDir, std::move(cfg), std::move(onUpdate), times);
}

qm::Status Engine::Start() {
    auto l = listenTCP(kSessionPort);
    if (!l) l = listenTCP(0);
    if (!l) return fail(wrap("cannot open a network port", l.error()));
    ln = std::move(*l);
    port = ln->port();

    tasks.start([this] { acceptLoop(); });
    tasks.start([this] { slotClock(); });
    tasks.start([this] { noticeTask(); });

    for (const Folder& f : usableFolders(cfg.Folders.value_or(std::vector<Folder>{}))) startFolder(f);

    if (!noDiscovery) {
        auto d = startDiscovery(
            cfg.DeviceID, [this] { return currentKey(); }, [this] { return buildBeacon(); },
            [this](Peer p) { notifyPeer(std::move(p)); }, [this] { update(); });
        if (!d) return fail(wrap(fmt::format("cannot open discovery port {}", kDiscoveryPort), d.error()));
        std::shared_ptr<Discovery> found = *d;
        disc.store(found);
        setResolver([found](const std::string& id) { return found->Peer(id); });
    }

    tasks.start([this] { timerTask(); });
    return {};
}

void Engine::Stop() {
    std::shared_ptr<Listener> l;
    std::vector<std::shared_ptr<FolderState>> all;
    {
        std::lock_guard lk(mu);
        if (stopped) return;
        stopped = true;
        for (auto& [id, fs] : folders) {
            fs->closeStop();
            all.push_back(fs);
        }
        l = ln;
    }
    // Every wait of every task ends now: sleeps, socket waits, scans.
    stopping.stop();
    slots.stopAll();
    { std::lock_guard lk(noteMu); }
    noteCv.notify_all();
    if (l) l->close();
    if (auto d = discovery()) d->Stop();
    tasks.join();
    // No task is left to change an index now.
    for (auto& fs : all) fs->save();
}

void Engine::startFolder(const Folder& f) {
    auto fs = newFolderState(dataDir, f, cfg.DeviceID, [this] { folderChanged(); });
    fs->rescanEvery = times.rescan;
    fs->sweepAtStart = !noSweep;
    auto ended = std::make_shared<OneSlot>();
    {
        std::lock_guard lk(mu);
        if (stopped) return;
        folders[f.ID] = fs;
        taskEnded[fs.get()] = ended;
    }
    tasks.start([fs, ended] {
        fs->run();
        ended->put();
    });
}

void Engine::noticeTask() {
    for (;;) {
        bool up, ann;
        {
            std::unique_lock lk(noteMu);
            noteCv.wait(lk, [&] { return wantUpdate || wantAnnounce || stopping.stopped(); });
            if (stopping.stopped()) return;
            up = std::exchange(wantUpdate, false);
            ann = std::exchange(wantAnnounce, false);
        }
        if (ann) announce();
        if (up && onUpdate) onUpdate();
    }
}

void Engine::folderChanged() {
    {
        std::lock_guard lk(noteMu);
        wantAnnounce = wantUpdate = true;
    }
    noteCv.notify_one();
}

void Engine::timerTask() {
    do pruneTrash(dataDir);
    while (!stopping.sleepFor(times.pruneTrash));
}

void Engine::announce() {
    if (auto d = discovery()) d->Announce();
}

beacon Engine::buildBeacon() {
    std::lock_guard lk(mu);
    beacon b;
    b.ID = cfg.DeviceID;
    b.Name = cfg.Name;
    b.Port = port;
    if (!folders.empty()) {
        b.Folders.emplace();
        for (auto& [id, fs] : folders) b.Folders->push_back({fs->ID, fs->Label, fs->Rel, fs->Gen()});
    }
    return b;
}

Key Engine::currentKey() {
    std::lock_guard lk(mu);
    return key;
}

void Engine::update() {
    {
        std::lock_guard lk(noteMu);
        wantUpdate = true;
    }
    noteCv.notify_one();
}

void Engine::setStatus(const std::string& id, const std::string& text) {
    {
        std::lock_guard lk(mu);
        status[id] = text;
    }
    update();
}

std::string Engine::passphrase() {
    std::lock_guard lk(mu);
    return cfg.Passphrase;
}

bool Engine::setupDone() {
    std::lock_guard lk(mu);
    return cfg.SetupDone;
}

void Engine::setResolver(PeerLookup lookup) {
    resolve.store(std::make_shared<const PeerLookup>(std::move(lookup)));
}

bool Engine::HasFolder(const std::string& id) {
    std::lock_guard lk(mu);
    return folders.contains(id);
}

qm::Status Engine::AddFolder(Folder f) {
    if (HasFolder(f.ID)) return fail("already synced");
    if (!safeID(f.ID)) return fail("bad folder ID");
    // The settings file holds text: bytes that are not UTF-8 would come back
    // as U+FFFD, and the folder would point elsewhere after a restart.
    if (!validUTF8(f.Path) || f.Path.find('\0') != std::string::npos) return fail(kUnstorablePath);
    if (std::string s = pathConflict(f.Path); !s.empty()) return fail(s);
    if (auto made = mkdirAll(f.Path, 0755); !made) return made;
    {
        std::lock_guard lk(mu);
        if (!cfg.Folders) cfg.Folders.emplace();
        cfg.Folders->push_back(f);
        if (auto saved = cfg.save(); !saved) {
            // Keep the list free of twins: a later AddFolder would append it again.
            cfg.Folders->pop_back();
            return saved;
        }
    }
    startFolder(f);
    announce();
    update();
    {
        std::lock_guard lk(mu);
        for (auto& [id, ps] : peers) {
            ps->synced.erase(f.ID);
            ps->failed.erase(f.ID);
        }
    }
    auto d = discovery();
    if (d && resolve.load()) {
        for (Peer& p : d->Peers()) notifyPeer(std::move(p));
    }
    return {};
}

qm::Status Engine::RemoveFolder(const std::string& id) {
    std::shared_ptr<OneSlot> ended;
    qm::Status saved;
    std::shared_ptr<FolderState> gone;
    {
        std::lock_guard lk(mu);
        if (auto it = folders.find(id); it != folders.end()) {
            gone = it->second;
            gone->closeStop();
            if (auto t = taskEnded.find(gone.get()); t != taskEnded.end()) {
                ended = t->second;
                taskEnded.erase(t);
            }
            folders.erase(it);
        }
        if (cfg.Folders) std::erase_if(*cfg.Folders, [&](const Folder& f) { return f.ID == id; });
        saved = cfg.save();
        status.erase(id);
    }
    // From here on the folder state writes no index file (syncs under way
    // included), and its task, cut short, is waited for.
    if (gone) gone->markRemoved();
    if (ended) ended->take();
    for (const std::string& file : {indexPath(dataDir, id), volumeMarkPath(dataDir, id)})
        if (safeID(id) && ::unlink(file.c_str()) != 0 && errno != ENOENT)
            logf("cannot remove {}: {}", file, errnoText(errno));
    announce();
    update();
    return saved;
}

qm::Status Engine::SetPassphrase(const std::string& passphrase) {
    qm::Status saved;
    {
        std::lock_guard lk(mu);
        cfg.Passphrase = passphrase;
        cfg.SetupDone = true;
        key = deriveKey(passphrase);
        saved = cfg.save();
        for (auto& [id, ps] : peers) {
            ps->synced.clear();
            ps->failed.clear();
        }
    }
    // A proof counts for the passphrase it proved.
    slots.newPassphrase();
    announce();
    update();
    return saved;
}

std::string Engine::Status(const std::string& id) {
    std::lock_guard lk(mu);
    auto it = status.find(id);
    return it == status.end() ? "Waiting for other computers" : it->second;
}

bool Engine::stillRegistered(const FolderState& fs) {
    auto it = folders.find(fs.ID);
    return it != folders.end() && it->second.get() == &fs;
}

void Engine::setStatusOf(const FolderState& fs, const std::string& text) {
    {
        std::lock_guard lk(mu);
        if (!stillRegistered(fs)) return;
        status[fs.ID] = text;
    }
    update();
}

void Engine::saveIfRegistered(FolderState& fs) {
    // RemoveFolder marks the folder state removed (under its folder lock)
    // before it deletes the index file, and save() then writes nothing.
    fs.save();
}

}  // namespace qm
