// Sync speed between two hosts (network namespaces joined by veth), against
// baselines measured in the same run over the same link:
//   - one 1 GiB file: the engine's transfer against a raw TCP copy of the
//     same bytes into a file (this program's own sender and receiver), once
//     as it is and once with an fsync of the received file at the end (the
//     engine must flush every file before it takes the target's place);
//   - 10,000 files of 4 KiB: the engine against `rsync -a --fsync` to an
//     rsync daemon on the other host.
// Run as root: sync_bench [--big | --small] [--rounds N] (one part alone; N
// rounds of each, 5 when not given). Each part runs rounds that take turns
// between the baseline and the engine, prints every round, then the best and
// median times and their ratios, and the most memory the pulling engine held.
#include "sync/config.h"
#include "sync/conn.h"
#include "tests/support/netns.h"
#include "tests/support/tmpdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
int rounds = 5;  // of each part; --rounds sets it

// Receiver of the raw copy: one connection, every byte into file, flushed
// to the disk at the end when flush is set.
int recvMode(int port, const std::string& file, bool flush) {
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
    if (flush) ::fsync(fd);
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

// The engines of one measurement: A offers the folder, B pulls from it. Both
// run and see each other before anything moves.
struct Pair {
    Host a, b;
};

std::unique_ptr<Pair> startPair(NetLab& lab, const std::string& dir) {
    std::string folderID = randomID();
    auto p = std::make_unique<Pair>(Pair{{dir + "/a/data", dir + "/a/home"}, {dir + "/b/data", dir + "/b/home"}});
    configure(p->a, "alpha", folderID);
    configure(p->b, "beta", folderID);
    p->a.proc = lab.spawn(0, {QM_ENGINE_HOST, p->a.data, p->a.home});
    p->b.proc = lab.spawn(1, {QM_ENGINE_HOST, p->b.data, p->b.home});
    p->a.proc->readLine(std::chrono::milliseconds(10000));
    p->b.proc->readLine(std::chrono::milliseconds(10000));
    waitUntil([&] { return p->b.status().find("alpha") != std::string::npos; }, 0.05);
    return p;
}

// The most memory a process has held (VmHWM), in MiB; 0 when unknown.
double peakMiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024;
    return 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void writeBig(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < kBig / block.size(); i++) {
        for (size_t k = 0; k < block.size(); k += 8) std::memcpy(&block[k], &k, 4), std::memcpy(&block[k + 4], &i, 4);
        out.write(block.data(), block.size());
    }
    out.close();
    makeOld(path);
}

void writeSmall(const std::string& dir) {
    std::string small(4096, 's');
    for (int i = 0; i < kSmallFiles; i++) {
        std::string sub = dir + "/" + std::to_string(i % 100);
        fs::create_directories(sub);
        std::string p = sub + "/" + std::to_string(i) + ".dat";
        std::memcpy(small.data(), &i, sizeof i);
        std::ofstream(p, std::ios::binary) << small;
        makeOld(p);
    }
}

// Rounds of a raw copy, a flushed raw copy and the engine's transfer, so
// that all three see the machine alike. The engine's file is placed in A's
// folder, then given a later modification time, which makes it a new version
// for B to fetch; its transfer runs from the transfer file's appearance on B
// to the new file in its place.
void bigFile(NetLab& lab, const std::string& work, const std::string& src) {
    std::string dst = work + "/dst";
    fs::create_directories(dst);
    auto pair = startPair(lab, work + "/big");
    Host &a = pair->a, &b = pair->b;

    int port = kRawPort;
    auto rawCopy = [&](const std::string& from, bool flush) {
        port++;
        auto r = lab.spawn(1, {self(), "recv", std::to_string(port), dst + "/raw.bin", flush ? "fsync" : "-"});
        r->readLine(std::chrono::milliseconds(10000));
        auto t0 = steady_clock::now();
        auto s = lab.spawn(0, {self(), "send", NetLab::ip(1), std::to_string(port), from});
        r->readLine(std::chrono::milliseconds(600000));
        double t = Secs(steady_clock::now() - t0).count();
        fs::remove(dst + "/raw.bin");
        ::sync();
        return t;
    };

    std::printf("\none file of 1 GiB over veth\n");
    std::string big = a.folder() + "/big.bin", got = b.folder() + "/big.bin";
    auto inode = [&] {
        struct stat st {};
        return ::stat(got.c_str(), &st) == 0 && size_t(st.st_size) == kBig ? st.st_ino : ino_t(0);
    };
    std::vector<double> raw, rawSync, engine;
    double firstTotal = 0;
    for (int run = 0; run < rounds; run++) {
        std::string from = run == 0 ? src + "/big.bin" : big;
        raw.push_back(rawCopy(from, false));
        rawSync.push_back(rawCopy(from, true));

        ino_t before = inode();
        auto moved = steady_clock::now();
        if (run == 0) {
            fs::rename(src + "/big.bin", big);
        } else {
            struct timespec ts[2];
            clock_gettime(CLOCK_REALTIME, &ts[0]);
            ts[0].tv_sec -= 3600 - 60 * run;
            ts[1] = ts[0];
            ::utimensat(AT_FDCWD, big.c_str(), ts, 0);
        }
        waitUntil([&] {
            for (auto& d : fs::directory_iterator(b.folder()))
                if (d.path().filename().string().starts_with(".quillmere-tmp-")) return true;
            return inode() != before;
        }, 0.0005);
        auto started = steady_clock::now();
        waitUntil([&] { ino_t now = inode(); return now != 0 && now != before; }, 0.001);
        auto placed = steady_clock::now();
        engine.push_back(Secs(placed - started).count());
        if (run == 0) firstTotal = Secs(placed - moved).count();
        std::printf("  round %d: raw %.3f s, raw + fsync %.3f s, engine %.3f s\n", run + 1, raw.back(),
                    rawSync.back(), engine.back());
        ::sync();
    }

    std::printf("  raw TCP copy (best of %d):             %8.3f s\n", rounds, best(raw));
    std::printf("  raw TCP copy + fsync (best of %d):     %8.3f s\n", rounds, best(rawSync));
    std::printf("  engine, transfer (best of %d):         %8.3f s   ratio %.2f to the raw copy (target <= 1.15),\n"
                "                                                  %.2f to the raw copy + fsync\n",
                rounds, best(engine), best(engine) / best(raw), best(engine) / best(rawSync));
    std::printf("  median ratios: %.2f to the raw copy, %.2f to the raw copy + fsync\n",
                median(engine) / median(raw), median(engine) / median(rawSync));
    std::printf("  engine, first time from the file's arrival: %5.3f s   ratio %.2f (includes 400 ms debounce)\n",
                firstTotal, firstTotal / best(raw));
    std::printf("  peak memory of the pulling engine: %.0f MiB\n", peakMiB(b.proc->pid()));
}

// Rounds that take turns between rsync and the engine (each going first in
// every other round). rsync copies the tree into a new directory of an rsync
// daemon on the other host. The engine's round starts a fresh pair of
// engines with empty folders, moves the tree into A's folder and runs until
// all of it is in B's folder; the tree then goes back for the next round.
// The copies stay until the end: deleting 10,000 files before each round
// would make every round slower than the last on some file systems (ext4
// without a journal looks past the inodes of recently deleted files when it
// makes new ones; mounted with "discard", deletions keep the disk busy).
void smallFiles(NetLab& lab, const std::string& work, const std::string& tree) {
    std::string dst = work + "/rsync-dst";
    fs::create_directories(dst);
    std::string conf = work + "/rsyncd.conf";
    std::ofstream(conf) << "[bench]\n  path = " << dst << "\n  read only = false\n  use chroot = false\n"
                        << "  uid = root\n  gid = root\n";
    auto daemon = lab.spawn(1, {"/usr/bin/rsync", "--daemon", "--no-detach", "--config=" + conf,
                                "--port=" + std::to_string(kRsyncPort), "--address=" + NetLab::ip(1)});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    auto rsyncRound = [&](int round) {
        std::string name = "small-" + std::to_string(round);
        auto t0 = steady_clock::now();
        auto rs = lab.spawn(0, {"/usr/bin/rsync", "-a", "--fsync", tree + "/",
                                "rsync://" + NetLab::ip(1) + ":" + std::to_string(kRsyncPort) + "/bench/" + name + "/"});
        waitEnd(*rs);
        double t = Secs(steady_clock::now() - t0).count();
        if (size_t n = countFiles(dst + "/" + name); n != kSmallFiles)
            std::printf("  rsync copied %zu files of %d\n", n, kSmallFiles);
        ::sync();
        return t;
    };
    // The whole time from the tree's arrival in A's folder (A's debounce and
    // scan, the beacon, B's pull), and the pull alone: from the first
    // directory's appearance on B to the last file in place. Files are
    // applied in path order, so the last one is looked for first and the
    // count made once it is there.
    struct Times {
        double total, pull, peak;
    };
    auto engineRound = [&](int round) {
        std::string dir = work + "/engines-" + std::to_string(round);
        auto pair = startPair(lab, dir);
        std::string top = pair->b.folder() + "/small", last = top + "/99/9999.dat";
        auto moved = steady_clock::now();
        fs::rename(tree, pair->a.folder() + "/small");
        waitUntil([&] { return ::access(top.c_str(), F_OK) == 0; }, 0.0005);
        auto started = steady_clock::now();
        waitUntil([&] { return ::access(last.c_str(), F_OK) == 0; }, 0.001);
        waitUntil([&] { return countFiles(top) == kSmallFiles; }, 0.02);
        auto placed = steady_clock::now();
        Times t{Secs(placed - moved).count(), Secs(placed - started).count(), peakMiB(pair->b.proc->pid())};
        pair->a.proc.reset();
        pair->b.proc.reset();
        fs::rename(pair->a.folder() + "/small", tree);
        ::sync();
        return t;
    };

    std::printf("\n%d files of 4 KiB over veth\n", kSmallFiles);
    std::vector<double> rsync, total, pull;
    for (int round = 0; round < rounds; round++) {
        Times t;
        if (round % 2 == 0) {
            rsync.push_back(rsyncRound(round));
            t = engineRound(round);
        } else {
            t = engineRound(round);
            rsync.push_back(rsyncRound(round));
        }
        total.push_back(t.total);
        pull.push_back(t.pull);
        std::printf("  round %d: rsync %.3f s, engine %.3f s (pull %.3f s), ratio %.2f; peak memory of the pulling engine %.0f MiB\n",
                    round + 1, rsync.back(), t.total, t.pull, t.total / rsync.back(), t.peak);
        std::fflush(stdout);
    }
    std::printf("  rsync -a --fsync to a daemon:  best %7.3f s, median %7.3f s\n", best(rsync), median(rsync));
    std::printf("  engine, from the tree's arrival: best %5.3f s, median %7.3f s\n", best(total), median(total));
    std::printf("  engine, the pull alone:        best %7.3f s, median %7.3f s\n", best(pull), median(pull));
    std::printf("  ratio to rsync (target <= 1.00): best %.2f, median %.2f; the pull alone: best %.2f, median %.2f\n",
                best(total) / best(rsync), median(total) / median(rsync), best(pull) / best(rsync),
                median(pull) / median(rsync));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "recv")
        return recvMode(std::atoi(argv[2]), argv[3], std::string(argv[4]) == "fsync");
    if (argc == 5 && std::string(argv[1]) == "send") return sendMode(argv[2], std::atoi(argv[3]), argv[4]);

    std::string only;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if ((a == "--big" || a == "--small") && only.empty()) only = a;
        else if (a == "--rounds" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) rounds = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: sync_bench [--big | --small] [--rounds N]\n");
            return 2;
        }
    }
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
    std::string src = work / "src";
    fs::create_directories(src);
    bool big = only != "--small", small = only != "--big";
    std::printf("writing%s%s...\n", big ? " 1 GiB" : "", small ? " 10000 files of 4 KiB" : "");
    if (big) writeBig(src + "/big.bin");
    if (small) writeSmall(src + "/small");
    ::sync();

    if (big) bigFile(*lab, work.path(), src);
    if (small) smallFiles(*lab, work.path(), src + "/small");
    return 0;
}
