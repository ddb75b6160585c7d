#include "tests/support/private_bus.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qm::test {

PrivateBus::PrivateBus() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    // Not the test's standard error: should the test end without taking the
    // daemon down, the daemon must not hold the test's output open.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    int err = posix_spawnp(&pid, "dbus-daemon", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (err != 0) {
        pid = -1;
        close(fds[0]);
        ADD_FAILURE() << "cannot start dbus-daemon";
        return;
    }
    // The daemon prints its address on one line once it listens.
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') addr += c;
    close(fds[0]);
    if (addr.empty()) {
        ADD_FAILURE() << "dbus-daemon printed no address";
        return;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
}

PrivateBus::~PrivateBus() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

}  // namespace qm::test
