#include "sync/task.h"

#include <thread>

namespace qm {

void go(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool OneSlot::put() {
    {
        std::lock_guard lk(mu);
        if (full) return false;
        full = true;
    }
    cv.notify_one();
    return true;
}

void OneSlot::take() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return full; });
    full = false;
}

bool OneSlot::tryTake() {
    std::lock_guard lk(mu);
    bool was = full;
    full = false;
    return was;
}

bool OneSlot::takeUntil(Clock::time_point deadline) {
    std::unique_lock lk(mu);
    if (!cv.wait_until(lk, deadline, [&] { return full; })) return false;
    full = false;
    return true;
}

struct Timer::State {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    bool fired = false;
};

std::shared_ptr<Timer> Timer::after(Duration d, std::function<void()> fn) {
    auto s = std::make_shared<State>();
    auto deadline = Clock::now() + d;
    go([s, deadline, fn = std::move(fn)] {
        {
            std::unique_lock lk(s->mu);
            if (s->cv.wait_until(lk, deadline, [&] { return s->stopped; })) return;
            s->fired = true;
        }
        fn();
    });
    return std::make_shared<Timer>(s);
}

bool Timer::stop() {
    bool prevented;
    {
        std::lock_guard lk(state->mu);
        prevented = !state->stopped && !state->fired;
        state->stopped = true;
    }
    state->cv.notify_all();
    return prevented;
}

}  // namespace qm
