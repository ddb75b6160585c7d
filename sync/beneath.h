// Reaching paths below a folder root without following symbolic links.
//
// Other computers name the paths inside a synced folder, so no path may lead
// out of it: if "a" inside the folder were a link to /etc, writing "a/passwd"
// through it would write outside. Every function here starts from the root
// (which may itself be a link, followed once) and opens one path element at a
// time relative to the directory before it, with O_NOFOLLOW. A link anywhere
// below the root counts as a non-directory in the way: walking through it
// fails with "not a directory", and a link as the last element is never
// followed (it can be looked at, renamed and removed as a link).
//
// Every element is matched byte for byte: on a volume that ignores letter
// case (FAT, exFAT, a case-folding ext4 directory) a lookup of "Report.txt"
// finds "report.txt", and acting on that entry would act on a name that
// nobody named. Below the root, such an entry is refused as a clash (see
// lookExact) unless the caller asks for AnyCase.
//
// rel is a "/"-separated path below root, as accepted by safeRel; for the
// directory functions "" means the root itself. Errors name the full path
// ("mkdir /folder/a: not a directory"). As a last guard against a path that
// passed no rule, an element that is "." or "..", or that holds a NUL (the
// system would read "..\0x" as ".."), is refused here too: "open /folder/a:
// bad path element".
#pragma once

#include "sync/error.h"

#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <sys/types.h>

namespace qm {

// An owned file descriptor, closed when it goes away.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd(fd) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept;
    ~Fd();
    int get() const { return fd; }
    explicit operator bool() const { return fd >= 0; }
    // Gives the descriptor up to the caller, who closes it.
    int release() { return std::exchange(fd, -1); }

private:
    int fd = -1;
};

// A folder root as the functions here reach it: its path (which may be a
// link, followed once), and whether it is the root of a mounted volume.
//
// A volume's root that is now a plain directory is the mount point left
// behind once the volume was unmounted: an empty directory of the file
// system below. Reading it would take every file of the volume for deleted,
// and writing into it would hide the files under the volume when it comes
// back; so it is refused as a missing root is ("open <path>: no such file or
// directory"), and nothing below it is reached.
struct Root {
    Root(std::string path, bool volume = false) : path(std::move(path)), volume(volume) {}
    Root(const char* path) : path(path) {}
    std::string path;
    bool volume = false;
};

// Opens the root itself with flags (O_PATH for the *at calls, O_RDONLY to
// list it; O_DIRECTORY and O_CLOEXEC are added).
Result<Fd> openRoot(const Root& root, int flags);

// Whether the directory open at fd is the root of a mounted file system (a
// mount point, bind mounts included); false when the system cannot say.
bool mountRoot(int fd);

// How the names of a path's directories must match the entries on disk.
enum class Match {
    Exact,   // byte for byte: an entry that differs in letter case is a clash
    AnyCase  // whatever entry the volume finds (the trash's own directories)
};

// The directory rel below root, opened as a handle for the *at calls
// (O_PATH). With create, missing directories on the way are made with mode
// 0755, like "mkdir -p" that refuses to pass through links.
Result<Fd> openDirBeneath(const Root& root, std::string_view rel, bool create,
                          Match match = Match::Exact);

// The place of rel's last element: its parent directory, opened as with
// openDirBeneath, and the element's name.
struct Place {
    Fd dir;
    std::string name;
};
Result<Place> placeBeneath(const Root& root, std::string_view rel, bool createParents);

// What a lookup of name in the directory dir found, a link not followed.
struct Found {
    enum Kind {
        None,  // no entry (ENOENT)
        Here,  // the entry named exactly name
        Clash  // an entry whose name differs from name only in letter case
    } kind = None;
    struct stat st {};  // Here: its status
    std::string other;  // Clash: that entry's name ("" when the listing did not show it)
};
// shown is the path of dir/name for error texts. Only ENOENT is None: any
// other failure to look is an error, never taken for a missing entry.
Result<Found> lookExact(int dir, const std::string& name, const std::string& shown);
// The error for a clash at shown: "<shown>: <other> is in the way (the names
// differ only in letter case)".
Error clashError(const std::string& shown, const std::string& other);

// The status of rel below root, a link at rel itself not followed (lstat).
Result<struct stat> lstatBeneath(const Root& root, std::string_view rel);

// Opens rel below root with the given open flags (O_NOFOLLOW and O_CLOEXEC
// are added): O_RDONLY to read a file that is served to a peer. A link at rel
// fails with "too many levels of symbolic links".
Result<Fd> openBeneath(const Root& root, std::string_view rel, int flags, mode_t mode = 0);

}  // namespace qm
