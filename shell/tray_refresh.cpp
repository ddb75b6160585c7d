#include "shell/tray.h"

#include <thread>

namespace qm {

void serveRefreshes(OneSlot& ch, const std::function<void()>& pass, const std::atomic<bool>* quit) {
    auto quitting = [&] { return quit && quit->load(); };
    while (!quitting()) {
        ch.take();
        if (quitting()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        // Requests that came during the wait are served by this pass.
        ch.tryTake();
        if (quitting()) return;
        pass();
    }
}

}  // namespace qm
