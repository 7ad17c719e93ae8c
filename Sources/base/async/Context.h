#pragma once

#include "base/Clock.h"

#include <glib.h>

#include <chrono>
#include <coroutine>
#include <functional>

namespace pellomar {

// The context that code running on this thread belongs to: its thread-default GMainContext, or the global
// default one (the GTK main thread's). Coroutines awaiting here come back here. Not a new reference.
GMainContext* currentContext();

// Runs `work` on `context` from its main loop, after everything posted there before; never inline.
void post(GMainContext* context, std::function<void()> work);

// Tells timers on `context` which clock to read while this object lives (tests install a stepped clock);
// contexts without one use SystemClock::shared().
class ContextClock {
public:
    ContextClock(GMainContext* context, const Clock& clock);
    ~ContextClock();
    ContextClock(const ContextClock&) = delete;
    ContextClock& operator=(const ContextClock&) = delete;

    // The clock that timers on `context` read.
    static const Clock& of(GMainContext* context);

private:
    GMainContext* context_;
    const Clock* previous_;
};

namespace detail {

// The one way a suspended coroutine (or a piece of work) comes back: a GSource that resumes it from its
// context's loop, either once fired (a post) or when a clock reaches a deadline (a timer). Copies share the
// source. fire(), wake() and abandon() are safe from any thread; the resume happens on the context's thread.
class Resumption {
public:
    Resumption() = default;
    Resumption(const Resumption& other);
    Resumption(Resumption&& other) noexcept;
    Resumption& operator=(Resumption other) noexcept;
    ~Resumption();

    // Ready for `context`; nothing runs until fire().
    static Resumption prepare(GMainContext* context, std::coroutine_handle<> coroutine);
    static Resumption prepareWork(GMainContext* context, std::function<void()> work);
    // Attached to `context` now, due when its clock's uptime reaches `deadline` or when woken.
    static Resumption timer(GMainContext* context, std::coroutine_handle<> coroutine, std::chrono::nanoseconds deadline);

    // Attaches a prepared resumption so the loop runs it next (after earlier posts); once only.
    void fire() const;
    // Makes a timer due now (cancellation).
    void wake() const;
    // The coroutine is gone or was resumed elsewhere: never run it, and remove the source.
    void abandon() const;

    explicit operator bool() const { return source_ != nullptr; }
    friend bool operator==(const Resumption& a, const Resumption& b) { return a.source_ == b.source_; }

private:
    explicit Resumption(GSource* source) : source_(source) {}
    GSource* source_ = nullptr;
};

// Whether a timer for `deadline` on `clock` is due; otherwise sets `timeout` (when given) to how long a poll may
// sleep: until the deadline in real time, or forever for a stepped clock, which wakes the loop when it moves.
bool clockDue(const Clock& clock, bool stepped, std::chrono::nanoseconds deadline, int* timeout);

// Suspends the awaiting coroutine and continues it on `context`, from that context's loop.
struct ContextHop {
    GMainContext* context;
    Resumption resumption;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> coroutine);
    void await_resume() noexcept {}
    ~ContextHop() { resumption.abandon(); }
};

} // namespace detail

// `co_await resumeOn(context)`: continue this coroutine on `context` (always through its loop, even when it is
// the current one, so it also yields to what is already queued there).
inline detail::ContextHop resumeOn(GMainContext* context)
{
    return detail::ContextHop{context, {}};
}

} // namespace pellomar
