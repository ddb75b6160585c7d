// A flood of beacons: valid-tag beacons from 20,000 made-up device IDs, each
// offering a folder that the receiver syncs and pointing at a session port
// that takes connections and never answers. Meanwhile a real peer changes a
// file. Three hosts (network namespaces): the receiving engine, the flood
// with its silent listener, and the real peer; both engines are engine_host
// processes.
//
// Printed beside their targets: the receiver's most threads and most
// resident memory during the flood (sampled every 50 ms, and its peak RSS),
// against its figures before the flood; and how long the real peer's file
// took to arrive. Run as root: flood_bench [--seconds N] (20 when not given).
#include "bench/common.h"
#include "sync/config.h"
#include "sync/discovery.h"
#include "sync/key.h"
#include "sync/lan.h"
#include "tests/support/netns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace qm;
using namespace qm::test;
namespace fs = std::filesystem;

namespace {

constexpr int kIDs = 20000;
constexpr int kMaxThreads = 100;
constexpr double kMaxMiB = 60;

// A field of /proc/PID/status ("Threads", "VmRSS", "VmHWM"); kB for sizes.
long procField(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
    return -1;
}

void configure(const std::string& data, const std::string& folder, const std::string& name,
               const std::string& folderID) {
    fs::create_directories(data);
    fs::create_directories(folder);
    Config c;
    c.DeviceID = randomID();
    c.Name = name;
    c.SetupDone = true;
    c.Folders = std::vector<Folder>{{folderID, "Shared", folder, ""}};
    c.path = data + "/config.json";
    (void)c.save();
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 20;
    for (int i = 1; i + 1 < argc; i++)
        if (std::string(argv[i]) == "--seconds") seconds = std::atoi(argv[i + 1]);

    std::string why = NetLab::unavailable();
    if (!why.empty()) {
        std::fprintf(stderr, "flood_bench: %s\n", why.c_str());
        return 1;
    }
    std::string err;
    auto lab = NetLab::make(3, &err);
    if (!lab) {
        std::fprintf(stderr, "flood_bench: network lab: %s\n", err.c_str());
        return 1;
    }
    std::string dir = bench::scratchDir("qm-flood-bench");
    std::string folderID = randomID();
    std::string recvData = dir + "/recv/data", recvFolder = dir + "/recv/Shared";
    std::string peerData = dir + "/peer/data", peerFolder = dir + "/peer/Shared";
    configure(recvData, recvFolder, "receiver", folderID);
    configure(peerData, peerFolder, "peer", folderID);

    // The engines' log lines (a "found" line per made-up peer) stay out of
    // the figures.
    std::fflush(stderr);
    int savedErr = dup(2);
    (void)!freopen("/dev/null", "w", stderr);
    auto recv = lab->spawn(0, {QM_ENGINE_HOST, recvData});
    auto peer = lab->spawn(2, {QM_ENGINE_HOST, peerData});
    if (!recv || !peer || !recv->readLine(std::chrono::seconds(10)) || !peer->readLine(std::chrono::seconds(10))) {
        dup2(savedErr, 2);
        std::fprintf(stderr, "flood_bench: the engines did not start\n");
        return 1;
    }
    // Both see each other before the flood.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    long threads0 = procField(recv->pid(), "Threads");
    double rss0 = procField(recv->pid(), "VmRSS") / 1024.0;

    // The beacons, made once: every one offers the folder at a new
    // generation and names the silent listener's port.
    int silentPort = 47999;
    Key key = deriveKey("");
    std::vector<std::string> beacons;
    beacons.reserve(kIDs);
    for (int i = 0; i < kIDs; i++) {
        beacon b;
        b.Magic = kBeaconMagic;
        b.ID = randomID();
        b.Name = "fake" + std::to_string(i);
        b.Port = silentPort;
        b.Tag = mac(key, {kBeaconLabel, b.ID}).substr(0, 16);
        b.Folders = std::vector<FolderInfo>{{folderID, "Shared", "", 1000 + i}};
        beacons.push_back(encodeBeacon(b));
    }

    long maxThreads = threads0;
    double maxRSS = rss0;
    double arrived = -1;
    size_t sent = 0;
    std::string real = recvFolder + "/real.txt";
    lab->run(1, [&] {
        int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(silentPort));
        ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(silent, 4096);
        int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(kDiscoveryPort));
        inet_pton(AF_INET, NetLab::ip(0).c_str(), &to.sin_addr);

        auto start = std::chrono::steady_clock::now();
        auto nextSample = start;
        bool written = false;
        std::chrono::steady_clock::time_point writtenAt;
        while (bench::seconds(start) < seconds) {
            for (int k = 0; k < 200; k++, sent++) {
                const std::string& b = beacons[sent % beacons.size()];
                (void)::sendto(udp, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= nextSample) {
                nextSample = now + std::chrono::milliseconds(50);
                maxThreads = std::max(maxThreads, procField(recv->pid(), "Threads"));
                maxRSS = std::max(maxRSS, procField(recv->pid(), "VmRSS") / 1024.0);
                if (!written && bench::seconds(start) > 2) {
                    // The real peer changes a file two seconds into the flood.
                    std::ofstream(peerFolder + "/real.txt") << "from the real peer";
                    written = true;
                    writtenAt = now;
                }
                if (written && arrived < 0 && fs::exists(real))
                    arrived = std::chrono::duration<double>(now - writtenAt).count();
            }
        }
        ::close(udp);
        ::close(silent);
    });
    double hwm = procField(recv->pid(), "VmHWM") / 1024.0;
    recv.reset();
    peer.reset();
    dup2(savedErr, 2);
    fs::remove_all(dir);

    std::printf("flood: %zu beacons from %d device IDs in %d s at a silent listener\n", sent, kIDs, seconds);
    std::printf("  receiver threads: %ld before, at most %ld during (target <= %d)\n", threads0, maxThreads,
                kMaxThreads);
    std::printf("  receiver memory:  %.1f MiB before, at most %.1f MiB resident during, peak %.1f MiB "
                "(target <= %.0f MiB)\n",
                rss0, maxRSS, hwm, kMaxMiB);
    if (arrived >= 0)
        std::printf("  the real peer's file arrived %.2f s after it was written (target: it arrives)\n", arrived);
    else
        std::printf("  the real peer's file did NOT arrive within the flood (target: it arrives)\n");
    return maxThreads <= kMaxThreads && hwm <= kMaxMiB && arrived >= 0 ? 0 : 1;
}
