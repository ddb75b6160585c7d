// The serving slots: which accepted connections are served, which wait for a
// turn, and which connection gives way when a limit is reached.
#pragma once

#include "sync/conn.h"
#include "sync/task.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qm {

// The address by which connections are counted: an IPv4 address as it is,
// an IPv6 address by its /64 ("fd00:1:2:3::/64"), since one host may hold as
// many addresses of its network as it likes.
std::string slotAddress(const std::string& ip);

// A connection that may be served now: its task runs the handshake within
// deadline (on the system clock, for its socket) and ends when stop fires
// (it is the connection's cancel signal).
struct servedConn {
    uint64_t id = 0;
    Conn conn;
    std::shared_ptr<StopSignal> stop;
    Clock::time_point deadline;
};

// The slot table. Handshakes and authenticated sessions have slots of their
// own, so that no number of connections without the passphrase can keep a
// peer from its sessions, and no number of sessions can keep a handshake
// from starting. The limits are those of engine.h.
//
// Handshakes. A connection is let in when a handshake slot is free and its
// address has fewer than its share of handshakes under way; otherwise it
// waits, holding only its socket. Once every slot is taken, a handshake that
// has had its grace (kHandshakeGrace) gives way to a waiting one: the oldest
// of the address with the most such handshakes. Within its grace a
// handshake never gives way, so a peer that answers at once always finishes
// however fast others arrive. A waiter whose handshake time runs out is
// closed then, never served.
//
// Turns. Waiters are let in one per freed slot, in turn over addresses:
// addresses from which the passphrase of now was proved in this run first
// (kHandshakesForKnown of the slots are theirs alone, so that a flood from
// other addresses never keeps them waiting for a grace to end); then the
// address let in least lately (one never let in before any); then the one
// that connected least often since; then the oldest waiter. When more than
// kMaxWaitingConnections wait, the waiter closed is the newest of the
// address last in that order, but that an address over what it may keep
// waiting goes first, the most over first: one waiter, or, for an address
// that proved the passphrase, as many as a peer opens at once
// (kMaxHandshakesPerAddress). So addresses that keep reconnecting lose
// before a newcomer that has had no turn, and the newcomer goes only when
// nothing tells it apart from them; and one address that proved the
// passphrase never holds the list. For this the table remembers of
// kMaxRememberedAddresses addresses when each was let in and how often it
// connected since; the one that connected least lately is forgotten.
//
// Sessions. A connection counts as a session from the moment it proved the
// passphrase, before its "ok" goes out, and is never displaced by one that
// has not. A session ends on its own, or gives way after a newer session:
// while the newer one's peer is past kMaxSessionsPerPeer or its address past
// kMaxSessionsPerAddress, the oldest of that peer or address goes; while
// the sessions are past kMaxSessions, the address holding the most sessions
// gives way the oldest session of its peer with the most. So after a new
// session every limit holds.
//
// Lock: mu guards everything below it; it is never held while anything
// outside this class runs, but its clock, stopping a signal and closing a
// waiting connection (all quick and lock-free).
class ServeSlots {
public:
    // now is the clock by which waiters' times and graces pass; tests move it.
    explicit ServeSlots(std::function<Clock::time_point()> now = Clock::now) : now(std::move(now)) {}

    // An accepted connection from ip; its handshake must be over within
    // timeLimit, its wait included. Gives the connections to serve now: it,
    // or none when it waits.
    std::vector<servedConn> arrive(const std::string& ip, Conn c, Duration timeLimit);
    // The handshake of connection id ended; peerID is the peer's device ID
    // once it proved the passphrase (before the reply that says so goes out),
    // empty when it failed. Gives the waiting connections to serve now. Only
    // the first call for a connection counts.
    std::vector<servedConn> handshakeOver(uint64_t id, const std::string& peerID);
    // Connection id's task has ended. Gives the waiting connections to serve
    // now (its handshake slot, should it still hold one, is free).
    std::vector<servedConn> ended(uint64_t id);
    // Waits until time lets a waiter in (closing the waiters whose time runs
    // out meanwhile) or stopAll; gives the connections to serve, none once
    // stopped.
    std::vector<servedConn> awaitTime();
    // The passphrase changed: proofs made before count no more, nor do those
    // of handshakes let in before that prove later.
    void newPassphrase();
    // Stops every connection served and closes every waiting one; later
    // arrivals are closed at once.
    void stopAll();

private:
    enum class Stage { Handshake, Session, Leaving };  // Leaving holds no slot
    struct holder {
        std::string addr;
        std::string peer;  // set once it proved the passphrase
        std::shared_ptr<StopSignal> stop;
        Stage stage = Stage::Handshake;
        Clock::time_point graceEnds;  // while in the handshake
        bool fromKnown = false;       // let in as from an address that proved the passphrase
        uint64_t passphrase = 0;      // the passphrase it was let in under (passphrases then)
    };
    struct waiter {
        Conn conn;
        Clock::time_point deadline;
        uint64_t seq = 0;  // arrival order
    };
    using waitList = std::map<std::string, std::deque<waiter>>;
    // What the table remembers of an address.
    struct record {
        uint64_t letIn = 0;   // admissions when it was last let in; 0: never
        uint64_t tries = 0;   // its connections since (or since it was first remembered)
        uint64_t seenAt = 0;  // arrivals at its latest connection
    };

    // Closes the waiters whose time ran out, then lets one in for each free
    // handshake slot, and for each handshake past its grace, in turn.
    std::vector<servedConn> letIn();
    // The address whose waiter goes next, among those within their
    // handshake share; end() when none is.
    waitList::iterator nextTurn();
    // True while addr has fewer than its share of handshakes under way.
    bool hasTurn(const std::string& addr) const;
    // Closes one waiter when more wait than the list holds.
    void dropOneWaiter();
    // Counts a connection from addr in its record (made when missing).
    void rememberArrival(const std::string& addr);
    // addr's record; an empty one when none is kept.
    const record& recordOf(const std::string& addr) const;
    // Gives c a handshake slot.
    servedConn admit(const std::string& addr, Conn c, Clock::time_point deadline);
    // Makes a handshake slot free for a waiter (fromKnown: of an address
    // that proved the passphrase), when there is none, by stopping a
    // handshake past its grace; false when there is no room to be had.
    bool roomFor(bool fromKnown);
    // Stops the handshake past its grace that gives way (unknownOnly: among
    // those let in as from other addresses); false when none is.
    bool makeRoom(bool unknownOnly);
    // Ends sessions of id's peer, address or the whole table, the newest
    // (id) excepted, until all are within their limits.
    void keepSessionLimits(uint64_t id);
    // The session that gives way for the first limit that id's arrival
    // leaves passed; null when every limit holds.
    holder* overLimit(uint64_t id);
    // Stops h to make room: its slot is free at once.
    void giveWay(holder& h);
    void leave(holder& h);
    // The earliest time at which letIn, having just run, may have more to do.
    Clock::time_point nextTime() const;
    bool known(const std::string& addr) const { return provedAt.contains(addr); }

    const std::function<Clock::time_point()> now;
    std::mutex mu;
    std::condition_variable waiterAdded;
    std::map<uint64_t, holder> live;         // by id, so oldest first
    int handshakes = 0;                      // live in Stage::Handshake
    int unknownHandshakes = 0;               // those of them not fromKnown
    int sessions = 0;                        // live in Stage::Session
    std::map<std::string, int> handshaking;  // address -> its handshakes
    waitList waiting;                        // address -> its waiters, oldest first
    size_t waitingCount = 0;
    uint64_t arrivals = 0;
    Clock::time_point lookedAt;  // the time by which letIn last let waiters in
    uint64_t admissions = 0;
    // At most kMaxRememberedAddresses; bySeen orders them, least lately seen first.
    std::map<std::string, record> remembered;
    std::map<uint64_t, std::string> bySeen;  // seenAt -> address
    // Addresses that proved the passphrase of now in this run -> when last
    // (the count of proofs then); at most kMaxKnownAddresses, the least
    // recent go.
    std::map<std::string, uint64_t> provedAt;
    uint64_t proofs = 0;
    uint64_t passphrases = 0;  // changes of passphrase
    uint64_t nextID = 1;
    bool stopped = false;
};

}  // namespace qm
