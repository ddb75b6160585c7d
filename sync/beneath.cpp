#include "sync/beneath.h"

#include "sync/fileio.h"

#include <cerrno>

#include <fmt/format.h>

#include <fcntl.h>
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

}  // namespace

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

Result<Fd> openDirBeneath(const std::string& root, std::string_view rel, bool create) {
    if (root.find('\0') != std::string::npos) return fail(badElement("open", ""));
    Fd cur(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur) return fail(sysError("open", root, errno));
    std::string shown = cleanPath(root);  // the path reached so far, for error texts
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
        cur = std::move(next);
    }
    return cur;
}

Result<Place> placeBeneath(const std::string& root, std::string_view rel, bool createParents) {
    std::string_view name = baseName(rel);
    if (name.empty() || !plainElement(name)) return fail(badElement("open", cleanPath(root)));
    auto dir = openDirBeneath(root, dirName(rel), createParents);
    if (!dir) return fail(dir.error());
    return Place{std::move(*dir), std::string(name)};
}

Result<struct stat> lstatBeneath(const std::string& root, std::string_view rel) {
    auto p = placeBeneath(root, rel, false);
    if (!p) return fail(p.error());
    struct stat st {};
    if (::fstatat(p->dir.get(), p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(sysError("lstat", joinPath(root, rel), errno));
    return st;
}

Result<Fd> openBeneath(const std::string& root, std::string_view rel, int flags, mode_t mode) {
    auto p = placeBeneath(root, rel, false);
    if (!p) return fail(p.error());
    Fd fd(::openat(p->dir.get(), p->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return fail(sysError("open", joinPath(root, rel), errno));
    return fd;
}

}  // namespace qm
