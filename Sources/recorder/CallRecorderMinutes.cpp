// The recorder's operations for Minutes takes: the polled snapshot, the busy test, the Minutes stop, the end or
// cancel before a take is deleted, and forgetting the last stop.

#include "recorder/CallRecorder.h"
#include "recorder/SourceWaits.h"

#include <algorithm>

namespace pellomar {

namespace {
using Failure = CallRecorderRecords::Failure;

// Measures on the wall clock, which can be set back between the two readings, so a negative span
// becomes 0: a start of 10:00:05 read at 10:00:00 gives 0, not -5.
double secondsSince(std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point now)
{
    return std::max(0.0, std::chrono::duration<double>(now - start).count());
}
} // namespace

Task<MinutesSnapshot> CallRecorder::minutesSnapshot()
{
    co_await resumeOn(*queue_);
    const std::optional<MinutesTake> reserved = minutesTake_;
    const auto* recording = std::get_if<Recording>(&state_);
    const bool stopping = std::holds_alternative<Stopping>(state_);
    // Filled while recording or stopping. During the permission question and the start the
    // snapshot still says idle, and the take shows up as the reserved one alone.
    std::optional<MinutesTake> take;
    if (recording || stopping)
        take = reserved;
    std::int64_t bytes = 0;
    double duration = 0;
    std::string state = "idle";
    if (take) {
        // A take that cannot be read counts as 0 bytes, so that one bad read does not fail the
        // whole poll.
        try {
            bytes = minutesStore_->recover(take->id, false).bytes();
        } catch (...) {
            bytes = 0;
        }
        const auto now = clock_->now();
        // Stopping carries no session, just its id, so the length then falls back to the take's
        // own start time.
        duration = recording ? secondsSince(recording->session->startedAt, now) : secondsSince(take->startedAt, now);
        state = stopping ? "stopping" : "recording";
    }
    co_return MinutesSnapshot(take, state, duration, bytes, reserved, latestMinutesStop_);
}

Task<bool> CallRecorder::isBusyForCallPrompt()
{
    co_await resumeOn(*queue_);
    co_return !isIdle();
}

Task<MinutesSavedTake> CallRecorder::stopMinutes(std::optional<Uuid> id)
{
    co_await resumeOn(*queue_);
    if (!minutesTake_ || (id && *id != minutesTake_->id))
        throw Failure(Failure::Kind::notRecording);
    const auto* recording = std::get_if<Recording>(&state_);
    if (!recording)
        throw Failure(Failure::Kind::notRecording);
    const Uuid takeID = minutesTake_->id;
    // finalize replaces state_, which destroys the Recording this pointer looks into; the session
    // is therefore passed as an owner of its own. The take's id was copied for the same reason:
    // minutesTake_ may change during the wait.
    co_await finalize(std::shared_ptr<ActiveSession>(recording->session), false, std::nullopt);
    std::function<MinutesSavedTake()> recover = [store = minutesStore_, takeID] { return store->recover(takeID, true); };
    co_return co_await runBlocking(std::move(recover));
}

Task<std::optional<Uuid>> CallRecorder::discardActiveMinutes(std::optional<Uuid> id)
{
    co_await resumeOn(*queue_);
    if (!minutesTake_ || (id && *id != minutesTake_->id))
        co_return std::nullopt;
    const Uuid takeID = minutesTake_->id;
    if (std::holds_alternative<RequestingPermission>(state_)) {
        // No file or capture exists yet, so going idle is enough. When the permission answer
        // arrives, startOnQueue finds its state gone and throws.
        transitionToIdle();
    } else if (auto* starting = std::get_if<Starting>(&state_)) {
        // The start gives up at its next check and removes the folder it made.
        starting->cancelled = true;
        starting->failureReason.reset();
        co_await waitForIdle();
    } else if (const auto* recording = std::get_if<Recording>(&state_)) {
        // An end that fails is ignored: the take is about to be deleted, and the caller still
        // needs its id.
        try {
            co_await finalize(std::shared_ptr<ActiveSession>(recording->session), false, std::nullopt);
        } catch (...) {
        }
    } else if (std::holds_alternative<Stopping>(state_)) {
        co_await waitForIdle();
    }
    co_return takeID;
}

Task<void> CallRecorder::clearMinutesEvent(std::optional<Uuid> id)
{
    co_await resumeOn(*queue_);
    // With an id, a stop of another take stays, so a late call for an older take cannot drop a
    // newer one. Without an id whatever is there goes.
    if (!id || (latestMinutesStop_ && latestMinutesStop_->take().id == *id))
        latestMinutesStop_.reset();
}

} // namespace pellomar
