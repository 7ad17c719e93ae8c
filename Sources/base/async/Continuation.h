#pragma once

// Suspending until someone else calls back (a stored waiter, a sheet's answer, the first of racing parties):
//
//     bool accepted = co_await withContinuation<bool>([&](Continuation<bool> c) { gate.continuation = c; });
//     ...
//     gate.continuation.resume(true);   // elsewhere; the waiter continues from its own loop, not in here
//
// Only the first resume counts. When every copy of a continuation is dropped without a resume, the waiter
// gets a std::logic_error rather than hanging forever.

#include "base/async/Context.h"

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace pellomar {

namespace detail {

template <class T>
struct ContinuationState {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    std::mutex mutex;
    bool finished = false;
    std::optional<Stored> value;
    std::exception_ptr error;
    Resumption waiter;

    bool finish(std::optional<Stored> result, std::exception_ptr failure)
    {
        Resumption ready;
        {
            std::lock_guard lock(mutex);
            if (finished)
                return false;
            finished = true;
            value = std::move(result);
            error = std::move(failure);
            ready = waiter;
        }
        if (ready)
            ready.fire();
        return true;
    }
};

// Lives as long as any copy of a Continuation; its end without a resume fails the waiter.
template <class T>
struct ContinuationKeeper {
    std::shared_ptr<ContinuationState<T>> state;
    ~ContinuationKeeper()
    {
        state->finish(std::nullopt, std::make_exception_ptr(std::logic_error("A continuation was dropped without being resumed.")));
    }
};

} // namespace detail

template <class T = void>
class Continuation {
public:
    // An empty continuation (a slot to store one in later); resuming it does nothing.
    Continuation() = default;
    explicit operator bool() const { return keeper_ != nullptr; }

    // Continues the waiter with `value` from its own context's loop; false when it was already resumed. The
    // parameter is the continuation's own type, never deduced: resume(std::nullopt) on a continuation of an
    // optional carries an empty optional.
    template <class U = T>
        requires(std::is_same_v<U, T> && !std::is_void_v<U>)
    bool resume(std::type_identity_t<U> value) const
    {
        return keeper_ && keeper_->state->finish(std::optional<T>(std::in_place, std::move(value)), nullptr);
    }
    template <class U = T>
        requires(std::is_same_v<U, T> && std::is_void_v<U>)
    bool resume() const
    {
        return keeper_ && keeper_->state->finish(std::monostate{}, nullptr);
    }
    // Continues the waiter by throwing `error` from its co_await; false when it was already resumed.
    bool resumeThrowing(std::exception_ptr error) const
    {
        return keeper_ && keeper_->state->finish(std::nullopt, std::move(error));
    }

private:
    template <class, class>
    friend struct ContinuationAwaiter;
    explicit Continuation(std::shared_ptr<detail::ContinuationKeeper<T>> keeper) : keeper_(std::move(keeper)) {}
    std::shared_ptr<detail::ContinuationKeeper<T>> keeper_;
};

template <class T, class Start>
struct ContinuationAwaiter {
    Start start;
    std::shared_ptr<detail::ContinuationState<T>> state = std::make_shared<detail::ContinuationState<T>>();

    ~ContinuationAwaiter()
    {
        detail::Resumption waiter;
        {
            std::lock_guard lock(state->mutex);
            state->finished = true;
            waiter = std::move(state->waiter);
        }
        waiter.abandon();
    }
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiter)
    {
        auto shared = state; // `this` may be gone once start() has handed the continuation on
        {
            std::lock_guard lock(shared->mutex);
            shared->waiter = detail::Resumption::prepare(currentContext(), awaiter);
        }
        // Held here too, so a throwing start() reports its own exception rather than a dropped continuation.
        Continuation<T> continuation(std::make_shared<detail::ContinuationKeeper<T>>(shared));
        try {
            start(continuation);
        } catch (...) {
            shared->finish(std::nullopt, std::current_exception());
        }
    }
    T await_resume()
    {
        // Taken out, so the exception is let go on this thread only: a resumer on another thread may drop the
        // last copy of the state later, and the exception's own count is invisible to thread checkers.
        std::exception_ptr error;
        {
            std::lock_guard lock(state->mutex);
            error = std::move(state->error);
        }
        if (error)
            std::rethrow_exception(error);
        if constexpr (!std::is_void_v<T>)
            return std::move(*state->value);
    }
};

// Suspends the caller and gives `start` the Continuation that resumes it; `start` runs after the suspension.
template <class T = void, class Start>
ContinuationAwaiter<T, std::decay_t<Start>> withContinuation(Start&& start)
{
    return {std::forward<Start>(start)};
}

} // namespace pellomar
