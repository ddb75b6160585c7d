// The trash: where deleted files, and replaced files last changed here, go.
//
// A file in the trash is never replaced: when its trash name is taken (the
// same path trashed twice within one second), the next free name of the form
// "report (2024-03-05 14-07-09) 2.pdf", " 3", ... is used. Every step that
// puts a file there refuses an existing name (a link, a rename that does not
// replace, an exclusive create), so the choice holds whoever else writes.
//
// A version that the trash cannot take is not replaced or deleted: every
// caller fails the change instead. So a trash name always fits (trashName
// shortens it), and a volume that refuses one gets a plainer one.
#include "sync/beneath.h"
#include "sync/fileio.h"
#include "sync/folder.h"
#include "sync/task.h"

#include <cerrno>
#include <climits>
#include <ctime>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

constexpr int64_t kRetention = int64_t(30) * 24 * 3600 * 1'000'000'000;
// Versions of one path trashed within one second, at most; far beyond what
// syncs can do in a second, it only ends the search for a free name.
constexpr int kMaxSameName = 10'000;

Status copyBytes(int in, const std::string& inPath, int out, const std::string& outPath) {
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(sysError("read", inPath, errno));
        if (n == 0) return {};
        if (auto w = writeAll(out, std::string_view(buf, size_t(n)), outPath); !w) return w;
    }
}

// True for the errors by which a volume refuses a name it cannot hold:
// EINVAL (the kernel's FAT driver), EPERM (fusefat), ENOENT and EILSEQ
// (exfat-fuse).
bool nameRefused(int err) { return err == EINVAL || err == EPERM || err == ENOENT || err == EILSEQ; }

// What came of putting a file into the trash under a new name.
struct PutResult {
    enum Outcome {
        Made,     // the file is there under that name
        Taken,    // the name is taken: the next one may do
        Refused,  // the trash's volume refused the name: a plainer one may do
        Failed    // any other failure: error says which
    } outcome = Made;
    Error error;  // when not Made
};

PutResult failedAt(PutResult::Outcome outcome, Error e) { return PutResult{outcome, std::move(e)}; }

// The outcome of a failure to make the new name dstPath with errno err.
PutResult notMade(std::string_view op, const std::string& dstPath, int err) {
    auto outcome = err == EEXIST ? PutResult::Taken : nameRefused(err) ? PutResult::Refused : PutResult::Failed;
    return failedAt(outcome, sysError(op, dstPath, err));
}

// Copies the file name in srcDir to a new file dstName in dstDir (made
// exclusively, mode 0666) and flushes the copy and its directory entry to
// the disk, so that the copy survives a power loss once it is Made. A
// symbolic link is copied as a link to the same target. A copy that fails
// is removed again; the source is never touched.
PutResult copyToNew(int srcDir, const std::string& name, const std::string& srcPath, int dstDir,
                    const std::string& dstName, const std::string& dstPath) {
    Status s;
    char target[PATH_MAX];
    ssize_t len = ::readlinkat(srcDir, name.c_str(), target, sizeof target - 1);
    if (len >= 0) {
        target[len] = 0;
        if (::symlinkat(target, dstDir, dstName.c_str()) != 0) return notMade("symlink", dstPath, errno);
    } else {
        if (errno != EINVAL)  // EINVAL: not a link
            return failedAt(PutResult::Failed, sysError("readlink", srcPath, errno));
        Fd in(::openat(srcDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!in) return failedAt(PutResult::Failed, sysError("open", srcPath, errno));
        Fd out(::openat(dstDir, dstName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out) return notMade("open", dstPath, errno);
        s = copyBytes(in.get(), srcPath, out.get(), dstPath);
        if (s && ::fsync(out.get()) != 0) s = fail(sysError("sync", dstPath, errno));
    }
    if (s) {
        // The new name lives in the directory: flush that too.
        s = syncDirAt(dstDir, std::string(dirName(dstPath)));
    }
    if (s) return {};
    ::unlinkat(dstDir, dstName.c_str(), 0);
    return failedAt(PutResult::Failed, s.error());
}

// Puts the file at src into the trash directory dst under the first free
// trash name of base for the time when. With keep the file also stays where
// it is (a hard link, or a flushed copy); otherwise it leaves (a rename, or
// a flushed copy and then removal of the original). A symbolic link goes as
// a link. Never Taken: a taken name sends it on to the next.
PutResult putInTrash(const Place& src, const std::string& srcPath, const std::string& base, int dst,
                     const std::string& dstPath, const std::tm& when, bool keep) {
    const int sd = src.dir.get();
    bool copy = false;
    for (int n = 1; n <= kMaxSameName; n++) {
        std::string name = trashName(base, when, n);
        if (!copy) {
            int r = keep ? ::linkat(sd, src.name.c_str(), dst, name.c_str(), 0)
                         : ::renameat2(sd, src.name.c_str(), dst, name.c_str(), RENAME_NOREPLACE);
            if (r == 0) return {};
            if (errno == EEXIST) continue;
            // Another volume, or a file system without links or without
            // renames that refuse to replace: copy instead.
            copy = true;
        }
        auto c = copyToNew(sd, src.name, srcPath, dst, name, joinPath(dstPath, name));
        if (c.outcome == PutResult::Taken) continue;
        if (c.outcome != PutResult::Made) return c;
        if (!keep && ::unlinkat(sd, src.name.c_str(), 0) != 0)
            return failedAt(PutResult::Failed, sysError("remove", srcPath, errno));
        return {};
    }
    return failedAt(PutResult::Failed, Error{"trash: no free name for " + srcPath});
}

// The names under which the trash tries to keep a file, in this order: its
// own; with "_" for each character that FAT and exFAT refuse; with "_" for
// everything beyond ASCII as well (some FAT drivers take nothing else).
enum class TrashNames { Own, Portable, AsciiOnly };
constexpr TrashNames kTrashNames[] = {TrashNames::Own, TrashNames::Portable, TrashNames::AsciiOnly};

}  // namespace

std::string trashDir(const std::string& dataDir, const std::string& folderID) {
    return joinPath(joinPath(dataDir, "trash"), folderID);
}

Status FolderState::trashFile(const Place& src, const std::string& rel, bool keep) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);

    std::string top = trashDir(dataDir, ID);
    if (auto r = mkdirAll(top, 0755); !r) return r;
    // The trash may lie on a volume that refuses names that the folder's
    // volume holds (FAT and exFAT take no "?", some FAT drivers nothing
    // beyond ASCII): then the same place in plainer names.
    Error last;
    std::string dir(dirName(rel)), base = src.name;
    for (TrashNames names : kTrashNames) {
        if (names != TrashNames::Own) {
            bool asciiOnly = names == TrashNames::AsciiOnly;
            std::string d = plainName(dirName(rel), asciiOnly), b = plainName(src.name, asciiOnly);
            if (d == dir && b == base) continue;
            dir = std::move(d);
            base = std::move(b);
        }
        // Versions of "a/x" and "A/x" may share a directory of the trash.
        auto dst = openDirBeneath(top, dir, true, Match::AnyCase);
        PutResult put = dst ? putInTrash(src, abs(rel), base, dst->get(), joinPath(top, dir), local, keep)
                            : failedAt(nameRefused(dst.error().sys) ? PutResult::Refused : PutResult::Failed,
                                       dst.error());
        if (put.outcome == PutResult::Made) {
            dirChangedLocked(dirName(rel));
            trashDirChangedLocked(dir);
            return {};
        }
        if (put.outcome != PutResult::Refused) return fail(put.error);
        last = std::move(put.error);
    }
    return fail(last);
}

Status FolderState::toTrash(const Place& at, const std::string& rel) { return trashFile(at, rel, false); }

Status FolderState::copyToTrash(const Place& at, const std::string& rel) { return trashFile(at, rel, true); }

void pruneTrash(const std::string& dataDir) {
    static thread_local int64_t cutoff;
    cutoff = nowNanos() - kRetention;
    auto visit = [](const char* path, const struct stat* st, int flag, FTW* ftw) -> int {
        if (flag != FTW_F && flag != FTW_SL && flag != FTW_SLN) return 0;
        // A file moved into the trash keeps its modification time, so that
        // alone may be old on the day it came; the time in its name says
        // when it came. Both must be past the cut-off.
        int64_t mt = mtimeNanos(*st);
        auto came = trashStamp(path + ftw->base);
        if (mt < cutoff && (!came || *came < cutoff)) ::unlink(path);
        return 0;
    };
    ::nftw(joinPath(dataDir, "trash").c_str(), visit, 32, FTW_PHYS);
}

}  // namespace qm
