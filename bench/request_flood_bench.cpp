// Request flood benchmark: what authenticated sessions can make the server
// hold with request frames far larger than any valid request. A fresh engine
// (engine_host on lab host 0) serves each run; host 1 opens the sessions,
// all at once. In the idle run each session asks for the folder's index once
// and then stays open; in the flood run each sends one "get" frame of the
// given size instead and reads what comes back. Reported: the engine's peak
// resident memory in each run and the difference (target: within 100 MB).
//
// Run as root: request_flood_bench [sessions, 64 when not given] [MiB per request, 64]
#include "sync/config.h"
#include "sync/key.h"
#include "sync/proto.h"
#include "tests/support/netns.h"
#include "tests/support/tmpdir.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace qm;
using namespace qm::test;
using namespace std::chrono_literals;

namespace {

// The engine's peak resident memory in MiB, from /proc.
double peakMiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

// One "get" frame whose body is mib MiB: a path of that length.
void sendOversized(session& s, const std::string& folderID, size_t mib) {
    size_t total = mib << 20;
    std::string head = R"({"t":"get","f":")" + folderID + R"(","p":")", tail = R"("})";
    auto n = static_cast<uint32_t>(total);
    std::string header = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    if (!s.conn.write(header + head)) return;
    std::string chunk(1 << 20, 'x');
    for (size_t left = total - head.size() - tail.size(); left > 0;) {
        size_t k = std::min(left, chunk.size());
        if (!s.conn.write({chunk.data(), k})) return;  // refused and closed
        left -= k;
    }
    (void)s.conn.write(tail);
}

struct Run {
    double peak = 0;  // MiB
    int sessions = 0, refused = 0, answered = 0;
};

// Starts a fresh engine, opens the sessions, lets each send its request and
// measures the engine's peak once every one is done.
Run run(NetLab& lab, int sessions, size_t mib) {
    TempDir data, home;
    Folder folder{randomID(), "Shared", home / "Shared", ""};
    std::filesystem::create_directories(folder.Path);
    for (int i = 0; i < 100; i++) writeFile(folder.Path + "/f" + std::to_string(i), "x");
    Config cfg;
    cfg.DeviceID = randomID();
    cfg.Name = "server";
    cfg.Passphrase = "pw";
    cfg.SetupDone = true;
    cfg.Folders = std::vector<Folder>{folder};
    cfg.path = data / "config.json";
    if (!cfg.save()) {
        std::fprintf(stderr, "request_flood_bench: cannot write the settings\n");
        std::exit(1);
    }
    auto engine = lab.spawn(0, {QM_ENGINE_HOST, data.path(), home.path()});
    auto ready = engine ? engine->readLine(10000ms) : std::nullopt;
    if (!ready || !ready->starts_with("ready ")) {
        std::fprintf(stderr, "request_flood_bench: the engine did not start\n");
        std::exit(1);
    }
    int port = std::stoi(ready->substr(6));

    Run r;
    lab.run(1, [&] {
        Key key = deriveKey("pw");
        std::vector<std::unique_ptr<session>> open;
        for (int i = 0; i < sessions; i++) {
            auto s = dial(NetLab::ip(0), port, randomID(), cfg.DeviceID, key);
            if (!s) {
                std::fprintf(stderr, "request_flood_bench: %s\n", s.error().text.c_str());
                std::exit(1);
            }
            (*s)->conn.setDeadline(Clock::now() + 600s);
            open.push_back(std::move(*s));
        }
        std::atomic<int> refused{0}, answered{0};
        std::vector<std::thread> threads;
        for (auto& s : open) {
            threads.emplace_back([&, s = s.get()] {
                if (mib == 0) {
                    (void)writeMsg(s->w, Msg{.T = "index", .F = folder.ID});
                } else {
                    sendOversized(*s, folder.ID, mib);
                }
                auto reply = readMsg(s->r);
                (reply ? answered : refused)++;
            });
        }
        for (auto& t : threads) t.join();
        r.peak = peakMiB(engine->pid());
        r.sessions = sessions;
        r.refused = refused;
        r.answered = answered;
    });
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    int sessions = argc > 1 ? std::atoi(argv[1]) : 64;
    size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
    if (std::string why = NetLab::unavailable(); !why.empty()) {
        std::fprintf(stderr, "request_flood_bench: %s\n", why.c_str());
        return 1;
    }
    std::string err;
    auto lab = NetLab::make(2, &err);
    if (!lab) {
        std::fprintf(stderr, "request_flood_bench: %s\n", err.c_str());
        return 1;
    }
    Run idle = run(*lab, sessions, 0);
    std::printf("idle: %d sessions, %d answered; engine peak %.1f MiB\n", idle.sessions, idle.answered, idle.peak);
    std::fflush(stdout);
    Run flood = run(*lab, sessions, mib);
    std::printf("flood: %d sessions each sending a %zu MiB request, %d answered, %d closed; engine peak %.1f MiB\n",
                flood.sessions, mib, flood.answered, flood.refused, flood.peak);
    std::printf("difference: %.1f MiB (%.1f MB; target: within 100 MB)\n", flood.peak - idle.peak,
                (flood.peak - idle.peak) * 1.048576);
    return 0;
}
