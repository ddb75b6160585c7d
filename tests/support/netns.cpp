/*
 * Runs helper commands and builds network labs out of namespaces. start spawns a program with its
 * output on a pipe; runCommand collects that output and the exit status; Child wraps a started
 * process for reading lines. NetLab::make sweeps stale namespaces once per process, then uses ip
 * to make a bridge namespace plus one namespace per host, each joined to the bridge by a veth
 * pair. Every namespace made is recorded in made, so the destructor deletes them, also after a
 * make that failed partway. run enters a host's namespace on a fresh thread, and spawn starts a
 * process there through ip netns exec.
 */
#include "tests/support/netns.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qm::test {

namespace {

// Namespace names begin with this prefix followed by the pid, for example "qmt1234x0h1";
// sweepStale reads the pid back from just after it.
constexpr char kPrefix[] = "qmt";

// Starts argv with its standard output (and, when withErr, its standard
// error) on a new pipe; returns the pid and the read end, or -1.
pid_t start(const std::vector<std::string>& argv, bool withErr, int* out) {
    int p[2];
    // Both ends are close-on-exec so they never leak into other children. dup2 in the child makes
    // fresh descriptors 1 and 2 without that flag, so the program still gets its write end.
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    if (withErr) posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its write end at once, so reads see end of file when the child, and
    // anything that inherited its output, close theirs.
    close(p[1]);
    if (rc != 0) {
        close(p[0]);
        return -1;
    }
    *out = p[0];
    return pid;
}

int waitStatus(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        // 127 is the same code that runCommand returns for a command that could not start.
        if (errno != EINTR) return 127;
    }
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    // A child killed by a signal reports 128 plus the signal number, so SIGKILL (9) gives 137.
    return 128 + WTERMSIG(st);
}

std::string join(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
}

// Deletes the namespaces of labs whose test process has gone (it crashed or
// was killed before its labs were taken down).
void sweepStale() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
        std::string name = e.path().filename();
        if (name.rfind(kPrefix, 0) != 0) continue;
        // atol stops at the "x", so "qmt1234x0sw" gives pid 1234. Signal 0 only probes for the
        // process. Only ESRCH (no such process) deletes the namespace; EPERM, a live process of
        // another user, keeps it.
        pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + std::strlen(kPrefix)));
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH)
            runCommand({"ip", "netns", "del", name});
    }
}

}  // namespace

int runCommand(const std::vector<std::string>& argv, std::string* out) {
    int fd;
    pid_t pid = start(argv, true, &fd);
    if (pid < 0) return 127;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Both end of file and a read error end the loop; the output gathered so far is kept, and
        // the status still comes from waitpid.
        if (n <= 0) break;
        if (out) out->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return waitStatus(pid);
}

Child::~Child() {
    kill();
    close(out_);
}

void Child::kill() {
    // pid_ is set to -1 after the first kill, so a second call, or the destructor after an
    // explicit kill, does nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitStatus(pid_);
    pid_ = -1;
}

std::optional<std::string> Child::readLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto nl = buf_.find('\n'); nl != buf_.npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{out_, POLLIN, 0};
        // The remaining time is clamped at 0, so a deadline that has passed polls once without
        // waiting; poll would take a negative timeout as waiting forever.
        int r = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (r < 0 && errno == EINTR) continue;
        // r == 0 means the timeout ran out with nothing to read.
        if (r <= 0) return std::nullopt;
        char chunk[4096];
        ssize_t n = read(out_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // At end of output, bytes already buffered without a trailing newline are not returned as
        // a line.
        if (n <= 0) return std::nullopt;
        buf_.append(chunk, static_cast<size_t>(n));
    }
}

std::string NetLab::unavailable() {
    if (geteuid() != 0) return "needs root: network namespaces are made as root; run the tests as root to include this one";
    return "";
}

bool NetLab::add(const std::string& ns) {
    std::string out;
    if (runCommand({"ip", "netns", "add", ns}, &out) != 0) return false;
    made.push_back(ns);
    return true;
}

std::unique_ptr<NetLab> NetLab::make(int n, std::string* err) {
    // seq numbers the labs of this process; it is atomic so that concurrent make calls still get
    // distinct names.
    static std::atomic<int> seq{0};
    static std::once_flag swept;
    // The sweep runs once per process, before its first lab is made.
    std::call_once(swept, sweepStale);

    std::unique_ptr<NetLab> lab(new NetLab);
    // For example, pid 1234 making its third lab gives base "qmt1234x2", bridge namespace
    // "qmt1234x2sw", and hosts "qmt1234x2h0", "qmt1234x2h1" and so on.
    std::string base = kPrefix + std::to_string(getpid()) + "x" + std::to_string(seq++);
    lab->sw = base + "sw";
    auto cmd = [&](std::vector<std::string> argv) {
        std::string out;
        if (runCommand(argv, &out) == 0) return true;
        *err = join(argv) + ": " + out;
        return false;
    };
    if (!lab->add(lab->sw)) {
        *err = "ip netns add " + lab->sw + " failed";
        // Returning nullptr destroys lab, and its destructor deletes every namespace already
        // recorded in made.
        return nullptr;
    }
    if (!cmd({"ip", "-n", lab->sw, "link", "add", "br0", "type", "bridge"}) ||
        !cmd({"ip", "-n", lab->sw, "link", "set", "br0", "up"}))
        return nullptr;
    for (int i = 0; i < n; i++) {
        std::string ns = base + "h" + std::to_string(i);
        // The bridge-side end of host i's veth is named p<i>. Its peer is created as eth0 and
        // moved into the host namespace by the same command.
        std::string port = std::string("p").append(std::to_string(i));
        if (!lab->add(ns)) {
            *err = "ip netns add " + ns + " failed";
            return nullptr;
        }
        lab->hosts.push_back(ns);
        if (!cmd({"ip", "-n", ns, "link", "set", "lo", "up"}) ||
            !cmd({"ip", "-n", lab->sw, "link", "add", port, "type", "veth", "peer", "name", "eth0",
                  "netns", ns}) ||
            !cmd({"ip", "-n", lab->sw, "link", "set", port, "master", "br0"}) ||
            !cmd({"ip", "-n", lab->sw, "link", "set", port, "up"}) ||
            !cmd({"ip", "-n", ns, "addr", "add", ip(i) + "/24", "broadcast", "+", "dev", "eth0"}) ||
            !cmd({"ip", "-n", ns, "link", "set", "eth0", "up"}))
            return nullptr;
    }
    return lab;
}

NetLab::~NetLab() {
    // Deleting in reverse order removes the hosts before the bridge namespace that was made first.
    for (auto it = made.rbegin(); it != made.rend(); ++it) runCommand({"ip", "netns", "del", *it});
}

std::string NetLab::ip(int host) { return "10.200.0." + std::to_string(host + 1); }

bool NetLab::ipCmd(int host, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip", "-n", name(host)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    if (runCommand(argv, &out) == 0) return true;
    ADD_FAILURE() << join(argv) << ": " << out;
    return false;
}

void NetLab::run(int host, const std::function<void()>& fn) {
    std::string path = "/run/netns/" + name(host);
    // setns changes only the calling thread's namespace, so only this new thread moves and the
    // test thread stays where it was. The lambda captures path and fn by reference, and join
    // returns only after it has finished.
    std::thread t([&] {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "entering " << path << ": " << std::strerror(errno);
            if (fd >= 0) close(fd);
            return;
        }
        close(fd);
        fn();
    });
    t.join();
}

std::unique_ptr<Child> NetLab::spawn(int host, const std::vector<std::string>& argv) {
    // ip netns exec runs argv inside the host's namespace. Its standard error is not put on the
    // pipe, since withErr is false.
    std::vector<std::string> full = {"ip", "netns", "exec", name(host)};
    full.insert(full.end(), argv.begin(), argv.end());
    int fd;
    pid_t pid = start(full, false, &fd);
    if (pid < 0) {
        ADD_FAILURE() << "cannot start " << join(full);
        return nullptr;
    }
    return std::make_unique<Child>(pid, fd);
}

}  // namespace qm::test
