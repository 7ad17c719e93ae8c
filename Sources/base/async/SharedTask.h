#pragma once

#include "base/async/Task.h"

#include <memory>
#include <mutex>
#include <type_traits>
#include <variant>
#include <vector>

namespace pellomar {

// A task that several callers await (joining a running upload or mount attempt). It starts like spawn(): from
// the current context's loop, whether or not anyone awaits it, and runs once. Every awaiter gets a copy of the
// value or the exception: those waiting resume on their own context through its loop, later ones at once.
// Copies share the one task; dropping them all does not stop it.
template <class T = void>
class SharedTask {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    struct State {
        std::mutex mutex;
        bool done = false;
        std::optional<Stored> value;
        std::exception_ptr error;
        std::vector<detail::Resumption> waiters;
    };

public:
    SharedTask() = default;
    explicit SharedTask(Task<T> task) : state_(std::make_shared<State>())
    {
        run(std::move(task), state_).startOn(currentContext());
    }

    // Whether it has ended (with a value or an exception).
    bool isDone() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->done;
    }
    // Whether this refers to a task at all.
    explicit operator bool() const { return state_ != nullptr; }

    struct Awaiter {
        std::shared_ptr<State> state;
        detail::Resumption resumption;

        ~Awaiter()
        {
            if (!resumption)
                return;
            resumption.abandon();
            std::lock_guard lock(state->mutex);
            std::erase(state->waiters, resumption);
        }
        bool await_ready() const
        {
            std::lock_guard lock(state->mutex);
            return state->done;
        }
        bool await_suspend(std::coroutine_handle<> awaiter)
        {
            std::lock_guard lock(state->mutex);
            if (state->done)
                return false;
            resumption = detail::Resumption::prepare(currentContext(), awaiter);
            state->waiters.push_back(resumption);
            return true;
        }
        T await_resume() const
        {
            if (state->error)
                std::rethrow_exception(state->error);
            if constexpr (!std::is_void_v<T>)
                return *state->value;
        }
    };

    // Waits for the task's outcome; any number of callers, from any context.
    Awaiter operator co_await() const { return Awaiter{state_, {}}; }

private:
    static detail::Detached run(Task<T> task, std::shared_ptr<State> state)
    {
        std::optional<Stored> value;
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                value.emplace();
            } else {
                value.emplace(co_await std::move(task));
            }
        } catch (...) {
            error = std::current_exception();
        }
        std::vector<detail::Resumption> waiters;
        {
            std::lock_guard lock(state->mutex);
            state->value = std::move(value);
            state->error = error;
            state->done = true;
            waiters.swap(state->waiters);
        }
        for (const auto& waiter : waiters)
            waiter.fire();
    }

    std::shared_ptr<State> state_;
};

} // namespace pellomar
