#include "sync/tree_walk.h"

#include "sync/beneath.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

// One directory on the way from the root to where the walk stands.
struct Frame {
    Fd fd;  // closed while the directory is outside the window of open ones
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<DirItem> items;  // its listing, sorted
    size_t next = 0;             // the first item not yet met
    size_t base = 0;             // the length of its own path
};

// Reads the whole listing of the directory open at fd into out, "." and ".."
// left out; false when reading failed part way (out keeps what was read).
bool listDir(int fd, std::vector<DirItem>& out) {
    alignas(dirent64) char buf[32768];
    for (;;) {
        ssize_t n = ::getdents64(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* d = reinterpret_cast<const dirent64*>(buf + at);
            at += d->d_reclen;
            std::string_view name = d->d_name;
            if (name != "." && name != "..") out.push_back({std::string(name), d->d_type});
        }
    }
}

// The directory above child, when it is still the one that up describes.
Fd reopenParent(int child, const Frame& up) {
    Fd fd(::openat(child, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_dev != up.dev || st.st_ino != up.ino) return Fd();
    return fd;
}

}  // namespace

void walkTree(int rootFd, TreeVisitor& v) {
    std::string rel;
    std::vector<Frame> path;
    size_t low = 0;  // the frames from low to the last hold open directories

    // Lists the directory open at fd, whose path is rel, and makes it the last frame.
    auto enter = [&](Fd fd) {
        Frame f;
        f.base = rel.size();
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0) {
            f.dev = st.st_dev;
            f.ino = st.st_ino;
        }
        if (!listDir(fd.get(), f.items)) v.unlisted(rel);
        std::sort(f.items.begin(), f.items.end(), [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
        f.fd = std::move(fd);
        path.push_back(std::move(f));
        if (path.size() - low > kWalkOpenDirs) path[low++].fd = Fd();
    };

    enter(Fd(rootFd));
    while (!path.empty()) {
        size_t top = path.size() - 1;
        if (path[top].next == path[top].items.size()) {
            // Done here: back to the directory above, opened again when it
            // fell out of the window. One that cannot be is left unfinished.
            Fd child = std::move(path[top].fd);
            path.pop_back();
            if (top == 0) break;
            Frame& up = path[top - 1];
            rel.resize(up.base);
            if (low == top) {
                low = top - 1;
                if (child) up.fd = reopenParent(child.get(), up);
                if (!up.fd) {
                    v.unlisted(rel);
                    up.next = up.items.size();
                }
            }
            continue;
        }
        if (!v.goOn()) return;
        Frame& f = path[top];
        DirItem& it = f.items[f.next++];
        rel.resize(f.base);
        if (f.base > 0) rel += '/';
        rel += it.name;
        if (!v.item(f.fd.get(), rel, it)) continue;
        int sub = ::openat(f.fd.get(), it.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        v.entering(rel, sub < 0 ? errno : 0);
        if (sub >= 0) enter(Fd(sub));
    }
}

}  // namespace qm
