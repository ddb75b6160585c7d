// Transfer files left behind: a process that ends mid-transfer (killed, a
// power loss) leaves its transfer file in the folder, where nothing else
// ever removes it. The folder task removes such files when it starts.
#include "sync/folder.h"

#include <cerrno>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

struct Sweep {
    FolderState& fs;
    std::string rel;  // the directory being walked, "" at the root
    int removed = 0;

    // Walks the directory open at dfd (rel names it); takes ownership of dfd.
    // Like the scan it follows no link and does not enter the directories
    // that are never synced, so no transfer file is ever made there.
    void dir(int dfd) {
        DIR* d = fdopendir(dfd);
        if (!d) {
            ::close(dfd);
            return;
        }
        std::vector<std::string> subdirs;
        int fd = dirfd(d);
        while (dirent* de = readdir(d)) {
            std::string_view n = de->d_name;
            if (n == "." || n == "..") continue;
            if (transferName(n)) {
                stale(fd, std::string(n));
            } else if (de->d_type == DT_DIR || de->d_type == DT_UNKNOWN) {
                if (!ignoredDir(n)) subdirs.emplace_back(n);
            }
        }
        size_t base = rel.size();
        for (const auto& name : subdirs) {
            // O_NOFOLLOW|O_DIRECTORY fails for links and for anything else.
            int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            if (base > 0) rel += '/';
            rel += name;
            dir(sub);
            rel.resize(base);
        }
        closedir(d);
    }

    // Removes the transfer file name in the directory at dfd when it is a
    // regular file and no receive is writing it.
    void stale(int dfd, const std::string& name) {
        struct stat st {};
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
        std::string path = rel.empty() ? name : rel + "/" + name;
        // Held across the removal: a receive registers its name before it
        // makes the file, so a file found here and not registered is not one
        // that a receive of this folder is writing.
        std::lock_guard lk(fs.transferMu);
        if (fs.transfers.contains(path)) return;
        if (::unlinkat(dfd, name.c_str(), 0) == 0) removed++;
    }
};

}  // namespace

int FolderState::removeStaleTransfers() {
    int root = ::open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return 0;
    Sweep s{*this, ""};
    s.dir(root);
    return s.removed;
}

}  // namespace qm
