/*
 * Wraps a non-blocking inotify descriptor: open makes it, add puts a watch on a directory and
 * records its path under the watch descriptor, and drain reads every waiting event and hands the
 * caller a path for each. That map is the only state add and drain share; drain drops an entry
 * once the kernel reports its watch gone, and ignores events of watches it does not know.
 */
#include "sync/watcher.h"

#include <cerrno>

#include <sys/inotify.h>
#include <unistd.h>

namespace qm {

namespace {
constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_MOVE_SELF | IN_ATTRIB;
}

Result<std::unique_ptr<Watcher>> Watcher::open() {
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return fail(sysError("inotify_init1", "", errno));
    return std::unique_ptr<Watcher>(new Watcher(fd));
}

Watcher::~Watcher() { ::close(ifd); }

Status Watcher::add(const std::string& dir, bool noFollow) {
    uint32_t mask = kMask | IN_ONLYDIR | (noFollow ? IN_DONT_FOLLOW : 0);
    int wd = inotify_add_watch(ifd, dir.c_str(), mask);
    if (wd < 0) return fail(sysError("inotify_add_watch", dir, errno));
    dirs[wd] = dir;  // a directory renamed since is watched under its new path now
    return {};
}

void Watcher::drain(const std::function<void(std::string_view path)>& onEvent,
                    const std::function<void(const Error&)>& onError) {
    // Aligned so each event can be read in place through a cast.
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(ifd, buf, sizeof buf);
        // EAGAIN, not an error, is the loop's normal end: nothing more waits.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (errno != EAGAIN) onError(sysError("read inotify", "", errno));
            return;
        }
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            // Step past the event and its NUL-padded name before any continue below.
            p += sizeof(inotify_event) + ev->len;
            // An overflow event carries no watch descriptor of ours, so it is handled before the
            // lookup.
            if (ev->mask & IN_Q_OVERFLOW) {
                onError(Error{"inotify: queue overflow"});
                continue;
            }
            auto it = dirs.find(ev->wd);
            if (it == dirs.end()) continue;
            // The watch is gone, so its descriptor leaves the map and later events under it are
            // skipped.
            if (ev->mask & IN_IGNORED) {
                dirs.erase(it);
                continue;
            }
            if (ev->len > 0) {
                std::string path = it->second;
                path += '/';
                path += ev->name;  // NUL-padded
                onEvent(path);
            } else {
                onEvent(it->second);
            }
        }
    }
}

}  // namespace qm
