/*
 * Finds other computers on the local IPv4 network by UDP broadcast. startDiscovery binds one UDP
 * socket on all addresses and starts three tasks: sendTask broadcasts a JSON beacon every 2 s,
 * receiveTask checks each incoming beacon and records its sender in the peers map, and expiryTask
 * removes peers unheard for over 12 s. The map is shared by these tasks and by Peers and Peer
 * under mu; the changed and onPeer callbacks run outside that lock. Stop, also run by the
 * destructor, joins the tasks before the socket is closed.
 */
#include "sync/discovery.h"
#include "sync/folder.h"
#include "sync/key.h"

#include "sync/json.h"
#include "sync/log.h"
#include "sync/reuse_unix.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qm {

namespace {

using namespace std::chrono_literals;

// A peer sends every 2 s, so 12 s is six missed beacons; with checks every 3 s a silent peer is
// dropped 12 to 15 s after its last beacon.
constexpr Duration kSendEvery = 2s;
constexpr Duration kExpireEvery = 3s;
constexpr Duration kPeerTimeout = 12s;

// Limits a beacon must keep; a folder entry that breaks one is left out, a
// beacon that breaks one is dropped.
constexpr size_t kMaxID = 64;
constexpr size_t kMaxName = 64;
constexpr size_t kMaxFolders = 500;
constexpr size_t kMaxLabel = 200;
constexpr size_t kMaxRel = 1000;

void appendFolder(std::string& out, const FolderInfo& f) {
    out += "{\"id\":";
    appendQuoted(out, f.ID);
    out += ",\"label\":";
    appendQuoted(out, f.Label);
    if (!f.Rel.empty()) {
        out += ",\"rel\":";
        appendQuoted(out, f.Rel);
    }
    out += ",\"gen\":";
    out += std::to_string(f.Gen);
    out += '}';
}

bool readFolder(const Json& j, FolderInfo& f) {
    // A null entry is accepted as an empty folder, which keepFolder later drops for its empty ID.
    if (j.is_null()) return true;
    // A field of the wrong type fails the entry, and decodeBeacon then drops the whole beacon.
    return j.is_object() && readString(j, "id", f.ID) && readString(j, "label", f.Label) &&
           readString(j, "rel", f.Rel) && readInt64(j, "gen", f.Gen);
}

bool keepFolder(const FolderInfo& f) {
    // Example: a 65-byte ID, an ID failing safeElement or an empty label drops just that folder,
    // not the beacon.
    return !f.ID.empty() && f.ID.size() <= kMaxID && safeElement(f.ID) && !f.Label.empty() &&
           f.Label.size() <= kMaxLabel && f.Rel.size() <= kMaxRel;
}

}  // namespace

std::string encodeBeacon(const beacon& b) {
    std::string out = "{\"m\":";
    appendQuoted(out, b.Magic);
    out += ",\"id\":";
    appendQuoted(out, b.ID);
    out += ",\"name\":";
    appendQuoted(out, b.Name);
    out += ",\"port\":";
    out += std::to_string(b.Port);
    out += ",\"tag\":";
    appendQuoted(out, b.Tag);
    out += ",\"folders\":";
    // A missing folder list is written as null, kept apart from an empty list written as [].
    if (!b.Folders) {
        out += "null";
    } else {
        out += '[';
        for (size_t i = 0; i < b.Folders->size(); i++) {
            if (i) out += ',';
            appendFolder(out, (*b.Folders)[i]);
        }
        out += ']';
    }
    out += '}';
    return out;
}

std::optional<beacon> decodeBeacon(std::string_view text) {
    auto j = parseJSON(text);
    if (!j || !j->is_object()) return std::nullopt;
    beacon b;
    if (!readString(*j, "m", b.Magic) || !readString(*j, "id", b.ID) ||
        !readString(*j, "name", b.Name) || !readInt64(*j, "port", b.Port) ||
        !readString(*j, "tag", b.Tag))
        return std::nullopt;
    auto it = j->find("folders");
    // A missing or null "folders" leaves Folders unset; any other non-array drops the beacon.
    if (it != j->end() && !it->is_null()) {
        if (!it->is_array()) return std::nullopt;
        b.Folders.emplace();
        b.Folders->reserve(it->size());
        for (const auto& f : *it) {
            if (!readFolder(f, b.Folders->emplace_back())) return std::nullopt;
        }
    }
    return b;
}

bool sameFolders(const std::vector<FolderInfo>& old, const std::vector<FolderInfo>& now) {
    // Compares by ID, label and rel, ignoring order and Gen: [A,B] and [B,A] match, and a new Gen
    // alone is no change.
    if (old.size() != now.size()) return false;
    std::map<std::string, std::string> was;
    for (const auto& f : old) was[f.ID] = f.Label + "|" + f.Rel;
    for (const auto& f : now) {
        auto it = was.find(f.ID);
        if (it == was.end() || it->second != f.Label + "|" + f.Rel) return false;
    }
    return true;
}

Discovery::Discovery(int conn, std::string me, KeyFn key, BuildFn build, PeerFn onPeer,
                     ChangedFn changed, int port, ClockFn now)
    : conn(conn),
      me(std::move(me)),
      key(std::move(key)),
      build(std::move(build)),
      onPeer(std::move(onPeer)),
      changed(std::move(changed)),
      port(port),
      now(std::move(now)) {}

Result<std::shared_ptr<Discovery>> startDiscovery(std::string me, Discovery::KeyFn key,
                                                  Discovery::BuildFn build,
                                                  Discovery::PeerFn onPeer,
                                                  Discovery::ChangedFn changed, int port,
                                                  Discovery::ClockFn now) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(sysError("socket", "udp", errno));
    int on = 1;
    if (auto st = reuseAddr(fd); !st) {
        close(fd);
        return fail(st.error());
    }
    // Without SO_BROADCAST the system refuses sends to broadcast addresses such as
    // 255.255.255.255.
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        int e = errno;
        close(fd);
        return fail(sysError("setsockopt", "SO_BROADCAST", e));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // A port outside 0..65535 is refused with EINVAL before bind, since the uint16_t cast would
    // have wrapped it.
    if (port < 0 || port > 65535 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int e = port < 0 || port > 65535 ? EINVAL : errno;
        close(fd);
        return fail(sysError("bind", "udp 0.0.0.0:" + std::to_string(port), e));
    }
    std::shared_ptr<Discovery> d(new Discovery(fd, std::move(me), std::move(key), std::move(build),
                                               std::move(onPeer), std::move(changed), port,
                                               std::move(now)));
    // The tasks hold a raw pointer; the destructor's Stop joins all three before the Discovery is
    // freed.
    Discovery* self = d.get();
    d->tasks.start([self] { self->receiveTask(); });
    d->tasks.start([self] { self->sendTask(); });
    d->tasks.start([self] { self->expiryTask(); });
    return d;
}

Discovery::~Discovery() {
    Stop();
    ::close(conn);
}

void Discovery::Stop() {
    stopped.stop();
    tasks.join();
}

std::string Discovery::tag(const std::string& id) {
    // The tag is the first 16 characters of mac over the beacon label and the ID with the current
    // key; received recomputes it for the sender's ID and drops beacons whose tag differs.
    return mac(key(), {kBeaconLabel, id}).substr(0, 16);
}

void Discovery::Announce() {
    beacon b = build();
    b.Magic = kBeaconMagic;
    b.Tag = tag(b.ID);
    std::string data = encodeBeacon(b);
    if (data.size() > kMaxBeacon) {
        // Other computers stop seeing this one: say so once, when the folder
        // list grows past the limit, not at every announce.
        if (!tooLarge.exchange(true)) {
            logf("discovery: beacon of {} bytes for {} folders is over {} bytes and is not sent; "
                 "other computers cannot see this one",
                 data.size(), b.Folders ? b.Folders->size() : 0, kMaxBeacon);
        }
        return;
    }
    // Cleared once a beacon fits again, so growing past the limit later is logged again.
    tooLarge = false;
    auto targets = broadcastTargets();
    // Besides the targets from broadcastTargets: the limited broadcast, and loopback, which
    // reaches other programs on this computer bound to the port.
    targets.push_back("255.255.255.255");
    targets.push_back("127.0.0.1");
    for (const auto& t : targets) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, t.c_str(), &to.sin_addr) != 1) continue;
        // Errors are ignored: a target that cannot be reached now may be
        // reachable at the next announce, and the others are still tried.
        (void)sendto(conn, data.data(), data.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
}

std::vector<qm::Peer> Discovery::Peers() {
    std::lock_guard lk(mu);
    std::vector<qm::Peer> out;
    out.reserve(peers.size());
    for (const auto& [id, p] : peers) out.push_back(p);
    return out;
}

std::optional<qm::Peer> Discovery::Peer(const std::string& id) {
    std::lock_guard lk(mu);
    auto it = peers.find(id);
    if (it == peers.end()) return std::nullopt;
    return it->second;
}

void Discovery::sendTask() {
    while (!stopped.stopped()) {
        Announce();
        // The next beacon comes a period after this one went out, also after
        // a stall (build waiting behind a scan): missed ticks are not made up
        // in a burst.
        if (stopped.sleepUntil(Clock::now() + kSendEvery)) return;
    }
}

void Discovery::expiryTask() {
    // Ticks follow a fixed schedule from the start, unlike sendTask, so a slow pass does not push
    // later checks back.
    auto next = Clock::now();
    for (;;) {
        next += kExpireEvery;
        if (stopped.sleepUntil(next)) return;
        // LastSeen comes from the same now(). Example: last seen at 100 s and checked at 112.5 s
        // gives 12.5 s, over 12, so the peer goes.
        auto t = now();
        size_t removed;
        {
            std::lock_guard lk(mu);
            removed = std::erase_if(peers, [&](const auto& kv) {
                return t - kv.second.LastSeen > kPeerTimeout;
            });
        }
        // changed runs after the lock is released, so it may call Peers.
        if (removed && changed) changed();
    }
}

void Discovery::receiveTask() {
    // 65535 bytes hold any UDP datagram, so none is cut short.
    std::vector<char> buf(65535);
    while (!stopped.stopped()) {
        // Wait for a datagram or for Stop.
        pollfd p[2] = {{conn, POLLIN, 0}, {stopped.fd(), POLLIN, 0}};
        // A poll error or a wakeup from Stop goes back to the loop test, which ends the task once
        // stopped.
        if (::poll(p, 2, -1) < 0 || !p[0].revents) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // MSG_DONTWAIT keeps a readiness that has gone away from blocking the task past Stop.
        ssize_t n = recvfrom(conn, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                             &len);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            logf("discovery read: {}", sysError("read", "udp", errno).text);
            // The pause keeps a lasting socket error from filling the log in a tight loop.
            stopped.sleepFor(1s);
            continue;
        }
        char ip[INET_ADDRSTRLEN];
        if (from.sin_family != AF_INET || !inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip)) continue;
        received(std::string_view(buf.data(), static_cast<size_t>(n)), ip);
    }
}

void Discovery::received(std::string_view data, const std::string& from) {
    // Every drop below is silent: anyone on the network can send anything.
    if (!isLAN(from)) return;
    auto b = decodeBeacon(data);
    // Dropping the own ID filters this computer's beacons coming back through broadcast and
    // loopback.
    if (!b || b->Magic != kBeaconMagic || b->ID == me) return;
    size_t folders = b->Folders ? b->Folders->size() : 0;
    // The cheap checks come before the tag, which needs the key and a mac.
    if (b->ID.empty() || b->Port < 1 || b->Port > 65535 || b->ID.size() > kMaxID ||
        b->Name.size() > kMaxName || folders > kMaxFolders)
        return;
    if (b->Tag != tag(b->ID)) return;

    qm::Peer p;
    p.ID = std::move(b->ID);
    p.Name = std::move(b->Name);
    p.IP = from;
    p.Port = static_cast<int>(b->Port);
    if (b->Folders) {
        for (auto& f : *b->Folders) {
            if (keepFolder(f)) p.Folders.push_back(std::move(f));
        }
    }
    // Each accepted beacon refreshes LastSeen, keeping the peer from expiring.
    p.LastSeen = now();

    std::optional<qm::Peer> old;
    {
        std::lock_guard lk(mu);
        auto it = peers.find(p.ID);
        if (it != peers.end()) {
            // The previous entry is kept so it can be compared after the lock is released.
            old = std::move(it->second);
            it->second = p;
        } else {
            peers.emplace(p.ID, p);
        }
    }
    // A new peer, a new name or a changed folder list triggers changed; a change of port, IP or
    // Gen alone does not.
    bool differs = !old || old->Name != p.Name || !sameFolders(old->Folders, p.Folders);
    if (differs && changed) changed();
    // onPeer runs for every accepted beacon, changed or not, outside the lock.
    onPeer(std::move(p));
}

}  // namespace qm
