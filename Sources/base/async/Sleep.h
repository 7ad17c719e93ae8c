#pragma once

#include "base/async/Cancellation.h"
#include "base/async/Context.h"

#include <chrono>

namespace pellomar {

namespace detail {

struct SleepAwaiter {
    std::chrono::nanoseconds duration;
    CancellationToken token;
    Resumption timer;
    CancellationRegistration onCancel;

    ~SleepAwaiter();
    bool await_ready() const noexcept { return token.isCancelled() || duration <= std::chrono::nanoseconds::zero(); }
    void await_suspend(std::coroutine_handle<> awaiter);
    void await_resume();
};

} // namespace detail

// `co_await sleepFor(d, token)`: continues after `d` on the current context's clock (ContextClock), through its
// loop. Cancelling `token` ends it at once with CancelledError, as does a token cancelled before the call.
// A zero or negative duration does not suspend; it only checks the token.
inline detail::SleepAwaiter sleepFor(std::chrono::nanoseconds duration, CancellationToken token = {})
{
    return {duration, std::move(token), {}, {}};
}

} // namespace pellomar
