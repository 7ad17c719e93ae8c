/*
 * Suspends a coroutine on a context timer that either the deadline or a cancelled token wakes;
 * both resume it the same way, and await_resume tells them apart by the token.
 */
#include "base/async/Sleep.h"

#include "base/async/Errors.h"

namespace pellomar::detail {

SleepAwaiter::~SleepAwaiter()
{
    onCancel.reset(); // first: the callback may be waking the timer on another thread
    timer.abandon();
}

void SleepAwaiter::await_suspend(std::coroutine_handle<> awaiter)
{
    GMainContext* context = currentContext();
    const auto now = ContextClock::of(context).uptime();
    const auto latest = std::chrono::nanoseconds::max();
    // Compares before adding: with now at 5 s, a duration of nanoseconds::max() gives latest
    // instead of overflowing.
    const auto deadline = duration > latest - now ? latest : now + duration;
    timer = Resumption::timer(context, awaiter, deadline);
    onCancel = token.onCancel([timer = timer] { timer.wake(); });
}

void SleepAwaiter::await_resume()
{
    onCancel.reset();
    token.throwIfCancelled();
}

} // namespace pellomar::detail
