// The scan: one walk over the folder that records new and changed files and
// directories and turns paths that have gone into tombstones.
//
// The walk reads directory listings and file status only, relative to open
// directory descriptors (openat, fstatat), and follows no link below the root.
#include "sync/fileio.h"
#include "sync/folder.h"
#include "sync/task.h"
#include "sync/utf8.h"
#include "sync/watcher.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

using namespace std::chrono_literals;

namespace {

struct Walk {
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
    std::vector<std::string> unlisted;
    std::string rel;  // the path of the directory being walked, "" at the root

    struct Item {
        std::string name;
        unsigned char type;
    };

    void watch() {
        if (!watcher) return;
        if (rel.empty()) (void)watcher->add(root, false);
        else (void)watcher->add(root + "/" + rel, true);
    }

    // The entry for rel, made empty when the index holds none (added).
    Entry& slot(bool& added) {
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
    void recordDir() {
        if (!safeRel(rel)) return;
        bool added;
        Entry& e = slot(added);
        if (added || e.Deleted || !e.Dir) {
            e = Entry{0, start, false, true, me};
            changed = true;
        }
        seen.push_back(&e);
    }

    void file(int dfd, const std::string& name) {
        if (ignoredName(name) || !validUTF8(name) || !safeRel(rel)) return;
        struct stat st {};
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
        int64_t mt = mtimeNanos(st);
        if (start - mt < kTimeTolerance) {  // may still be being written: look again soon
            retry = true;
            if (auto it = files.find(rel); it != files.end() && !it->second.Deleted) seen.push_back(&it->second);
            return;
        }
        bool added;
        Entry& e = slot(added);
        if (added || e.Deleted || e.Dir || e.Size != st.st_size || absDiff(e.MTime, mt) >= kTimeTolerance) {
            e = Entry{st.st_size, mt, false, false, me};
            changed = true;
        }
        seen.push_back(&e);
    }

    // Walks the directory open at dfd (rel names it); takes ownership of dfd.
    void dir(int dfd) {
        DIR* d = fdopendir(dfd);
        if (!d) {
            ::close(dfd);
            unlisted.push_back(rel);
            return;
        }
        std::vector<Item> items;
        for (;;) {
            errno = 0;
            dirent* de = readdir(d);
            if (!de) {
                if (errno != 0) unlisted.push_back(rel);
                break;
            }
            std::string_view n = de->d_name;
            if (n == "." || n == "..") continue;
            items.push_back({std::string(n), de->d_type});
        }
        std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
        int fd = dirfd(d);
        size_t base = rel.size();
        for (auto& it : items) {
            if (cut || stop.load(std::memory_order_relaxed)) {
                cut = true;
                break;
            }
            if (it.type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(fd, it.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                it.type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
            }
            if (it.type != DT_DIR && it.type != DT_REG) continue;  // links, pipes, sockets, devices
            if (base > 0) rel += '/';
            rel += it.name;
            if (it.type == DT_REG) {
                file(fd, it.name);
            } else if (!ignoredDir(it.name) && validUTF8(it.name)) {
                int sub = ::openat(fd, it.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0 && (errno == ELOOP || errno == ENOTDIR || errno == ENOENT)) {
                    // Replaced by something else since the listing: not a directory now.
                } else {
                    watch();
                    recordDir();
                    if (sub >= 0) dir(sub);
                    else unlisted.push_back(rel);
                }
            }
            rel.resize(base);
        }
        closedir(d);
    }

    bool belowUnlisted(const std::string& path) const {
        for (const auto& u : unlisted) {
            if (u.empty()) return true;
            if (path.size() > u.size() && path[u.size()] == '/' && path.starts_with(u)) return true;
        }
        return false;
    }
};

}  // namespace

void FolderState::scan() {
    struct stat st {};
    if (::stat(Path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;

    bool changedIndex, retry;
    {
        std::lock_guard lk(mu);
        Walk w{files, me, Path, watcher.get(), nowNanos(), stopFlag()};
        w.seen.reserve(files.size() + 1024);
        int rootFd = ::open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (rootFd < 0) {
            w.unlisted.push_back("");
        } else {
            w.watch();
            w.dir(rootFd);
        }

        // Every live entry that the walk did not meet has gone. Usually the
        // walk met them all, which the count alone shows. A walk cut short
        // proves no path gone.
        size_t live = 0;
        for (const auto& [path, e] : files) live += !e.Deleted;
        if (!w.cut && live != w.seen.size()) {
            std::sort(w.seen.begin(), w.seen.end());
            for (auto& [path, e] : files) {
                if (e.Deleted || std::binary_search(w.seen.begin(), w.seen.end(), &e) || w.belowUnlisted(path))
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
