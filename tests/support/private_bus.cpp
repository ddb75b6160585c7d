/*
 * Starts a session dbus-daemon and makes the address it printed the process's session bus.
 */
#include "tests/support/private_bus.h"

#include <cstdlib>

namespace qm::test {

PrivateBus::PrivateBus() : d({"dbus-daemon", "--session", "--nofork", "--print-address=1"}) {
    if (!address().empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address().c_str(), 1);
}

}  // namespace qm::test
