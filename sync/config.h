// The settings: this computer's identity, the passphrase and the synced
// folders, kept in "config.json" in the data directory.
#pragma once

#include "sync/error.h"

#include <optional>
#include <string>
#include <vector>

namespace qm {

// One synced folder; a plain value.
struct Folder {
    std::string ID;     // "id": folder ID, 16 lower-case hex digits, the same on every computer
    std::string Label;  // "label": the name shown to the user and offered to peers
    std::string Path;   // "path": absolute local path
    std::string Rel;    // "rel": path relative to the home folder, "/"-separated; may be empty

    bool operator==(const Folder&) const = default;
};

// The persisted settings. After start-up the engine owns them: it changes and
// saves them only under its lock. DeviceID and Name never change once loaded.
struct Config {
    std::string DeviceID;    // "device_id"
    std::string Name;        // "name", at most 64 bytes once loaded
    std::string Passphrase;  // "passphrase", stored as given; empty is valid
    bool SetupDone = false;  // "setup_done"
    bool Autostart = false;  // "autostart": carried through the file, never consulted
    // "folders": absent is written as null, present-but-empty as [].
    std::optional<std::vector<Folder>> Folders;
    std::string path;  // the settings file; not stored

    // Writes the settings file whole (".tmp" twin, fsync, rename), mode 0600,
    // creating its directory (0755). Returns the first failure.
    Status save() const;
};

// Loads (and, when it had to fill in the device ID or the name, saves) the
// settings of a data directory.
Result<Config> loadConfig(const std::string& dataDir);

// The exact bytes of the settings file for c.
std::string encodeConfig(const Config& c);

// 16 lower-case hex digits from 8 cryptographically random bytes.
std::string randomID();
// 2 × bytes lower-case hex digits from the system's cryptographic random source.
std::string randomHex(size_t bytes);

// The user's home folder: $HOME; empty when it is not set.
std::string homeDir();

// path relative to $HOME, "/"-separated; "" when outside it, the home folder
// itself, or anything fails.
std::string homeRel(const std::string& path);

// Where a folder joined from another computer goes by default.
std::string defaultJoinPath(const std::string& label, const std::string& rel);

// A label made safe to be a file name; never empty, at most 120 bytes.
std::string cleanLabel(const std::string& text);

}  // namespace qm
