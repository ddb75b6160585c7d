/*
 * Decides whether a proposed folder may be synced and what to warn about. checkPath refuses empty,
 * relative, root and home paths, paths that overlap the data directory or a system folder, and
 * existing non-directories; it tests containment in both directions with the case-blind
 * sameOrInside. sizeUp counts the tree with SizeWalk against a deadline and two limits.
 * describeContents counts the top-level names. Each returns an empty string when there is nothing
 * to say.
 */
#include "shell/safety.h"

#include "shell/paths.h"
#include "sync/utf8.h"
#include "sync/fileio.h"
#include "sync/folder.h"

#include <fmt/format.h>

#include <algorithm>

#include <dirent.h>
#include <sys/stat.h>

namespace qm {

namespace {

const char* const kDriveSentence = "A whole drive cannot be synced. Choose a folder inside it.";
const char* const kLargeTail =
    " Syncing it will take a long time and use a lot of space on every machine.";

// The names in directory dir, "." and ".." left out; false when it cannot be
// opened. A read error part-way ends the list early.
bool listDir(const std::string& dir, std::vector<std::string>& names) {
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    while (dirent* e = readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    closedir(d);
    return true;
}

// The counting walk of sizeUp.
struct SizeWalk {
    Clock::time_point deadline;
    int64_t files = 0;
    int64_t bytes = 0;
    bool tooSlow = false;
    bool done = false;

    // Visits the entry at path named name (the walk's root included).
    void visit(const std::string& path, std::string_view name) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) return;
        // The deadline is checked after each lstat, and setting done as well makes every level of
        // the recursion return.
        if (Clock::now() > deadline) {
            tooSlow = done = true;
            return;
        }
        if (S_ISDIR(st.st_mode)) {
            // The root's name comes from lastElement, so a root whose own name is ignored counts
            // as no files at all.
            if (ignoredDir(name)) return;
            std::vector<std::string> names;
            if (!listDir(path, names)) return;
            // Sorting fixes the order, and so which entries are counted before a limit or the
            // deadline stops the walk.
            std::sort(names.begin(), names.end());
            for (const auto& n : names) {
                visit(path + "/" + n, n);
                if (done) return;
            }
            return;
        }
        // Anything that is not a directory counts, symbolic links included, since lstat does not
        // follow them.
        files++;
        bytes += st.st_size;
        if (files >= kSizeUpMaxFiles || bytes >= kSizeUpMaxBytes) done = true;
    }
};

}  // namespace

bool sameOrInside(const std::string& parent, const std::string& child) {
    std::string p = lowerText(cleanPath(parent));
    std::string c = lowerText(cleanPath(child));
    // Lower-casing both cleaned paths makes "/Home/x" count as inside "/home".
    return p == c || pathInside(c, p);
}

std::vector<std::string> systemFolders() {
    // The operating system with its libraries and settings, installed
    // software, the kernel's virtual file systems, and the per-user
    // configuration of every program. /var and /run stay out: some systems
    // keep home folders (/var/home) and mounted drives (/run/media) there.
    std::vector<std::string> list = {"/usr", "/bin", "/sbin", "/lib",  "/etc", "/opt",
                                     "/boot", "/dev", "/proc", "/sys"};
    // This may be empty when no config folder can be found; checkPath skips empty entries.
    list.push_back(userConfigDir());
    return list;
}

std::string checkPath(const std::string& path, const std::string& dataDir) {
    if (path.empty()) return "No folder was chosen.";
    std::string p = cleanPath(path);
    if (p.front() != '/') return "The folder must be a full path.";
    if (p == "/") return kDriveSentence;
    // A path made only of slashes and backslashes is treated like the root.
    if (p.find_last_not_of("/\\") == std::string::npos) return kDriveSentence;

    std::string home = homeDir();
    // The equality test means only the home folder itself is refused; Documents inside it passes.
    if (!home.empty() && sameOrInside(home, p) && cleanPath(home) == p)
        return "Your whole home folder cannot be synced. Choose a folder inside it, such as Desktop or "
               "Documents.";
    // Both directions are checked: a folder inside the data directory, or one that contains it,
    // such as its parent.
    if (!dataDir.empty() && (sameOrInside(p, dataDir) || sameOrInside(dataDir, p)))
        return "That folder holds Quillmere's own data and cannot be synced.";
    for (const auto& s : systemFolders()) {
        if (s.empty()) continue;
        // Containment in either direction refuses: choosing /home fails here when the user's
        // config folder lies beneath it.
        if (sameOrInside(s, p) || sameOrInside(p, s))
            return fmt::format("System and application folders cannot be synced ({}).", s);
    }

    struct stat st;
    // A path that does not exist passes, since stat fails and no refusal is given.
    if (stat(p.c_str(), &st) != 0) return "";
    if (S_ISDIR(st.st_mode)) return "";
    return "That is a file, not a folder.";
}

std::string sizeUp(const std::string& path, Duration budget) {
    SizeWalk w{Clock::now() + budget};
    w.visit(path, lastElement(path));
    // The timeout is reported first, since the counts of a walk cut short are partial.
    if (w.tooSlow) return std::string("This folder is very large (it took too long to count).") + kLargeTail;
    if (w.files >= kSizeUpMaxFiles)
        return fmt::format("This folder has more than {} files.{}", kSizeUpMaxFiles, kLargeTail);
    if (w.bytes >= kSizeUpMaxBytes)
        return fmt::format("This folder is over {} GB.{}", kSizeUpMaxBytes >> 30, kLargeTail);
    return "";
}

std::string describeContents(const std::string& path) {
    std::vector<std::string> names;
    // An unreadable folder and an empty one both give no sentence, and only top-level names are
    // counted, not the whole tree.
    if (!listDir(path, names) || names.empty()) return "";
    return fmt::format("It already contains {} items. They will be shared with the other machines too.",
                       names.size());
}

}  // namespace qm
