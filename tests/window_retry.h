// The stand-in zenity rewrites its call counter in place, so a read that
// meets it half-written throws; such reads are tried again.
#pragma once

#include <chrono>
#include <exception>
#include <thread>

namespace qm::test {

template <class F>
auto retried(F f) {
    for (;;) {
        try {
            return f();
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

}  // namespace qm::test
