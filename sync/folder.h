// One synced folder at run time: its index, generation and folder task, and
// the rules shared by everything that names paths inside a folder.
#pragma once

#include "sync/beneath.h"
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

// Lock discipline: mu, the folder lock, guards files, gen, dirty and the
// changed directories. The
// engine lock is taken before a folder lock, never after it; so nothing that
// holds mu may call into the engine (the scan starts the change callback as
// a task of its own). Methods ending in Locked, toTrash and copyToTrash
// expect mu held.
// ID, Label, Path and Rel (from Folder), me, dataDir and changed never change
// after creation and are read without the lock. volumeRoot is set once,
// under mu, by a scan (or when the state is built) and read without it;
// mu guards volumeMarkStored. watcher belongs to the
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
    // The directories whose names changed (a rename, link, new directory or
    // removal) since the index file was written, by relative path ("" the
    // root): below Path, and below the folder's trash directory. Each set
    // holds the parents of every directory in it. saveLocked flushes them all
    // to the disk before it writes the index file, so that the index never
    // reaches the disk ahead of what it lists.
    std::set<std::string> changedDirs, changedTrashDirs;
    bool removed = false;  // the folder is no longer synced: the index file is never written again
    // The root is the root of a mounted volume: seen so by a scan, in this
    // run or before (the data directory's volume mark). From then on a root
    // that is a plain directory is the mount point of a volume that is not
    // mounted, and counts as missing (see Root in sync/beneath.h).
    std::atomic<bool> volumeRoot = false;
    bool volumeMarkStored = false;  // the data directory holds the volume mark (under mu)

    // How often the folder task scans again without being asked; set before run().
    Duration rescanEvery = std::chrono::seconds(120);
    // Whether the folder task removes stale transfer files when it starts; set
    // before run(). Only a process that holds the single-instance lock may:
    // another one cannot tell a live transfer of the lock holder from a stale one.
    bool sweepAtStart = true;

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
    // Notes that names changed in the directory rel below Path (or below the
    // trash directory), or that it was made: it and its parents go into the
    // changed directories.
    void dirChangedLocked(std::string_view rel);
    void trashDirChangedLocked(std::string_view rel);
    // The generation; takes no lock.
    int64_t Gen() const { return gen.load(); }
    // A copy of the whole index, tombstones and directories included.
    Files snapshot();
    // Whether a peer's entry for rel beats the local one (wants), under the
    // folder lock; a path the index lacks counts as a tombstone of time 0.
    bool peerWins(const std::string& rel, const Entry& remote);
    // Path joined with rel.
    std::string abs(std::string_view rel) const;
    // The root as everything below it is reached: Path, a volume's root when volumeRoot.
    Root root() const { return Root{Path, volumeRoot.load()}; }

    // The folder task: watcher, first scan, then scans on requests, ticks and
    // watcher events until closeStop(). Runs on a task that holds a shared_ptr.
    void run();
    // Asks for one more scan; never blocks.
    void requestScan();
    // Closes the stop signal; the folder task then ends. Only the first call counts.
    void closeStop();
    // One scan of the folder (the folder task only). A root that is
    // missing, unreadable, not a directory or a volume that is not mounted
    // changes nothing. It ends early, leaving
    // what it has not looked at as it was, once the stop signal is closed.
    // After a scan that changed the index it calls the change callback, with
    // the folder lock released.
    void scan();

    // Applying a peer's changes.
    //
    // Each acts on the entry whose name is rel's byte for byte, through one
    // handle on its parent directory. An entry whose name differs only in
    // letter case (the one a FAT or exFAT volume finds) is never taken for
    // rel's: the item fails with both names, and nothing is recorded for it.
    //
    // What stands at rel on disk, and its entry in the index after a refresh:
    // the index's, or the tombstone of time 0 when it holds none.
    struct Local {
        Entry entry;
        Found disk;
    };
    // rel's place as the disk holds it now, opened from the root. A parent
    // that is missing (or not a directory) in a root that is there gives a
    // place without a handle: nothing stands at rel. A root that is missing
    // (a volume's root whose volume is not mounted included) is an error.
    Result<Place> placeNow(const std::string& rel);
    // Brings rel's entry up to date with what stands at its place. A
    // deletion is recorded only for a definite "no such entry" in a parent
    // that is there; when the disk cannot say (the parent is missing, the
    // lookup failed, another spelling is in the way) nothing is recorded,
    // and those last two are errors.
    Result<Local> refreshLocked(const Place& at, const std::string& rel);
    Status applyDelete(const std::string& rel, const Entry& remote);
    Status applyDir(const std::string& rel, const Entry& remote);
    // Streams exactly e.Size bytes from r into place at rel.
    Status receive(const std::string& rel, const Entry& e, Reader& r);
    // Moves the file at rel, whose place is at, into the folder's trash.
    Status toTrash(const Place& at, const std::string& rel);
    // Gives the folder's trash a copy of the file at rel (at its place at),
    // which stays in place: a hard link, or on another volume a copy flushed
    // to the disk.
    Status copyToTrash(const Place& at, const std::string& rel);
    // Removes the transfer files below Path that no receive is writing: those
    // of a process that ended mid-transfer. Returns how many went.
    int removeStaleTransfers();

    struct Task;  // the folder task's private state (scan requests, stop signal, timers)

private:
    // Where a peer's deletion or directory for rel is applied: rel's place
    // and what stands there now.
    struct Target {
        Place at;
        Local local;
    };
    // The opening that applyDelete and applyDir share: tests rel (as a
    // directory when dir), takes the folder lock into lk, refreshes rel and
    // decides again. None when the change is to be left alone: what stands
    // at rel is never synced, or the local side now wins.
    Result<std::optional<Target>> targetIfStillWins(const std::string& rel, bool dir, const Entry& remote,
                                                    std::unique_lock<std::mutex>& lk);
    Status trashFile(const Place& src, const std::string& rel, bool keep);
    // The stop signal as the walk of a scan reads it.
    const std::atomic<bool>& stopFlag() const;
    // Has the folder task scan again after d.
    void retryAfter(Duration d);
    // The scan found the root to be the root of a mounted volume: marks the
    // folder so, in memory and (once) in the data directory. False when the
    // mark could not be stored, or the folder was removed: the scan then
    // waits, since a later run could not tell the volume's absence.
    bool noteVolumeLocked();

    std::function<void()> changed;
    std::unique_ptr<Task> task;
    std::unique_ptr<Watcher> watcher;
};

// Builds a folder state with its index loaded; starts nothing.
std::shared_ptr<FolderState> newFolderState(const std::string& dataDir, const Folder& f,
                                            const std::string& me, std::function<void()> changed);

// <dataDir>/index/<folder ID>.json
std::string indexPath(const std::string& dataDir, const std::string& folderID);

// <dataDir>/volumes/<folder ID>: an empty file, there once a scan found the
// folder's root to be the root of a mounted volume; the index file's
// companion, removed with it.
std::string volumeMarkPath(const std::string& dataDir, const std::string& folderID);
// Whether the mark is there (or cannot be looked at).
bool volumeMarked(const std::string& dataDir, const std::string& folderID);
// Makes the mark and flushes it to the disk.
Status markVolume(const std::string& dataDir, const std::string& folderID);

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
// "report (2024-03-05 14-07-09) n.pdf". Every trash name fits in 255 bytes:
// a longer one loses the end of its base (then of its extension), cut
// between two UTF-8 characters; the time and the number always stay.
std::string trashName(std::string_view name, const std::tm& t, int n = 1);
// name with "_" for each character that FAT and exFAT volumes refuse in a
// name (control characters and " * : < > ? \ |) and each byte that is not
// UTF-8; with asciiOnly, for every character beyond ASCII as well (some FAT
// drivers take nothing else). A "/" stays, so a relative path keeps its
// directories.
std::string plainName(std::string_view name, bool asciiOnly);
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
