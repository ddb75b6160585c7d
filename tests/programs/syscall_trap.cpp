// Runs a program under ptrace and watches the calls by which it changes
// files, for tests that must see the order of those calls or stop a process
// at one exact moment.
//
//   syscall_trap [--log FILE] [--kill-before-rename PREFIX] [--plant-before-rename PREFIX TEXT]
//                PROGRAM ARGS...
//
// Every thread of the program is traced. --log appends one line per call, on
// entry, with paths made absolute: "fsync PATH", "unlink PATH",
// "rename OLD NEW", "link OLD NEW", "mkdir PATH". --kill-before-rename kills the program
// with SIGKILL on entering the first rename whose source name begins with
// PREFIX, so that the rename never happens, and prints "killed" on standard
// output (which the program shares). --plant-before-rename instead writes
// TEXT into a new file at the destination of the first rename whose source
// name begins with PREFIX, just before that rename runs: a file that someone
// else puts at a name at the last moment. Exits when the program has ended: 0
// after such a kill, else with the program's own status (128 + signal when a
// signal ended it). If the trap itself dies, the program dies with it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A NUL-terminated string at addr in the thread's memory.
std::string peekString(pid_t tid, uint64_t addr) {
    std::string out;
    constexpr size_t kPage = 4096;
    while (out.size() < 8192) {
        size_t n = kPage - addr % kPage;  // never across a page that may be unmapped
        char buf[kPage];
        iovec local{buf, n}, remote{reinterpret_cast<void*>(addr), n};
        ssize_t got = process_vm_readv(tid, &local, 1, &remote, 1, 0);
        if (got <= 0) break;
        size_t len = strnlen(buf, size_t(got));
        out.append(buf, len);
        if (len < size_t(got)) break;
        addr += uint64_t(got);
    }
    return out;
}

std::string linkTarget(const std::string& path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : "?";
}

// The absolute path that (dirfd, name) names for thread tid.
std::string resolve(pid_t tid, int64_t dirfd, uint64_t nameAddr) {
    std::string name = peekString(tid, nameAddr);
    if (name.starts_with("/")) return name;
    std::string proc = "/proc/" + std::to_string(tid);
    std::string dir =
        linkTarget(dirfd == AT_FDCWD ? proc + "/cwd" : proc + "/fd/" + std::to_string(dirfd));
    return dir + "/" + name;
}

std::string baseName(const std::string& p) {
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The log line for a call that changes files, "" for any other call. A
// rename also sets renamed to its source and target to its destination.
std::string describe(pid_t tid, const __ptrace_syscall_info& info, std::string& renamed, std::string& target) {
    const auto& a = info.entry.args;
    auto at = [&](int dirArg, int nameArg) { return resolve(tid, int64_t(a[dirArg]), a[nameArg]); };
    auto cwd = [&](int nameArg) { return resolve(tid, AT_FDCWD, a[nameArg]); };
    switch (info.entry.nr) {
    case SYS_fsync:
    case SYS_fdatasync:
        return "fsync " + linkTarget("/proc/" + std::to_string(tid) + "/fd/" + std::to_string(a[0]));
    case SYS_unlink: return "unlink " + cwd(0);
    case SYS_unlinkat: return "unlink " + at(0, 1);
    case SYS_rename:
        renamed = cwd(0);
        target = cwd(1);
        return "rename " + renamed + " " + target;
    case SYS_renameat:
    case SYS_renameat2:
        renamed = at(0, 1);
        target = at(2, 3);
        return "rename " + renamed + " " + target;
    case SYS_link: return "link " + cwd(0) + " " + cwd(1);
    case SYS_linkat: return "link " + at(0, 1) + " " + at(2, 3);
    case SYS_mkdir: return "mkdir " + cwd(0);
    case SYS_mkdirat: return "mkdir " + at(0, 1);
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    std::string logPath, killPrefix, plantPrefix, plantText;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (std::strcmp(argv[i], "--log") == 0) {
            logPath = argv[i + 1];
        } else if (std::strcmp(argv[i], "--kill-before-rename") == 0) {
            killPrefix = argv[i + 1];
        } else if (std::strcmp(argv[i], "--plant-before-rename") == 0 && i + 2 < argc) {
            plantPrefix = argv[i + 1];
            plantText = argv[i + 2];
            i++;  // it takes two arguments
        } else {
            break;
        }
    }
    if (i >= argc) {
        std::fprintf(stderr, "usage: syscall_trap [--log FILE] [--kill-before-rename PREFIX] "
                             "[--plant-before-rename PREFIX TEXT] PROGRAM ARGS...\n");
        return 2;
    }

    pid_t child = fork();
    if (child < 0) return 127;
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            std::fprintf(stderr, "syscall_trap: ptrace: %s\n", std::strerror(errno));
            _exit(127);
        }
        raise(SIGSTOP);
        // A leak check cannot run in a traced process: a sanitizer build
        // of the program would fail at its end.
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
        execv(argv[i], argv + i);
        std::fprintf(stderr, "syscall_trap: cannot run %s: %s\n", argv[i], std::strerror(errno));
        _exit(127);
    }
    int st = 0;
    if (waitpid(child, &st, 0) != child || !WIFSTOPPED(st)) return 127;
    long opts = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, child, nullptr, opts) != 0) {
        std::fprintf(stderr, "syscall_trap: ptrace: %s\n", std::strerror(errno));
        kill(child, SIGKILL);
        return 127;
    }
    ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);

    std::ofstream log;
    if (!logPath.empty()) log.open(logPath, std::ios::app);
    bool killed = false;
    for (;;) {
        pid_t tid = waitpid(-1, &st, __WALL);
        if (tid < 0) {
            if (errno == EINTR) continue;
            return 127;
        }
        if (WIFEXITED(st) || WIFSIGNALED(st)) {
            if (tid != child) continue;
            if (killed) return 0;
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        if (!WIFSTOPPED(st)) continue;
        int sig = WSTOPSIG(st);
        int deliver = 0;
        if (sig == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            if (!killed && ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                std::string renamed, target;
                std::string line = describe(tid, info, renamed, target);
                if (!line.empty() && log.is_open()) log << line << std::endl;
                if (!killPrefix.empty() && !renamed.empty() && baseName(renamed).starts_with(killPrefix)) {
                    // The thread stays stopped on entry, so the rename never
                    // runs; SIGKILL ends every thread.
                    kill(child, SIGKILL);
                    killed = true;
                    std::printf("killed\n");
                    std::fflush(stdout);
                    continue;
                }
                if (!plantPrefix.empty() && !renamed.empty() && baseName(renamed).starts_with(plantPrefix)) {
                    plantPrefix.clear();  // the first such rename only
                    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                    if (fd < 0 || write(fd, plantText.data(), plantText.size()) != ssize_t(plantText.size()))
                        std::fprintf(stderr, "syscall_trap: cannot plant %s: %s\n", target.c_str(),
                                     std::strerror(errno));
                    if (fd >= 0) close(fd);
                }
            }
        } else if (sig == SIGTRAP && (st >> 16) != 0) {
            // clone, fork or exec event: nothing to pass on
        } else if (sig != SIGSTOP) {
            deliver = sig;  // a signal for the program; new threads start with a SIGSTOP of their own
        }
        ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(long(deliver)));
    }
}
