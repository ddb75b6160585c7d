// The trash: where deleted files, and replaced files last changed here, go.
#include "sync/beneath.h"
#include "sync/fileio.h"
#include "sync/folder.h"
#include "sync/task.h"

#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

constexpr int64_t kRetention = int64_t(30) * 24 * 3600 * 1'000'000'000;

// Copies the file name in src to dst in (created, truncated, mode 0666),
// then removes the source: for a trash on another volume.
Status copyToTrash(int srcDir, const std::string& name, const std::string& srcPath, int dstDir,
                   const std::string& dstName, const std::string& dstPath) {
    Fd in(::openat(srcDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return fail(sysError("open", srcPath, errno));
    Fd out(::openat(dstDir, dstName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) return fail(sysError("open", dstPath, errno));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(sysError("read", srcPath, errno));
        if (n == 0) break;
        for (ssize_t off = 0; off < n;) {
            ssize_t k = ::write(out.get(), buf + off, size_t(n - off));
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) return fail(sysError("write", dstPath, errno));
            off += k;
        }
    }
    if (::unlinkat(srcDir, name.c_str(), 0) != 0) return fail(sysError("remove", srcPath, errno));
    return {};
}

}  // namespace

std::string trashName(std::string_view name, const std::tm& local) {
    size_t dot = name.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    std::string_view base = name.substr(0, name.size() - ext.size());
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H-%M-%S", &local);
    std::string out(base);
    out += " (";
    out += stamp;
    out += ')';
    out += ext;
    return out;
}

std::string trashDir(const std::string& dataDir, const std::string& folderID) {
    return joinPath(joinPath(dataDir, "trash"), folderID);
}

Status FolderState::toTrash(const std::string& rel) {
    auto src = placeBeneath(Path, rel, false);
    if (!src) return fail(src.error());
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string name = trashName(src->name, local);

    std::string top = trashDir(dataDir, ID);
    if (auto r = mkdirAll(top, 0755); !r) return r;
    auto dst = openDirBeneath(top, dirName(rel), true);
    if (!dst) return fail(dst.error());
    if (::renameat(src->dir.get(), src->name.c_str(), dst->get(), name.c_str()) == 0) return {};
    // The trash may lie on another volume: copy, then remove the original.
    return copyToTrash(src->dir.get(), src->name, abs(rel), dst->get(), name,
                       joinPath(joinPath(top, dirName(rel)), name));
}

void pruneTrash(const std::string& dataDir) {
    static thread_local int64_t cutoff;
    cutoff = nowNanos() - kRetention;
    auto visit = [](const char* path, const struct stat* st, int flag, FTW*) -> int {
        if (flag != FTW_F && flag != FTW_SL && flag != FTW_SLN) return 0;
        int64_t mt = mtimeNanos(*st);
        if (mt < cutoff) ::unlink(path);
        return 0;
    };
    ::nftw(joinPath(dataDir, "trash").c_str(), visit, 32, FTW_PHYS);
}

}  // namespace qm
