// Test networks made of Linux network namespaces: a few "hosts" on one
// private LAN, so that tests can send real broadcasts and open real
// connections between computers without touching the machine's own network.
//
//   QM_NETLAB(lab, 2);                      // or the test is skipped / failed
//   lab->run(0, [&] { /* sockets opened here live on host 0 */ });
//   auto child = lab->spawn(1, {"/path/to/program", "arg"});
//
// Making namespaces needs root: without it the test is skipped with a message
// that says so (the only skip in the suite); a machine that cannot make them
// (no `ip` command, say) fails the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qm::test {

// Runs argv (no shell) and waits for it. Returns its exit status (127 when it
// could not be started, 128+signal when killed); its standard output and
// error go to *out when given.
int runCommand(const std::vector<std::string>& argv, std::string* out = nullptr);

// A child process whose standard output is readable line by line. It is
// killed and reaped when the object goes away.
class Child {
public:
    Child(pid_t pid, int out) : pid_(pid), out_(out) {}
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The next line of its standard output, without the newline; nullopt at
    // the end of the output or when none came within timeout.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Kills it (SIGKILL) and waits for it; later calls do nothing.
    void kill();

private:
    pid_t pid_;
    int out_;
    std::string buf_;
};

// A LAN of hosts: host i is a network namespace with loopback up and one
// interface "eth0" holding address ip(i) in 10.200.0.0/24. Every eth0 is a
// veth whose other end hangs off one bridge in a further namespace, so all
// hosts share one broadcast domain. Nothing is made in the machine's own
// namespace, so labs never collide, whatever subnet they share. Namespace
// names carry the process ID and a counter; the namespaces are deleted when
// the lab goes away, failed test or not, and a lab made later removes those
// left behind by test processes that no longer run.
//
// Children spawned into a lab should go away before the lab does (declare
// them after it). Threads started inside a host keep running in it after the
// lab is gone; they then talk to no one.
class NetLab {
public:
    static constexpr char kBroadcast[] = "10.200.0.255";

    // Why this test is skipped (not root), or empty.
    static std::string unavailable();
    // Makes a lab of hosts hosts (at least 1); nullptr with *err set on failure.
    static std::unique_ptr<NetLab> make(int hosts, std::string* err);
    ~NetLab();
    NetLab(const NetLab&) = delete;
    NetLab& operator=(const NetLab&) = delete;

    int size() const { return static_cast<int>(hosts.size()); }
    // The namespace name of a host, for `ip netns exec` and the like.
    const std::string& name(int host) const { return hosts.at(host); }
    // The address of a host's eth0: "10.200.0.<host+1>".
    static std::string ip(int host);

    // Runs `ip -n <host's namespace> args...`; on failure the current test
    // fails with the command's output and false is returned.
    bool ipCmd(int host, const std::vector<std::string>& args);

    // Runs fn on a new thread that has entered host's namespace and waits for
    // it. Sockets fn opens belong to that host, and threads fn starts stay in
    // it for their whole life.
    void run(int host, const std::function<void()>& fn);

    // Starts argv (a program path and its arguments) as a process in host's
    // namespace, with its standard output on a pipe; stderr is shared with
    // the test. nullptr (and a failed test) when it cannot be started.
    std::unique_ptr<Child> spawn(int host, const std::vector<std::string>& argv);

private:
    NetLab() = default;
    bool add(const std::string& ns);

    std::string sw;                  // the bridge's namespace
    std::vector<std::string> hosts;  // host namespaces, by index
    std::vector<std::string> made;   // every namespace made, to delete
};

}  // namespace qm::test

// Declares var (a std::unique_ptr<qm::test::NetLab>) holding a lab of n
// hosts, or ends the current test: skipped without root, failed when making
// them went wrong.
#define QM_NETLAB(var, n)                                                           \
    std::unique_ptr<::qm::test::NetLab> var;                                        \
    if (std::string qm_why = ::qm::test::NetLab::unavailable(); !qm_why.empty()) \
        GTEST_SKIP() << qm_why;                                                     \
    else if (std::string qm_err; !(var = ::qm::test::NetLab::make((n), &qm_err)))   \
    FAIL() << "network lab: " << qm_err
