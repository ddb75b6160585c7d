// Small helpers shared by the window's tests.
#pragma once

#include "sync/engine.h"
#include "window/main_thread.h"
#include "window/ui.h"
#include "window/window.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>

namespace qm::test {

// Sets (or, given no value, unsets) an environment variable for the life of
// the object, and restores it afterwards.
class EnvVar {
public:
    EnvVar(const char* name, const std::optional<std::string>& value) : name(name) {
        if (const char* old = std::getenv(name)) saved = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    ~EnvVar() {
        if (saved) setenv(name, saved->c_str(), 1);
        else unsetenv(name);
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    const char* name;
    std::optional<std::string> saved;
};

// A stand-in for what the shell hands the window: the views of engine (none
// when it is null), actions that do nothing, and an activation that presents
// the open window as the application's would.
inline WindowApp standInApp(std::shared_ptr<Engine> engine = nullptr) {
    WindowApp app;
    app.folders = [engine] { return engine ? engine->Folders() : std::vector<std::shared_ptr<FolderState>>{}; };
    app.offers = [engine] { return engine ? engine->NetworkFolders() : std::vector<NetFolder>{}; };
    app.peers = [engine] { return engine ? engine->PeerNames() : std::vector<std::string>{}; };
    app.status = [engine](const std::string& id) { return engine ? engine->Status(id) : std::string(); };
    app.passphrase = [engine] { return engine ? engine->passphrase() : std::string(); };
    app.share = [] {};
    app.join = [](NetFolder) {};
    app.stop = [](std::shared_ptr<FolderState>) {};
    app.setPassphrase = [](const std::string& typed) -> Result<std::string> { return typed; };
    app.loginItem = [] { return false; };
    app.setLoginItem = [](bool) -> Status { return {}; };
    app.open = [](const std::string&) {};
    app.openTrash = [] {};
    app.activate = [] { onMain(presentWindow); };
    return app;
}

}  // namespace qm::test
