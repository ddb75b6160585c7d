// What the status window reads and starts, filled in from the shell's engine,
// its dialog flows, the login item and the file manager.
#include "shell/native/qmtray.h"
#include "shell/shell.h"

namespace qm {

WindowApp windowApp() {
    WindowApp app;
    app.folders = [] { return engine->Folders(); };
    app.offers = [] { return engine->NetworkFolders(); };
    app.peers = [] { return engine->PeerNames(); };
    app.status = [](const std::string& id) { return engine->Status(id); };
    app.passphrase = [] { return engine->passphrase(); };

    // The flows wait on dialogs: never on the window's thread.
    app.share = [] { go(addFolder); };
    app.join = [](NetFolder offer) { go([offer] { joinFolder(offer); }); };
    app.stop = [](std::shared_ptr<FolderState> folder) { go([folder] { stopFolder(folder); }); };
    app.setPassphrase = [](const std::string& typed) -> Result<std::string> {
        std::string text = trimPassphrase(typed);
        if (auto s = engine->SetPassphrase(text); !s) return fail(s.error());
        return text;
    };
    app.loginItem = autostartEnabled;
    app.setLoginItem = setAutostart;
    app.open = openPath;
    app.openTrash = [] { openPath(trashPath()); };
    app.activate = qmActivate;
    return app;
}

}  // namespace qm
