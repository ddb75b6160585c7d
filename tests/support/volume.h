// A volume on which a synced folder's root stands, and that the test
// unmounts and mounts again as a user would unplug a drive: a tmpfs, or an
// ext4 file system in an image file on a loop device. Its files outlive an
// unmount: the tmpfs lives on at a place of its own and only its mount at
// the root comes and goes; the image is unmounted and mounted again.
//
// Mounting needs root. Tests mount in a mount namespace of their own
// (ownMountNamespace), so that nothing they mount is seen outside, and
// nothing outside holds their volumes.
//
//   ownMountNamespace(true);
//   Volume vol(Volume::Ext4, folder);
//   ASSERT_TRUE(vol.ok());
//   vol.unmount();  // folder is now the bare mount point
//   vol.whileAway([](const std::string& top) { /* change the volume's files */ });
//   vol.mount();
#pragma once

#include "tests/support/tmpdir.h"

#include <functional>
#include <string>

namespace qm::test {

// Moves the calling thread, and every thread and process it starts from now
// on, into a mount namespace of its own whose mounts are private to it.
// With shared, mounts made there later reach the mount namespaces made from
// it (those of `ip netns exec`), as on a desktop where a drive is unmounted
// for every program at once. Fails the test when it cannot.
void ownMountNamespace(bool shared);

class Volume {
public:
    enum Kind { Tmpfs, Ext4 };

    // Makes an empty file system of kind and mounts it on root (a directory).
    Volume(Kind kind, std::string root);
    ~Volume();
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    // Whether the volume was made; when not, the test has failed with why.
    bool ok() const { return made; }
    void unmount();
    void mount();
    // Runs fn with a directory that shows the volume's files while the
    // volume is not mounted on the root: what a user changes on the drive
    // elsewhere.
    void whileAway(const std::function<void(const std::string& top)>& fn);

    static const char* name(Kind k) { return k == Tmpfs ? "tmpfs" : "ext4"; }

private:
    Kind kind;
    std::string root;
    TempDir t;
    std::string image = t / "volume.img";
    std::string hold = t / "hold";  // the tmpfs itself, or the image while away
    bool made = false, mounted = false;
    bool holding = false;  // the tmpfs is mounted at hold
};

}  // namespace qm::test
