// Receive benchmark: one 1 GiB stream and 10,000 streams of 4 KiB received
// into a folder through FolderState::receive, as throughput ratios (receive's
// bytes per second over the baseline's) to `cat` of the same bytes into files
// on the same disk in the same run. Receive flushes each file to the disk
// before it takes its target's place and cat does not, so a second baseline
// copies in-process and flushes each file the same way (open, read, write,
// fsync, close): the cost of that durability shows as the gap between the two.
//
// Usage: receive_bench [MiB of the large file [number of small files]]
#include "bench/common.h"
#include "sync/folder.h"
#include "sync/task.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

using namespace qm;
using namespace qm::bench;

namespace {

// Reads a file, as a connection would deliver it.
class FileReader : public Reader {
public:
    explicit FileReader(const std::string& path) : fd(::open(path.c_str(), O_RDONLY)) {}
    ~FileReader() override { ::close(fd); }
    Result<size_t> read(std::span<char> buf) override {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) return fail(sysError("read", "", errno));
        return size_t(n);
    }

private:
    int fd;
};

void writeSource(const std::string& path, int64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); i++) block[i] = char((i * 2654435761u) >> 13);
    for (int64_t left = size; left > 0;) {
        size_t n = size_t(std::min<int64_t>(left, int64_t(block.size())));
        (void)!::write(fd, block.data(), n);
        left -= int64_t(n);
    }
    ::close(fd);
}

void copyAndSync(const std::string& from, const std::string& to) {
    char buf[65536];
    int in = ::open(from.c_str(), O_RDONLY);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) (void)!::write(out, buf, size_t(n));
    ::fsync(out);
    ::close(in);
    ::close(out);
}

std::string smallName(int i) {
    std::string n = "s";
    n += std::to_string(i);
    return n;
}

void report(const char* what, double bytes, double cat, double synced, double ours) {
    auto mib = [&](double sec) { return bytes / sec / (1 << 20); };
    std::printf("%s\n  cat               %9.1f MiB/s\n  copy with fsync   %9.1f MiB/s\n"
                "  receive           %9.1f MiB/s   ratio to cat %.2f, to copy with fsync %.2f\n",
                what, mib(cat), mib(synced), mib(ours), cat / ours, synced / ours);
}

}  // namespace

int main(int argc, char** argv) {
    int64_t bigMiB = argc > 1 ? std::atoll(argv[1]) : 1024;
    int smallCount = argc > 2 ? std::atoi(argv[2]) : 10000;
    const int64_t smallSize = 4096;
    std::string base = scratchDir("quillmere-receive-bench");
    std::string src = base + "/src", catDir = base + "/cat", copyDir = base + "/copy", root = base + "/folder";
    for (const auto& d : {src, catDir, copyDir, root}) mkdir(d.c_str(), 0755);
    auto fs = newFolderState(base + "/data", Folder{"0123456789abcdef", "Bench", root, ""}, "1111111111111111",
                             nullptr);
    const int64_t mtime = nowNanos() - int64_t(3600) * 1'000'000'000;

    // One large stream.
    int64_t big = bigMiB << 20;
    writeSource(src + "/big", big);
    runProgram({"cat", src + "/big"}, "/dev/null");  // into the page cache for both sides
    ::sync();  // no timed phase pays for the writes of another
    double catBig = runProgram({"cat", src + "/big"}, catDir + "/big");
    ::sync();
    auto t = std::chrono::steady_clock::now();
    copyAndSync(src + "/big", copyDir + "/big");
    double syncBig = seconds(t);
    ::sync();
    t = std::chrono::steady_clock::now();
    {
        FileReader r(src + "/big");
        if (auto s = fs->receive("big", Entry{big, mtime, false, false, "2222222222222222"}, r); !s) {
            std::fprintf(stderr, "receive: %s\n", s.error().text.c_str());
            return 1;
        }
    }
    double recvBig = seconds(t);

    // Many small streams.
    for (int i = 0; i < smallCount; i++) writeSource(src + "/" + smallName(i), smallSize);
    ::sync();
    t = std::chrono::steady_clock::now();
    for (int i = 0; i < smallCount; i++) {
        std::string name = smallName(i);
        runProgram({"cat", src + "/" + name}, catDir + "/" + name);
    }
    double catSmall = seconds(t);
    ::sync();
    t = std::chrono::steady_clock::now();
    for (int i = 0; i < smallCount; i++) {
        std::string name = smallName(i);
        copyAndSync(src + "/" + name, copyDir + "/" + name);
    }
    double copySmall = seconds(t);
    ::sync();
    t = std::chrono::steady_clock::now();
    for (int i = 0; i < smallCount; i++) {
        std::string name = smallName(i);
        FileReader r(src + "/" + name);
        if (auto s = fs->receive("small/" + name, Entry{smallSize, mtime, false, false, "2222222222222222"}, r);
            !s) {
            std::fprintf(stderr, "receive: %s\n", s.error().text.c_str());
            return 1;
        }
    }
    double recvSmall = seconds(t);

    report(("1 stream of " + std::to_string(bigMiB) + " MiB").c_str(), double(big), catBig, syncBig, recvBig);
    report((std::to_string(smallCount) + " streams of 4 KiB").c_str(), double(smallSize) * smallCount, catSmall,
           copySmall, recvSmall);
    removeTree(base);
    return 0;
}
