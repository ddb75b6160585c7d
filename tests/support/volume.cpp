/*
 * Implements volume.h by running mount, umount, truncate and mkfs commands. Each failed command
 * fails the test with its output. A tmpfs stays mounted at hold and is bind-mounted on root, so
 * unmount drops only the bind. An ext4 image is loop-mounted on root, and whileAway mounts it at
 * hold for as long as fn runs.
 */
#include "tests/support/volume.h"

#include "tests/support/netns.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <sched.h>
#include <sys/mount.h>

namespace qm::test {

void ownMountNamespace(bool shared) {
    if (::unshare(CLONE_NEWNS) != 0) {
        ADD_FAILURE() << "unshare: " << std::strerror(errno);
        return;
    }
    // Private first, which cuts every tie to the namespace left behind.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        (shared && ::mount(nullptr, "/", nullptr, MS_REC | MS_SHARED, nullptr) != 0))
        ADD_FAILURE() << "making the mounts private: " << std::strerror(errno);
}

namespace {

bool run(const std::vector<std::string>& argv) {
    std::string out;
    if (runCommand(argv, &out) == 0) return true;
    std::string line;
    for (const auto& a : argv) line += a + " ";
    ADD_FAILURE() << line << ": " << out;
    return false;
}

}  // namespace

Volume::Volume(Kind kind, std::string root) : kind(kind), root(std::move(root)) {
    std::filesystem::create_directories(hold);
    if (kind == Tmpfs) {
        // holding is set only on success, so the destructor unmounts only what was mounted.
        made = holding = run({"mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", hold});
    } else {
        // truncate makes a 64 MiB image file, and -F makes mkfs.ext4 format a regular file without
        // asking.
        made = run({"truncate", "-s", "64M", image}) && run({"mkfs.ext4", "-q", "-F", image});
    }
    if (made) mount();
    // made is true only if the first mount on root also worked.
    made = made && mounted;
    // Removing lost+found leaves the root empty, as a tmpfs is.
    if (made && kind == Ext4) std::filesystem::remove(this->root + "/lost+found");  // synced like any directory
}

Volume::~Volume() {
    unmount();
    // The bind on root goes first, then the tmpfs beneath it.
    if (holding) run({"umount", hold});
}

void Volume::mount() {
    if (mounted) return;
    mounted = kind == Tmpfs ? run({"mount", "--bind", hold, root}) : run({"mount", "-o", "loop", image, root});
}

void Volume::unmount() {
    // A program of the test may be reading the volume this moment: a busy
    // volume is tried again, as a user would.
    if (mounted && !waitFor([&] { return runCommand({"umount", root}) == 0; })) run({"umount", root});
    mounted = false;
}

void Volume::whileAway(const std::function<void(const std::string& top)>& fn) {
    if (kind == Tmpfs) {
        fn(hold);
    } else if (run({"mount", "-o", "loop", image, hold})) {
        fn(hold);
        run({"umount", hold});
    }
}

}  // namespace qm::test
