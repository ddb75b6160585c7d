#include "shell/tray.h"

#include <thread>

namespace qm {

void gatherRequests() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

void serveRefreshes(OneSlot& ch, const std::function<void()>& pass, const std::atomic<bool>* quit,
                    const std::function<void()>& gather) {
    auto quitting = [&] { return quit && quit->load(); };
    while (!quitting()) {
        ch.take();
        if (quitting()) return;
        gather();
        // Requests that came during the wait are served by this pass.
        ch.tryTake();
        if (quitting()) return;
        pass();
    }
}

}  // namespace qm
