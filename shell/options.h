// The command line: four options, parsed the way Go's flag package does.
// Options take one or two leading dashes; a text option takes its value after
// "=" or as the next argument; the flag option stands alone or takes "=" and
// a boolean. Parsing stops at the first argument that is not an option (or
// after "--"); the rest is ignored.
#pragma once

#include <string>
#include <vector>

namespace qm {

struct Options {
    std::string config;  // -config: the data directory
    std::string name;    // -name: this computer's name for this run
    bool window = false; // -window: open the window at start
    std::string render;  // -render: draw the window into this PNG file and exit
};

struct CommandLine {
    Options opts;
    // -1: run; otherwise the process ends with this status after printing
    // message (0: help to standard output; 2: error and usage to standard error).
    int exitStatus = -1;
    std::string message;
};

// Parses the arguments after the program path; program names it in the usage.
CommandLine parseCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace qm
