// The serving slots: which accepted connections are served, which wait for a
// handshake turn, and which one gives way when every slot is taken.
#pragma once

#include "sync/conn.h"
#include "sync/task.h"

#include <cstdint>
#include <deque>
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

// The slot table. Every connection holds a slot from the start of its
// handshake to its end; a connection over its address's handshake share
// waits, without a task, for a turn until its handshake deadline. When every
// slot is taken, the newcomer gets one by stopping the oldest connection of
// the holder with the most: an address while in the handshake, a peer ID
// once authenticated (ties: the holder whose oldest is oldest). The limits
// are those of engine.h.
//
// Lock: mu guards everything below it; it is never held while anything
// outside this class runs, but stopping a signal and closing a waiting
// connection (both quick and lock-free).
class ServeSlots {
public:
    // An accepted connection from ip; it must be handshaken by deadline.
    // Gives the connections to serve now: it, or none when it waits.
    std::vector<servedConn> arrive(const std::string& ip, Conn c, Clock::time_point deadline);
    // The handshake of connection id ended; peerID is the authenticated
    // peer's device ID, empty when it failed. Gives the waiting connections
    // of its address that may be served now.
    std::vector<servedConn> handshakeOver(uint64_t id, const std::string& peerID);
    // Connection id's task has ended.
    void ended(uint64_t id);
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

    // Gives c a slot now, making room when every one is taken.
    servedConn admit(const std::string& addr, Conn c, Clock::time_point deadline);
    // Stops the oldest connection of whoever holds the most slots.
    void makeRoom();
    void stopHolder(holder& h);

    std::mutex mu;
    std::map<uint64_t, holder> live;           // by id, so oldest first
    int taken = 0;                             // live connections not closing
    std::map<std::string, int> handshaking;    // address -> its live connections in the handshake
    std::map<std::string, std::deque<waiter>> waiting;  // address -> connections waiting, oldest first
    size_t waitingCount = 0;
    uint64_t nextID = 1;
    bool stopped = false;
};

}  // namespace qm
