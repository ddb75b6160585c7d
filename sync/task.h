// Tasks and the two small synchronisation helpers that every subsystem shares.
//
// A task is a detached thread that runs to its end; nobody joins it. Anything a
// task touches must stay alive as long as the task: hand it shared ownership
// (std::shared_ptr) of the state it works on, never a bare pointer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace qm {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// Starts fn as a task of its own.
void go(std::function<void()> fn);

// Wall-clock time in nanoseconds since the Unix epoch.
int64_t nowNanos();

// A queue with room for one request that carries no value.
//
// put() never blocks: it drops the request when one is already waiting, so any
// number of puts while the consumer is busy lead to exactly one more take.
// All members are safe from any task. Lock: mu guards full; it is never held
// while anything else is called.
class OneSlot {
public:
    // Queues a request; false when the slot was already full (dropped).
    bool put();
    // Waits for a request and takes it.
    void take();
    // Takes a waiting request without waiting; false when there was none.
    bool tryTake();
    // Waits until a request arrives or the deadline passes; true when one was taken.
    bool takeUntil(Clock::time_point deadline);

private:
    std::mutex mu;
    std::condition_variable cv;
    bool full = false;
};

// A one-shot timer: runs fn on a task of its own once its time has come,
// unless stop() came first.
//
// Lock: the shared state's mu guards armed, fired and deadline; fn is always
// called with it released.
class Timer {
public:
    // Starts a timer that fires fn after d.
    static std::shared_ptr<Timer> after(Duration d, std::function<void()> fn);

    // Stops the timer. True when this prevented it from firing; false when it
    // had fired or been stopped already.
    bool stop();

    struct State;
    explicit Timer(std::shared_ptr<State> s) : state(std::move(s)) {}

private:
    std::shared_ptr<State> state;
};

}  // namespace qm
