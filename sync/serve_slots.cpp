/*
 * Keeps the slot table: arrive queues each connection under its counting address, and letIn, run
 * by every entry point, closes waiters whose time ran out and admits the rest in turn while
 * roomFor finds or makes a handshake slot. A holder in live moves from Handshake to Session or
 * Leaving; leave is the one place where slot counts are given back, and giveWay stops a holder and
 * frees its slot before its task ends. Each entry point returns the connections its caller must
 * now serve, and awaitTime is the thread that wakes for deadlines and grace ends that no call
 * brings.
 */
#include "sync/serve_slots.h"

#include "sync/engine.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <tuple>

namespace qm {

std::string slotAddress(const std::string& ip) {
    unsigned char a[16];
    // A string that does not parse as IPv6, an IPv4 address among them, is counted as it stands.
    if (inet_pton(AF_INET6, ip.c_str(), a) != 1) return ip;
    // Zeroing the last eight bytes keeps only the network prefix: "fd00:1:2:3:a:b:c:d" prints as
    // "fd00:1:2:3::" and returns as "fd00:1:2:3::/64".
    std::memset(a + 8, 0, 8);
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, a, text, sizeof text)) return ip;
    return std::string(text) + "/64";
}

std::vector<servedConn> ServeSlots::arrive(const std::string& ip, Conn c, Duration timeLimit) {
    // Worked out before taking mu, since it reads no shared state.
    std::string addr = slotAddress(ip);
    std::lock_guard lk(mu);
    // After stopAll nothing is queued; c goes out of scope here.
    if (stopped) return {};
    // Waiters keep their turns: a newcomer queues behind them even when a
    // slot is free.
    waiting[addr].push_back({std::move(c), now() + timeLimit, ++arrivals});
    waitingCount++;
    rememberArrival(addr);
    // Letting in before dropping means a newcomer that finds room is served and never counted
    // against the waiting list.
    std::vector<servedConn> out = letIn();
    if (waitingCount > kMaxWaitingConnections) dropOneWaiter();
    // Wakes awaitTime so that it reckons its next wake-up with this waiter's deadline.
    if (waitingCount > 0) waiterAdded.notify_all();
    return out;
}

std::vector<servedConn> ServeSlots::handshakeOver(uint64_t id, const std::string& peerID) {
    std::lock_guard lk(mu);
    auto it = live.find(id);
    // A second call, or one after ended, finds no holder in Handshake and changes nothing.
    if (it == live.end() || it->second.stage != Stage::Handshake) return {};
    holder& h = it->second;
    // The handshake slot is freed whatever the outcome; a failed handshake stays Leaving until
    // ended erases it.
    leave(h);
    if (!peerID.empty()) {
        h.stage = Stage::Session;
        h.peer = peerID;
        sessions++;
        // Only a proof made under the passphrase it was admitted with marks the address known.
        if (h.passphrase == passphrases) {
            provedAt[h.addr] = ++proofs;
            // When full, the entry with the lowest proofs stamp, the one proved least lately, is
            // forgotten; the one just stamped holds the highest.
            if (provedAt.size() > kMaxKnownAddresses)
                provedAt.erase(std::ranges::min_element(provedAt, {}, [](const auto& p) { return p.second; }));
        }
        // Runs after this session is counted, so overLimit sees it.
        keepSessionLimits(id);
    }
    return letIn();
}

std::vector<servedConn> ServeSlots::ended(uint64_t id) {
    std::lock_guard lk(mu);
    auto it = live.find(id);
    if (it == live.end()) return {};
    // A holder that already gave way is Leaving, so leave counts nothing twice.
    leave(it->second);
    live.erase(it);
    return letIn();
}

std::vector<servedConn> ServeSlots::awaitTime() {
    std::unique_lock lk(mu);
    // Every wake-up, timed, notified or spurious, goes round again: letIn does the work and
    // nextTime says how long to sleep.
    for (;;) {
        if (stopped) return {};
        if (auto out = letIn(); !out.empty()) return out;
        Clock::time_point t = nextTime();
        if (t == Clock::time_point::max()) {
            // Nothing is due: sleep until arrive adds a waiter or stopAll.
            waiterAdded.wait(lk);
        } else {
            waiterAdded.wait_for(lk, t - now());
        }
    }
}

void ServeSlots::newPassphrase() {
    std::lock_guard lk(mu);
    provedAt.clear();
    passphrases++;
}

void ServeSlots::stopAll() {
    std::lock_guard lk(mu);
    stopped = true;
    for (auto& [id, h] : live) h.stop->stop();
    waiting.clear();
    waitingCount = 0;
    waiterAdded.notify_all();
}

std::vector<servedConn> ServeSlots::letIn() {
    std::vector<servedConn> out;
    if (stopped) return out;
    auto t = lookedAt = now();
    for (auto it = waiting.begin(); it != waiting.end();) {
        // erase_if gives how many it removed, so waitingCount stays the sum of all lists.
        waitingCount -= std::erase_if(it->second, [&](const waiter& w) { return w.deadline <= t; });
        it = it->second.empty() ? waiting.erase(it) : std::next(it);
    }
    for (auto w = nextTurn(); w != waiting.end(); w = nextTurn()) {
        // When the best waiter finds no room, none after it would: known addresses rank first, and
        // room for a known one is never less than for another. roomFor may stop a handshake past
        // its grace to make that room.
        if (!roomFor(known(w->first))) break;
        // Copied, since erasing w below destroys its key.
        std::string addr = w->first;
        waiter next = std::move(w->second.front());
        w->second.pop_front();
        waitingCount--;
        if (w->second.empty()) waiting.erase(w);
        // The waiter keeps its own deadline, so time spent waiting counts against its handshake.
        out.push_back(admit(addr, std::move(next.conn), next.deadline));
    }
    return out;
}

ServeSlots::waitList::iterator ServeSlots::nextTurn() {
    // Known addresses first; then as a full list keeps them longest: the
    // address let in least lately, connecting least often since, and the
    // waiter that came first.
    auto order = [&](const waitList::value_type& w) {
        const record& r = recordOf(w.first);
        // false sorts before true, so known addresses come first; a never-admitted address has
        // letIn 0 and precedes any admitted one.
        return std::tuple(!known(w.first), r.letIn, r.tries, w.second.front().seq);
    };
    auto next = waiting.end();
    decltype(order(*waiting.begin())) first;  // next's
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
        // An address at its handshake share waits, whatever its rank.
        if (!hasTurn(it->first)) continue;
        if (auto o = order(*it); next == waiting.end() || o < first) {
            next = it;
            first = o;
        }
    }
    return next;
}

bool ServeSlots::hasTurn(const std::string& addr) const {
    auto it = handshaking.find(addr);
    return it == handshaking.end() || it->second < kMaxHandshakesPerAddress;
}

void ServeSlots::dropOneWaiter() {
    // The order of addresses plays no part; the greatest rank loses its
    // newest waiter.
    auto rank = [&](const waitList::value_type& w) {
        const bool proved = known(w.first);
        const auto keeps = size_t(proved ? kMaxHandshakesPerAddress : 1);
        // Example: an unknown address with 3 waiters keeps 1, so its over is 2 and it loses before
        // any address within its share.
        const size_t over = w.second.size() > keeps ? w.second.size() - keeps : 0;
        const record& r = recordOf(w.first);
        return std::tuple(over, !proved, r.letIn, r.tries, w.second.back().seq);
    };
    // waiting is never empty here, since more than kMaxWaitingConnections wait.
    auto most = std::ranges::max_element(waiting, {}, rank);
    most->second.pop_back();
    if (most->second.empty()) waiting.erase(most);
    waitingCount--;
}

void ServeSlots::rememberArrival(const std::string& addr) {
    auto [it, added] = remembered.try_emplace(addr);
    // Each address keeps one bySeen entry, moved to its latest arrival.
    if (!added) bySeen.erase(it->second.seenAt);
    it->second.tries++;
    it->second.seenAt = arrivals;
    bySeen[arrivals] = addr;
    // bySeen.begin() is the address seen least lately; the one just seen holds the greatest key
    // and stays.
    if (remembered.size() > kMaxRememberedAddresses) {
        remembered.erase(bySeen.begin()->second);
        bySeen.erase(bySeen.begin());
    }
}

const ServeSlots::record& ServeSlots::recordOf(const std::string& addr) const {
    static const record none;
    auto it = remembered.find(addr);
    return it == remembered.end() ? none : it->second;
}

servedConn ServeSlots::admit(const std::string& addr, Conn c, Clock::time_point deadline) {
    auto t = now();
    // The socket keeps the same time on the system clock.
    servedConn a{nextID++, std::move(c), std::make_shared<StopSignal>(), Clock::now() + (deadline - t)};
    a.conn.cancelOn(a.stop.get());
    const bool fromKnown = known(addr);
    live[a.id] = holder{addr, "", a.stop, Stage::Handshake, t + kHandshakeGrace, fromKnown, passphrases};
    if (auto r = remembered.find(addr); r != remembered.end()) {
        // A raised letIn and zeroed tries make the address rank after others in nextTurn and lose
        // sooner in dropOneWaiter.
        r->second.letIn = ++admissions;
        r->second.tries = 0;
    }
    handshakes++;
    unknownHandshakes += !fromKnown;
    handshaking[addr]++;
    return a;
}

bool ServeSlots::roomFor(bool fromKnown) {
    // Unknown handshakes may hold at most kMaxHandshakes - kHandshakesForKnown slots; at that
    // count only another unknown one past its grace can give way, so the rest stay free for known
    // addresses.
    if (!fromKnown && unknownHandshakes >= kMaxHandshakes - kHandshakesForKnown) return makeRoom(true);
    return handshakes < kMaxHandshakes || makeRoom(false);
}

namespace {
// The oldest of the live connections that fit, among those of the greatest
// weight; null when none fits. live is oldest first.
template <class Live, class Fits, class Weight>
auto heaviest(Live& live, Fits fits, Weight weight) -> decltype(&live.begin()->second) {
    decltype(&live.begin()->second) most = nullptr;
    for (auto& [id, h] : live)
        if (fits(id, h) && (!most || weight(h) > weight(*most))) most = &h;
    return most;
}
}  // namespace

bool ServeSlots::makeRoom(bool unknownOnly) {
    auto t = now();
    auto pastGrace = [&](uint64_t, const holder& h) {
        return h.stage == Stage::Handshake && h.graceEnds <= t && !(unknownOnly && h.fromKnown);
    };
    std::map<std::string, int> ofAddr;  // address -> its handshakes past their grace
    // Counts, per address, the handshakes that could give way; heaviest then picks the oldest of
    // the address with the most.
    for (auto& [id, h] : live) ofAddr[h.addr] += pastGrace(id, h);
    holder* gives = heaviest(live, pastGrace, [&](const holder& h) { return ofAddr[h.addr]; });
    if (!gives) return false;
    giveWay(*gives);
    return true;
}

void ServeSlots::keepSessionLimits(uint64_t id) {
    // Each session that gives way lowers every count it was in, so this ends.
    while (holder* gives = overLimit(id)) giveWay(*gives);
}

ServeSlots::holder* ServeSlots::overLimit(uint64_t id) {
    // handshakeOver set id to Session before this call, so its session is in the counts.
    const holder& newest = live.at(id);
    std::map<std::string, int> ofAddr, ofPeer;  // sessions by address, by peer
    std::map<std::pair<std::string, std::string>, int> ofAddrPeer;
    for (auto& [hid, h] : live) {
        if (h.stage != Stage::Session) continue;
        ofAddr[h.addr]++;
        ofPeer[h.peer]++;
        ofAddrPeer[{h.addr, h.peer}]++;
    }
    // The sessions but id of which key says the same.
    auto others = [&](auto key) {
        // The newest session is never chosen, so a new session always stays.
        return [=](uint64_t hid, const holder& h) { return hid != id && h.stage == Stage::Session && key(h); };
    };
    auto any = [](const holder&) { return true; };
    auto none = [](const holder&) { return 0; };
    if (ofPeer[newest.peer] > kMaxSessionsPerPeer)
        return heaviest(live, others([&](const holder& h) { return h.peer == newest.peer; }), none);
    if (ofAddr[newest.addr] > kMaxSessionsPerAddress)
        return heaviest(live, others([&](const holder& h) { return h.addr == newest.addr; }), none);
    if (sessions > kMaxSessions) {
        // The address with the most sessions, then its peer with the most.
        return heaviest(live, others(any), [&](const holder& h) {
            // Example: address A holds 3 sessions, 2 of them of peer P, and B holds 2; A's P
            // sessions weigh (3,2), the most, and the oldest of them goes.
            return std::pair(ofAddr[h.addr], ofAddrPeer[{h.addr, h.peer}]);
        });
    }
    return nullptr;
}

void ServeSlots::giveWay(holder& h) {
    h.stop->stop();
    leave(h);
}

void ServeSlots::leave(holder& h) {
    // Only Handshake and Session hold counts, so leave on a Leaving holder changes nothing.
    if (h.stage == Stage::Handshake) {
        handshakes--;
        unknownHandshakes -= !h.fromKnown;
        if (--handshaking[h.addr] == 0) handshaking.erase(h.addr);
    } else if (h.stage == Stage::Session) {
        sessions--;
    }
    h.stage = Stage::Leaving;
}

Clock::time_point ServeSlots::nextTime() const {
    Clock::time_point t = Clock::time_point::max();
    for (const auto& [addr, list] : waiting) t = std::min(t, list.front().deadline);
    // A waiter with a turn may find room when a grace ends. letIn has just
    // used every grace that ended by its look at the clock; one that ended
    // since (the clock moves on meanwhile) is due at once.
    if (std::ranges::any_of(waiting, [&](const auto& w) { return hasTurn(w.first); })) {
        for (const auto& [id, h] : live)
            if (h.stage == Stage::Handshake && h.graceEnds > lookedAt) t = std::min(t, h.graceEnds);
    }
    return t;
}

}  // namespace qm
