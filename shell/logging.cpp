// The process log: "quillmere.log" in the data directory, rotated whenever
// it has grown past kLogLimit: at start-up, and while the program runs before
// a line is written to a file already past the limit. A file therefore passes
// the limit by one line at most, and a host that makes the program log
// (failed handshakes, say) can never fill the disk.
#include "shell/shell.h"

#include "sync/fileio.h"
#include "sync/log.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

constexpr off_t kLogLimit = 2'097'152;

int openLog(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// Moves a log that has grown past the limit to its ".old" name, replacing
// the older generation; a failure is ignored.
void rotate(const std::string& path) { std::rename(path.c_str(), (path + ".old").c_str()); }

// The log writer behind the logger. The logger hands it one whole line at a
// time under its own lock, after writing the line to standard error, so its
// state needs no lock of its own.
struct LogSink {
    std::string path;
    int file;

    LogSink(std::string path, int file) : path(std::move(path)), file(file) {}
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;
    ~LogSink() { close(file); }

    void write(std::string_view b) {
        rotateWhenPastLimit();
        size_t done = 0;
        while (done < b.size()) {
            ssize_t n = ::write(file, b.data() + done, b.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            done += static_cast<size_t>(n);
        }
    }

    // A file already past the limit is rotated before the next line, as
    // start-up does, but only the file this process writes: when another
    // start rotated it already, the name now holds a new log, which is
    // simply taken over.
    void rotateWhenPastLimit() {
        struct stat mine {};
        if (fstat(file, &mine) != 0 || mine.st_size <= kLogLimit) return;
        struct stat named {};
        if (stat(path.c_str(), &named) == 0 && named.st_dev == mine.st_dev && named.st_ino == mine.st_ino)
            rotate(path);
        int fresh = openLog(path);
        if (fresh < 0) return;
        close(file);
        file = fresh;
    }
};

}  // namespace

void setupLogging() {
    std::string path = joinPath(dataDir, "quillmere.log");
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size > kLogLimit) rotate(path);
    int fd = openLog(path);
    if (fd < 0) return;
    auto sink = std::make_shared<LogSink>(path, fd);
    setLogSink([sink](std::string_view line) { sink->write(line); });
}

}  // namespace qm
