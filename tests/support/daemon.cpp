/*
 * Starts a server with posix_spawnp, its standard output going to a pipe and its standard error to
 * /dev/null, then reads its first line from the pipe. The destructor sends SIGTERM and waits for
 * the process, unless it never started.
 */
#include "tests/support/daemon.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qm::test {

Daemon::Daemon(const std::vector<std::string>& args) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child except the copy that dup2 puts on its fd 1.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int err = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // Without closing the parent's write end, the read below would never see end of file when the
    // child exits without a newline.
    close(fds[1]);
    if (err != 0) {
        pid = -1;
        close(fds[0]);
        ADD_FAILURE() << "cannot start " << args[0] << " (is it installed? see scripts/install-deps)";
        return;
    }
    // It prints once it listens; the read ends at the newline, or when it
    // exits without one.
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') first += c;
    close(fds[0]);
    if (first.empty()) ADD_FAILURE() << args[0] << " printed nothing";
}

Daemon::~Daemon() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // Waiting reaps the child so it does not stay a zombie.
    waitpid(pid, nullptr, 0);
}

}  // namespace qm::test
