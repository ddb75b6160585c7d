// Walking the directory tree below a folder root: depth first, each
// directory's items in ascending byte order of their names, following no
// symbolic link below the root.
//
// A local tree may be as deep as anyone cares to make it (tens of thousands
// of levels), so the walk keeps its place in a list of its own rather than on
// the C stack, and holds at most kWalkOpenDirs directories open at once: a
// directory that fell out of that window is opened again, when the walk comes
// back to it, through its child's "..", and taken only when it is the same
// directory (device and inode) as before.
#pragma once

#include <cstddef>
#include <string>

namespace qm {

inline constexpr size_t kWalkOpenDirs = 16;

// One name in a directory's listing; type is the listing's d_type
// (DT_UNKNOWN when the file system does not say).
struct DirItem {
    std::string name;
    unsigned char type;
};

// What a walk does with what it meets. rel is always a path relative to the
// root ("" for the root itself).
class TreeVisitor {
public:
    // Asked before each item; false ends the whole walk there.
    virtual bool goOn() { return true; }
    // One item of the directory open at dfd (valid only during the call);
    // rel is the item's path. Returns true to enter it as a directory.
    virtual bool item(int dfd, const std::string& rel, DirItem& it) = 0;
    // A directory that item asked to enter was opened (err 0), or could not
    // be (err: the errno of its opening), before anything below it is met.
    virtual void entering(const std::string& rel, int err) = 0;
    // The directory at rel could not be listed, or not in full: some of what
    // it holds was not met.
    virtual void unlisted(const std::string& rel) = 0;

protected:
    ~TreeVisitor() = default;
};

// Walks the directory open at rootFd, which it takes over and closes.
// Subdirectories are opened with O_NOFOLLOW, so a link is never entered.
void walkTree(int rootFd, TreeVisitor& v);

}  // namespace qm
