// The scan: one walk over the folder that records new and changed files and
// directories and turns paths that have gone into tombstones.
//
// The walk (sync/tree_walk.h) reads directory listings and file status only,
// relative to open directory descriptors (openat, fstatat), and follows no
// link below the root.
#include "sync/fileio.h"
#include "sync/folder.h"
#include "sync/log.h"
#include "sync/task.h"
#include "sync/tree_walk.h"
#include "sync/utf8.h"
#include "sync/watcher.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <dirent.h>  // DT_*
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

using namespace std::chrono_literals;

namespace {

struct Walk : TreeVisitor {
    Walk(Files& files, const std::string& me, const std::string& root, Watcher* watcher, int64_t start,
         const std::atomic<bool>& stop)
        : files(files), me(me), root(root), watcher(watcher), start(start), stop(stop) {}

    Files& files;
    const std::string& me;
    const std::string& root;
    Watcher* watcher;
    int64_t start;
    const std::atomic<bool>& stop;  // the folder's stop signal: the walk ends early
    bool changed = false;
    bool retry = false;
    bool cut = false;  // the walk ended early: not every path was looked at
    // The live entries met by the walk, each once. The walk meets paths in
    // nearly the index's order, so last (the entry met before) usually sits
    // right before the next one.
    std::vector<const Entry*> seen;
    Files::iterator last = files.end();
    // Directories whose listing failed: what the index holds below them is
    // left alone, since a directory we cannot read is not a deleted one.
    std::vector<std::string> unread;

    void watch(const std::string& rel) {
        if (!watcher) return;
        if (rel.empty()) (void)watcher->add(root, false);
        else (void)watcher->add(root + "/" + rel, true);
    }

    // The entry for rel, made empty when the index holds none (added).
    Entry& slot(const std::string& rel, bool& added) {
        auto hint = last == files.end() ? files.end() : std::next(last);
        if (hint != files.end() && hint->first == rel) {
            last = hint;
            added = false;
            return last->second;
        }
        size_t before = files.size();
        last = files.try_emplace(hint, rel);
        added = files.size() != before;
        return last->second;
    }

    // Records the directory at rel when the path rule lets it be recorded.
    void recordDir(const std::string& rel) {
        if (!recordable(rel, true)) return;
        bool added;
        Entry& e = slot(rel, added);
        if (added || e.Deleted || !e.Dir) {
            e = Entry{0, start, false, true, me};
            changed = true;
        }
        seen.push_back(&e);
    }

    void file(int dfd, const std::string& rel, const std::string& name) {
        if (!recordable(rel, false)) return;
        struct stat st {};
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
        int64_t mt = mtimeNanos(st);
        if (start - mt < kTimeTolerance) {  // may still be being written: look again soon
            retry = true;
            if (auto it = files.find(rel); it != files.end() && !it->second.Deleted) seen.push_back(&it->second);
            return;
        }
        bool added;
        Entry& e = slot(rel, added);
        if (added || e.Deleted || e.Dir || e.Size != st.st_size || absDiff(e.MTime, mt) >= kTimeTolerance) {
            e = Entry{st.st_size, mt, false, false, me};
            changed = true;
        }
        seen.push_back(&e);
    }

    bool goOn() override {
        if (stop.load(std::memory_order_relaxed)) cut = true;
        return !cut;
    }

    bool item(int dfd, const std::string& rel, DirItem& it) override {
        if (it.type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(dfd, it.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
            it.type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        // Links, pipes, sockets and devices are passed over.
        if (it.type == DT_REG) file(dfd, rel, it.name);
        return it.type == DT_DIR && !ignoredDir(it.name) && validUTF8(it.name);
    }

    void entering(const std::string& rel, int err) override {
        // Replaced by something else since the listing: not a directory now.
        if (err == ELOOP || err == ENOTDIR || err == ENOENT) return;
        watch(rel);
        recordDir(rel);
        if (err != 0) unread.push_back(rel);
    }

    void unlisted(const std::string& rel) override { unread.push_back(rel); }

    bool belowUnread(const std::string& path) const {
        for (const auto& u : unread) {
            if (u.empty()) return true;
            if (path.size() > u.size() && path[u.size()] == '/' && path.starts_with(u)) return true;
        }
        return false;
    }
};

}  // namespace

bool FolderState::noteVolumeLocked() {
    if (removed) return false;
    volumeRoot = true;
    if (auto marked = markVolume(dataDir, ID); !marked) {
        logf("[{}] cannot remember the folder's volume: {}", Label, marked.error().text);
        return false;
    }
    volumeMarkStored = true;
    return true;
}

void FolderState::scan() {
    // A root that cannot be opened as a directory, or a volume's root whose
    // volume is not mounted, says nothing of what is in the folder: nothing
    // is recorded and nothing has gone.
    auto rootFd = openRoot(root(), O_RDONLY);
    if (!rootFd) return;

    bool changedIndex, retry;
    {
        std::lock_guard lk(mu);
        // Before anything is recorded from a volume, the data directory
        // knows the folder for one, so that its absence is never taken for
        // deletions, in this run or a later one.
        if (!volumeMarkStored && mountRoot(rootFd->get()) && !noteVolumeLocked()) return;
        Walk w(files, me, Path, watcher.get(), nowNanos(), stopFlag());
        w.seen.reserve(files.size() + 1024);
        w.watch("");
        walkTree(rootFd->release(), w);

        // Every live entry that the walk did not meet has gone. Usually the
        // walk met them all, which the count alone shows. A walk cut short
        // proves no path gone.
        size_t live = 0;
        for (const auto& [path, e] : files) live += !e.Deleted;
        if (!w.cut && live != w.seen.size()) {
            std::sort(w.seen.begin(), w.seen.end());
            for (auto& [path, e] : files) {
                if (e.Deleted || std::binary_search(w.seen.begin(), w.seen.end(), &e) || w.belowUnread(path))
                    continue;
                e = Entry{0, w.start, true, e.Dir, me};
                w.changed = true;
            }
        }

        if (w.changed) {
            bumpLocked();
            saveLocked();
        }
        changedIndex = w.changed;
        retry = w.retry;
    }
    // The change callback takes the engine lock: never with the folder lock held.
    if (changedIndex && changed) changed();
    if (retry) retryAfter(2s);
}

}  // namespace qm
