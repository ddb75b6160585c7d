// Fetching a peer's index of 1,000,000 entries, against the memory of the
// same folder's own state measured in the same run.
//
// A server process holds the index and answers one "index" request over the
// session protocol, then ends the connection. Each measurement runs in a
// fresh process of its own and reads its resident memory before and at its
// peak (the peak is reset right before the part measured):
//   - state: the folder's index held as a folder state;
//   - pull, same folder: a pull into a folder whose index already holds the
//     same entries (the usual case: little or nothing wins); the peak is the
//     state plus what the fetch adds;
//   - pull, empty folder: a pull into an empty folder, so that every entry
//     wins and the work list holds all of them (the worst case);
//   - load at start: the folder's own index file of the same entries, as
//     newFolderState reads it when the program starts (written beforehand
//     by a process of its own).
// Run: index_bench [--entries N] (1,000,000 when not given).
#include "bench/common.h"
#include "sync/conn.h"
#include "sync/engine.h"
#include "sync/folder.h"
#include "sync/key.h"
#include "sync/proto.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

using namespace qm;
namespace fs = std::filesystem;

namespace {

constexpr double kTarget = 1.5;
int entries = 1000000;
const std::string kServerID = "00000000000000aa";
const std::string kFolderID = "000000000000f01d";

// The index of the folder: live files with short paths, so that a million
// of them fit one frame (about 66 MB of JSON).
Files makeIndex() {
    Files f;
    for (int i = 0; i < entries; i++) {
        std::string rel = fmt::format("{:05x}", i);
        f.insert_or_assign(std::move(rel), Entry{i % 5000, 1'600'000'000'000'000'000LL + i, false, false, kServerID});
    }
    return f;
}

long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line, want = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.starts_with(want)) return std::stol(line.substr(want.size()));
    return -1;
}

// Resets the peak resident size to the current one.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

int serve(int port) {
    Files index = makeIndex();
    auto l = listenTCP(port, "127.0.0.1");
    if (!l) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    Key key = deriveKey("");
    for (;;) {
        auto c = (*l)->accept();
        if (!c) return 1;
        c->setDeadline(Clock::now() + std::chrono::seconds(60));
        auto s = serverHandshake(std::move(*c), kServerID, key);
        if (!s) continue;
        auto m = readMsg((*s)->r);
        if (!m || m->T != "index") continue;
        Msg reply;
        reply.T = "index";
        reply.Files = index;
        (void)writeMsg((*s)->w, reply);
        // The connection ends here: the pull's first file request fails and
        // the pull stops after its work list was made.
    }
}

// Prints the resident memory that the measured part added, in MiB, and
// what it added at its peak.
int measure(const std::string& what, int port) {
    std::string dir = bench::scratchDir("qm-index-bench");
    Folder f{kFolderID, "Big", dir + "/folder", ""};
    fs::create_directories(f.Path);
    auto fsState = newFolderState(dir, f, "0000000000000bbb", nullptr);
    double before = statusKiB("VmRSS") / 1024.0;
    resetPeak();
    if (what == "state" || what == "same") {
        Files own = makeIndex();
        std::lock_guard lk(fsState->mu);
        fsState->files = std::move(own);
    }
    double state = statusKiB("VmRSS") / 1024.0 - before;
    double peak = statusKiB("VmHWM") / 1024.0 - before;
    if (what != "state") {
        auto e = newEngine(dir, Config{}, nullptr);
        Peer server{kServerID, "server", "127.0.0.1", port, {}, {}};
        resetPeak();
        failedItems retry;
        auto pulled = e->pull(fsState, "0000000000000bbb", deriveKey(""), server, retry).earliestFailure;
        std::fprintf(stderr, "%s: %s\n", what.c_str(), pulled ? "ok" : pulled.error().text.c_str());
        peak = statusKiB("VmHWM") / 1024.0 - before;
    }
    std::printf("%.1f %.1f\n", state, peak);
    fs::remove_all(dir);
    return 0;
}

// Writes the folder's index file into the data directory dir.
int writeIndexFile(const std::string& dir) {
    auto fsState = newFolderState(dir, Folder{kFolderID, "Big", dir + "/folder", ""}, "0000000000000bbb", nullptr);
    std::lock_guard lk(fsState->mu);
    fsState->files = makeIndex();
    fsState->bumpLocked();
    fsState->saveLocked();
    std::printf("0 0\n");
    return fsState->dirty ? 1 : 0;
}

// Prints the resident memory that loading the index file of dir added, in
// MiB, and what it added at its peak.
int measureLoad(const std::string& dir) {
    Folder f{kFolderID, "Big", dir + "/folder", ""};
    double before = statusKiB("VmRSS") / 1024.0;
    resetPeak();
    auto fsState = newFolderState(dir, f, "0000000000000bbb", nullptr);
    double state = statusKiB("VmRSS") / 1024.0 - before;
    double peak = statusKiB("VmHWM") / 1024.0 - before;
    std::fprintf(stderr, "load: %zu entries\n", fsState->snapshot().size());
    std::printf("%.1f %.1f\n", state, peak);
    return 0;
}

std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

// Runs this program in a mode and reads its two figures.
std::pair<double, double> run(const std::vector<std::string>& args) {
    std::string out = bench::scratchDir("qm-index-out") + "/out";
    std::vector<std::string> argv = {self(), "--entries", std::to_string(entries)};
    argv.insert(argv.end(), args.begin(), args.end());
    bench::runProgram(argv, out);
    std::pair<double, double> r{};
    std::ifstream(out) >> r.first >> r.second;
    fs::remove_all(fs::path(out).parent_path());
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i + 1 < args.size(); i++)
        if (args[i] == "--entries") entries = std::stoi(args[i + 1]);
    for (size_t i = 0; i + 1 < args.size(); i++) {
        if (args[i] == "serve") return serve(std::stoi(args[i + 1]));
        if (args[i] == "write") return writeIndexFile(args[i + 1]);
        if (args[i] == "load") return measureLoad(args[i + 1]);
        if (args[i] == "measure" && i + 2 < args.size()) return measure(args[i + 1], std::stoi(args[i + 2]));
    }

    int port = 47000 + getpid() % 1000;
    pid_t server = fork();
    if (server == 0) {
        FILE* out = std::freopen("/dev/null", "w", stdout);
        (void)out;
        execl(self().c_str(), self().c_str(), "--entries", std::to_string(entries).c_str(), "serve",
              std::to_string(port).c_str(), nullptr);
        _exit(127);
    }
    // The server builds its index before it listens.
    for (int i = 0; i < 600; i++) {
        if (connectTCP("127.0.0.1", port, std::chrono::seconds(1))) break;
        usleep(100000);
    }

    auto [state, statePeak] = run({"measure", "state", "0"});
    auto [sameState, samePeak] = run({"measure", "same", std::to_string(port)});
    auto [emptyState, emptyPeak] = run({"measure", "empty", std::to_string(port)});
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    std::string dataDir = bench::scratchDir("qm-index-file");
    run({"write", dataDir});
    auto [loaded, loadPeak] = run({"load", dataDir});
    fs::remove_all(dataDir);

    std::printf("index of %d entries (ratios to the folder's own state, %.1f MiB)\n", entries, state);
    std::printf("  pull into the same folder:  peak %.1f MiB = state + %.1f MiB, %.2fx the state (target <= %.1fx)\n",
                samePeak, samePeak - sameState, samePeak / state, kTarget);
    std::printf("  pull into an empty folder (every entry wins): peak %.1f MiB, %.2fx the state (target <= %.1fx)\n",
                emptyPeak, emptyPeak / state, kTarget);
    std::printf("  load of the folder's own index file at start: peak %.1f MiB, %.2fx the state "
                "(resident once loaded: %.1f MiB)\n",
                loadPeak, loadPeak / state, loaded);
    (void)statePeak;
    (void)emptyState;
    return samePeak / state <= kTarget && emptyPeak / state <= kTarget ? 0 : 1;
}
