// The folder state: index file, generation, and the folder task that watches
// the folder and scans it again.
#include "sync/folder.h"

#include "sync/beneath.h"
#include "sync/fileio.h"
#include "sync/index_events.h"
#include "sync/log.h"
#include "sync/reader_buf.h"
#include "sync/task.h"
#include "sync/utf8.h"
#include "sync/watcher.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <istream>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qm {

using namespace std::chrono_literals;

namespace {
constexpr auto kDebounce = 400ms;
constexpr std::string_view kTransferMark = ".quillmere-tmp-";

// "gen" and "files" of an index file, read as from a parsed object: of a key
// that comes twice only the last value counts, whatever the earlier ones held.
class IndexFileOwner : public IndexOwner {
public:
    explicit IndexFileOwner(Files& files) : files(files) {}

    int64_t gen = 0;

    // Whether the text held a usable index: "gen" missing, null or an
    // integer, "files" an object, and every path's last entry of the right shape.
    bool usable() const { return genOK && filesOK && badPaths.empty(); }

    void field(const std::string& key, const JsonValue& v) override {
        if (key == "gen") genOK = take(v, gen, true);
    }
    void filesObject() override { restart(true); }
    void filesValue(const JsonValue&) override { restart(false); }
    void entry(std::string& path, Entry& e, bool ok) override {
        if (!ok) {
            badPaths.insert(path);
            return;
        }
        if (!badPaths.empty()) badPaths.erase(path);
        if (storablePath(path)) files.insert_or_assign(std::move(path), std::move(e));
    }

private:
    // A later "files" replaces what an earlier one held.
    void restart(bool object) {
        files.clear();
        badPaths.clear();
        filesOK = object;
    }

    Files& files;
    bool genOK = true;
    bool filesOK = false;
    std::set<std::string> badPaths;  // paths whose last entry has the wrong shape
};

// Reads the index file at path as a stream, its entries straight into files;
// false when it is missing or unusable in any way (files then holds nothing
// of it).
bool loadIndexFile(const std::string& path, Files& files, int64_t& gen) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return false;
    FdReader src(fd.get(), path);
    ReaderBuf text(src, static_cast<uint64_t>(st.st_size));
    // The JSON reader would pass over a byte-order mark, but the file must
    // not start with one (and no JSON text starts with its first byte).
    if (text.sgetc() == 0xEF) return false;
    std::istream in(&text);
    IndexFileOwner owner(files);
    IndexEvents events(owner, Repeats::Last);
    bool parsed = Json::sax_parse(in, &events);
    if (parsed && !events.badJSON && !events.notObject && !text.err && owner.usable()) {
        gen = owner.gen;
        return true;
    }
    files.clear();
    return false;
}
}  // namespace

// The folder task's inputs. scanReq holds at most one waiting request;
// stopped is set once by closeStop(). Both requestScan() and closeStop() poke
// the wake eventfd so that the task's poll returns. The walk of a scan reads
// stopped too, so that a stop cuts it short.
struct FolderState::Task {
    OneSlot scanReq;
    std::atomic<bool> stopped{false};
    // A scan met a file that may still be being written: scan again then
    // (steady-clock nanoseconds; 0: no retry due).
    std::atomic<int64_t> retryAt{0};
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    ~Task() {
        if (wake >= 0) ::close(wake);
    }
    void poke() {
        uint64_t one = 1;
        if (wake >= 0) (void)!::write(wake, &one, sizeof one);
    }
    void clear() {
        uint64_t n;
        if (wake >= 0) (void)!::read(wake, &n, sizeof n);
    }
};

FolderState::FolderState(std::string dir, Folder f, std::string id, std::function<void()> cb)
    : Folder(std::move(f)), me(std::move(id)), dataDir(std::move(dir)), changed(std::move(cb)),
      task(std::make_unique<Task>()) {}

FolderState::~FolderState() = default;

std::string indexPath(const std::string& dataDir, const std::string& folderID) {
    return joinPath(joinPath(dataDir, "index"), folderID + ".json");
}

std::shared_ptr<FolderState> newFolderState(const std::string& dataDir, const Folder& f,
                                            const std::string& me, std::function<void()> changed) {
    auto fs = std::make_shared<FolderState>(dataDir, f, me, std::move(changed));
    // An index file that is missing or unusable in any way leaves the index
    // empty; the file stays until the next write replaces it.
    int64_t gen = 0;
    if (loadIndexFile(indexPath(dataDir, f.ID), fs->files, gen)) fs->gen = gen;
    if (fs->gen == 0) fs->gen = nowNanos();
    fs->volumeRoot = fs->volumeMarkStored = volumeMarked(dataDir, f.ID);
    return fs;
}

void FolderState::save() {
    std::lock_guard lk(mu);
    saveLocked();
}

void FolderState::markRemoved() {
    std::lock_guard lk(mu);
    removed = true;
}

namespace {

// Adds rel and its parents to dirs; a directory already there has its parents there too.
void addWithParents(std::set<std::string>& dirs, std::string_view rel) {
    for (;;) {
        if (!dirs.emplace(rel).second || rel.empty()) return;
        rel = dirName(rel);
    }
}

// Flushes every directory of dirs (relative to root) that is still there; a
// directory that has gone since holds nothing of ours any more. The set is
// emptied only when all went well.
Status flushDirs(std::set<std::string>& dirs, const std::string& root) {
    for (const auto& rel : dirs) {
        auto d = openDirBeneath(root, rel, false);
        if (!d) continue;
        if (auto s = syncDirAt(d->get(), joinPath(root, rel)); !s) return s;
    }
    dirs.clear();
    return {};
}

}  // namespace

void FolderState::dirChangedLocked(std::string_view rel) { addWithParents(changedDirs, rel); }

void FolderState::trashDirChangedLocked(std::string_view rel) { addWithParents(changedTrashDirs, rel); }

void FolderState::saveLocked() {
    if (!dirty || removed) return;
    std::string path = indexPath(dataDir, ID);
    std::string out;
    out.reserve(64 + files.size() * 64);
    out += "{\"gen\":";
    out += std::to_string(gen.load());
    out += ",\"files\":";
    appendFiles(out, files);
    out += '}';
    // What the index lists goes to the disk first: after a power loss it
    // must not list a file whose rename the disk never got (the next scan
    // would take that for a deletion made here). A failed write keeps the
    // old file; the next change writes it all again.
    Status w = flushDirs(changedDirs, Path);
    if (w) w = flushDirs(changedTrashDirs, trashDir(dataDir, ID));
    if (w) w = mkdirAll(std::string(dirName(path)), 0755);
    if (w) w = writeWhole(path, out, 0600);
    if (!w) logf("[{}] index not saved: {}", escapeText(Label), escapeText(w.error().text));
    dirty = false;
}

void FolderState::bumpLocked() {
    gen = nowNanos();
    dirty = true;
}

Files FolderState::snapshot() {
    std::lock_guard lk(mu);
    return files;
}

bool FolderState::peerWins(const std::string& rel, const Entry& remote) {
    std::lock_guard lk(mu);
    auto it = files.find(rel);
    return wants(remote, it == files.end() ? Entry{.Deleted = true} : it->second);
}

std::string FolderState::abs(std::string_view rel) const { return joinPath(Path, rel); }

void FolderState::requestScan() {
    if (task->scanReq.put()) task->poke();
}

const std::atomic<bool>& FolderState::stopFlag() const { return task->stopped; }

void FolderState::retryAfter(Duration d) {
    auto at = Clock::now() + d;
    task->retryAt = std::chrono::duration_cast<Duration>(at.time_since_epoch()).count();
    task->poke();
}

void FolderState::closeStop() {
    if (!task->stopped.exchange(true)) task->poke();
}

void FolderState::run() {
    if (auto w = Watcher::open()) watcher = std::move(*w);
    else logf("[{}] watcher unavailable: {}", escapeText(Label), w.error().text);

    if (int n = sweepAtStart ? removeStaleTransfers() : 0; n > 0)
        logf("[{}] removed {} transfer files of interrupted syncs", escapeText(Label), n);
    scan();

    auto nextTick = Clock::now() + rescanEvery;
    std::optional<Clock::time_point> debounce;
    auto onEvent = [&](std::string_view path) {
        if (baseName(path).find(kTransferMark) != std::string_view::npos) return;
        debounce = Clock::now() + kDebounce;
    };
    auto onError = [](const Error&) {};  // the ticks and later events cover what was lost

    while (!task->stopped) {
        if (task->scanReq.tryTake()) {
            scan();
            continue;
        }
        auto now = Clock::now();
        if (now >= nextTick) {
            while (nextTick <= now) nextTick += rescanEvery;  // a late tick is not repeated
            requestScan();
            continue;
        }
        if (debounce && now >= *debounce) {
            debounce.reset();
            requestScan();
            continue;
        }
        std::optional<Clock::time_point> retry;
        if (int64_t r = task->retryAt.load()) retry = Clock::time_point(Duration(r));
        if (retry && now >= *retry) {
            task->retryAt = 0;
            requestScan();
            continue;
        }
        auto until = debounce ? std::min(nextTick, *debounce) : nextTick;
        if (retry) until = std::min(until, *retry);
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        if (task->wake < 0) wait = std::min<int64_t>(wait, 50);
        pollfd fds[2] = {{task->wake, POLLIN, 0}, {watcher ? watcher->fd() : -1, POLLIN, 0}};
        int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(wait, 60'000)));
        if (n <= 0) continue;
        if (fds[0].revents) task->clear();
        if (fds[1].revents) watcher->drain(onEvent, onError);
    }
    watcher.reset();
}

bool transferName(std::string_view name) {
    if (!name.starts_with(kTransferMark) || name.size() != kTransferMark.size() + 12) return false;
    return std::all_of(name.begin() + kTransferMark.size(), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool ignoredName(std::string_view name) {
    if (name == ".DS_Store" || name == "Thumbs.db" || name == ".quillmere" || name == "desktop.ini") return true;
    if (name.starts_with(kTransferMark) || name.starts_with("~$") || name.starts_with(".~lock.")) return true;
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    for (std::string_view ext : {".tmp", ".crdownload", ".part", ".partial", ".download"})
        if (lower.ends_with(ext)) return true;
    return false;
}

bool ignoredDir(std::string_view name) {
    return name == ".git" || name == "node_modules" || name == ".quillmere" || name == "$RECYCLE.BIN" ||
           name == "System Volume Information";
}

bool safeRel(std::string_view rel) {
    if (rel.empty() || rel.size() > kMaxRelPath || rel[0] == '/') return false;
    // A NUL would end the element where the system reads it: "..\0x" is "..".
    if (rel.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
    size_t i = 0;
    for (;;) {
        size_t j = rel.find('/', i);
        std::string_view el = rel.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        if (el.empty() || el == "." || el == "..") return false;
        if (j == std::string_view::npos) return true;
        i = j + 1;
    }
}

bool recordable(std::string_view rel, bool dir) {
    if (!safeRel(rel) || !validUTF8(rel)) return false;
    size_t last = rel.rfind('/') + 1;  // 0 when rel is one element
    if (dir ? ignoredDir(rel.substr(last)) : ignoredName(rel.substr(last))) return false;
    for (size_t i = 0; i < last;) {
        size_t j = rel.find('/', i);
        if (ignoredDir(rel.substr(i, j - i))) return false;
        i = j + 1;
    }
    return true;
}

bool safeElement(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

int64_t absDiff(int64_t a, int64_t b) {
    // Computed unsigned: the difference of two far-apart times (hostile
    // entries) must not overflow.
    uint64_t d = a > b ? uint64_t(a) - uint64_t(b) : uint64_t(b) - uint64_t(a);
    return d > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(d);
}

bool wants(const Entry& r, const Entry& l) {
    if (r.Deleted && l.Deleted) return false;
    if (r.Deleted || l.Deleted) return l.MTime < r.MTime;
    if (r.Dir || l.Dir) return false;
    // d = r - l, compared against the tolerance without overflowing.
    if (r.MTime >= l.MTime) {
        if (absDiff(r.MTime, l.MTime) >= kTimeTolerance) return true;
    } else if (absDiff(r.MTime, l.MTime) >= kTimeTolerance) {
        return false;
    }
    return l.Size < r.Size;
}

}  // namespace qm
