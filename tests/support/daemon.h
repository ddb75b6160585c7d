// A server process of the test's own that tells where it listens by printing
// one line on its standard output (a bus address, a display number).
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace qm::test {

class Daemon {
public:
    // Starts args[0] from the PATH and reads the first line it prints. Its
    // standard error goes to /dev/null: should the test end without stopping
    // it, it must not hold the test's output open. Fails the current test
    // (and leaves the line empty) when it cannot start or prints nothing.
    explicit Daemon(const std::vector<std::string>& args);
    ~Daemon();  // ends it and waits for it
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // The first line it printed, without the newline.
    const std::string& line() const { return first; }

private:
    pid_t pid = -1;
    std::string first;
};

}  // namespace qm::test
