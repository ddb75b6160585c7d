// The process log: "quillmere.log" in the data directory, rotated once at
// start-up when it has grown past kLogLimit.
#include "shell/shell.h"

#include "sync/fileio.h"
#include "sync/log.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

constexpr off_t kLogLimit = 2'097'152;

// The log writer behind the logger. The logger hands it one whole line at a
// time under its own lock, after writing the line to standard error.
struct LogSink {
    int file;

    ssize_t write(std::string_view b) const {
        size_t done = 0;
        while (done < b.size()) {
            ssize_t n = ::write(file, b.data() + done, b.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(done);
    }
};

}  // namespace

void setupLogging() {
    std::string path = joinPath(dataDir, "quillmere.log");
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size > kLogLimit) {
        std::rename(path.c_str(), (path + ".old").c_str());
    }
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    LogSink sink{fd};
    setLogSink([sink](std::string_view line) { sink.write(line); });
}

}  // namespace qm
