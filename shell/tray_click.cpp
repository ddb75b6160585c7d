#include "shell/native/qmtray.h"
#include "shell/shell.h"
#include "window/window.h"

using namespace qm;

// Runs on the main thread: whatever may wait on a dialog goes to a task.
extern "C" void qmTrayClicked(int32_t id) {
    switch (id) {
    case 1:  // Open Quillmere…
        go([] { showWindow(windowApp()); });
        break;
    case 3:  // Share a Folder…
        go(addFolder);
        break;
    case 4:  // Set Passphrase…
        go([] { setPassphrase(false); });
        break;
    case 5:  // Recovered Files…
        openPath(trashPath());
        break;
    case 6: {  // Open at Login
        Status st = setAutostart(!autostartEnabled());
        if (!st) {
            std::string message = "Could not change the login setting: " + st.error().text;
            go([message] { showError(message); });
        }
        requestRefresh();
        break;
    }
    case 7:  // Quit Quillmere
        shutdown();
        qmQuit();
        break;
    default:
        break;
    }
}
