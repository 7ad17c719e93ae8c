#pragma once

#include "base/async/Task.h"
#include "base/async/TaskOutcome.h"

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace pellomar {

// A task that several callers await (joining a running upload or mount attempt). It starts like spawn(): from
// the current context's loop, whether or not anyone awaits it, and runs once. Every awaiter gets a copy of the
// value or the exception: those waiting resume on their own context through its loop, later ones at once.
// Copies share the one task; dropping them all does not stop it.
template <class T = void>
class SharedTask {
    struct State {
        std::mutex mutex;
        std::optional<TaskOutcome<T>> outcome; // set when it has ended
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
        return state_->outcome.has_value();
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
            return state->outcome.has_value();
        }
        bool await_suspend(std::coroutine_handle<> awaiter)
        {
            std::lock_guard lock(state->mutex);
            if (state->outcome)
                return false;
            resumption = detail::Resumption::prepare(currentContext(), awaiter);
            state->waiters.push_back(resumption);
            return true;
        }
        T await_resume() const { return state->outcome->get(); }
    };

    // Waits for the task's outcome; any number of callers, from any context.
    Awaiter operator co_await() const { return Awaiter{state_, {}}; }

private:
    static detail::Detached run(Task<T> task, std::shared_ptr<State> state)
    {
        TaskOutcome<T> ended = co_await outcomeOf(std::move(task));
        std::vector<detail::Resumption> waiters;
        {
            std::lock_guard lock(state->mutex);
            state->outcome = std::move(ended);
            waiters.swap(state->waiters);
        }
        for (const auto& waiter : waiters)
            waiter.fire();
    }

    std::shared_ptr<State> state_;
};

} // namespace pellomar
