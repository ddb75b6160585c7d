/*
 * Turns on address and port reuse for a socket, returning the first setsockopt failure along with
 * its errno.
 */
#include "sync/reuse_unix.h"

#include <sys/socket.h>

#include <cerrno>

namespace qm {

Status reuseAddr(int fd) {
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return fail(sysError("setsockopt", "SO_REUSEADDR", errno));
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        return fail(sysError("setsockopt", "SO_REUSEPORT", errno));
    return {};
}

}  // namespace qm
