// A folder's file-system watcher, over inotify: one per synced folder, one
// watch per directory met while scanning, a stream of events (the path each
// event names) and a stream of errors.
//
// Not thread-safe: the folder task alone adds watches and reads events.
#pragma once

#include "sync/error.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qm {

class Watcher {
public:
    static Result<std::unique_ptr<Watcher>> open();
    ~Watcher();  // closes the watcher and every watch
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Watches the directory dir (creations, writes, removals, renames and
    // attribute changes of its entries, and of dir itself). A watch that
    // exists already stays as it is. With noFollow, a link at dir is refused.
    Status add(const std::string& dir, bool noFollow);

    // Readable (for poll) while events or errors wait.
    int fd() const { return ifd; }

    // Takes what waits without blocking: onEvent gets the path each event
    // names (the watched directory joined with the entry's name, or the
    // directory itself), onError each error (a lost-events overflow, a failed read).
    void drain(const std::function<void(std::string_view path)>& onEvent,
               const std::function<void(const Error&)>& onError);

private:
    explicit Watcher(int fd) : ifd(fd) {}
    int ifd;
    std::unordered_map<int, std::string> dirs;  // watch descriptor to its directory
};

}  // namespace qm
