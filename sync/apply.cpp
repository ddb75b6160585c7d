// Applying a peer's changes: deletions, directories and files, each decided
// again under the folder lock against the disk as it is now.
#include "sync/beneath.h"
#include "sync/config.h"
#include "sync/fileio.h"
#include "sync/folder.h"
#include "sync/task.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

constexpr size_t kCopyBuffer = 1 << 20;
// How much of an arriving file may be written before the disk is told to
// start on it (see copyN).
constexpr int64_t kWriteBehind = 8 << 20;

timespec toTimespec(int64_t nanos) {
    int64_t sec = nanos / 1'000'000'000, ns = nanos % 1'000'000'000;
    if (ns < 0) {  // times before 1970: the nanoseconds must still count forwards
        sec--;
        ns += 1'000'000'000;
    }
    return timespec{sec, ns};
}

// Whether the regular file of status st is the version that the live
// entry e recorded, exactly: the size and the time to the nanosecond that
// the receive placed (or the scan read). An edit saved within the scan's
// tolerance of that time is another version, and a local one.
bool asRecorded(const struct stat& st, const Entry& e) {
    return !e.Deleted && !e.Dir && st.st_size == e.Size && mtimeNanos(st) == e.MTime;
}

// The same directory: a handle taken earlier and one opened now.
bool sameDir(int a, int b) {
    struct stat x {}, y {};
    return ::fstat(a, &x) == 0 && ::fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

Status writeAll(int fd, const char* p, size_t n, const std::string& path) {
    while (n > 0) {
        ssize_t k = ::write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return fail(sysError("write", path, errno));
        p += k;
        n -= static_cast<size_t>(k);
    }
    return {};
}

// Copies exactly size bytes from r to fd. A failure of the stream, its early
// end included, comes back as "transfer: <cause>"; a failure to write (a full
// disk) unchanged, so that the pull can tell a broken connection from a
// failure of this computer.
//
// Every kWriteBehind bytes the disk is told to start writing what has come,
// without waiting for it: the flush before the rename then finds little left,
// and the disk works while the network does. Only the flush says the data is
// safe; a failure to start early writing shows there.
Status copyN(Reader& r, int fd, int64_t size, const std::string& path) {
    // No larger than the file: most files are small.
    auto buf = std::make_unique_for_overwrite<char[]>(size_t(std::min<int64_t>(size, kCopyBuffer)));
    int64_t written = 0, started = 0;
    while (written < size) {
        size_t want = size - written < int64_t(kCopyBuffer) ? size_t(size - written) : kCopyBuffer;
        auto n = r.read(std::span<char>(buf.get(), want));
        if (!n) return fail(wrap("transfer", n.error()));
        if (*n == 0) return fail(wrap("transfer", Error{"unexpected EOF", ErrKind::UnexpectedEof}));
        if (*n > want) return fail(Error{"stream returned more than asked"});
        if (auto w = writeAll(fd, buf.get(), *n, path); !w) return w;
        written += int64_t(*n);
        if (written - started >= kWriteBehind) {
            (void)::sync_file_range(fd, started, written - started, SYNC_FILE_RANGE_WRITE);
            started = written;
        }
    }
    return {};
}

// Whether what stands at rel now, if anything, is something the scan could
// record: a peer's change never reaches a file or directory that is never
// synced, whatever kind the peer names.
bool recordableThere(const Root& root, const std::string& rel) {
    auto st = lstatBeneath(root, rel);
    return !st || recordable(rel, S_ISDIR(st->st_mode));
}

// Marks a transfer file as being written for as long as it lives, so that
// the sweep at the folder task's start leaves it alone.
class LiveTransfer {
public:
    LiveTransfer(FolderState& fs, std::string rel) : fs(fs), rel(std::move(rel)) {
        std::lock_guard lk(fs.transferMu);
        fs.transfers.insert(this->rel);
    }
    ~LiveTransfer() {
        std::lock_guard lk(fs.transferMu);
        fs.transfers.erase(rel);
    }
    LiveTransfer(const LiveTransfer&) = delete;
    LiveTransfer& operator=(const LiveTransfer&) = delete;

private:
    FolderState& fs;
    const std::string rel;
};

// The transfer file of one receive, in the target's directory dir: filled
// from the stream, flushed, and put in place by one rename. Unless it was
// put in place, it is removed when it goes away, so that no failure leaves
// one behind.
class TransferFile {
public:
    TransferFile(FolderState& fs, int dir, std::string_view rel)
        : dir(dir),
          name(".quillmere-tmp-" + randomHex(6)),
          path(fs.abs(joinPath(dirName(rel), name))),
          live(fs, joinPath(dirName(rel), name)) {}
    ~TransferFile() {
        if (fd && !placed) ::unlinkat(dir, name.c_str(), 0);
    }
    TransferFile(const TransferFile&) = delete;
    TransferFile& operator=(const TransferFile&) = delete;

    // Creates the file and writes exactly e.Size bytes of r into it, dated
    // e.MTime. It is on the disk before it takes the target's place: after
    // a power loss the target is the old version or the whole new one,
    // never an empty file.
    Status fill(Reader& r, const Entry& e) {
        fd = Fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd) return fail(sysError("open", path, errno));
        if (auto c = copyN(r, fd.get(), e.Size, path); !c) return c;
        (void)::futimens(fd.get(), std::array{toTimespec(e.MTime), toTimespec(e.MTime)}.data());
        if (::fsync(fd.get()) != 0) return fail(sysError("sync", path, errno));
        return {};
    }

    // Renames the file to target, shown as shownTarget in errors. Without
    // replace, a name that is taken stays as it is and the rename fails,
    // except on a file system that has no renames that refuse to replace.
    Status place(const std::string& target, const std::string& shownTarget, bool replace) {
        int moved = replace ? ::renameat(dir, name.c_str(), dir, target.c_str())
                            : ::renameat2(dir, name.c_str(), dir, target.c_str(), RENAME_NOREPLACE);
        if (moved != 0 && !replace && errno == EINVAL)
            moved = ::renameat(dir, name.c_str(), dir, target.c_str());
        if (moved != 0) return fail(sysError("rename", path + " " + shownTarget, errno));
        placed = true;
        return {};
    }

    // The file's status on the disk (its size and time as placed), wherever
    // it now is.
    bool diskStatus(struct stat& st) const { return ::fstat(fd.get(), &st) == 0; }

private:
    const int dir;
    const std::string name, path;
    LiveTransfer live;
    Fd fd;
    bool placed = false;
};

// What a received file that arrived in full does at its name, decided under
// the folder lock against what stands there now (local, refreshed).
enum class Arrival {
    LocalWins,            // changed here while the file was arriving: the local version stays
    NothingThere,         // placed where nothing stood, and nothing that appeared since is replaced
    ReplacesPeerVersion,  // replaces a version that another computer made, as the index recorded it
    ReplacesLocal         // replaces a local version, which the trash gets first
};

// A local version is one last changed here, one that is not exactly what
// the index recorded, or a symbolic link (which the index never holds).
Arrival arrival(const Entry& e, const FolderState::Local& local, const std::string& me) {
    if (!wants(e, local.entry)) return Arrival::LocalWins;
    if (local.disk.kind != Found::Here) return Arrival::NothingThere;
    bool mine = !local.entry.Deleted && (local.entry.Origin == me || !asRecorded(local.disk.st, local.entry));
    return mine || S_ISLNK(local.disk.st.st_mode) ? Arrival::ReplacesLocal : Arrival::ReplacesPeerVersion;
}

// Fails when what stands at name in dir now keeps a file from arriving
// there: a directory, or a name that differs only in letter case.
Status roomForFile(int dir, const std::string& name, const std::string& shown) {
    auto now = lookExact(dir, name, shown);
    if (!now) return fail(now.error());
    if (now->kind == Found::Clash) return fail(clashError(shown, now->other));
    if (now->kind == Found::Here && S_ISDIR(now->st.st_mode)) return fail("a folder with that name is in the way");
    return {};
}

}  // namespace

Result<Place> FolderState::placeNow(const std::string& rel) {
    auto at = placeBeneath(root(), rel, false);
    if (at) return at;
    if ((at.error().sys == ENOENT || at.error().sys == ENOTDIR) && openRoot(root(), O_PATH))
        return Place{Fd(), std::string(baseName(rel))};
    return fail(at.error());
}

Result<FolderState::Local> FolderState::refreshLocked(const Place& at, const std::string& rel) {
    Local l;
    if (at.dir) {
        auto found = lookExact(at.dir.get(), at.name, abs(rel));
        if (!found) return fail(found.error());
        if (found->kind == Found::Clash) return fail(clashError(abs(rel), found->other));
        l.disk = std::move(*found);
    }
    const struct stat& st = l.disk.st;
    auto it = files.find(rel);
    bool live = it != files.end() && !it->second.Deleted;
    if (l.disk.kind == Found::None) {
        // Only a parent that is there can say that rel is gone.
        if (live && at.dir) {
            it->second = Entry{0, nowNanos(), true, it->second.Dir, me};
            bumpLocked();
        }
    } else if (S_ISDIR(st.st_mode)) {
        if (!live || !it->second.Dir) {
            files[rel] = Entry{0, nowNanos(), false, true, me};
            bumpLocked();
        }
    } else if (!S_ISREG(st.st_mode)) {
        if (live) {
            it->second = Entry{0, nowNanos(), true, it->second.Dir, me};
            bumpLocked();
        }
    } else {
        int64_t mt = mtimeNanos(st);
        if (!live || it->second.Dir || it->second.Size != st.st_size ||
            absDiff(it->second.MTime, mt) >= kTimeTolerance) {
            files[rel] = Entry{st.st_size, mt, false, false, me};
            bumpLocked();
        }
    }
    it = files.find(rel);
    l.entry = it != files.end() ? it->second : Entry{0, 0, true, false, ""};
    return l;
}

Result<std::optional<FolderState::Target>> FolderState::targetIfStillWins(const std::string& rel, bool dir,
                                                                        const Entry& remote,
                                                                        std::unique_lock<std::mutex>& lk) {
    if (!recordable(rel, dir)) return fail("bad path");
    if (!recordableThere(root(), rel)) return std::nullopt;
    lk.lock();
    auto at = placeNow(rel);
    if (!at) return fail(at.error());
    auto local = refreshLocked(*at, rel);
    if (!local) return fail(local.error());
    if (!wants(remote, local->entry)) return std::nullopt;
    return Target{std::move(*at), std::move(*local)};
}

Status FolderState::applyDelete(const std::string& rel, const Entry& remote) {
    std::unique_lock lk(mu, std::defer_lock);
    auto target = targetIfStillWins(rel, remote.Dir, remote, lk);
    if (!target) return fail(target.error());
    if (!*target) return {};
    const auto& [at, local] = **target;
    if (local.disk.kind == Found::Here) {
        if (S_ISDIR(local.disk.st.st_mode)) {
            // A directory that still holds something (a name that is never
            // synced, say) stays, and so does its entry.
            if (::unlinkat(at.dir.get(), at.name.c_str(), AT_REMOVEDIR) != 0) return {};
            dirChangedLocked(dirName(rel));
        } else if (auto t = toTrash(at, rel); !t) {
            return t;
        }
    }
    files[rel] = remote;
    bumpLocked();
    return {};
}

Status FolderState::applyDir(const std::string& rel, const Entry& remote) {
    std::unique_lock lk(mu, std::defer_lock);
    auto target = targetIfStillWins(rel, true, remote, lk);
    if (!target) return fail(target.error());
    if (!*target) return {};
    const auto& local = (*target)->local;
    if (local.disk.kind == Found::Here && !S_ISDIR(local.disk.st.st_mode)) return {};
    if (auto d = openDirBeneath(root(), rel, true); !d) return fail(d.error());
    dirChangedLocked(rel);
    files[rel] = remote;
    bumpLocked();
    return {};
}

Status FolderState::receive(const std::string& rel, const Entry& e, Reader& r) {
    if (!recordable(rel, false) || !travelsAsFile(e.Size) || e.Dir) return fail("bad file header");
    auto place = placeBeneath(root(), rel, true);
    if (!place) return fail(place.error());
    const int dir = place->dir.get();
    // What is in the way now fails the item before its bytes come.
    if (auto room = roomForFile(dir, place->name, abs(rel)); !room) return room;
    TransferFile tf(*this, dir, rel);
    if (auto f = tf.fill(r, e); !f) return f;

    std::lock_guard lk(mu);
    // Everything from here acts through the handle taken before the bytes
    // came, so it must still be the directory at rel's parent: one moved
    // away meanwhile (or the whole folder) would take the new version, and
    // the decision, somewhere else.
    if (auto now = openDirBeneath(root(), dirName(rel), false); !now || !sameDir(dir, now->get()))
        return fail(abs(dirName(rel)) + ": moved away while the file arrived");
    auto local = refreshLocked(*place, rel);
    if (!local) return fail(local.error());
    Arrival what = arrival(e, *local, me);
    if (what == Arrival::LocalWins) return {};
    // The trash gets its copy first; the rename then replaces the old version
    // in one step. So the path is never empty, wherever the process stops:
    // an empty path would become a deletion that wins on every peer. When
    // the trash cannot take it, the old version stays and this item fails,
    // to be tried again at the next pull.
    if (what == Arrival::ReplacesLocal) {
        if (auto t = copyToTrash(*place, rel); !t) return t;
    }
    // Where nothing stood, nothing that appeared since is replaced (on a
    // volume that folds case, another spelling of the name).
    if (auto p = tf.place(place->name, abs(rel), what != Arrival::NothingThere); !p) return p;
    dirChangedLocked(dirName(rel));  // and the parents the transfer made
    Entry rec = e;
    if (struct stat st {}; tf.diskStatus(st)) {  // the placed file itself
        rec.Size = st.st_size;
        rec.MTime = mtimeNanos(st);
    }
    files[rel] = rec;
    bumpLocked();
    return {};
}

}  // namespace qm
