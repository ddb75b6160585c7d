// One computer's sync engine without tray or window, for tests that run
// several computers in network namespaces and drive them only through their
// files and the network.
//
//   engine_host DATA_DIR [HOME [RESCAN_MS]]
//
// Loads the settings of DATA_DIR and starts the engine with discovery, each
// folder scanned again every RESCAN_MS milliseconds when given. Prints
// "ready PORT" once it runs. Refreshes write DATA_DIR/status (at most every
// 20 ms; the last write shows the last refresh): one line
// "FOLDER_ID<TAB>STATUS" per synced folder, then "peers<TAB>NAME,NAME...".
// SIGHUP sets the passphrase to the content of DATA_DIR/new-passphrase and
// then prints "passphrase saved" (or "passphrase not saved: ERROR");
// SIGTERM stops the engine and exits 0.
#include "sync/config.h"
#include "sync/engine.h"
#include "sync/log.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <pthread.h>
#include <unistd.h>

using namespace qm;

namespace {

std::shared_ptr<Engine> engine;
std::string dataDir;

// The status file is written by one refresh at a time; writeMu serialises
// the writes, mu guards writing and again. Every item of a pull asks for a
// refresh, so a refresh that finds a write under way leaves a note and ends,
// and the writer writes again for it, at most once per kPace: a burst of
// refreshes costs a few writes, the last of them showing the final state.
constexpr auto kPace = std::chrono::milliseconds(20);
std::mutex mu, writeMu;
bool writing = false, again = false;

void writeStatus() {
    std::lock_guard lk(writeMu);
    std::string text;
    for (const auto& fs : engine->Folders()) text += fs->ID + "\t" + engine->Status(fs->ID) + "\n";
    text += "peers\t";
    for (const auto& name : engine->PeerNames()) text += name + ",";
    text += "\n";
    std::string tmp = dataDir + "/status.tmp";
    std::ofstream(tmp, std::ios::trunc) << text;
    std::rename(tmp.c_str(), (dataDir + "/status").c_str());
}

void refresh() {
    {
        std::lock_guard lk(mu);
        if (writing) {
            again = true;
            return;
        }
        writing = true;
    }
    for (;;) {
        auto next = std::chrono::steady_clock::now() + kPace;
        writeStatus();
        {
            std::lock_guard lk(mu);
            if (!again) {
                writing = false;
                return;
            }
            again = false;
        }
        std::this_thread::sleep_until(next);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: engine_host DATA_DIR [HOME [RESCAN_MS]]\n");
        return 2;
    }
    dataDir = argv[1];
    if (argc > 2) setenv("HOME", argv[2], 1);

    // Signals are taken by the main thread alone; every task inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    auto cfg = loadConfig(dataDir);
    if (!cfg) {
        std::fprintf(stderr, "cannot read settings: %s\n", cfg.error().text.c_str());
        return 1;
    }
    EngineTimes times;
    if (argc > 3) times.rescan = std::chrono::milliseconds(std::atoi(argv[3]));
    engine = newEngine(dataDir, std::move(*cfg), [] { refresh(); }, times);
    if (auto st = engine->Start(); !st) {
        std::fprintf(stderr, "%s\n", st.error().text.c_str());
        return 1;
    }
    writeStatus();
    std::printf("ready %d\n", engine->sessionPort());
    std::fflush(stdout);

    for (;;) {
        int sig = 0;
        sigwait(&set, &sig);
        if (sig == SIGTERM) break;
        std::ifstream in(dataDir + "/new-passphrase");
        std::stringstream ss;
        ss << in.rdbuf();
        if (auto saved = engine->SetPassphrase(ss.str()); saved) std::printf("passphrase saved\n");
        else std::printf("passphrase not saved: %s\n", saved.error().text.c_str());
        std::fflush(stdout);
    }
    engine->Stop();
    logLine("stopped");
    return 0;
}
