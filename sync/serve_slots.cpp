#include "sync/serve_slots.h"

#include "sync/engine.h"

#include <arpa/inet.h>

#include <cstring>

namespace qm {

std::string slotAddress(const std::string& ip) {
    unsigned char a[16];
    if (inet_pton(AF_INET6, ip.c_str(), a) != 1) return ip;
    std::memset(a + 8, 0, 8);
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, a, text, sizeof text)) return ip;
    return std::string(text) + "/64";
}

std::vector<servedConn> ServeSlots::arrive(const std::string& ip, Conn c, Clock::time_point deadline) {
    std::string addr = slotAddress(ip);
    std::lock_guard lk(mu);
    if (stopped) return {};
    if (handshaking[addr] < kMaxHandshakesPerAddress) {
        std::vector<servedConn> out;
        out.push_back(admit(addr, std::move(c), deadline));
        return out;
    }
    waiting[addr].push_back({std::move(c), deadline});
    if (++waitingCount > kMaxWaitingConnections) {
        // The address with the most waiting gives up its oldest (closed here).
        auto most = waiting.begin();
        for (auto it = waiting.begin(); it != waiting.end(); ++it)
            if (it->second.size() > most->second.size()) most = it;
        most->second.pop_front();
        if (most->second.empty()) waiting.erase(most);
        waitingCount--;
    }
    return {};
}

std::vector<servedConn> ServeSlots::handshakeOver(uint64_t id, const std::string& peerID) {
    std::lock_guard lk(mu);
    auto it = live.find(id);
    if (it == live.end()) return {};
    std::string addr = it->second.addr;
    if (--handshaking[addr] == 0) handshaking.erase(addr);
    if (!peerID.empty() && !it->second.closing) {
        it->second.peer = peerID;
        // One peer holds at most its share of sessions: its oldest gives way.
        int held = 0;
        holder* oldest = nullptr;
        for (auto& [hid, h] : live) {
            if (h.closing || h.peer != peerID) continue;
            if (!oldest) oldest = &h;
            held++;
        }
        if (held > kMaxSessionsPerPeer) stopHolder(*oldest);
    }
    std::vector<servedConn> out;
    if (stopped) return out;
    auto w = waiting.find(addr);
    while (w != waiting.end() && !w->second.empty() && handshaking[addr] < kMaxHandshakesPerAddress) {
        waiter next = std::move(w->second.front());
        w->second.pop_front();
        waitingCount--;
        // One whose time ran out while it waited is closed here.
        if (Clock::now() < next.deadline) out.push_back(admit(addr, std::move(next.conn), next.deadline));
    }
    if (w != waiting.end() && w->second.empty()) waiting.erase(w);
    if (handshaking[addr] == 0) handshaking.erase(addr);
    return out;
}

void ServeSlots::ended(uint64_t id) {
    std::lock_guard lk(mu);
    auto it = live.find(id);
    if (it == live.end()) return;
    if (!it->second.closing) taken--;
    live.erase(it);
}

void ServeSlots::stopAll() {
    std::lock_guard lk(mu);
    stopped = true;
    for (auto& [id, h] : live) h.stop->stop();
    waiting.clear();
    waitingCount = 0;
}

servedConn ServeSlots::admit(const std::string& addr, Conn c, Clock::time_point deadline) {
    if (taken >= kMaxConnections) makeRoom();
    servedConn a{nextID++, std::move(c), std::make_shared<StopSignal>(), deadline};
    a.conn.cancelOn(a.stop.get());
    live[a.id] = holder{addr, "", a.stop};
    taken++;
    handshaking[addr]++;
    return a;
}

void ServeSlots::makeRoom() {
    // Holders are addresses before the handshake and peer IDs after it.
    struct count {
        int n = 0;
        holder* oldest = nullptr;
        uint64_t oldestID = 0;
    };
    std::map<std::string, count> holders;
    for (auto& [id, h] : live) {
        if (h.closing) continue;
        auto& c = holders[h.peer.empty() ? "a " + h.addr : "p " + h.peer];
        if (!c.oldest) {
            c.oldest = &h;
            c.oldestID = id;
        }
        c.n++;
    }
    const count* most = nullptr;
    for (const auto& [name, c] : holders)
        if (!most || c.n > most->n || (c.n == most->n && c.oldestID < most->oldestID)) most = &c;
    if (most) stopHolder(*most->oldest);
}

void ServeSlots::stopHolder(holder& h) {
    h.closing = true;
    taken--;
    h.stop->stop();
}

}  // namespace qm
