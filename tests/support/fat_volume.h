// A FAT or exFAT file system made in an image file and mounted for the life
// of the object, as a USB drive would hold a synced folder or a data
// directory: names that differ only in letter case are one name, some
// characters are refused, there are no hard links and no symbolic links.
//
// The kernel may have no driver of its own for either, so both are mounted
// through their FUSE drivers: exFAT on a loop device by mount.exfat-fuse,
// FAT straight from the image by fusefat. Making and mounting need root and
// the tools of exfatprogs, exfat-fuse, dosfstools and fusefat; a missing
// tool fails the test (ok() is false and the reason has been reported). The
// volume is unmounted, and its loop device detached, when the object goes.
//
//   FatVolume vol(FatVolume::ExFat);
//   ASSERT_TRUE(vol.ok());
//   writeFile(vol / "report.txt", "...");
#pragma once

#include "tests/support/tmpdir.h"

#include <string>

namespace qm::test {

class FatVolume {
public:
    enum Kind { Fat, ExFat };

    explicit FatVolume(Kind kind, int megabytes = 64);
    ~FatVolume();
    FatVolume(const FatVolume&) = delete;
    FatVolume& operator=(const FatVolume&) = delete;

    // Whether the volume is mounted; when not, the test has failed with why.
    bool ok() const { return mounted; }
    // The mount point.
    const std::string& path() const { return mountPoint; }
    std::string operator/(const std::string& rel) const { return mountPoint + "/" + rel; }

private:
    TempDir t;
    std::string image = t / "volume.img";
    std::string mountPoint = t / "mnt";
    std::string loop;  // the loop device, for exFAT
    bool mounted = false;
};

}  // namespace qm::test
