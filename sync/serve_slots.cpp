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
    waiting[addr].push_back({std::move(c), deadline});
    waitingCount++;
    std::vector<servedConn> out = letIn();
    if (waitingCount > kMaxWaitingConnections) {
        // The address with the most waiting gives up its oldest (closed here).
        auto most = waiting.begin();
        for (auto it = waiting.begin(); it != waiting.end(); ++it)
            if (it->second.size() > most->second.size()) most = it;
        most->second.pop_front();
        if (most->second.empty()) waiting.erase(most);
        waitingCount--;
    }
    return out;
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
    return letIn();
}

std::vector<servedConn> ServeSlots::ended(uint64_t id) {
    std::lock_guard lk(mu);
    auto it = live.find(id);
    if (it == live.end()) return {};
    if (!it->second.closing) taken--;
    live.erase(it);
    return letIn();
}

void ServeSlots::stopAll() {
    std::lock_guard lk(mu);
    stopped = true;
    for (auto& [id, h] : live) h.stop->stop();
    waiting.clear();
    waitingCount = 0;
}

std::vector<servedConn> ServeSlots::letIn() {
    std::vector<servedConn> out;
    if (stopped) return out;
    auto t = now();
    for (auto it = waiting.begin(); it != waiting.end();) {
        waitingCount -= std::erase_if(it->second, [&](const waiter& w) { return w.deadline <= t; });
        it = it->second.empty() ? waiting.erase(it) : std::next(it);
    }
    // One let in now never gives way to another let in by the same call.
    const uint64_t firstNew = nextID;
    for (auto w = nextTurn(); w != waiting.end(); w = nextTurn()) {
        if (taken >= kMaxConnections && !makeRoom(firstNew)) break;
        lastTurn = w->first;
        waiter next = std::move(w->second.front());
        w->second.pop_front();
        waitingCount--;
        if (w->second.empty()) waiting.erase(w);
        out.push_back(admit(lastTurn, std::move(next.conn), next.deadline));
    }
    return out;
}

std::map<std::string, std::deque<ServeSlots::waiter>>::iterator ServeSlots::nextTurn() {
    for (auto it = waiting.upper_bound(lastTurn); it != waiting.end(); ++it)
        if (handshakes(it->first) < kMaxHandshakesPerAddress) return it;
    for (auto it = waiting.begin(); it != waiting.end() && it->first <= lastTurn; ++it)
        if (handshakes(it->first) < kMaxHandshakesPerAddress) return it;
    return waiting.end();
}

servedConn ServeSlots::admit(const std::string& addr, Conn c, Clock::time_point deadline) {
    servedConn a{nextID++, std::move(c), std::make_shared<StopSignal>(), deadline};
    a.conn.cancelOn(a.stop.get());
    live[a.id] = holder{addr, "", a.stop};
    taken++;
    handshaking[addr]++;
    return a;
}

bool ServeSlots::makeRoom(uint64_t before) {
    // Only connections still in the handshake count; live is oldest first.
    struct count {
        int n = 0;
        holder* oldest = nullptr;
        uint64_t oldestID = 0;
    };
    std::map<std::string, count> byAddress;
    for (auto& [id, h] : live) {
        if (id >= before) break;
        if (h.closing || !h.peer.empty()) continue;
        auto& c = byAddress[h.addr];
        if (!c.oldest) {
            c.oldest = &h;
            c.oldestID = id;
        }
        c.n++;
    }
    const count* most = nullptr;
    for (const auto& [addr, c] : byAddress)
        if (!most || c.n > most->n || (c.n == most->n && c.oldestID < most->oldestID)) most = &c;
    if (!most) return false;
    stopHolder(*most->oldest);
    return true;
}

void ServeSlots::stopHolder(holder& h) {
    h.closing = true;
    taken--;
    h.stop->stop();
}

int ServeSlots::handshakes(const std::string& addr) const {
    auto it = handshaking.find(addr);
    return it == handshaking.end() ? 0 : it->second;
}

}  // namespace qm
