#pragma once

// Waiting for a task, but not for ever:
//
//     std::optional<ProbeOutcome> answered = co_await firstOf(std::move(asking), 2s);
//     if (!answered) ...   // the limit came first: the caller's own outcome for a time-out
//
// The first of these ends the wait: the task ending (its value, or its exception rethrown), `limit` passing on
// the current context's clock (ContextClock) (none), a cancel of `token` (CancelledError, also for a token
// cancelled before the call). A task given up on runs on to its end, so it must own what it uses: `late`
// receives the value it gives then, and `stop` is cancelled the moment the wait ends without it (hand its token
// to what the task started, to end that early). A void task gives std::monostate.

#include "base/async/Cancellation.h"
#include "base/async/Continuation.h"
#include "base/async/Errors.h"
#include "base/async/TaskOutcome.h"
#include "base/async/Sleep.h"
#include "base/async/Spawn.h"
#include "base/async/Task.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pellomar {

template <class T>
struct FirstOfOptions {
    CancellationToken token;
    std::optional<CancellationSource> stop;
    std::function<void(Ended<T>)> late;
};

namespace detail {

template <class T>
struct Race {
    using Value = Ended<T>;

    std::mutex mutex;
    bool settled = false;
    bool taskWon = false;
    Continuation<std::optional<Value>> waiter;
    std::function<void(Value)> late;
    std::optional<CancellationSource> stop;
    CancellationSource timer; // ends the limit's timer

    // The one party that settles the race gets the waiter (empty for every later one).
    Continuation<std::optional<Value>> settle(bool byTask)
    {
        std::lock_guard lock(mutex);
        if (settled)
            return {};
        settled = true;
        taskWon = byTask;
        return std::exchange(waiter, {});
    }

    // The limit or a cancel came first (or the waiting frame went): the task is given up on.
    Continuation<std::optional<Value>> giveUp()
    {
        Continuation<std::optional<Value>> waiting = settle(false);
        if (waiting) {
            timer.cancel();
            if (stop)
                stop->cancel();
        }
        return waiting;
    }
};

template <class T>
Detached runRacer(Task<T> task, std::shared_ptr<Race<T>> race)
{
    TaskOutcome<T> ended = co_await outcomeOf(std::move(task));
    Continuation<std::optional<Ended<T>>> waiter = race->settle(true);
    if (!waiter) {
        if (ended.value && race->late)
            race->late(std::move(*ended.value));
        co_return;
    }
    race->timer.cancel();
    if (ended.error)
        waiter.resumeThrowing(std::move(ended.error));
    else
        waiter.resume(std::move(ended.value));
}

template <class T>
Task<void> runLimit(std::chrono::nanoseconds limit, std::shared_ptr<Race<T>> race)
{
    try {
        co_await sleepFor(limit, race->timer.token());
    } catch (const CancelledError&) {
        co_return;
    }
    race->giveUp().resume(std::optional<Ended<T>>());
}

// Gives the task up when the waiting frame goes before the race is settled (its owner destroyed it).
template <class T>
struct RaceGuard {
    std::shared_ptr<Race<T>> race;
    ~RaceGuard() { race->giveUp(); }
};

} // namespace detail

// The task's value, or none when `limit` (none: no limit) passed first; see the top of this file.
template <class T>
Task<std::optional<Ended<T>>> firstOf(Task<T> task, std::optional<std::chrono::nanoseconds> limit,
                                      FirstOfOptions<T> options = {})
{
    using Value = Ended<T>;
    options.token.throwIfCancelled();
    auto race = std::make_shared<detail::Race<T>>();
    race->late = std::move(options.late);
    race->stop = std::move(options.stop);
    const detail::RaceGuard<T> guard{race};
    CancellationRegistration onCancel;
    std::optional<Value> ended = co_await withContinuation<std::optional<Value>>([&](Continuation<std::optional<Value>> c) {
        {
            std::lock_guard lock(race->mutex);
            race->waiter = std::move(c);
        }
        if (limit)
            spawn(detail::runLimit<T>(*limit, race), "wait limit");
        onCancel = options.token.onCancel([race] {
            race->giveUp().resumeThrowing(std::make_exception_ptr(CancelledError()));
        });
        // Started here, as a plain co_await would start it.
        detail::Detached racer = detail::runRacer<T>(std::move(task), race);
        racer.coroutine.resume();
    });
    onCancel.reset();
    co_return ended;
}

} // namespace pellomar
