// The main loop while a big folder is scanned: the real program's start-up
// path runs (engine with discovery, tray, refresh task, window opened at
// start); once the window is up, a folder of 1,000,000 files is shared (its
// first scan) and then scanned again three times, while the menu is rebuilt and the
// window redrawn every 150 ms, as a stream of engine changes would have them.
// A probe on the main context (a 5 ms timeout) records the longest gap
// between its runs, less its period: the longest stall of the main loop.
// Measured during the first scan, during a rescan, and with nothing to do
// (the baseline). The machine's own load shows in all three: compare them.
// Needs a display and a session bus:
//   xvfb-run -a dbus-run-session -- gui_bench [--files N]
#include "bench/common.h"
#include "shell/native/qmtray.h"
#include "shell/shell.h"
#include "window/ui.h"
#include "sync/config.h"
#include "sync/folder.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fmt/format.h>
#include <thread>

using namespace qm;
namespace fs = std::filesystem;

namespace {

constexpr double kTargetMs = 50;
constexpr int kRescans = 3;
constexpr auto kProbe = std::chrono::milliseconds(5);

// The probe's state, touched only on the main thread.
std::chrono::steady_clock::time_point lastRun;
double worstMs = 0;
std::atomic<double> reportedMs{0};
std::atomic<bool> resetProbe{false};

gboolean probe(gpointer) {
    auto now = std::chrono::steady_clock::now();
    if (resetProbe.exchange(false)) {
        worstMs = 0;
    } else {
        double gap = std::chrono::duration<double, std::milli>(now - lastRun - kProbe).count();
        worstMs = std::max(worstMs, gap);
    }
    lastRun = now;
    reportedMs = worstMs;
    return G_SOURCE_CONTINUE;
}

// n empty files, 1,000 to a directory, two hours old (so that the scan
// records them at once).
void makeFiles(const std::string& root, int n) {
    timespec old[2];
    clock_gettime(CLOCK_REALTIME, &old[0]);
    old[0].tv_sec -= 7200;
    old[1] = old[0];
    for (int d = 0; d * 1000 < n; d++) {
        std::string dir = fmt::format("{}/d{:04}", root, d);
        fs::create_directories(dir);
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        for (int i = d * 1000; i < std::min(n, (d + 1) * 1000); i++) {
            int fd = ::openat(dfd, fmt::format("f{:07}", i).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0) {
                ::futimens(fd, old);
                ::close(fd);
            }
        }
        ::close(dfd);
    }
}

// Whether the folder task is inside a scan (it holds the folder lock).
bool scanning(FolderState& f) {
    if (!f.mu.try_lock()) return true;
    f.mu.unlock();
    return false;
}

size_t indexSize(FolderState& f) {
    std::lock_guard lk(f.mu);
    return f.files.size();
}

}  // namespace

int main(int argc, char** argv) {
    int n = 1000000;
    for (int i = 1; i + 1 < argc; i++)
        if (std::string(argv[i]) == "--files") n = std::atoi(argv[i + 1]);

    std::string dir = bench::scratchDir("qm-gui-bench");
    std::string folderPath = dir + "/Big";
    auto t0 = std::chrono::steady_clock::now();
    makeFiles(folderPath, n);
    ::sync();  // the setup's own writes are not the program's
    std::printf("made %d files in %.1f s\n", n, bench::seconds(t0));
    std::fflush(stdout);

    dataDir = dir + "/data";
    fs::create_directories(dataDir);
    Config cfg;
    cfg.DeviceID = randomID();
    cfg.Name = "bench";
    cfg.SetupDone = true;
    cfg.path = dataDir + "/config.json";
    (void)cfg.save();
    setupDoneAtStart = true;
    openWindowAtStart = true;
    engine = newEngine(dataDir, cfg, requestRefresh);
    if (auto st = engine->Start(); !st) {
        std::fprintf(stderr, "gui_bench: %s\n", st.error().text.c_str());
        return 1;
    }
    Folder big{randomID(), "Big", folderPath, ""};

    double firstScanMs = -1, idleMs = -1;
    std::vector<double> rescanMs;
    double firstScanSecs = 0, rescanSecs = 0;
    std::thread driver([&] {
        // Engine changes all along: the menu is rebuilt and the window
        // redrawn every 150 ms.
        std::atomic<bool> done{false};
        std::thread changes([&] {
            while (!done) {
                requestRefresh();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        // The window opens at start; the folder is shared once it is up.
        while (!openUI()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        auto phase = [&](auto until) {
            resetProbe = true;
            auto start = std::chrono::steady_clock::now();
            while (!until()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a probe run after the end
            return std::pair{reportedMs.load(), bench::seconds(start)};
        };
        std::shared_ptr<FolderState> folder;
        std::tie(firstScanMs, firstScanSecs) = phase([&] {
            if (!folder) {
                if (auto added = engine->AddFolder(big); !added) std::fprintf(stderr, "%s\n", added.error().text.c_str());
                folder = engine->Folders().at(0);
            }
            return !scanning(*folder) && indexSize(*folder) >= size_t(n + n / 1000);
        });
        for (int round = 0; round < kRescans; round++) {
            folder->requestScan();
            while (!scanning(*folder)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            auto [ms, secs] = phase([&] { return !scanning(*folder); });
            rescanMs.push_back(ms);
            rescanSecs = secs;
        }
        auto idleEnd = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        idleMs = phase([&] { return std::chrono::steady_clock::now() > idleEnd; }).first;
        done = true;
        changes.join();
        shutdown();
        qmQuit();
    });

    lastRun = std::chrono::steady_clock::now();
    g_timeout_add(kProbe.count(), probe, nullptr);
    runTray();
    driver.join();
    fs::remove_all(dir);

    std::printf("main loop with a folder of %d files, window open, menu rebuilt every 150 ms:\n", n);
    std::printf("  longest stall during the first scan (%.1f s): %.1f ms (target < %.0f ms)\n", firstScanSecs,
                firstScanMs, kTargetMs);
    std::string each;
    for (double ms : rescanMs) each += fmt::format("{}{:.1f}", each.empty() ? "" : ", ", ms);
    double worstRescan = *std::max_element(rescanMs.begin(), rescanMs.end());
    std::printf("  longest stall during each of %d rescans (%.1f s each): %s ms (target < %.0f ms)\n", kRescans,
                rescanSecs, each.c_str(), kTargetMs);
    std::printf("  longest stall with nothing to do (3 s):       %.1f ms (baseline)\n", idleMs);
    return firstScanMs < kTargetMs && worstRescan < kTargetMs ? 0 : 1;
}
