// Scan benchmark: the first scan, an unchanged rescan and the folder task's
// start-up sweep for transfer files left behind, over a generated tree of
// 100,000 files in 1,000 directories, each as a ratio to
// `find DIR -printf '%s %T@\n'` over the same tree in the same run, and the
// process's peak memory.
//
// Usage: scan_bench [directories [files per directory]]
// Targets: first scan <= 1.5x, rescan <= 1.2x, sweep <= 1.0x, peak memory < 60 MB.
#include "bench/common.h"
#include "sync/folder.h"
#include "sync/task.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>

using namespace qm;
using namespace qm::bench;

int main(int argc, char** argv) {
    int dirs = argc > 1 ? std::atoi(argv[1]) : 1000;
    int perDir = argc > 2 ? std::atoi(argv[2]) : 100;
    std::string base = scratchDir("quillmere-scan-bench");
    std::string root = base + "/folder";
    mkdir(root.c_str(), 0755);

    // Files of a few bytes to a few KiB, all older than the scan's 1.5 s window.
    int64_t old = nowNanos() - int64_t(3600) * 1'000'000'000;
    timespec times[2] = {{old / 1'000'000'000, 0}, {old / 1'000'000'000, 0}};
    std::string content(4096, 'q');
    for (int d = 0; d < dirs; d++) {
        std::string dir = root + "/dir" + std::to_string(d / 100) + "/sub" + std::to_string(d);
        mkdir((root + "/dir" + std::to_string(d / 100)).c_str(), 0755);
        mkdir(dir.c_str(), 0755);
        for (int i = 0; i < perDir; i++) {
            std::string p = dir + "/file-" + std::to_string(i) + ".txt";
            int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            (void)!::write(fd, content.data(), size_t((d * 131 + i * 17) % 4096));
            futimens(fd, times);
            ::close(fd);
        }
    }
    std::printf("tree: %d files in %d directories under %s\n", dirs * perDir, dirs, root.c_str());

    // Warm the caches the same way for both sides, then take the best of three finds.
    std::vector<std::string> find = {"find", root, "-printf", "%s %T@\\n"};
    runProgram(find);
    double findSec = 1e9;
    for (int i = 0; i < 3; i++) findSec = std::min(findSec, runProgram(find));

    // The first scan of a folder with no index (best of three fresh states),
    // index file written included.
    std::shared_ptr<FolderState> fs;
    double first = 1e9;
    for (int i = 0; i < 3; i++) {
        fs.reset();
        fs = newFolderState(base + "/data" + std::to_string(i), Folder{"0123456789abcdef", "Bench", root, ""},
                            "1111111111111111", nullptr);
        auto t = std::chrono::steady_clock::now();
        fs->scan();
        first = std::min(first, seconds(t));
    }
    size_t entries;
    {
        std::lock_guard lk(fs->mu);
        entries = fs->files.size();
    }

    double rescan = 1e9;
    for (int i = 0; i < 3; i++) {
        auto t = std::chrono::steady_clock::now();
        fs->scan();
        rescan = std::min(rescan, seconds(t));
    }

    // Listings only, as at every folder start before the first scan.
    double sweep = 1e9;
    for (int i = 0; i < 3; i++) {
        auto t = std::chrono::steady_clock::now();
        fs->removeStaleTransfers();
        sweep = std::min(sweep, seconds(t));
    }

    std::printf("index entries:       %zu\n", entries);
    std::printf("find walk:           %.3f s\n", findSec);
    std::printf("first scan:          %.3f s  ratio %.2f  (target <= 1.5)\n", first, first / findSec);
    std::printf("unchanged rescan:    %.3f s  ratio %.2f  (target <= 1.2)\n", rescan, rescan / findSec);
    std::printf("start-up sweep:      %.3f s  ratio %.2f  (target <= 1.0)\n", sweep, sweep / findSec);
    std::printf("peak memory:         %.1f MiB (target < 60 MB)\n", peakMiB());
    removeTree(base);
    return 0;
}
