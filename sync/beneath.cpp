#include "sync/beneath.h"

#include "sync/fileio.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

// The system reads each element as a C string, which ends at the first NUL:
// "..\0x" would be "..". Such an element, "." and "..", never reach it.
bool plainElement(std::string_view el) {
    return el != "." && el != ".." && el.find('\0') == std::string_view::npos;
}

// The refusal of such an element below shown ("" when not even the root can
// be shown); the element itself is not repeated, since it may hold anything.
Error badElement(std::string_view op, const std::string& shown) {
    return Error{fmt::format("{}{}{}: bad path element", op, shown.empty() ? "" : " ", shown), ErrKind::Other,
                 EINVAL};
}

bool asciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool equalAnyAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x != y && !(asciiAlpha(x) && (x ^ 0x20) == y)) return false;
    }
    return true;
}

// For an entry that a lookup of name in dir found: whether the directory
// lists it under exactly that name. A directory that tells letter case
// apart finds nothing at name with the case of its ASCII letters swapped, so
// one more lookup settles most names; otherwise (a volume that folds case,
// a name without such letters, or both spellings present) the listing
// says. When it is not, *other gets the name it has there: the one equal to
// name but for ASCII case, else one whose status is the found one's (a
// volume may fold other letters too, and a FUSE volume numbers every
// spelling as an inode of its own).
Result<bool> listedExactly(int dir, const std::string& name, const struct stat& found, const std::string& shown,
                           std::string* other) {
    std::string swapped = name;
    for (char& c : swapped)
        if (asciiAlpha(c)) c ^= 0x20;
    struct stat st {};
    if (swapped != name && ::fstatat(dir, swapped.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        return true;

    int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!d) {
        int err = errno;
        if (fd >= 0) ::close(fd);
        return fail(sysError("open", std::string(dirName(shown)), err));
    }
    std::vector<std::string> names;
    bool exact = false;
    int err = 0;
    for (;;) {
        errno = 0;
        dirent* de = ::readdir(d);
        if (!de) {
            err = errno;
            break;
        }
        if (de->d_name == name) {
            exact = true;
            break;
        }
        names.emplace_back(de->d_name);
    }
    if (!exact && !err) {
        auto same = [&](const std::string& n) {
            struct stat o {};
            return ::fstatat(dir, n.c_str(), &o, AT_SYMLINK_NOFOLLOW) == 0 && o.st_mode == found.st_mode &&
                   o.st_size == found.st_size && o.st_mtim.tv_sec == found.st_mtim.tv_sec &&
                   o.st_mtim.tv_nsec == found.st_mtim.tv_nsec && o.st_ctim.tv_sec == found.st_ctim.tv_sec &&
                   o.st_ctim.tv_nsec == found.st_ctim.tv_nsec;
        };
        auto ascii = std::find_if(names.begin(), names.end(), [&](auto& n) { return equalAnyAsciiCase(n, name); });
        auto it = ascii != names.end() ? ascii : std::find_if(names.begin(), names.end(), same);
        if (it != names.end()) *other = *it;
    }
    ::closedir(d);
    if (err) return fail(sysError("read", std::string(dirName(shown)), err));
    return exact;
}

}  // namespace

Error clashError(const std::string& shown, const std::string& other) {
    return Error{fmt::format("{}: {} is in the way (the names differ only in letter case)", shown,
                             other.empty() ? "another name" : other)};
}

Result<Found> lookExact(int dir, const std::string& name, const std::string& shown) {
    Found f;
    if (::fstatat(dir, name.c_str(), &f.st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return f;
        return fail(sysError("lstat", shown, errno));
    }
    auto exact = listedExactly(dir, name, f.st, shown, &f.other);
    if (!exact) return fail(exact.error());
    f.kind = *exact ? Found::Here : Found::Clash;
    return f;
}

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        if (fd >= 0) ::close(fd);
        fd = std::exchange(o.fd, -1);
    }
    return *this;
}

Fd::~Fd() {
    if (fd >= 0) ::close(fd);
}

bool mountRoot(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) != 0) return false;
    return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

Result<Fd> openRoot(const Root& root, int flags) {
    if (root.path.find('\0') != std::string::npos) return fail(badElement("open", ""));
    Fd fd(::open(root.path.c_str(), flags | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(sysError("open", root.path, errno));
    if (root.volume && !mountRoot(fd.get())) return fail(sysError("open", root.path, ENOENT));
    return fd;
}

Result<Fd> openDirBeneath(const Root& root, std::string_view rel, bool create, Match match) {
    auto opened = openRoot(root, O_PATH);
    if (!opened) return fail(opened.error());
    Fd cur = std::move(*opened);
    std::string shown = cleanPath(root.path);  // the path reached so far, for error texts
    size_t i = 0;
    while (i < rel.size()) {
        size_t j = rel.find('/', i);
        if (j == std::string_view::npos) j = rel.size();
        std::string el(rel.substr(i, j - i));
        i = j + 1;
        if (el.empty()) continue;
        if (!plainElement(el)) return fail(badElement(create ? "mkdir" : "open", shown));
        shown += '/';
        shown += el;
        bool made = false;
        if (create) {
            if (::mkdirat(cur.get(), el.c_str(), 0755) == 0) made = true;
            else if (errno != EEXIST) return fail(sysError("mkdir", shown, errno));
        }
        Fd next(::openat(cur.get(), el.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            int err = errno == ELOOP ? ENOTDIR : errno;  // a link is just another non-directory here
            return fail(sysError(create && !made ? "mkdir" : "open", shown, err));
        }
        if (!made && match == Match::Exact) {
            struct stat st {};
            std::string other;
            if (::fstat(next.get(), &st) != 0) return fail(sysError("open", shown, errno));
            auto exact = listedExactly(cur.get(), el, st, shown, &other);
            if (!exact) return fail(exact.error());
            if (!*exact) return fail(clashError(shown, other));
        }
        cur = std::move(next);
    }
    return cur;
}

Result<Place> placeBeneath(const Root& root, std::string_view rel, bool createParents) {
    std::string_view name = baseName(rel);
    if (name.empty() || !plainElement(name)) return fail(badElement("open", cleanPath(root.path)));
    auto dir = openDirBeneath(root, dirName(rel), createParents);
    if (!dir) return fail(dir.error());
    return Place{std::move(*dir), std::string(name)};
}

Result<struct stat> lstatBeneath(const Root& root, std::string_view rel) {
    auto p = placeBeneath(root, rel, false);
    if (!p) return fail(p.error());
    struct stat st {};
    if (::fstatat(p->dir.get(), p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(sysError("lstat", joinPath(root.path, rel), errno));
    return st;
}

Result<Fd> openBeneath(const Root& root, std::string_view rel, int flags, mode_t mode) {
    auto p = placeBeneath(root, rel, false);
    if (!p) return fail(p.error());
    Fd fd(::openat(p->dir.get(), p->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return fail(sysError("open", joinPath(root.path, rel), errno));
    return fd;
}

}  // namespace qm
