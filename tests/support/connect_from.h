// Connections made from a chosen local address: a test host holding many
// addresses on one interface speaks from each of them, as that many
// computers would.
#pragma once

#include "sync/conn.h"

#include <atomic>
#include <string>
#include <string_view>

namespace qm::test {

// A TCP connection to dst:port (IPv4) from the local address src; *localPort
// gets its own port when given. The error names the failed call.
Result<Conn> connectFrom(const std::string& src, const std::string& dst, int port, int* localPort = nullptr);

// Holds c open, sending nothing and dropping what comes, until the other end
// closes it (or it fails) or stop is set.
void holdSilent(Conn& c, const std::atomic<bool>& stop);
// The same, but sends bytes one at a time meanwhile, the first at once and
// then one every `every`: a client that speaks, too slowly to ever finish.
void holdDripping(Conn& c, std::string_view bytes, Duration every, const std::atomic<bool>& stop);

}  // namespace qm::test
