/*
 * Starts child processes with posix_spawnp and reaps them: startProgram sets up standard streams
 * and signal state, waitProgram collects an exit status, and runProgram joins the two through a
 * pipe to capture the child's output.
 */
#include "sync/spawn.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qm {

Result<pid_t> startProgram(const std::vector<std::string>& argv, int outFd, bool quiet) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // dup2 gives the child's descriptor 1 no close-on-exec flag, so an O_CLOEXEC pipe end still
    // reaches it.
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno.
    int err = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0) return fail(sysError("exec", argv[0], err));
    return pid;
}

int waitProgram(pid_t pid) {
    int st = 0;
    // A wait interrupted by a signal is retried; any other failure gives -1.
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

ProgramResult runProgram(const std::vector<std::string>& argv) {
    ProgramResult r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    auto pid = startProgram(argv, fds[1], true);
    // The parent's write end must close, or read never sees end of file.
    close(fds[1]);
    if (!pid) {
        close(fds[0]);
        return r;
    }
    char buf[4096];
    // Reading to the end before waiting keeps a child that fills the pipe from blocking forever.
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) r.out.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    close(fds[0]);
    r.status = waitProgram(*pid);
    return r;
}

}  // namespace qm
