// The serving slots: which accepted connections are served, which wait for a
// turn or a slot, and which handshake gives way when every slot is taken.
#pragma once

#include "sync/conn.h"
#include "sync/task.h"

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
// deadline and ends when stop fires (it is the connection's cancel signal).
struct servedConn {
    uint64_t id = 0;
    Conn conn;
    std::shared_ptr<StopSignal> stop;
    Clock::time_point deadline;
};

// The slot table. Every served connection holds one of the slots from the
// start of its handshake to its end. A connection that has not proved the
// passphrase never ends an authenticated session: when every slot is
// taken, a newcomer takes the place of a connection still in its handshake
// (the oldest one of the address with the most of them), and when every
// slot holds a session, it waits for one to end. A session ends on its own,
// or when its peer opens more than its share: then that peer's oldest gives
// way. A connection also waits while its address has its share of
// handshakes under way. Waiting costs no task, only the socket; waiters are
// let in as turns and slots come free, in turn over addresses and oldest
// first within one, and one whose handshake time ran out meanwhile is
// closed, never served. The limits are those of engine.h.
//
// Lock: mu guards everything below it; it is never held while anything
// outside this class runs, but its clock, stopping a signal and closing a
// waiting connection (all quick and lock-free).
class ServeSlots {
public:
    // now is the clock by which waiters' deadlines pass; tests move it.
    explicit ServeSlots(std::function<Clock::time_point()> now = Clock::now) : now(std::move(now)) {}

    // An accepted connection from ip; it must be handshaken by deadline.
    // Gives the connections to serve now: it, or none when it waits.
    std::vector<servedConn> arrive(const std::string& ip, Conn c, Clock::time_point deadline);
    // The handshake of connection id ended; peerID is the authenticated
    // peer's device ID, empty when it failed. Gives the waiting connections
    // that may be served now.
    std::vector<servedConn> handshakeOver(uint64_t id, const std::string& peerID);
    // Connection id's task has ended. Gives the waiting connections that may
    // be served now.
    std::vector<servedConn> ended(uint64_t id);
    // Stops every connection served and closes every waiting one; later
    // arrivals are closed at once.
    void stopAll();

private:
    struct holder {
        std::string addr;
        std::string peer;  // empty while in the handshake
        std::shared_ptr<StopSignal> stop;
        bool closing = false;  // stopped to make room; its slot is free
    };
    struct waiter {
        Conn conn;
        Clock::time_point deadline;
    };

    // Closes the waiters whose time ran out, then lets in those whose turn
    // has come while there is a slot for them.
    std::vector<servedConn> letIn();
    // The address whose waiter goes next: the first after lastTurn, in
    // turn, that is within its handshake share.
    std::map<std::string, std::deque<waiter>>::iterator nextTurn();
    // Gives c a free slot.
    servedConn admit(const std::string& addr, Conn c, Clock::time_point deadline);
    // Stops the oldest handshake of the address with the most handshakes,
    // among the connections let in before id before; false when there is
    // none.
    bool makeRoom(uint64_t before);
    void stopHolder(holder& h);
    int handshakes(const std::string& addr) const;

    const std::function<Clock::time_point()> now;
    std::mutex mu;
    std::map<uint64_t, holder> live;           // by id, so oldest first
    int taken = 0;                             // live connections not closing
    std::map<std::string, int> handshaking;    // address -> its live connections in the handshake
    std::map<std::string, std::deque<waiter>> waiting;  // address -> connections waiting, oldest first
    size_t waitingCount = 0;
    std::string lastTurn;                      // the address whose waiter was let in last
    uint64_t nextID = 1;
    bool stopped = false;
};

}  // namespace qm
