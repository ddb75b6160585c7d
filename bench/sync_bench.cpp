// Sync speed between two hosts (network namespaces joined by veth), against
// baselines measured in the same run over the same link:
//   - one 1 GiB file: the engine's transfer against a raw TCP copy of the
//     same bytes into a file (this program's own sender and receiver);
//   - 10,000 files of 4 KiB: the engine against `rsync -a --fsync` to an
//     rsync daemon on the other host.
// Run as root: sync_bench [WORK_DIR]. Prints each time and the ratios.
#include "sync/config.h"
#include "sync/conn.h"
#include "tests/support/netns.h"
#include "tests/support/tmpdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace qm;
using namespace qm::test;
namespace fs = std::filesystem;
using Secs = std::chrono::duration<double>;
using std::chrono::steady_clock;

namespace {

constexpr int kRawPort = 5001;
constexpr int kRsyncPort = 8730;
constexpr size_t kBig = size_t(1) << 30;
constexpr int kSmallFiles = 10000;

// Receiver of the raw copy: one connection, every byte into file.
int recvMode(int port, const std::string& file) {
    auto l = listenTCP(port);
    if (!l) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    auto c = (*l)->accept();
    if (!c) return 1;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> buf(256 << 10);
    for (;;) {
        auto n = c->read(buf);
        if (!n || *n == 0) break;
        if (::write(fd, buf.data(), *n) != ssize_t(*n)) return 1;
    }
    ::fsync(fd);
    ::close(fd);
    std::printf("done\n");
    std::fflush(stdout);
    return 0;
}

int sendMode(const std::string& ip, int port, const std::string& file) {
    auto c = connectTCP(ip, port, std::chrono::seconds(5));
    if (!c) return 1;
    int fd = ::open(file.c_str(), O_RDONLY);
    std::vector<char> buf(256 << 10);
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0)
        if (!c->write({buf.data(), size_t(n)})) return 1;
    ::close(fd);
    return 0;
}

void waitUntil(const std::function<bool()>& pred, double pollSeconds = 0.002) {
    while (!pred()) std::this_thread::sleep_for(Secs(pollSeconds));
}

void waitEnd(Child& c) {
    while (c.readLine(std::chrono::milliseconds(600000))) {
    }
}

std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

struct Host {
    std::string data, home;
    std::unique_ptr<Child> proc;
    std::string folder() const { return home + "/Shared"; }
    std::string status() const {
        std::ifstream in(data + "/status");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

void configure(Host& h, const std::string& name, const std::string& folderID) {
    fs::create_directories(h.data);
    fs::create_directories(h.folder());
    Config c;
    c.DeviceID = randomID();
    c.Name = name;
    c.SetupDone = true;
    c.Folders = std::vector<Folder>{{folderID, "Shared", h.folder(), "Shared"}};
    c.path = h.data + "/config.json";
    (void)c.save();
}

size_t countFiles(const std::string& dir) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec) && !it->path().filename().string().starts_with(".quillmere-tmp-")) n++;
    return n;
}

void makeOld(const std::string& path) {
    struct timespec ts[2];
    clock_gettime(CLOCK_REALTIME, &ts[0]);
    ts[0].tv_sec -= 3600;
    ts[1] = ts[0];
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "recv") return recvMode(std::atoi(argv[2]), argv[3]);
    if (argc == 5 && std::string(argv[1]) == "send") return sendMode(argv[2], std::atoi(argv[3]), argv[4]);

    if (std::string why = NetLab::unavailable(); !why.empty()) {
        std::fprintf(stderr, "cannot make network namespaces: %s\n", why.c_str());
        return 1;
    }
    std::string err;
    auto lab = NetLab::make(2, &err);
    if (!lab) {
        std::fprintf(stderr, "network lab: %s\n", err.c_str());
        return 1;
    }
    TempDir work;
    std::string src = work / "src", dst = work / "dst";
    fs::create_directories(src);
    fs::create_directories(dst);

    std::printf("writing 1 GiB and %d files of 4 KiB...\n", kSmallFiles);
    {
        std::ofstream out(src + "/big.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (size_t i = 0; i < kBig / block.size(); i++) {
            for (size_t k = 0; k < block.size(); k += 8) std::memcpy(&block[k], &k, 4), std::memcpy(&block[k + 4], &i, 4);
            out.write(block.data(), block.size());
        }
    }
    makeOld(src + "/big.bin");
    std::string small(4096, 's');
    for (int i = 0; i < kSmallFiles; i++) {
        std::string dir = src + "/small/" + std::to_string(i % 100);
        fs::create_directories(dir);
        std::string p = dir + "/" + std::to_string(i) + ".dat";
        std::memcpy(small.data(), &i, sizeof i);
        std::ofstream(p, std::ios::binary) << small;
        makeOld(p);
    }
    ::sync();

    // Raw TCP copy of the big file, best of two.
    double raw = 1e9;
    for (int run = 0; run < 2; run++) {
        auto r = lab->spawn(1, {self(), "recv", std::to_string(kRawPort + run), dst + "/raw.bin"});
        r->readLine(std::chrono::milliseconds(10000));
        auto t0 = steady_clock::now();
        auto s = lab->spawn(0, {self(), "send", NetLab::ip(1), std::to_string(kRawPort + run), src + "/big.bin"});
        r->readLine(std::chrono::milliseconds(600000));
        raw = std::min(raw, Secs(steady_clock::now() - t0).count());
        fs::remove(dst + "/raw.bin");
    }

    // rsync of the small files to a daemon on the other host.
    std::string conf = work / "rsyncd.conf";
    std::ofstream(conf) << "[bench]\n  path = " << dst << "\n  read only = false\n  use chroot = false\n"
                        << "  uid = root\n  gid = root\n";
    auto daemon = lab->spawn(1, {"/usr/bin/rsync", "--daemon", "--no-detach", "--config=" + conf,
                                 "--port=" + std::to_string(kRsyncPort), "--address=" + NetLab::ip(1)});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto t0 = steady_clock::now();
    auto rs = lab->spawn(0, {"/usr/bin/rsync", "-a", "--fsync", src + "/small/",
                             "rsync://" + NetLab::ip(1) + ":" + std::to_string(kRsyncPort) + "/bench/small/"});
    waitEnd(*rs);
    double rsync = Secs(steady_clock::now() - t0).count();
    size_t rsynced = countFiles(dst + "/small");
    daemon.reset();

    // The engines: both running and seeing each other before anything moves.
    std::string folderID = randomID();
    Host a{work / "a/data", work / "a/home"}, b{work / "b/data", work / "b/home"};
    configure(a, "alpha", folderID);
    configure(b, "beta", folderID);
    a.proc = lab->spawn(0, {QM_ENGINE_HOST, a.data, a.home});
    b.proc = lab->spawn(1, {QM_ENGINE_HOST, b.data, b.home});
    a.proc->readLine(std::chrono::milliseconds(10000));
    b.proc->readLine(std::chrono::milliseconds(10000));
    waitUntil([&] { return b.status().find("alpha") != std::string::npos; }, 0.05);

    auto moved = steady_clock::now();
    fs::rename(src + "/big.bin", a.folder() + "/big.bin");
    steady_clock::time_point started;
    waitUntil([&] {
        for (auto& d : fs::directory_iterator(b.folder()))
            if (d.path().filename().string().starts_with(".quillmere-tmp-")) return true;
        return fs::exists(b.folder() + "/big.bin");
    }, 0.0005);
    started = steady_clock::now();
    std::error_code ec;
    waitUntil([&] { return fs::file_size(b.folder() + "/big.bin", ec) == kBig; }, 0.001);
    auto placed = steady_clock::now();
    double bigTransfer = Secs(placed - started).count(), bigTotal = Secs(placed - moved).count();

    moved = steady_clock::now();
    fs::rename(src + "/small", a.folder() + "/small");
    waitUntil([&] { return countFiles(b.folder() + "/small") == kSmallFiles; }, 0.02);
    double smallTotal = Secs(steady_clock::now() - moved).count();

    std::printf("\none file of 1 GiB over veth\n");
    std::printf("  raw TCP copy (best of 2):             %8.3f s\n", raw);
    std::printf("  engine, transfer (first byte to placed): %5.3f s   ratio %.2f (target <= 1.15)\n",
                bigTransfer, bigTransfer / raw);
    std::printf("  engine, from the file's arrival:      %8.3f s   ratio %.2f (includes 400 ms debounce)\n",
                bigTotal, bigTotal / raw);
    std::printf("\n%d files of 4 KiB over veth\n", kSmallFiles);
    std::printf("  rsync -a --fsync to a daemon:         %8.3f s   (%zu files)\n", rsync, rsynced);
    std::printf("  engine, from the tree's arrival:      %8.3f s   ratio %.2f (target <= 1.00)\n", smallTotal,
                smallTotal / rsync);
    a.proc.reset();
    b.proc.reset();
    return 0;
}
