#pragma once

// Drives a test's main context by hand, on a FakeClock:
//
//     MainLoopPump pump;                       // a fresh context, this thread's default while it lives
//     auto started = pump.start(fetch(token)); // like spawn, keeping the outcome
//     pump.advance(60s);                       // fires the due timers in deadline order, idling after each
//     EXPECT_EQ(started.value(), 42);
//
// runUntilIdle() and advance() never block. runUntil() blocks on real events (other threads, I/O) with a real
// time limit, and is the only wait tests use. advance() fires the timers armed when it runs: where another thread
// arms the timer a step must pass, wait for it first (runUntilArmed).

#include "support/FakeClock.h"

#include "base/async/Task.h"
#include "base/async/TaskOutcome.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace pellomar {

// The outcome of a task started by MainLoopPump::start.
template <class T>
class Started {
public:
    using State = std::optional<TaskOutcome<T>>;

    explicit Started(std::shared_ptr<State> state) : state_(std::move(state)) {}

    bool done() const { return state_->has_value(); }
    // The exception it ended with, if any.
    std::exception_ptr error() const { return done() ? (*state_)->error : nullptr; }
    // Its value; rethrows its exception; fails the test when it has not ended.
    T value() const;

private:
    std::shared_ptr<State> state_;
};

// Runs a task inline up to its first suspension and keeps owning it: destroying this destroys the task
// wherever it is suspended (what an owner dropping a running task does). For tests of that teardown.
class OwnedRun {
public:
    explicit OwnedRun(Task<void> task);
    template <class T>
        requires(!std::is_void_v<T>)
    explicit OwnedRun(Task<T> task) : OwnedRun(ignoreValue(std::move(task)))
    {
    }
    ~OwnedRun();
    OwnedRun(const OwnedRun&) = delete;
    OwnedRun& operator=(const OwnedRun&) = delete;

    bool done() const { return *done_; }

    struct Driver;

private:
    template <class T>
    static Task<void> ignoreValue(Task<T> task)
    {
        co_await std::move(task);
    }

    std::shared_ptr<bool> done_ = std::make_shared<bool>(false);
    std::coroutine_handle<> driver_;
};

class MainLoopPump {
public:
    MainLoopPump();
    ~MainLoopPump();
    MainLoopPump(const MainLoopPump&) = delete;
    MainLoopPump& operator=(const MainLoopPump&) = delete;

    GMainContext* context() const { return context_; }
    FakeClock& clock() { return clock_; }

    // Dispatches until no source is ready; returns how many dispatches ran.
    int runUntilIdle();
    // Moves the clock by `by`, stopping at every armed deadline on the way (in order) and running until idle
    // there, so timers armed by what fired also fire when they fall inside the step.
    void advance(std::chrono::nanoseconds by);
    // Runs the loop, blocking for real events, until `done()`; false when `limit` of real time passed first.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Runs the loop until a timer is armed on the clock for the uptime `deadline` (see FakeClock::isArmed).
    bool runUntilArmed(std::chrono::nanoseconds deadline, std::chrono::nanoseconds slack = {},
                       std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Starts `task` like spawn() on this context (from the loop, not inline) and keeps its outcome.
    template <class T>
    Started<T> start(Task<T> task);
    // Starts `task` and runs the loop until it ends; its value, or its exception rethrown.
    template <class T>
    T run(Task<T> task);

private:
    template <class T>
    static detail::Detached drive(Task<T> task, std::shared_ptr<typename Started<T>::State> state);

    GMainContext* context_;
    FakeClock clock_;
    ContextClock contextClock_{context_, clock_};
};

namespace detail {
void failUnfinished();
}

template <class T>
T Started<T>::value() const
{
    if (!done())
        detail::failUnfinished();
    return (*state_)->get();
}

template <class T>
Started<T> MainLoopPump::start(Task<T> task)
{
    auto state = std::make_shared<typename Started<T>::State>();
    drive(std::move(task), state).startOn(context_);
    return Started<T>(state);
}

template <class T>
detail::Detached MainLoopPump::drive(Task<T> task, std::shared_ptr<typename Started<T>::State> state)
{
    TaskOutcome<T> ended = co_await outcomeOf(std::move(task));
    state->emplace(std::move(ended));
}

template <class T>
T MainLoopPump::run(Task<T> task)
{
    auto started = start(std::move(task));
    runUntil([&] { return started.done(); });
    return started.value();
}

} // namespace pellomar
