#pragma once

// Blocking work off the calling context, as one co_await:
//
//     std::function<Found()> walk = [...] { return walkTheShare(...); };   // captures by value
//     Found found = co_await runBlocking(shareChecks, std::move(walk), WaitLimits{{}, 5s});
//
// The caller continues on its own context with the work's value, or with its exception rethrown: nothing the work
// throws goes past the co_await. Each kind of blocking work goes where it cannot hold up the others:
//
// - Work that ends on its own (a file's length, a store read on the local disk): runBlocking(work), on the shared
//   workers. A new one starts whenever none is free, so a burst of calls costs what a thread each would.
// - Work that something outside may hold for as long as it likes (a file server that stopped answering, a calendar
//   daemon): runBlocking(workers, work, limits), on a BlockingWorkers set of its own kind, with a limit. Such a set
//   runs at most its size of threads: when all of them are stuck, later work of that kind waits in order, its
//   caller's wait still ends at its limit or cancel, and work whose wait ended before a worker took it never starts.
//   A stuck kind holds only its own workers, never a recording's Stop or the work of another kind.
// - A wait that only waits for a SerialQueue's work (a writer's last drain): runOn(queue, work), on that queue,
//   after what was posted there before. It holds no worker.
//
// With WaitLimits, the wait may end before the work does: cancelling `token` ends it with CancelledError, and
// `limit` (on the caller's context's clock, see ContextClock) with TimedOutError. Blocking work cannot be stopped
// from outside, so it runs on to its end and its late value is dropped; work taking a CancellationToken is given
// one that is cancelled at that moment, for the GIO calls it makes. The work must own everything it uses: it may
// outlive the caller.
//
// At exit nothing waits for a worker: one stuck in its work holds only what the work owns, and work still waiting
// for a worker is dropped. A BlockingWorkers set may go before its workers do; they finish what they took and the
// work still waiting, and end once idle.
//
// blockOn is the other way round, for a blocking function on a thread without a loop that waits for several such
// things at once: it runs a task to its end on a private context of the calling thread. Never on a worker: the
// task's own blocking work would wait for workers that it holds.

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
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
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

// Runs `run` on one of the shared workers (see runBlocking).
void startWorker(std::function<void()> run);

class WorkerSet;
// Runs `run` on one of `set`'s workers (see BlockingWorkers).
void startWorker(const std::shared_ptr<WorkerSet>& set, std::function<void()> run);
// Whether this thread is a worker of runBlocking or of a BlockingWorkers set.
bool onBlockingWorker();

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

// Runs `work` (callable with no argument or with a CancellationToken) on one of the shared workers and gives its
// value or exception (see the top of this file): for work that ends on its own. A worker is started whenever none
// is free, and ends after a while idle.
template <class Work>
Task<detail::BlockingResult<Work>> runBlocking(Work work, WaitLimits limits = {})
{
    return detail::offload(std::move(work), std::move(limits), [](std::function<void()> run) {
        detail::startWorker(std::move(run));
    });
}

// A bounded set of workers for one kind of blocking work that something outside may hold (see the top of this
// file). Workers start as work comes, at most `size` at once, and end after a while idle.
class BlockingWorkers {
public:
    // `name` names the workers' threads: 1 to 15 bytes.
    BlockingWorkers(std::string name, std::size_t size);
    std::size_t size() const { return size_; }
    // Hands a run to one of these workers; it keeps them reachable after this object goes.
    auto handOff() const
    {
        return [set = set_](std::function<void()> run) { detail::startWorker(set, std::move(run)); };
    }

private:
    std::size_t size_;
    std::shared_ptr<detail::WorkerSet> set_;
};

// Runs `work` on one of `workers`, as runBlocking above: when all of them are busy it waits in order for the first
// that is free, and work whose wait ended by then never starts. `workers` may go before the call ends.
template <class Work>
Task<detail::BlockingResult<Work>> runBlocking(const BlockingWorkers& workers, Work work, WaitLimits limits = {})
{
    return detail::offload(std::move(work), std::move(limits), workers.handOff());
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
// or rethrows its exception. Never on a thread whose context runs a loop of its own (the main thread, a queue),
// nor on a blocking worker (a std::logic_error there).
template <class T>
T blockOn(Task<T> task)
{
    if (detail::onBlockingWorker())
        throw std::logic_error("blockOn on a blocking worker");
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
