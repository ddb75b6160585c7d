// Connections made from a chosen local address: a test host holding many
// addresses on one interface speaks from each of them, as that many
// computers would.
#pragma once

#include "sync/conn.h"

#include <string>

namespace qm::test {

// A TCP connection to dst:port (IPv4) from the local address src; *localPort
// gets its own port when given. The error names the failed call.
Result<Conn> connectFrom(const std::string& src, const std::string& dst, int port, int* localPort = nullptr);

}  // namespace qm::test
