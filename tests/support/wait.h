// Waiting in tests: a test waits for the condition it needs, never for a
// fixed time that may be too short on a busy machine (or needlessly long).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qm::test {

// How long a test waits for what it needs at most: only a guard against a
// hang, which a busy machine running a sanitizer meets with room to spare.
inline constexpr std::chrono::seconds kHangGuard{30};

// Polls cond every 10 ms until it holds; false when limit passed first (cond
// is asked once more at the end, so a slow last step still counts).
inline bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = kHangGuard) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace qm::test
