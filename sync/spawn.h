// Child processes (dialogs, the file manager, the desktop settings), always
// started from an argument vector and never through a shell.
#pragma once

#include "sync/error.h"

#include <string>
#include <vector>

#include <sys/types.h>

namespace qm {

// Starts argv[0], looked up on PATH, with argv as its arguments. Its standard
// input is /dev/null; its standard output is outFd when outFd >= 0, else this
// process's; its standard error is /dev/null when quiet, else this process's.
// Signal mask and SIGPIPE are reset to their defaults in the child.
Result<pid_t> startProgram(const std::vector<std::string>& argv, int outFd = -1, bool quiet = false);

// Waits for pid to end; its exit status, or -1 when it did not exit normally.
int waitProgram(pid_t pid);

// The output and exit status of a program that has run to its end.
struct ProgramResult {
    int status = -1;  // exit status; -1 when it could not start or was killed
    std::string out;  // everything it wrote to standard output
};

// Runs argv to its end, collecting its standard output; what it writes to
// standard error is dropped.
ProgramResult runProgram(const std::vector<std::string>& argv);

}  // namespace qm
