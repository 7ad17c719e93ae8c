#pragma once

// Waits of the recorder that must not hang it: a source that never answers (a hung sound server) is given up
// after a time limit. (Blocking work, such as the writer's last drain or measuring a take's audio, goes through
// runBlocking, so the recorder's queue keeps serving other calls meanwhile.)

#include "base/async/Async.h"
#include "platform/AudioSources.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace pellomar::sourcewaits {

template <class T>
struct Race {
    std::mutex mutex;
    bool settled = false;
    Continuation<std::optional<T>> waiter;
    std::function<void(T)> late;
    CancellationSource timer;

    // The one party that settles the race gets the waiter.
    Continuation<std::optional<T>> settle()
    {
        std::lock_guard lock(mutex);
        if (settled)
            return {};
        settled = true;
        return std::exchange(waiter, {});
    }
};

template <class T>
Task<void> runRacer(Task<T> task, std::shared_ptr<Race<T>> race)
{
    std::exception_ptr failure;
    std::optional<T> value;
    try {
        value.emplace(co_await std::move(task));
    } catch (...) {
        failure = std::current_exception();
    }
    Continuation<std::optional<T>> waiter = race->settle();
    if (!waiter) {
        // Given up on: whatever it made is handed to `late` (a capture that must still be stopped).
        if (value && race->late)
            race->late(std::move(*value));
        co_return;
    }
    if (failure)
        waiter.resumeThrowing(failure);
    else
        waiter.resume(std::move(value));
}

template <class T>
Task<void> runTimer(std::chrono::nanoseconds limit, std::shared_ptr<Race<T>> race)
{
    try {
        co_await sleepFor(limit, race->timer.token());
    } catch (const CancelledError&) {
        co_return;
    }
    if (Continuation<std::optional<T>> waiter = race->settle())
        waiter.resume(std::optional<T>());
}

// `task`'s value, or none when `limit` (on the current context's clock) passed first; its exception passes on.
// A task given up on runs on, and `late` receives what it gives.
template <class T>
Task<std::optional<T>> withinLimit(Task<T> task, std::chrono::nanoseconds limit, std::function<void(T)> late = {})
{
    auto race = std::make_shared<Race<T>>();
    race->late = std::move(late);
    std::optional<T> result = co_await withContinuation<std::optional<T>>([&](Continuation<std::optional<T>> c) {
        race->waiter = c;
        spawn(runRacer<T>(std::move(task), race), "source wait");
        spawn(runTimer<T>(limit, race), "source wait limit");
    });
    race->timer.cancel();
    co_return result;
}

inline Task<std::monostate> asValue(Task<void> task)
{
    co_await std::move(task);
    co_return std::monostate{};
}

// Whether `task` ended within `limit`.
inline Task<bool> endsWithinLimit(Task<void> task, std::chrono::nanoseconds limit)
{
    std::optional<std::monostate> ended = co_await withinLimit<std::monostate>(asValue(std::move(task)), limit);
    co_return ended.has_value();
}

// Stops a capture within `limit`; the capture is kept until its stop has ended, even when that is later.
inline Task<void> stopKeeping(std::shared_ptr<AudioCapture> capture)
{
    co_await capture->stop();
}
inline Task<bool> stopWithinLimit(std::shared_ptr<AudioCapture> capture, std::chrono::nanoseconds limit)
{
    Task<void> stopping = stopKeeping(std::move(capture));
    co_return co_await endsWithinLimit(std::move(stopping), limit);
}

} // namespace pellomar::sourcewaits
