// Transfer files left behind: a process that ends mid-transfer (killed, a
// power loss) leaves its transfer file in the folder, where nothing else
// ever removes it. The folder task removes such files when it starts.
#include "sync/folder.h"
#include "sync/tree_walk.h"

#include <cerrno>
#include <string>

#include <dirent.h>  // DT_*
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

// Like the scan it follows no link and does not enter the directories that
// are never synced, so no transfer file is ever made there.
struct Sweep : TreeVisitor {
    explicit Sweep(FolderState& fs) : fs(fs) {}

    FolderState& fs;
    int removed = 0;

    bool item(int dfd, const std::string& rel, DirItem& it) override {
        if (transferName(it.name)) stale(dfd, rel, it.name);
        // Opening with O_DIRECTORY fails for anything else that the listing did not name.
        return (it.type == DT_DIR || it.type == DT_UNKNOWN) && !ignoredDir(it.name);
    }
    void entering(const std::string&, int) override {}
    void unlisted(const std::string&) override {}

    // Removes the transfer file name (at rel) in the directory at dfd when it
    // is a regular file and no receive is writing it.
    void stale(int dfd, const std::string& rel, const std::string& name) {
        struct stat st {};
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
        // Held across the removal: a receive registers its name before it
        // makes the file, so a file found here and not registered is not one
        // that a receive of this folder is writing.
        std::lock_guard lk(fs.transferMu);
        if (fs.transfers.contains(rel)) return;
        if (::unlinkat(dfd, name.c_str(), 0) == 0) removed++;
    }
};

}  // namespace

int FolderState::removeStaleTransfers() {
    auto top = openRoot(root(), O_RDONLY);
    if (!top) return 0;
    Sweep s(*this);
    walkTree(top->release(), s);
    return s.removed;
}

}  // namespace qm
