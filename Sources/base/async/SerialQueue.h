#pragma once

// SerialQueue: a thread with its own GMainContext and loop, the executor of an actor. Everything posted or
// resumed on it runs one at a time, in order.
//
// The actor idiom: the object owns a queue, and every public async method starts by hopping onto it. When the
// method ends, its caller continues on the caller's own context (Task does that), so nothing else is needed:
//
//     Task<Status> CallRecorder::status()
//     {
//         co_await resumeOn(queue_);   // first statement, before touching any member
//         ...                          // on the queue; after each co_await, still on the queue
//         co_return status_;           // the caller resumes on its own context
//     }
//
// Private helpers that must only run on the queue start with `queue_.requireCurrent();`.

#include "base/Clock.h"
#include "base/async/Context.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace pellomar {

class SerialQueue {
    struct State;

public:
    // Where a check was called from, filled in at the call site through the compilers' builtins (which clang 14
    // has, where its library lacks std::source_location).
    struct CallSite {
        static constexpr CallSite here(const char* function = __builtin_FUNCTION(), const char* file = __builtin_FILE(),
                                       unsigned line = __builtin_LINE())
        {
            return {function, file, line};
        }
        const char* function;
        const char* file;
        unsigned line;
    };

    // Starts the thread, named for debuggers, `top -H` and sanitizer reports after the last dot-separated part of
    // `name` ("app.pellomar.mac.recorder" shows as "recorder"), which must fit the 15 bytes a thread name holds
    // (a longer or empty one ends the process); timers on the queue read `clock`.
    explicit SerialQueue(std::string name, const Clock& clock = SystemClock::shared());
    // Runs what was already posted, then stops the thread; safe from the queue's own thread too (it then
    // finishes after this returns). Coroutines still suspended on the queue never resume: end them first.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // The queue's context, for resumeOn, RepeatingTimer and GIO calls made from the queue.
    GMainContext* context() const;
    // Whether the caller is running on this queue.
    bool isCurrent() const;
    // Runs `work` on the queue after what was posted before.
    void post(std::function<void()> work) const;
    // The entry check of a method that must run on the queue: called anywhere else, it ends the process with a
    // message naming the method. One thread-id compare, so it stays on in every build.
    void requireCurrent(CallSite caller = CallSite::here()) const
    {
        if (std::this_thread::get_id() != threadID_.load(std::memory_order_acquire))
            offQueue(*state_, caller);
    }

    // requireCurrent() as a value that work posted here can keep: a queue destroyed from its own thread finishes
    // what was posted after the object is gone, and the check stays valid for that work.
    class Check {
    public:
        void requireCurrent(CallSite caller = CallSite::here()) const;

    private:
        friend class SerialQueue;
        std::shared_ptr<const State> state_;
    };
    Check check() const;

private:
    [[noreturn]] static void offQueue(const State& state, const CallSite& caller);

    std::shared_ptr<State> state_;
    std::atomic<std::thread::id> threadID_;
    std::thread thread_;
};

// `co_await resumeOn(queue)`: continue this coroutine on the queue.
inline detail::ContextHop resumeOn(const SerialQueue& queue)
{
    return resumeOn(queue.context());
}

// Calls `tick` on a context (a queue's, usually) every `interval` of that context's clock, first one interval
// from now; a tick that comes late does not cause a burst. Stops when destroyed or stopped.
class RepeatingTimer {
public:
    RepeatingTimer() = default;
    RepeatingTimer(GMainContext* context, std::chrono::nanoseconds interval, std::function<void()> tick);
    RepeatingTimer(const SerialQueue& queue, std::chrono::nanoseconds interval, std::function<void()> tick)
        : RepeatingTimer(queue.context(), interval, std::move(tick))
    {
    }
    RepeatingTimer(RepeatingTimer&& other) noexcept;
    RepeatingTimer& operator=(RepeatingTimer&& other) noexcept;
    ~RepeatingTimer() { stop(); }

    // No tick starts after this; called from another thread it also waits for a running tick to end.
    void stop();
    // No tick starts after this; a tick running on the context's thread may still be running when it returns,
    // so the tick must own (or outlive) what it uses.
    void stopWithoutWaiting();

private:
    void end(bool waitForTick);

    GSource* source_ = nullptr;
};

} // namespace pellomar
