/*
 * Implements file and path helpers over POSIX calls: reading a whole file, EINTR-retrying reads
 * and writes, replacing a file by way of a temporary and a rename, flushing directories, making
 * directory chains, and lexical path operations. writeWhole and mkdirAll both finish with syncDir
 * on the directory that parentOf finds, so the names they make are flushed too. Failures come back
 * as sysError values that name the operation and the path.
 */
#include "sync/fileio.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

// Flushes the directory that name names relative to at.
Status syncDirNamed(int at, const char* name, const std::string& path) {
    // With "." this opens the directory behind at again for reading, so fsync gets a handle it can
    // use whatever at was opened with.
    int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(sysError("sync", path, errno));
    // errno is saved before close, which may overwrite it.
    int r = ::fsync(fd), err = errno;
    ::close(fd);
    if (r != 0 && err != EINVAL) return fail(sysError("sync", path, err));
    return {};
}

// The directory that holds path: "." for a bare name.
std::string parentOf(std::string_view path) {
    std::string clean = cleanPath(path);
    std::string_view d = dirName(clean);
    // dirName("a") is "", which becomes "."; dirName("/x") is "/".
    return d.empty() ? "." : std::string(d);
}

}  // namespace

Result<std::string> readWhole(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(sysError("open", path, errno));
    std::string out;
    struct stat st {};
    // The size is only a reserve hint: the loop reads until read returns 0, so a file that reports
    // size 0 or grows is still read in full.
    if (fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return fail(sysError("read", path, err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<size_t> FdReader::read(std::span<char> buf) {
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        // A return of 0 passes through unchanged and means end of file.
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return fail(sysError("read", path, errno));
    }
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(sysError("write", path, errno));
        // A short write only advances the view; the loop writes the rest.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Status writeWhole(const std::string& path, std::string_view data, mode_t mode) {
    // The temporary sits beside path, so the rename stays on one file system. O_TRUNC empties any
    // leftover .tmp.
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(sysError("open", tmp, errno));
    Status st = writeAll(fd, data, tmp);
    if (st && fsync(fd) != 0) st = fail(sysError("sync", tmp, errno));
    // A close failure is reported only when nothing failed before, so the first error wins.
    if (::close(fd) != 0 && st) st = fail(sysError("close", tmp, errno));
    if (!st) return st;
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(sysError("rename", tmp + " " + path, errno));
    // The rename lives in the directory: until that is flushed a power loss
    // may bring the old content back.
    return syncDir(parentOf(path));
}

Status syncDir(const std::string& path) { return syncDirNamed(AT_FDCWD, path.c_str(), path); }

Status syncDirAt(int dirfd, const std::string& path) { return syncDirNamed(dirfd, ".", path); }

Status mkdirAll(const std::string& path, mode_t mode) {
    struct stat st {};
    // stat follows links, so a link to a directory counts as an existing directory.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(sysError("mkdir", path, ENOTDIR));
    }
    // Trailing slashes are trimmed from the parent but a lone "/" is kept: "a//b" gives "a" as its
    // parent.
    std::string_view parent = dirName(path);
    while (!parent.empty() && parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    // The recursion ends at the root and at a relative first element, whose dirName is empty.
    if (!parent.empty() && parent != "/" && parent != path) {
        if (auto r = mkdirAll(std::string(parent), mode); !r) return r;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        int err = errno;
        // EEXIST from a concurrent creator counts as success only if a real directory is there
        // now. lstat is used so that a link does not qualify.
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return fail(sysError("mkdir", path, err));
    }
    // Each level of recursion flushes the parent of the directory it made.
    return syncDir(parentOf(path));
}

std::string cleanPath(std::string_view p) {
    if (p.empty()) return ".";
    bool rooted = p[0] == '/';
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view el = p.substr(i, j - i);
        i = j + 1;
        // Empty elements (from "//" or a trailing "/") and "." are dropped.
        if (el.empty() || el == ".") continue;
        if (el == "..") {
            // A ".." removes the element before it. At the root it is dropped ("/.." gives "/");
            // in a relative path it is kept in front: "a/../../b" gives "../b".
            if (!out.empty() && out.back() != "..") out.pop_back();
            else if (!rooted) out.push_back(el);
            continue;
        }
        out.push_back(el);
    }
    std::string r = rooted ? "/" : "";
    for (size_t k = 0; k < out.size(); k++) {
        if (k > 0) r += '/';
        r += out[k];
    }
    // Every element may cancel out, as in "a/..", and that gives ".".
    return r.empty() ? "." : r;
}

std::string joinPath(std::string_view a, std::string_view b) {
    // Both empty gives "", not ".".
    if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
    if (b.empty()) return cleanPath(a);
    std::string s(a);
    s += '/';
    s += b;
    return cleanPath(s);
}

bool pathInside(std::string_view child, std::string_view parent) {
    if (parent == "/") return child.size() > 1 && child.front() == '/';
    // The '/' check keeps "/ab" outside "/a", and the length check keeps "/a/" from counting as
    // inside "/a".
    return child.size() > parent.size() + 1 && child.starts_with(parent) && child[parent.size()] == '/';
}

std::string_view baseName(std::string_view p) {
    size_t k = p.rfind('/');
    return k == std::string_view::npos ? p : p.substr(k + 1);
}

std::string_view dirName(std::string_view p) {
    size_t k = p.rfind('/');
    // A slash at index 0 keeps the root: "/x" gives "/", while "a/b" gives "a".
    return k == std::string_view::npos ? std::string_view() : p.substr(0, k == 0 ? 1 : k);
}

}  // namespace qm
