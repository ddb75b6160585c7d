// A D-Bus session bus of the test's own: tests that own well-known names
// (a StatusNotifierWatcher) or depend on no one owning them must not share
// the bus of the whole test run with other tests running at the same time.
#pragma once

#include "tests/support/daemon.h"

namespace qm::test {

// Starts a dbus-daemon and points DBUS_SESSION_BUS_ADDRESS at it; make it
// before anything in the process touches the session bus. The daemon is
// stopped when the object goes away. Fails the current test when it cannot
// start.
struct PrivateBus {
    PrivateBus();
    const std::string& address() const { return d.line(); }
    Daemon d;
};

}  // namespace qm::test
