/*
 * Makes a FAT or exFAT volume for one test. The constructor makes the mount directory and an image
 * of the given size in the member TempDir, formats the image, and mounts it through a FUSE driver,
 * with exFAT going through a loop device. It sets mounted only once statfs shows a FUSE file
 * system at the mount point. Any failing step reports with ADD_FAILURE and returns early, so
 * mounted stays false. The destructor undoes only what was done: it unmounts when mounted, and it
 * detaches loop when loop was set.
 */
#include "tests/support/fat_volume.h"

#include "tests/support/netns.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace qm::test {

namespace {

// The f_type that statfs reports for a FUSE mount; the volume counts as mounted only when this is
// what sits at the mount point.
constexpr long kFuseMagic = 0x65735546;

// Runs argv; on failure the test fails with the command and its output.
bool run(const std::vector<std::string>& argv, std::string* out = nullptr) {
    std::string text;
    int status = runCommand(argv, &text);
    if (status == 0) {
        if (out) *out = text;
        return true;
    }
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    ADD_FAILURE() << cmd << " (status " << status << (status == 127 ? ", not installed?" : "") << "): " << text;
    return false;
}

}  // namespace

FatVolume::FatVolume(Kind kind, int megabytes) {
    if (::mkdir(mountPoint.c_str(), 0755) != 0) {
        ADD_FAILURE() << "mkdir " << mountPoint << ": " << std::strerror(errno);
        return;
    }
    int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The size is megabytes << 20 bytes, so the default 64 gives 67108864. ftruncate sets that
    // length on the fresh file without writing the data.
    bool sized = fd >= 0 && ::ftruncate(fd, off_t(megabytes) << 20) == 0;
    if (fd >= 0) ::close(fd);
    if (!sized) {
        ADD_FAILURE() << "cannot make the image " << image << ": " << std::strerror(errno);
        return;
    }
    if (kind == ExFat) {
        if (!run({"mkfs.exfat", image})) return;
        std::string dev;
        if (!run({"losetup", "-f", "--show", image}, &dev)) return;
        while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' ')) dev.pop_back();
        loop = dev;
        if (!run({"mount.exfat-fuse", loop, mountPoint})) return;
    } else {
        if (!run({"mkfs.fat", image})) return;
        if (!run({"fusefat", "-o", "rw+", image, mountPoint})) return;
    }
    struct statfs sf {};
    if (::statfs(mountPoint.c_str(), &sf) != 0 || sf.f_type != kFuseMagic) {
        ADD_FAILURE() << "the volume is not mounted at " << mountPoint;
        return;
    }
    mounted = true;
}

FatVolume::~FatVolume() {
    // The driver ends once its mount is gone; a loop device still held by it
    // then detaches itself when it lets go (losetup -d marks it so).
    if (mounted && ::umount2(mountPoint.c_str(), 0) != 0) {
        ADD_FAILURE() << "umount " << mountPoint << ": " << std::strerror(errno);
        ::umount2(mountPoint.c_str(), MNT_DETACH);
    }
    if (!loop.empty()) run({"losetup", "-d", loop});
}

}  // namespace qm::test
