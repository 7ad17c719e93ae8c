#pragma once

// Task<T>: the asynchronous function of this code base.
//
//     Task<int> answer(CancellationToken token) { co_await sleepFor(1s, token); co_return 42; }
//     Task<void> caller() { int value = co_await answer(token); ... }
//
// A Task is lazy: nothing runs until it is awaited (once) or spawned; then it starts at once, inline.
// Exceptions thrown inside come out of the co_await. The awaiting coroutine always continues on the context it
// awaited from: directly when the task ends there, through that context's loop when it ended elsewhere (after
// hopping to a SerialQueue). Destroying a Task that never ran or is suspended destroys its frame and everything
// it was awaiting.
//
// Pitfalls: a lambda coroutine reads its captures from the lambda object, which must outlive the task (prefer
// functions taking parameters by value); GCC 12 miscompiles some co_await inside `?:`, so await into a local;
// GCC 12 may also destroy a lambda or brace-built temporary in a co_await's arguments early or twice, so build
// handlers and tasks as named locals before awaiting.

#include "base/async/Context.h"

#include <atomic>
#include <cassert>
#include <concepts>
#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace pellomar {

template <class T = void>
class Task;

namespace detail {

class TaskPromiseBase {
public:
    TaskPromiseBase() = default;
    TaskPromiseBase(const TaskPromiseBase&) = delete;
    TaskPromiseBase& operator=(const TaskPromiseBase&) = delete;
    ~TaskPromiseBase()
    {
        if (context_)
            g_main_context_unref(context_);
    }

    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <class Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> finished) noexcept
        {
            return finished.promise().finish();
        }
        void await_resume() const noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }

    void unhandled_exception() noexcept { error_ = std::current_exception(); }

    // Records who awaits this task, from which context, and where a posted way back is kept.
    void awaitedBy(std::coroutine_handle<> awaiter, Resumption* wayBack) noexcept
    {
        awaiter_ = awaiter;
        context_ = g_main_context_ref(currentContext());
        wayBack_ = wayBack;
    }

    // Called by the awaiter once the first run of this task has returned to it: true when the task has not
    // finished yet, so the awaiter suspends and finish() will continue it later.
    bool awaiterSuspends() noexcept { return !handedOver_.exchange(true, std::memory_order_acq_rel); }

    // The coroutine to continue when this task has finished.
    std::coroutine_handle<> finish() noexcept
    {
        // Still inside the awaiter's start of this task: it carries on by itself, with no stack growth.
        if (!handedOver_.exchange(true, std::memory_order_acq_rel))
            return std::noop_coroutine();
        if (currentContext() == context_)
            return awaiter_;
        // Finished on another context: the awaiter continues from its own loop. Once fired, the awaiter may run
        // and destroy this frame at any moment, so nothing of it is touched after.
        Resumption back = Resumption::prepare(context_, awaiter_);
        *wayBack_ = back;
        back.fire();
        return std::noop_coroutine();
    }

protected:
    void rethrowIfFailed()
    {
        if (error_)
            std::rethrow_exception(error_);
    }

private:
    std::exception_ptr error_;
    // Set by whichever comes second of: the task finishing, the awaiter's start returning.
    std::atomic<bool> handedOver_{false};
    std::coroutine_handle<> awaiter_;
    GMainContext* context_ = nullptr;
    Resumption* wayBack_ = nullptr;
};

template <class T>
class TaskPromise : public TaskPromiseBase {
public:
    Task<T> get_return_object() noexcept;

    template <class U = T>
        requires std::convertible_to<U&&, T>
    void return_value(U&& value)
    {
        value_.emplace(std::forward<U>(value));
    }

    T result()
    {
        rethrowIfFailed();
        return std::move(*value_);
    }

private:
    std::optional<T> value_;
};

template <>
class TaskPromise<void> : public TaskPromiseBase {
public:
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void result() { rethrowIfFailed(); }
};

} // namespace detail

template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    Task(Task&& other) noexcept : coroutine_(std::exchange(other.coroutine_, {})) {}
    Task& operator=(Task&& other) noexcept
    {
        if (this != &other) {
            reset();
            coroutine_ = std::exchange(other.coroutine_, {});
        }
        return *this;
    }
    ~Task() { reset(); }

    // Whether this still holds a coroutine that nobody has awaited.
    explicit operator bool() const { return static_cast<bool>(coroutine_); }

    struct Awaiter {
        Handle child;
        detail::Resumption wayBack; // set when the child finished on another context

        ~Awaiter()
        {
            wayBack.abandon();
            if (child)
                child.destroy();
        }
        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> awaiter) noexcept
        {
            // Run the child here. When it finishes without suspending, carry on without suspending: a loop of
            // such awaits then runs in a flat stack, even where the compiler makes no tail calls (debug and
            // sanitizer builds).
            auto& promise = child.promise();
            promise.awaitedBy(awaiter, &wayBack);
            child.resume();
            return promise.awaiterSuspends();
        }
        T await_resume() { return child.promise().result(); }
    };

    // Runs the task and gives its result; only on an rvalue, because a task is awaited once.
    Awaiter operator co_await() && noexcept
    {
        assert(coroutine_ && "a Task is awaited once");
        return Awaiter{std::exchange(coroutine_, {}), {}};
    }

private:
    friend promise_type;
    explicit Task(Handle coroutine) : coroutine_(coroutine) {}
    void reset()
    {
        if (auto coroutine = std::exchange(coroutine_, {}))
            coroutine.destroy();
    }

    Handle coroutine_;
};

namespace detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept
{
    return Task<T>(Task<T>::Handle::from_promise(*this));
}

inline Task<void> TaskPromise<void>::get_return_object() noexcept
{
    return Task<void>(Task<void>::Handle::from_promise(*this));
}

// A root coroutine that owns itself: started from a context's loop, it frees its frame when it ends.
// spawn() and SharedTask drive their tasks with one.
struct Detached {
    struct promise_type {
        Detached get_return_object() noexcept { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); } // its body catches everything
    };
    std::coroutine_handle<promise_type> coroutine;

    // Starts it from `context`'s loop, after what is already queued there.
    void startOn(GMainContext* context) { Resumption::prepare(context, coroutine).fire(); }
};

} // namespace detail
} // namespace pellomar
