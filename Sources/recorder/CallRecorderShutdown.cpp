// Launch pruning, the quit road's queries, shutdown, and the page's discard and chunk reads.

#include "recorder/CallRecorder.h"

namespace pellomar {

namespace {
using Failure = CallRecorderRecords::Failure;
}

Task<void> CallRecorder::pruneOnLaunch()
{
    co_await resumeOn(*queue_);
    minutesStore_->prune();
    // Recordings a process left behind when it ended without finishing them are published. Of those and of every
    // recording an earlier run finished (on its way out, or before it) that the page has not read or discarded,
    // the newest becomes the latest recording, unless one was made since the launch.
    for (const CompletedRecording& recording : store_.recoverInterrupted(reservedID()))
        log_.notice("Recovered an interrupted recording of {} s", static_cast<long>(recording.durationSeconds));
    store_.pruneOrphans(reservedID());
    std::optional<CompletedRecording> newest = store_.newestUnread();
    if (newest && !latest_)
        latest_ = std::move(newest);
}

Task<void> CallRecorder::setQuitConfirmationActive(bool active)
{
    co_await resumeOn(*queue_);
    isQuitConfirmationActive_ = active;
}

Task<bool> CallRecorder::hasProtectedRecording()
{
    co_await resumeOn(*queue_);
    if (std::holds_alternative<Recording>(state_))
        co_return true;
    if (const auto* starting = std::get_if<Starting>(&state_))
        co_return !starting->cancelled && !starting->failureReason && !starting->latch->failureReason();
    co_return false;
}

Task<void> CallRecorder::shutdown()
{
    co_await resumeOn(*queue_);
    isShuttingDown_ = true;
    if (std::holds_alternative<RequestingPermission>(state_)) {
        transitionToIdle();
        co_await tellStateChange(false);
    } else if (auto* starting = std::get_if<Starting>(&state_)) {
        const std::string reason = starting->failureReason.value_or(appClosed);
        starting->latch->recordTerminal(reason);
        starting->cancelled = true;
        starting->failureReason = reason;
        co_await waitForIdle();
        co_await tellStateChange(false);
    } else if (const auto* recording = std::get_if<Recording>(&state_)) {
        try {
            co_await finalize(std::shared_ptr<ActiveSession>(recording->session), true, std::string(appClosed));
        } catch (...) {
        }
    } else if (std::holds_alternative<Stopping>(state_)) {
        co_await waitForIdle();
    }
}

bool CallRecorder::finishBeforeExit(std::chrono::milliseconds limit)
{
    auto idle = std::make_shared<std::promise<void>>();
    std::future<void> done = idle->get_future();
    // Started from the queue's own loop: the caller's loop may never run again.
    auto task = std::make_shared<Task<void>>(shutdownForExit(std::move(idle)));
    queue_->post([task] { spawn(std::move(*task), "finish the recording before the exit"); });
    return done.wait_for(limit) == std::future_status::ready;
}

Task<void> CallRecorder::shutdownForExit(std::shared_ptr<std::promise<void>> idle)
{
    co_await resumeOn(*queue_);
    // The shutdown ends by telling the main context, which will not run again: idle is the moment to answer.
    spawn(shutdown(), "shut the recorder down before the exit");
    co_await waitForIdle();
    idle->set_value();
}

Task<void> CallRecorder::discard(Uuid recordingID)
{
    co_await resumeOn(*queue_);
    if (reservedID() == recordingID)
        throw Failure(Failure::Kind::alreadyRecording);
    store_.discard(recordingID);
    store_.clearUnread(recordingID);
    if (latest_ && latest_->id == recordingID)
        latest_.reset();
}

Task<CallRecorder::Chunk> CallRecorder::readChunk(ToolsBridgePolicy::RecordingChunkRequest request)
{
    co_await resumeOn(*queue_);
    if (reservedID() == request.recordingID)
        throw Failure(Failure::Kind::alreadyRecording);
    Chunk chunk = store_.readChunk(request);
    // Offered until the page has read it to its end: a read cut short leaves it unreachable otherwise.
    if (chunk.eof)
        store_.clearUnread(request.recordingID);
    co_return chunk;
}

} // namespace pellomar
