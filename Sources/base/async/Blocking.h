#pragma once

// Blocking work off the calling context, as one co_await:
//
//     std::function<Found()> walk = [...] { return walkTheShare(...); };   // captures by value
//     Found found = co_await runBlocking(std::move(walk));
//
// runBlocking runs the work on one of a few shared worker threads; runOn runs it on a SerialQueue, after what was
// posted there before. The caller continues on its own context with the work's value, or with its exception
// rethrown: nothing the work throws goes past the co_await.
//
// With WaitLimits, the wait may end before the work does: cancelling `token` ends it with CancelledError, and
// `limit` (on the caller's context's clock, see ContextClock) with TimedOutError. Blocking work cannot be stopped
// from outside, so it runs on to its end and its late value is dropped; work taking a CancellationToken is given
// one that is cancelled at that moment, for the GIO calls it makes. The work must own everything it uses: it may
// outlive the caller.
//
// blockOn is the other way round, for a blocking function (already off the main thread) that waits for several
// such things at once: it runs a task to its end on a private context of the calling thread.

#include "base/async/Cancellation.h"
#include "base/async/Continuation.h"
#include "base/async/Errors.h"
#include "base/async/FirstOf.h"
#include "base/async/TaskOutcome.h"
#include "base/async/SerialQueue.h"
#include "base/async/Sleep.h"
#include "base/async/Spawn.h"
#include "base/async/Task.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <variant>
#include <utility>

namespace pellomar {

struct WaitLimits {
    CancellationToken token;
    std::optional<std::chrono::nanoseconds> limit;
};

namespace detail {

template <class T>
Detached driveToEnd(Task<T> task, std::optional<TaskOutcome<T>>* outcome)
{
    TaskOutcome<T> ended = co_await outcomeOf(std::move(task));
    outcome->emplace(std::move(ended));
}

// A fresh context, this thread's default while it lives.
class PrivateContext {
public:
    PrivateContext();
    ~PrivateContext();
    PrivateContext(const PrivateContext&) = delete;
    PrivateContext& operator=(const PrivateContext&) = delete;

    GMainContext* context() const { return context_; }
    // Dispatches what is due, blocking until something is.
    void iterate();

private:
    GMainContext* context_;
};

// Runs `run` on one of the blocking workers (see runBlocking).
void startWorker(std::function<void()> run);

template <class Work>
using BlockingResult = typename std::conditional_t<std::is_invocable_v<Work&, CancellationToken>,
                                                   std::invoke_result<Work&, CancellationToken>,
                                                   std::invoke_result<Work&>>::type;

template <class T, class Work>
void runAndResume(Work& work, const CancellationToken& token, const Continuation<T>& done)
{
    std::exception_ptr failure;
    try {
        if constexpr (std::is_invocable_v<Work&, CancellationToken>) {
            if constexpr (std::is_void_v<T>) {
                work(token);
                done.resume();
            } else {
                done.resume(work(token));
            }
        } else {
            if constexpr (std::is_void_v<T>) {
                work();
                done.resume();
            } else {
                done.resume(work());
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Handed on once the catch is over: this thread lets go of the exception before the waiter can see it, as the
    // exception's own count is invisible to thread checkers.
    if (failure)
        done.resumeThrowing(std::move(failure));
}

// Hands the work's run to its executor and waits for its value.
template <class T, class Work, class Post>
Task<T> handOff(Work work, CancellationToken token, Post post)
{
    co_return co_await withContinuation<T>([&](Continuation<T> done) {
        post([work = std::move(work), token, done]() mutable {
            // Nobody waits any more for work that had not started: it never starts.
            if (token.isCancelled()) {
                done.resumeThrowing(std::make_exception_ptr(CancelledError()));
                return;
            }
            runAndResume<T>(work, token, done);
        });
    });
}

// The one body of runBlocking and runOn: `post` hands the work's run to its executor.
template <class Work, class Post>
Task<BlockingResult<Work>> offload(Work work, WaitLimits limits, Post post)
{
    using T = BlockingResult<Work>;
    limits.token.throwIfCancelled();
    const CancellationSource stop(limits.token);
    Task<T> running = handOff<T>(std::move(work), stop.token(), std::move(post));
    FirstOfOptions<T> options{limits.token, stop, {}};
    std::optional<Ended<T>> ended = co_await firstOf(std::move(running), limits.limit, std::move(options));
    if (!ended)
        throw TimedOutError();
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*ended);
}

} // namespace detail

// How many worker threads blocking work runs on, at most.
inline constexpr std::size_t blockingWorkerLimit = 16;

// Runs `work` (callable with no argument or with a CancellationToken) on a blocking worker and gives its value or
// exception (see the top of this file). There are at most blockingWorkerLimit workers, started as work comes and
// ended after a while idle. When all are busy, work waits in order for the first that is free, and its caller's
// wait still ends at its limit or cancel; work whose wait ended before a worker took it never starts. At exit
// nothing waits for the workers: one stuck in its work holds only what the work owns, and work still waiting
// is dropped.
template <class Work>
Task<detail::BlockingResult<Work>> runBlocking(Work work, WaitLimits limits = {})
{
    return detail::offload(std::move(work), std::move(limits), &detail::startWorker);
}

// Runs `work` on `queue`, after what was posted there before, and gives its value or exception. The queue must
// outlive the call.
template <class Work>
Task<detail::BlockingResult<Work>> runOn(const SerialQueue& queue, Work work, WaitLimits limits = {})
{
    return detail::offload(std::move(work), std::move(limits),
                           [&queue](std::function<void()> run) { queue.post(std::move(run)); });
}

// Runs `task` on a private context of this thread until it ends, blocking the thread meanwhile; gives its value
// or rethrows its exception. Never on a thread whose context runs a loop of its own (the main thread, a queue).
template <class T>
T blockOn(Task<T> task)
{
    std::optional<TaskOutcome<T>> outcome;
    {
        detail::PrivateContext here;
        detail::driveToEnd(std::move(task), &outcome).startOn(here.context());
        while (!outcome)
            here.iterate();
    }
    return std::move(*outcome).get();
}

} // namespace pellomar
