// A D-Bus session bus of the test's own: tests that own well-known names
// (a StatusNotifierWatcher) or depend on no one owning them must not share
// the bus of the whole test run with other tests running at the same time.
#pragma once

#include <string>
#include <sys/types.h>

namespace qm::test {

// Starts a dbus-daemon and points DBUS_SESSION_BUS_ADDRESS at it; make it
// before anything in the process touches the session bus. The daemon is
// stopped when the object goes away.
class PrivateBus {
public:
    PrivateBus();  // fails the current test when the daemon cannot start
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return addr; }

private:
    pid_t pid = -1;
    std::string addr;
};

}  // namespace qm::test
