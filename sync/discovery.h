// Peer discovery: UDP broadcast beacons on port 47770 that announce this
// computer and its folders, and the table of the computers seen.
#pragma once

#include "sync/error.h"
#include "sync/lan.h"
#include "sync/task.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm {

inline constexpr int kDiscoveryPort = 47770;

// One folder as another computer announces it.
struct FolderInfo {
    std::string ID;     // "id"
    std::string Label;  // "label"
    std::string Rel;    // "rel", left out when empty
    int64_t Gen = 0;    // "gen"

    bool operator==(const FolderInfo&) const = default;
};

// The discovery datagram body; every key is always written.
struct beacon {
    std::string Magic;  // "m": "quillmere1"
    std::string ID;     // "id"
    std::string Name;   // "name"
    int64_t Port = 0;   // "port"
    std::string Tag;    // "tag"
    std::optional<std::vector<FolderInfo>> Folders;  // "folders": null when absent
};

// One visible computer. Records in the table are never modified in place, so
// copies handed out stay valid.
struct Peer {
    std::string ID;
    std::string Name;
    std::string IP;  // source address of its latest accepted beacon, dotted IPv4
    int Port = 0;
    std::vector<FolderInfo> Folders;
    Clock::time_point LastSeen{};
};


}  // namespace qm
