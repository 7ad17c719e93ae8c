/*
 * Runs coroutine tasks and GLib sources on a private main context whose timers follow a fake
 * clock. Constructing a pump makes its context the thread's default and destroying it drains and
 * pops that context, so both belong on the same thread, in nested order. Stepping the clock drains
 * the loop at each stop, while waiting blocks in GLib under a real-time guard. A separate driver
 * coroutine starts a task inline and leaves its frame to the owner.
 */
#include "support/MainLoopPump.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace pellomar {

namespace detail {
void failUnfinished()
{
    // The recorded failure marks the test even if the exception is caught; the throw keeps value()
    // from reading an empty outcome.
    ADD_FAILURE() << "the task has not finished";
    throw std::logic_error("the task has not finished");
}
} // namespace detail

struct OwnedRun::Driver {
    struct promise_type {
        Driver get_return_object() { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; } // the OwnedRun frees it
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> coroutine;
};

namespace {
OwnedRun::Driver driveOwned(Task<void> task, std::shared_ptr<bool> done)
{
    // An exception ends here, so the flag turns true for a task that threw as well as for one that
    // returned.
    try {
        co_await std::move(task);
    } catch (...) {
    }
    *done = true;
}
} // namespace

// done_ is declared before driver_, so the flag exists when the driver, running inline, takes its
// copy.
OwnedRun::OwnedRun(Task<void> task) : driver_(driveOwned(std::move(task), done_).coroutine) {}

OwnedRun::~OwnedRun()
{
    // Valid at the final suspension too, since final_suspend keeps the finished frame alive until
    // this call.
    driver_.destroy();
}

MainLoopPump::MainLoopPump() : context_(g_main_context_new())
{
    g_main_context_push_thread_default(context_);
    // A timer armed on another thread wakes a runUntil that waits for it.
    std::shared_ptr<GMainContext> home(g_main_context_ref(context_), g_main_context_unref);
    clock_.setOnArmed([home] { g_main_context_wakeup(home.get()); });
}

MainLoopPump::~MainLoopPump()
{
    clock_.setOnArmed({});
    runUntilIdle();
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
}

int MainLoopPump::runUntilIdle()
{
    constexpr int limit = 1'000'000;
    int dispatched = 0;
    while (g_main_context_iteration(context_, FALSE)) {
        if (++dispatched == limit) {
            ADD_FAILURE() << "the loop never became idle";
            break;
        }
    }
    return dispatched;
}

void MainLoopPump::advance(std::chrono::nanoseconds by)
{
    clock_.advanceThrough(by, [this] { runUntilIdle(); });
}

bool MainLoopPump::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    // A real-time guard source (GLib's own clock, not the fake one) ends a wait that would never end.
    bool expired = false;
    GSource* guard = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        guard, [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(guard, context_);
    while (!done() && !expired)
        g_main_context_iteration(context_, TRUE);
    g_source_destroy(guard);
    g_source_unref(guard);
    // Asking again lets a condition met in the guard's own dispatch round count as success.
    if (!done()) {
        ADD_FAILURE() << "gave up waiting after " << limit.count() << " ms";
        return false;
    }
    return true;
}

bool MainLoopPump::runUntilArmed(std::chrono::nanoseconds deadline, std::chrono::nanoseconds slack,
                                 std::chrono::milliseconds limit)
{
    return runUntil([&] { return clock_.isArmed(deadline, slack); }, limit);
}

} // namespace pellomar
