// Tasks and the small synchronisation helpers that every subsystem shares.
//
// The sync core owns its tasks: each belongs to a TaskGroup of the object that
// started it, ends when that object's StopSignal fires, and is joined before
// the object goes away, so a task may use its owner through a plain pointer.
// go() starts a detached task for the shell's short jobs (a dialog flow, a
// child to reap); anything such a task touches must stay alive as long as the
// task: hand it shared ownership (std::shared_ptr), never a bare pointer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// Starts fn as a detached task of its own.
void go(std::function<void()> fn);

// The end of an owner's work, shared with its tasks. stop() fires it once and
// for all: every sleep on it returns at once, and so does every socket wait
// that polls fd() beside its socket (Conn does, when given the signal).
// All members are safe from any task. Lock: mu guards nothing but the
// condition variable's wait; the flag itself is atomic.
class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void stop();
    bool stopped() const { return flag.load(); }
    // Sleeps until t, or until stop(); true when stopped.
    bool sleepUntil(Clock::time_point t);
    bool sleepFor(Duration d) { return sleepUntil(Clock::now() + d); }
    // A descriptor that turns readable at stop() and stays so (for poll).
    int fd() const { return efd; }

private:
    std::atomic<bool> flag{false};
    std::mutex mu;
    std::condition_variable cv;
    int efd;
};

// The tasks of one owner. start() runs fn on a thread of its own; join()
// returns once every task started so far, and any that those start while it
// waits, has ended. A finished task's thread is released at the next start()
// or join(), so a group never holds more threads than tasks alive plus the
// few that just ended. The destructor joins.
// Lock: mu guards live, ended and next; no thread is joined while it is held.
class TaskGroup {
public:
    TaskGroup() = default;
    ~TaskGroup() { join(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    void start(std::function<void()> fn);
    void join();

private:
    void reap();  // joins the threads of tasks that have ended

    std::mutex mu;
    std::condition_variable cv;  // a task has ended
    std::map<uint64_t, std::thread> live;
    std::vector<std::thread> ended;
    uint64_t next = 0;
};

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

// A one-shot timer for the window: runs fn on a detached task of its own
// once its time has come, unless stop() came first.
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
