// One record of a folder's index, and the index itself. The same record with
// the same JSON keys is stored in index files and travels in index replies.
#pragma once

#include "sync/json.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace qm {

// The state of one relative path: a file, a directory or a tombstone.
struct Entry {
    int64_t Size = 0;    // "s", bytes; always written
    int64_t MTime = 0;   // "m", nanoseconds since the Unix epoch; always written
    bool Deleted = false;  // "d", written only when set: a tombstone
    bool Dir = false;      // "dir", written only when set
    std::string Origin;    // "o", written only when not empty: device ID of the change

    bool operator==(const Entry&) const = default;
};

// A folder's index: relative path to entry, in ascending byte order of paths.
using Files = std::map<std::string, Entry>;

// Appends the compact JSON of e: {"s":1,"m":2,"d":true,"dir":true,"o":"..."}.
void appendEntry(std::string& out, const Entry& e);
// Appends the compact JSON object of files, keys in ascending byte order.
void appendFiles(std::string& out, const Files& files);

// The largest file that travels: a file header announcing more (or less than
// 0) is refused, and a file of a peer's index that records such a size is
// never asked for.
inline constexpr int64_t kMaxFileSize = int64_t(1) << 40;
inline bool travelsAsFile(int64_t size) { return size >= 0 && size <= kMaxFileSize; }

// False for a path that holds a NUL: no file has such a name, and the system
// would read it cut short at the NUL ("..\0x" as ".."). Such a path never
// enters an index, whoever sent it.
bool storablePath(std::string_view path);

}  // namespace qm
