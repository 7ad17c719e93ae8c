/*
 * Carries a calendar read from submit to its single completion. Submit puts the call into `alive`
 * and spawns runWithin, which races the call's run against the time-out; the run resolves access,
 * takes the fetch slot, reads the events and settles the call. Time-outs, cancellations and
 * overtaking go through the same settle, so whichever comes first decides the outcome and later
 * ones do nothing. The lists and flags in State have no lock and rely on staying on the main
 * thread. They can change while a run is suspended, so a run checks its call again after waiting.
 */
#include "studio/DeviceCalendarCoordinator.h"

#include "base/async/Async.h"

#include <algorithm>
#include <map>
#include <vector>

namespace pellomar {

namespace {

using Failure = DeviceCalendar::Failure;
using CallerKey = std::pair<bool, const void*>; // (present, identity): absent callers share one key

// The flag keeps an absent caller, {false, nullptr}, apart from a present one whose identity is
// null, {true, nullptr}.
CallerKey keyOf(const std::optional<DeviceCalendarCaller>& caller)
{
    return caller ? CallerKey{true, caller->id()} : CallerKey{false, nullptr};
}

// One submitted read. It can be settled and still be in `alive`, because settling does not stop a
// fetch already under way. At most one of the two waiters is set at a time, since the run waits
// for permission first and for the slot afterwards.
struct Call {
    std::optional<DeviceCalendarCaller> caller;
    DeviceCalendarRequest request;
    std::uint64_t order = 0;
    DeviceCalendarCoordinator::Completion completion; // empty once settled
    std::optional<CancellationSource> timer;
    Continuation<std::optional<DeviceCalendarAccess>> permissionWaiter;
    Continuation<bool> slotWaiter;

    bool settled() const { return !completion; }
};

using CallRef = std::shared_ptr<Call>;

} // namespace

struct DeviceCalendarCoordinator::State : std::enable_shared_from_this<State> {
    std::shared_ptr<DeviceCalendarReading> reader;
    std::chrono::nanoseconds timeout{};
    std::uint64_t nextOrder = 0;
    std::vector<CallRef> alive;
    bool permissionTaskRunning = false;
    std::vector<CallRef> permissionWaiters;
    // Stays true while the slot passes from one read to the next, so a read arriving in between
    // queues instead of starting a second fetch.
    bool isFetching = false;
    std::vector<CallRef> queued;
    // The highest order that has reached acquireSlot, by caller. An entry lasts until the caller's
    // last run has ended.
    std::map<CallerKey, std::uint64_t> newestReadOrder;

    void settle(const CallRef& call, Outcome outcome)
    {
        if (call->settled())
            return;
        // Taking the completion out is what marks the call settled, so it comes before anything
        // that could lead back here.
        Completion completion = std::exchange(call->completion, nullptr);
        if (call->timer)
            std::exchange(call->timer, std::nullopt)->cancel();
        if (call->permissionWaiter) {
            auto waiter = std::exchange(call->permissionWaiter, {});
            // Taken off the list together with its continuation, so finishPermission finds a live
            // continuation in every call it walks.
            std::erase(permissionWaiters, call);
            waiter.resume(std::nullopt);
        }
        if (call->slotWaiter) {
            auto waiter = std::exchange(call->slotWaiter, {});
            std::erase(queued, call);
            waiter.resume(false);
        }
        // Comes last, when the call has left the waiting lists, because a completion may itself
        // submit or cancel reads.
        completion(outcome);
    }

    bool someWaiterMayPrompt() const
    {
        return std::any_of(permissionWaiters.begin(), permissionWaiters.end(),
                           [](const CallRef& call) { return call->request.ask && !call->settled(); });
    }

    // Gives the access state once the permission task finishes, or nullopt when the call was
    // settled while waiting.
    Task<std::optional<DeviceCalendarAccess>> joinPermission(CallRef call)
    {
        co_return co_await withContinuation<std::optional<DeviceCalendarAccess>>(
            [&](Continuation<std::optional<DeviceCalendarAccess>> waiter) {
                call->permissionWaiter = std::move(waiter);
                permissionWaiters.push_back(call);
            });
    }

    void finishPermission(DeviceCalendarAccess access)
    {
        permissionTaskRunning = false;
        // The list is emptied together with the flag: a read arriving from here on starts afresh
        // instead of joining a finished task.
        const std::vector<CallRef> waiters = std::exchange(permissionWaiters, {});
        for (const CallRef& call : waiters) {
            // Resumed through the loop, after this walk.
            std::exchange(call->permissionWaiter, {}).resume(std::optional<DeviceCalendarAccess>(access));
        }
    }

    // Holds the coordinator weakly, and its own reference to the reader.
    static Task<void> permissionTask(std::weak_ptr<State> weak, std::shared_ptr<DeviceCalendarReading> reader)
    {
        DeviceCalendarAccess access = co_await reader->access();
        bool prompt = false;
        if (auto state = weak.lock())
            prompt = access == DeviceCalendarAccess::undetermined && state->someWaiterMayPrompt();
        else
            co_return;
        if (prompt) {
            // Asked again at the moment of prompting: the reads that allowed a prompt may have
            // been cancelled or timed out since the check above.
            access = co_await reader->requestAccess([weak] {
                const auto state = weak.lock();
                return state && state->someWaiterMayPrompt();
            });
        }
        if (auto state = weak.lock())
            state->finishPermission(access);
    }

    // While a permission task runs, even a read that must not prompt joins it and shares its
    // answer. Otherwise such a read only looks at the current state, and a read with `ask` starts
    // the task.
    Task<std::optional<DeviceCalendarAccess>> resolveAccess(CallRef call)
    {
        if (permissionTaskRunning)
            co_return co_await joinPermission(call);
        if (!call->request.ask) {
            const DeviceCalendarAccess access = co_await reader->access();
            co_return access;
        }
        permissionTaskRunning = true;
        spawn(permissionTask(weak_from_this(), reader), "calendar permission");
        // The task starts from the loop, so this read is already a waiter when it begins.
        co_return co_await joinPermission(call);
    }

    // Gives true when the call holds the slot, which it must then hand back through releaseSlot.
    // Access can resolve out of order: if read 5 of a web view gets here before its read 3, read 3
    // finds 5 > 3 and ends as superseded. If read 3 came first and is still queued, read 5
    // replaces it there.
    Task<bool> acquireSlot(CallRef call)
    {
        const CallerKey key = keyOf(call->caller);
        const auto newest = newestReadOrder.find(key);
        if (newest != newestReadOrder.end() && newest->second > call->order) {
            settle(call, Failure(Failure::Kind::superseded));
            co_return false;
        }
        newestReadOrder[key] = call->order;
        if (!isFetching) {
            isFetching = true;
            co_return true;
        }
        co_return co_await withContinuation<bool>([&](Continuation<bool> waiter) {
            call->slotWaiter = std::move(waiter);
            const auto same = std::find_if(queued.begin(), queued.end(),
                                           [&](const CallRef& other) { return keyOf(other->caller) == key; });
            if (same == queued.end()) {
                queued.push_back(call);
                return;
            }
            // The newer read takes the older one's place in the queue.
            const CallRef displaced = std::exchange(*same, call);
            settle(displaced, Failure(Failure::Kind::superseded));
        });
    }

    // Hands the slot straight to the oldest place in the queue, or frees it when nobody waits.
    void releaseSlot()
    {
        if (queued.empty()) {
            isFetching = false;
            return;
        }
        const CallRef next = queued.front();
        queued.erase(queued.begin());
        std::exchange(next->slotWaiter, {}).resume(true);
    }

    Task<void> run(CallRef call)
    {
        if (call->settled())
            co_return;
        const std::optional<DeviceCalendarAccess> access = co_await resolveAccess(call);
        if (!access || call->settled())
            co_return;
        if (*access != DeviceCalendarAccess::granted) {
            settle(call, Success{*access, DeviceCalendarBatch::empty()});
            co_return;
        }
        const bool slot = co_await acquireSlot(call);
        if (!slot)
            co_return;
        // The read may have been settled between being handed the slot and resuming here. Without
        // the release, isFetching would stay true and queued reads would never start.
        if (call->settled()) {
            releaseSlot();
            co_return;
        }
        DeviceCalendarBatch batch = co_await reader->events(
            call->request.fromMs, call->request.toMs, DeviceCalendar::effectiveSkipCalendars(call->request.skipCalendars));
        // Does nothing when the read timed out or was cancelled during the fetch. The slot is
        // still released only now, so fetches never overlap.
        settle(call, Success{DeviceCalendarAccess::granted, std::move(batch)});
        releaseSlot();
    }

    // Keeps the coordinator alive until the read's run ends.
    static Task<void> runTask(std::shared_ptr<State> state, CallRef call)
    {
        co_await state->run(call);
        // Frees the read's place in the limits that submit checks.
        std::erase(state->alive, call);
        const CallerKey key = keyOf(call->caller);
        if (std::none_of(state->alive.begin(), state->alive.end(),
                         [&](const CallRef& other) { return keyOf(other->caller) == key; }))
            state->newestReadOrder.erase(key);
    }

    // Runs the read, ending it with `timedOut` when its time-out passes first. Holds the coordinator only weakly:
    // the run holds it until it ends. Settling the read otherwise cancels `token`, which ends only this wait.
    static Task<void> runWithin(std::shared_ptr<State> state, CallRef call, std::chrono::nanoseconds timeout,
                                CancellationToken token)
    {
        // Taken before the moves below, which leave `state` and `call` empty.
        const std::weak_ptr<State> weak = state;
        const std::weak_ptr<Call> weakCall = call;
        Task<void> running = runTask(std::move(state), std::move(call));
        FirstOfOptions<void> options;
        options.token = std::move(token);
        // Empty both when the time ran out and when `token` was cancelled. In the second case the
        // call is already settled, so the settle below changes nothing.
        const std::optional<std::monostate> ended = co_await firstOf(std::move(running), timeout, std::move(options));
        if (ended)
            co_return;
        const auto alive = weak.lock();
        const auto read = weakCall.lock();
        if (alive && read)
            alive->settle(read, Failure(Failure::Kind::timedOut));
    }
};

DeviceCalendarCoordinator::DeviceCalendarCoordinator(std::shared_ptr<DeviceCalendarReading> reader,
                                                     std::uint64_t timeoutNanoseconds)
    : state_(std::make_shared<State>())
{
    state_->reader = std::move(reader);
    // Clamped because a larger unsigned value would turn negative in the signed nanosecond count,
    // and the time-out would already have passed.
    state_->timeout = std::chrono::nanoseconds(static_cast<std::int64_t>(
        std::min<std::uint64_t>(timeoutNanoseconds, static_cast<std::uint64_t>(INT64_MAX))));
}

// Does not end pending reads: their runs hold the state themselves and still call their
// completions.
DeviceCalendarCoordinator::~DeviceCalendarCoordinator() = default;

void DeviceCalendarCoordinator::submit(DeviceCalendarRequest request, std::optional<DeviceCalendarCaller> caller,
                                       Completion completion)
{
    State& state = *state_;
    const CallerKey key = keyOf(caller);
    // Counts settled reads whose run has not ended too, so cancelling and resubmitting cannot pile
    // up work. With 8 such reads of one caller, the ninth is refused.
    const std::size_t ofCaller = static_cast<std::size_t>(std::count_if(
        state.alive.begin(), state.alive.end(), [&](const CallRef& call) { return keyOf(call->caller) == key; }));
    if (state.alive.size() >= maxCalls || ofCaller >= maxCallsPerCaller) {
        completion(Failure(Failure::Kind::busy));
        return;
    }
    auto call = std::make_shared<Call>();
    call->caller = caller;
    call->request = std::move(request);
    // Given only to accepted reads, so a refused one never overtakes an earlier read.
    call->order = ++state.nextOrder;
    call->completion = std::move(completion);
    state.alive.push_back(call);

    call->timer.emplace();
    spawn(State::runWithin(state_, call, state.timeout, call->timer->token()), "calendar read");
}

void DeviceCalendarCoordinator::cancel(const std::optional<DeviceCalendarCaller>& caller)
{
    const CallerKey key = keyOf(caller);
    // A copy, because a completion called by settle may submit a new read and so change `alive`
    // during the walk.
    const std::vector<CallRef> alive = state_->alive;
    for (const CallRef& call : alive) {
        if (keyOf(call->caller) == key)
            state_->settle(call, Failure(Failure::Kind::cancelled));
    }
}

} // namespace pellomar
