// Small file and path helpers shared by the settings, the index and the trash.
#pragma once

#include "sync/error.h"
#include "sync/stream.h"

#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

namespace qm {

// The whole content of a file. A missing file gives an error whose sys is ENOENT.
Result<std::string> readWhole(const std::string& path);

// Reads an open file descriptor from where it stands; path names it in errors.
class FdReader : public Reader {
public:
    FdReader(int fd, const std::string& path) : fd(fd), path(path) {}
    Result<size_t> read(std::span<char> buf) override;

private:
    int fd;
    const std::string& path;
};

// Writes all of data to fd (path names it in errors).
Status writeAll(int fd, std::string_view data, const std::string& path);

// Writes data to path + ".tmp" (created with mode, or truncated), flushes it
// to the disk, renames it over path and flushes the directory, so that once
// it returns path holds the whole new content, even after a power loss (and
// the old or the new content if the power goes while it runs).
Status writeWhole(const std::string& path, std::string_view data, mode_t mode);

// Flushes a directory to the disk, so that the names made, renamed and
// removed in it survive a power loss: the directory at path, or the one open
// at dirfd (any handle, O_PATH ones included; path then only names it in
// errors, "sync <path>: ..."). A file system that cannot flush directories
// (EINVAL) needs no flush.
Status syncDir(const std::string& path);
Status syncDirAt(int dirfd, const std::string& path);

// Creates a directory and any missing parents with mode; an existing
// directory is no failure, a non-directory in the way is "mkdir <path>: not a directory".
// The parent of every directory it makes is flushed to the disk.
Status mkdirAll(const std::string& path, mode_t mode);

// The shortest path equal to p by purely lexical processing: repeated
// separators, "." elements and ".." elements (against the element before
// them) are resolved; "" becomes ".". Links are not looked at.
std::string cleanPath(std::string_view p);

// a and b joined by "/" and cleaned; an empty a or b is left out.
std::string joinPath(std::string_view a, std::string_view b);

// A file's modification time in nanoseconds since the Unix epoch.
inline int64_t mtimeNanos(const struct stat& st) {
    return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Whether child lies strictly inside parent, both cleaned paths compared
// byte for byte: child continues parent with "/" and more. The root holds
// every other absolute path.
bool pathInside(std::string_view child, std::string_view parent);

// The element after the last "/" (the whole text when it holds none).
std::string_view baseName(std::string_view p);
// Everything before the last "/" ("" when it holds none).
std::string_view dirName(std::string_view p);

}  // namespace qm
