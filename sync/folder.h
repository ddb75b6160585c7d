// One synced folder at run time: its index, generation and folder task, and
// the rules shared by everything that names paths inside a folder.
#pragma once

#include "sync/config.h"
#include "sync/entry.h"
#include "sync/error.h"
#include "sync/stream.h"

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
    Files files;         // the index
    int64_t gen = 0;     // the generation; never 0 once built
    bool dirty = false;  // the index changed since the index file was written

    std::mutex transferMu;
    // The transfer files that receives are writing now, by relative path:
    // the sweep at the folder task's start leaves them alone.
    std::set<std::string> transfers;

    FolderState(std::string dataDir, Folder f, std::string me, std::function<void()> changed);
    ~FolderState();

    // Writes the index file when dirty (under / with the folder lock).
    void save();
    void saveLocked();
    // Sets gen to the current time and marks the index dirty.
    void bumpLocked();
    // The generation, under the folder lock.
    int64_t Gen();
    // A copy of the whole index, tombstones and directories included.
    Files snapshot();
    // Path joined with rel.
    std::string abs(std::string_view rel) const;

    // The folder task: watcher, first scan, then scans on requests, ticks and
    // watcher events until closeStop(). Runs on a task that holds a shared_ptr.
    void run();
    // Asks for one more scan; never blocks.
    void requestScan();
    // Closes the stop signal; the folder task then ends. Only the first call counts.
    void closeStop();
    // One scan of the folder (the folder task only).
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
// Accepts a relative path only when it is non-empty, does not start with "/",
// holds no "\", ":" or NUL, and has no empty, "." or ".." element.
bool safeRel(std::string_view rel);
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
// The time written in a trash name, in nanoseconds since the Unix epoch (the
// latest, when it holds several); none when it holds no time.
std::optional<int64_t> trashStamp(std::string_view name);
// Removes the trash files whose modification time and the time in whose name
// are both more than 30 days old (a name without a time: the modification
// time alone); keeps every directory.
void pruneTrash(const std::string& dataDir);

// Two files whose times are less than this apart count as equally new.
inline constexpr int64_t kTimeTolerance = 1'500'000'000;

}  // namespace qm
