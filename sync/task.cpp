/*
 * Runs tasks on threads and gives them shared ways to wait. StopSignal wakes condition-variable
 * sleepers and poll() callers through an eventfd. TaskGroup tracks each task by id until the task
 * moves its own thread into ended, where the next start() or join() joins it. OneSlot hands a
 * valueless request to one consumer. Timer runs a callback on a detached thread after a delay
 * unless stopped first, sharing its State with that thread.
 */
#include "sync/task.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qm {

void go(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

StopSignal::StopSignal() : efd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
    if (efd >= 0) ::close(efd);
}

void StopSignal::stop() {
    {
        std::lock_guard lk(mu);
        // Setting the flag under mu means a sleeper that checked it under mu is already waiting
        // when notify_all comes; exchange lets only the first stop() write the eventfd.
        if (flag.exchange(true)) return;
    }
    cv.notify_all();
    uint64_t one = 1;
    if (efd >= 0) (void)!::write(efd, &one, sizeof one);
}

bool StopSignal::sleepUntil(Clock::time_point t) {
    std::unique_lock lk(mu);
    return cv.wait_until(lk, t, [&] { return flag.load(); });
}

void TaskGroup::start(std::function<void()> fn) {
    reap();
    std::lock_guard lk(mu);
    uint64_t id = next++;
    live.emplace(id, std::thread([this, id, fn = std::move(fn)] {
        fn();
        // The thread hands its own handle over to be joined; the handle is
        // in live by now, since start() held mu while it put it there.
        std::lock_guard lk(mu);
        auto it = live.find(id);
        ended.push_back(std::move(it->second));
        live.erase(it);
        cv.notify_all();
    }));
}

void TaskGroup::reap() {
    std::vector<std::thread> done;
    {
        std::lock_guard lk(mu);
        // Joining after the swap keeps mu free, which ending threads need to hand over their
        // handles.
        done.swap(ended);
    }
    for (auto& t : done) t.join();
}

void TaskGroup::join() {
    std::unique_lock lk(mu);
    for (;;) {
        if (!ended.empty()) {
            std::vector<std::thread> done;
            done.swap(ended);
            lk.unlock();
            for (auto& t : done) t.join();
            lk.lock();
            continue;
        }
        if (live.empty()) return;
        // A task leaves live and enters ended under one lock, so the last ending wakes this wait
        // and the next pass joins it before seeing live empty.
        cv.wait(lk, [&] { return !ended.empty(); });
    }
}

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
            // True means stop() came first and fn is skipped; fired is set under mu so stop() can
            // report it lost.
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
