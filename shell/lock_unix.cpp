// The single-instance lock: an advisory lock on the data directory's "lock"
// file, held for the life of the process.
#include "shell/shell.h"

#include "sync/fileio.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qm {

namespace {
// The open, locked file; never written and never closed, so the lock lasts
// until the process exits.
int lockFile = -1;
}  // namespace

bool acquireLock(const std::string& dir) {
    (void)mkdirAll(dir, 0755);
    // Close-on-exec: no child process (file manager, dialogs) may inherit it.
    int fd = open(joinPath(dir, "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return true;  // run without the lock
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    lockFile = fd;
    return true;
}

}  // namespace qm
