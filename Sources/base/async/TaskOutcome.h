#pragma once

// What a task ended with, its value or its exception, kept for whoever hands it on later (a race's winner, a
// shared task's awaiters, a blocked thread):
//
//     TaskOutcome<int> ended = co_await outcomeOf(std::move(task));   // never throws
//     ...
//     return std::move(ended).get();                               // the value, or the exception rethrown

#include "base/async/Task.h"

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace pellomar {

// What a task of T gives when it ends: its value, std::monostate for a void task.
template <class T>
using Ended = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct TaskOutcome {
    std::optional<Ended<T>> value; // when it returned
    std::exception_ptr error;      // when it threw

    // The value, or the exception rethrown.
    T get() const&
    {
        if (error)
            std::rethrow_exception(error);
        if constexpr (!std::is_void_v<T>)
            return *value;
    }
    T get() &&
    {
        if (error)
            std::rethrow_exception(error);
        if constexpr (!std::is_void_v<T>)
            return std::move(*value);
    }
};

// Awaits `task` and gives how it ended; nothing it throws goes past this.
template <class T>
Task<TaskOutcome<T>> outcomeOf(Task<T> task)
{
    TaskOutcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome.value.emplace();
        } else {
            outcome.value.emplace(co_await std::move(task));
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return std::move(outcome);
}

} // namespace pellomar
