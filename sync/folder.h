// One synced folder at run time: its index, generation and folder task, and
// the rules shared by everything that names paths inside a folder.
#pragma once

#include "sync/config.h"
#include "sync/entry.h"
#include "sync/error.h"
#include "sync/stream.h"
#include "sync/task.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qm {

class Watcher;

// Lock discipline: mu, the folder lock, guards files, gen and dirty. The
// engine lock is taken before a folder lock, never after it; so nothing that
// holds mu may call into the engine (the scan starts the change callback as
// a task of its own). Methods ending in Locked, toTrash and copyToTrash
// expect mu held.
// ID, Label, Path and Rel (from Folder), me, dataDir and changed never change
// after creation and are read without the lock. watcher belongs to the
// folder task: run() sets it before its first scan and only its scans use it.
// transferMu guards transfers only; nothing else is taken while it is held.
//
// Below Path, every operation that touches the disk goes through the
// helpers of sync/beneath.h and never follows a symbolic link (Path itself
// may be one).
class FolderState : public Folder, public std::enable_shared_from_this<FolderState> {
public:
    const std::string me;       // this computer's device ID: the origin of local changes
    const std::string dataDir;  // the data directory

    std::mutex mu;
    Files files;  // the index
    // The generation; never 0 once built. Written under mu, read without it
    // (Gen), so that a beacon or a view never waits for a scan.
    std::atomic<int64_t> gen = 0;
    bool dirty = false;    // the index changed since the index file was written
    bool removed = false;  // the folder is no longer synced: the index file is never written again

    // How often the folder task scans again without being asked; set before run().
    Duration rescanEvery = std::chrono::seconds(120);

    std::mutex transferMu;
    // The transfer files that receives are writing now, by relative path:
    // the sweep at the folder task's start leaves them alone.
    std::set<std::string> transfers;

    FolderState(std::string dataDir, Folder f, std::string me, std::function<void()> changed);
    ~FolderState();

    // Writes the index file when dirty and not removed (under / with the folder lock).
    void save();
    void saveLocked();
    // The folder has left the engine: from now on nothing writes its index file.
    void markRemoved();
    // Sets gen to the current time and marks the index dirty.
    void bumpLocked();
    // The generation; takes no lock.
    int64_t Gen() const { return gen.load(); }
    // A copy of the whole index, tombstones and directories included.
    Files snapshot();
    // Whether a peer's entry for rel beats the local one (wants), under the
    // folder lock; a path the index lacks counts as a tombstone of time 0.
    bool peerWins(const std::string& rel, const Entry& remote);
    // Path joined with rel.
    std::string abs(std::string_view rel) const;

    // The folder task: watcher, first scan, then scans on requests, ticks and
    // watcher events until closeStop(). Runs on a task that holds a shared_ptr.
    void run();
    // Asks for one more scan; never blocks.
    void requestScan();
    // Closes the stop signal; the folder task then ends. Only the first call counts.
    void closeStop();
    // One scan of the folder (the folder task only). It ends early, leaving
    // what it has not looked at as it was, once the stop signal is closed.
    // After a scan that changed the index it calls the change callback, with
    // the folder lock released.
    void scan();

    // Applying a peer's changes.
    // Brings rel's entry up to date with the disk; the entry and whether the index holds one.
    std::pair<Entry, bool> refreshLocked(const std::string& rel);
    Status applyDelete(const std::string& rel, const Entry& remote);
    Status applyDir(const std::string& rel, const Entry& remote);
    // Streams exactly e.Size bytes from r into place at rel.
    Status receive(const std::string& rel, const Entry& e, Reader& r);
    // Moves the file at rel into the folder's trash.
    Status toTrash(const std::string& rel);
    // Gives the folder's trash a copy of the file at rel, which stays in
    // place: a hard link, or on another volume a copy flushed to the disk.
    Status copyToTrash(const std::string& rel);
    // Removes the transfer files below Path that no receive is writing: those
    // of a process that ended mid-transfer. Returns how many went.
    int removeStaleTransfers();

    struct Task;  // the folder task's private state (scan requests, stop signal, timers)

private:
    Status trashFile(const std::string& rel, bool keep);
    // The stop signal as the walk of a scan reads it.
    const std::atomic<bool>& stopFlag() const;
    // Has the folder task scan again after d.
    void retryAfter(Duration d);

    std::function<void()> changed;
    std::unique_ptr<Task> task;
    std::unique_ptr<Watcher> watcher;
};

// Builds a folder state with its index loaded; starts nothing.
std::shared_ptr<FolderState> newFolderState(const std::string& dataDir, const Folder& f,
                                            const std::string& me, std::function<void()> changed);

// <dataDir>/index/<folder ID>.json
std::string indexPath(const std::string& dataDir, const std::string& folderID);

// A transfer file's name: ".quillmere-tmp-" and 12 lower-case hex digits.
bool transferName(std::string_view name);

// Names that are never synced: files and directories below the root.
bool ignoredName(std::string_view name);
bool ignoredDir(std::string_view name);
// Accepts a relative path only when it is non-empty, at most kMaxRelPath
// bytes long, does not start with "/", holds no "\", ":" or NUL, and has no
// empty, "." or ".." element.
bool safeRel(std::string_view rel);
// Whether the scan could ever record rel as a directory (dir) or as a file:
// safeRel accepts it, it is valid UTF-8, no element above the last is a
// directory that the scan passes over (ignoredDir), and the last is no name
// that the scan passes over for its kind (ignoredDir for a directory,
// ignoredName, transfer files included, for a file). Nothing else is ever
// written, created, replaced, deleted, trashed or served because of a peer.
bool recordable(std::string_view rel, bool dir);
// Accepts one plain path element: non-empty, not "." or "..", and without
// "/", "\", ":" or NUL. A folder ID must be one, since it names files in the
// data directory (its index file and its trash folder).
bool safeElement(std::string_view name);
int64_t absDiff(int64_t a, int64_t b);

// True when the peer's entry r beats the local entry l.
bool wants(const Entry& r, const Entry& l);

// <dataDir>/trash/<folder ID>
std::string trashDir(const std::string& dataDir, const std::string& folderID);
// A trashed file's name: "report.pdf" moved at local time t becomes
// "report (2024-03-05 14-07-09).pdf"; the n-th such name (n > 1) is
// "report (2024-03-05 14-07-09) n.pdf".
std::string trashName(std::string_view name, const std::tm& t, int n = 1);
// The time that trashName wrote into a trash name (before the extension and
// the " n"), in nanoseconds since the Unix epoch; none when it has none.
std::optional<int64_t> trashStamp(std::string_view name);
// Removes the trash files whose modification time and the time in whose name
// are both more than 30 days old (a name without a time: the modification
// time alone); keeps every directory.
void pruneTrash(const std::string& dataDir);

// The longest relative path that safeRel accepts, in bytes: no longer path
// can be opened whole (PATH_MAX), and none comes from a peer.
inline constexpr size_t kMaxRelPath = 4096;

// Two files whose times are less than this apart count as equally new.
inline constexpr int64_t kTimeTolerance = 1'500'000'000;

}  // namespace qm
