// Program entry: the command line, the data directory, the log, the
// single-instance lock, the settings and the engine, then the tray, which
// keeps the main thread for the rest of the process.
#include "shell/dialog.h"
#include "shell/options.h"
#include "shell/paths.h"
#include "shell/shell.h"
#include "sync/config.h"
#include "sync/fileio.h"
#include "sync/log.h"
#include "window/window.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

using namespace qm;

namespace {

// The data directory: the -config value, else the per-user configuration
// folder (or the home folder, or nothing) joined with "Quillmere"; absolute
// and clean.
std::string settleDataDir(const std::string& option) {
    std::string dir = option;
    if (dir.empty()) {
        std::string base = userConfigDir();
        if (base.empty()) base = homeDir();
        dir = joinPath(base, "Quillmere");
    }
    if (dir.front() != '/') {
        if (char* cwd = getcwd(nullptr, 0)) {
            dir = joinPath(cwd, dir);
            std::free(cwd);
        }
    }
    return cleanPath(dir);
}

// Render mode takes no lock, so a running instance may own the data
// directory. Its engine gets a private copy of the folder indexes to work in,
// and the running instance's files are never written.
std::string renderDataCopy(const std::string& dir) {
    namespace fs = std::filesystem;
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillmere-render-XXXXXX";
    if (!mkdtemp(tmpl.data())) fatal("render: cannot make a working folder");
    std::error_code ec;
    fs::copy(fs::path(dir) / "index", fs::path(tmpl) / "index", fs::copy_options::recursive, ec);
    return tmpl;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    CommandLine cl = parseCommandLine(argc > 0 ? argv[0] : "quillmere", args);
    if (cl.exitStatus >= 0) {
        std::fputs(cl.message.c_str(), cl.exitStatus == 0 ? stdout : stderr);
        return cl.exitStatus;
    }
    const bool render = !cl.opts.render.empty();

    dataDir = settleDataDir(cl.opts.config);
    (void)mkdirAll(dataDir, 0755);
    setupLogging();

    if (!render && !acquireLock(dataDir)) {
        showInfo("Quillmere", "Quillmere is already running. Look for its icon in the tray or menu bar.");
        return 0;
    }
    openWindowAtStart = cl.opts.window;

    auto cfg = loadConfig(dataDir);
    if (!cfg) fatal("Cannot read settings: " + cfg.error().text);
    if (!cl.opts.name.empty()) cfg->Name = cl.opts.name;
    setupDoneAtStart = cfg->SetupDone;

    std::string engineDir = render ? renderDataCopy(dataDir) : dataDir;
    engine = newEngine(engineDir, *cfg, requestRefresh);
    if (render) {
        engine->noDiscovery = true;
        engine->noSweep = true;
    }
    auto started = engine->Start();
    if (render) {
        Status drawn = started ? renderWindow(cl.opts.render, windowApp()) : Status{};
        engine->Stop();
        std::error_code ec;
        std::filesystem::remove_all(engineDir, ec);
        if (!started) fatal(started.error().text);
        if (!drawn) fatal("render: " + drawn.error().text);
        return 0;
    }
    if (!started) fatal(started.error().text);

    logf("{} started as {} ({}) on port {}", "Quillmere", quote(cfg->Name), cfg->DeviceID,
         engine->sessionPort());
    // Quit stops the engine (every task joined, indexes saved) and ends the
    // main loop; main then returns normally.
    runTray();
    return 0;
}
