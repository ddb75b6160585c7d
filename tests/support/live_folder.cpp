/*
 * Lists and reads a directory tree that may change while it is looked at. walk gathers either the
 * transfer files or everything else, recursively, dropping entries that vanish between readdir and
 * stat. sortedWalk orders the result by relative path, and listFolder and transferFiles are its
 * two views. readChunks reads one file after a nonblocking open and a regular-file check, and
 * readIfThere collects it into a string. folderContents joins listing and reading into one map. A
 * vanished entry (ENOENT or ENOTDIR) is dropped silently; any other error fails the test, but the
 * functions still return what they got.
 */
#include "tests/support/live_folder.h"

#include "sync/folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace qm::test {

namespace {

// An error that says the entry went away while it was looked at.
bool vanished(int err) { return err == ENOENT || err == ENOTDIR; }

// The kind of entry e of d; none when it went away meanwhile.
std::optional<Listed::Kind> kindOf(DIR* d, const dirent& e) {
    switch (e.d_type) {
    case DT_REG: return Listed::File;
    case DT_DIR: return Listed::Dir;
    case DT_LNK: return Listed::Link;
    case DT_UNKNOWN: break;  // the file system does not say: ask
    default: return Listed::Other;
    }
    struct stat st {};
    // The name is resolved against the open directory rather than a rebuilt path. With
    // AT_SYMLINK_NOFOLLOW a link is reported as Link, just as DT_LNK would give, and not as its
    // target.
    if (::fstatat(::dirfd(d), e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (!vanished(errno)) ADD_FAILURE() << "cannot look at " << e.d_name << ": " << std::strerror(errno);
        return std::nullopt;
    }
    if (S_ISREG(st.st_mode)) return Listed::File;
    if (S_ISDIR(st.st_mode)) return Listed::Dir;
    return S_ISLNK(st.st_mode) ? Listed::Link : Listed::Other;
}

// Adds the entries of root/rel (and below it when deep) to out: the
// transfer files alone when transfers, else all but them.
void walk(const std::string& root, const std::string& rel, bool deep, bool transfers, std::vector<Listed>& out) {
    std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        if (!vanished(errno)) ADD_FAILURE() << "cannot list " << dir << ": " << std::strerror(errno);
        return;
    }
    std::vector<Listed> dirs;
    for (;;) {
        // readdir returns null both at the end and on an error; errno is reset first so that the
        // two can be told apart.
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0 && !vanished(errno)) ADD_FAILURE() << "cannot list " << dir << ": " << std::strerror(errno);
            break;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        auto kind = kindOf(d, *e);
        if (!kind) continue;
        std::string sub = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
        Listed item{sub, root + "/" + sub, *kind};
        // Directories are listed only in the non-transfer walk, but they are descended into in
        // both. For example, with transfers true, a directory "a" holding a transfer file yields
        // only "a/<that name>".
        if (item.kind == Listed::Dir) {
            if (!transfers) out.push_back(item);
            dirs.push_back(std::move(item));
        } else if (transferName(name) == transfers) {
            out.push_back(std::move(item));
        }
    }
    ::closedir(d);
    // Subdirectories are walked only after closedir, so at most one directory handle is open at a
    // time, however deep the tree goes.
    if (deep)
        for (const Listed& sub : dirs) walk(root, sub.rel, deep, transfers, out);
}

std::vector<Listed> sortedWalk(const std::string& root, bool deep, bool transfers) {
    std::vector<Listed> out;
    walk(root, "", deep, transfers, out);
    // Plain string order puts a directory just before its contents: "a" comes before "a/x", which
    // comes before "b", since '/' sorts below letters.
    std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.rel < b.rel; });
    return out;
}

}  // namespace

std::vector<Listed> listFolder(const std::string& root, bool deep) { return sortedWalk(root, deep, false); }

std::vector<std::string> transferFiles(const std::string& root) {
    std::vector<std::string> paths;
    for (const Listed& t : sortedWalk(root, true, true)) paths.push_back(t.path);
    return paths;
}

bool readChunks(const std::string& path, const std::function<void(std::string_view)>& take, struct stat* st) {
    // Not blocked by a pipe that took the file's place.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (!vanished(errno)) ADD_FAILURE() << "cannot read " << path << ": " << std::strerror(errno);
        return false;
    }
    struct stat own {};
    bool ok = ::fstat(fd, &own) == 0 && S_ISREG(own.st_mode);  // else no file is there any more
    std::string buf(1 << 16, '\0');
    while (ok) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        // A read cut short by a signal is simply retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ADD_FAILURE() << "cannot read " << path << ": " << std::strerror(errno);
            ok = false;
        }
        // n == 0 is end of file. On an error ok is already false, so st is left untouched and
        // false is returned.
        if (n <= 0) break;
        take({buf.data(), size_t(n)});
    }
    ::close(fd);
    // st receives the status taken from the open descriptor, so it describes the same file whose
    // bytes were read, even if path has since been replaced.
    if (ok && st) *st = own;
    return ok;
}

std::optional<std::string> readIfThere(const std::string& path) {
    std::string content;
    if (!readChunks(path, [&](std::string_view piece) { content.append(piece); })) return std::nullopt;
    return content;
}

std::map<std::string, std::string> folderContents(const std::string& root, bool deep) {
    std::map<std::string, std::string> out;
    for (const Listed& e : listFolder(root, deep)) {
        // Links are not followed, and a file that vanishes between listing and reading gets no
        // entry at all.
        if (e.kind == Listed::Dir) out[e.rel] = "<dir>";
        else if (e.kind == Listed::Link) out[e.rel] = "<link>";
        else if (e.kind == Listed::Other) out[e.rel] = "<other>";
        else if (auto content = readIfThere(e.path)) out[e.rel] = *content;
    }
    return out;
}

}  // namespace qm::test
