// Peer discovery: UDP broadcast beacons on port 47770 that announce this
// computer and its folders, and the table of the computers seen.
#pragma once

#include "sync/error.h"
#include "sync/lan.h"
#include "sync/task.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

inline constexpr char kBeaconMagic[] = "quillmere1";
// The longest beacon that is sent; it fits one UDP datagram.
inline constexpr size_t kMaxBeacon = 60000;

// The compact JSON of a beacon: keys in the order above, "rel" left out when
// empty, "folders" null when absent.
std::string encodeBeacon(const beacon& b);
// Reads a beacon; nullopt when the text is not one JSON object or a known key
// holds a value of the wrong type. Unknown keys are ignored, missing ones stay
// empty, and nothing is checked beyond the types.
std::optional<beacon> decodeBeacon(std::string_view text);

// True when both lists hold the same folders by ID, label and rel, in any
// order; generations are not compared.
bool sameFolders(const std::vector<FolderInfo>& old, const std::vector<FolderInfo>& now);

// Discovery: one UDP socket on the discovery port that sends and receives
// beacons, and the table of the peers seen. Its three tasks (receive, send
// every 2 s, expiry every 3 s) belong to it and run until Stop, which ends
// and joins them; the destructor stops it too.
//
// Lock discipline: mu guards peers and nothing else. It is held only for a
// lookup, a store, an expiry pass or a copy of the table; never while a
// callback runs, a datagram is sent or another lock is taken. So every
// callback may call Peers and Peer, and build and key may take the caller's
// own locks; in turn Announce must not be called while holding a lock that
// build or key take. Records in peers are replaced, never changed in place.
class Discovery {
public:
    ~Discovery();
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    using KeyFn = std::function<Key()>;                 // the current shared key
    using BuildFn = std::function<beacon()>;            // ID, Name, Port and Folders of this computer
    using PeerFn = std::function<void(qm::Peer)>;       // each accepted beacon
    using ChangedFn = std::function<void()>;            // the table changed
    using ClockFn = std::function<Clock::time_point()>;  // arrival and expiry times

    // Builds a beacon, tags it and sends it to every broadcast target, then
    // 255.255.255.255, then 127.0.0.1. A beacon longer than kMaxBeacon is not
    // sent, and the first of a run of such beacons is logged (the folder list
    // grew past the limit); send errors are ignored. Safe from any task that
    // holds no lock that build or key take.
    void Announce();
    // Copies of every peer, in no defined order.
    std::vector<qm::Peer> Peers();
    // A copy of one peer's record, if it is listed.
    std::optional<qm::Peer> Peer(const std::string& id);
    // The beacon tag of a device ID under the current key: 16 hex digits.
    std::string tag(const std::string& id);
    // Ends the three tasks and waits for them; a callback under way is let
    // finish. Only the first call counts; Announce still works afterwards.
    void Stop();

private:
    friend Result<std::shared_ptr<Discovery>> startDiscovery(std::string, KeyFn, BuildFn, PeerFn,
                                                             ChangedFn, int, ClockFn);
    Discovery(int conn, std::string me, KeyFn key, BuildFn build, PeerFn onPeer, ChangedFn changed,
              int port, ClockFn now);

    void receiveTask();
    void sendTask();
    void expiryTask();
    // Handles one datagram from the receive task.
    void received(std::string_view data, const std::string& from);

    const int conn;  // the UDP socket; closed by the destructor
    const std::string me;
    const KeyFn key;
    const BuildFn build;
    const PeerFn onPeer;
    const ChangedFn changed;  // may be empty
    const int port;
    const ClockFn now;

    std::mutex mu;
    std::map<std::string, qm::Peer> peers;  // by device ID

    // The last beacon built was too large to send.
    std::atomic<bool> tooLarge{false};

    StopSignal stopped;
    TaskGroup tasks;
};

// Opens the discovery socket and starts the receive, send and expiry tasks.
// me is this computer's device ID; changed may be empty. port and now exist
// for tests: every computer uses kDiscoveryPort and the steady clock. An error
// opening or setting up the socket is returned as it is and starts nothing.
Result<std::shared_ptr<Discovery>> startDiscovery(std::string me, Discovery::KeyFn key,
                                                  Discovery::BuildFn build,
                                                  Discovery::PeerFn onPeer,
                                                  Discovery::ChangedFn changed,
                                                  int port = kDiscoveryPort,
                                                  Discovery::ClockFn now = Clock::now);


}  // namespace qm
