// One computer's sync engine without tray or window, for tests that run
// several computers in network namespaces and drive them only through their
// files and the network.
//
//   engine_host DATA_DIR [HOME]
//
// Loads the settings of DATA_DIR and starts the engine with discovery. Prints
// "ready PORT" once it runs. Every refresh writes DATA_DIR/status: one line
// "FOLDER_ID<TAB>STATUS" per synced folder, then "peers<TAB>NAME,NAME...". SIGHUP sets the passphrase to the
// content of DATA_DIR/new-passphrase; SIGTERM stops the engine and exits 0.
#include "sync/config.h"
#include "sync/engine.h"
#include "sync/log.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include <pthread.h>
#include <unistd.h>

using namespace qm;

namespace {

std::mutex statusMu;
std::shared_ptr<Engine> engine;
std::string dataDir;

void writeStatus() {
    std::lock_guard lk(statusMu);
    std::string text;
    for (const auto& fs : engine->Folders()) text += fs->ID + "\t" + engine->Status(fs->ID) + "\n";
    text += "peers\t";
    for (const auto& name : engine->PeerNames()) text += name + ",";
    text += "\n";
    std::string tmp = dataDir + "/status.tmp";
    std::ofstream(tmp, std::ios::trunc) << text;
    std::rename(tmp.c_str(), (dataDir + "/status").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: engine_host DATA_DIR [HOME]\n");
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
    engine = newEngine(dataDir, std::move(*cfg), [] { writeStatus(); });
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
        (void)engine->SetPassphrase(ss.str());
    }
    engine->Stop();
    logLine("stopped");
    return 0;
}
