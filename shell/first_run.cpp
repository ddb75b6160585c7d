// What happens once the tray is ready: the first-run passphrase question,
// or the window when -window asked for it.
#include "shell/shell.h"

#include "window/window.h"

namespace qm {

void afterTrayReady() {
    if (!setupDoneAtStart) {
        go([] {
            setPassphrase(true);
            showWindow(windowApp());
        });
    } else if (openWindowAtStart) {
        go([] { showWindow(windowApp()); });
    }
}

}  // namespace qm
