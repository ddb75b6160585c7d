// The marks by which the data directory remembers which folders have the
// root of a mounted volume as their root, so that a volume unmounted while
// Quillmere is not running is still told from a folder emptied by hand.
#include "sync/fileio.h"
#include "sync/folder.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace qm {

std::string volumeMarkPath(const std::string& dataDir, const std::string& folderID) {
    return joinPath(joinPath(dataDir, "volumes"), folderID);
}

bool volumeMarked(const std::string& dataDir, const std::string& folderID) {
    struct stat st {};
    // A mark that cannot be looked at may well be there: the folder then
    // waits for its volume rather than risk taking its absence for deletions.
    return ::stat(volumeMarkPath(dataDir, folderID).c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

Status markVolume(const std::string& dataDir, const std::string& folderID) {
    if (auto made = mkdirAll(joinPath(dataDir, "volumes"), 0755); !made) return made;
    return writeWhole(volumeMarkPath(dataDir, folderID), "", 0600);
}

}  // namespace qm
