#include "shell/tray.h"

#include <thread>

namespace qm {

void serveRefreshes(OneSlot& ch, const std::function<void()>& pass) {
    for (;;) {
        ch.take();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        // Requests that came during the wait are served by this pass.
        ch.tryTake();
        pass();
    }
}

}  // namespace qm
