// Ending recordings: the user's stop, interruptions, and the one finalization every end goes through.

#include "recorder/CallRecorder.h"
#include "platform/AudioProbe.h"
#include "recorder/SourceWaits.h"

namespace pellomar {

namespace {
using Failure = CallRecorderRecords::Failure;
}

Task<CallRecorder::CompletedRecording> CallRecorder::stop()
{
    co_await resumeOn(*queue_);
    const auto* recording = std::get_if<Recording>(&state_);
    if (!recording)
        throw Failure(Failure::Kind::notRecording);
    co_return co_await finalize(std::shared_ptr<ActiveSession>(recording->session), false, std::nullopt);
}

Task<void> CallRecorder::handleInterruption(Uuid id, std::string reason)
{
    co_await resumeOn(*queue_);
    if (const auto* recording = std::get_if<Recording>(&state_); recording && recording->session->id == id) {
        std::optional<std::string> failure;
        try {
            co_await finalize(std::shared_ptr<ActiveSession>(recording->session), true, reason);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (failure)
            lastError_ = failure;
        co_return;
    }
    if (auto* starting = std::get_if<Starting>(&state_); starting && starting->id == id) {
        starting->latch->recordTerminal(reason);
        starting->cancelled = true;
        starting->failureReason = reason;
        lastError_ = reason;
    }
}

CallRecorder::Resolution CallRecorder::resolveInterruption(const std::optional<std::string>& latchedReason,
                                                           bool callerInterrupted,
                                                           const std::optional<std::string>& callerReason,
                                                           bool limitReached)
{
    if (latchedReason)
        return {true, latchedReason};
    std::optional<std::string> reason = callerReason;
    if (!reason && limitReached)
        reason = fileSizeLimitReached;
    return {callerInterrupted || limitReached, reason};
}

Task<CallRecorder::CompletedRecording> CallRecorder::finalize(std::shared_ptr<ActiveSession> session, bool interrupted,
                                                              std::optional<std::string> interruptionReason)
{
    queue_->requireCurrent();
    // From here the latch takes no further reason and schedules nothing.
    const std::optional<std::string> latchedReason = session->latch->beginTeardown();
    state_ = Stopping{session->id};
    session->maxDurationTask.cancel();
    if (session->microphone)
        co_await sourcewaits::stopWithinLimit(session->microphone, sourceWaitLimit);
    if (session->systemCapture)
        co_await sourcewaits::stopWithinLimit(session->systemCapture, sourceWaitLimit);
    // The last drain runs on the writer's queue, after what it was given; the recorder's queue waits for it
    // without blocking, while the state says stopping.
    const std::shared_ptr<AudioCaptureWriter> writer = session->writer;
    Task<AudioCaptureWriter::FinishResult> finishing = writer->finishOnQueue();
    const AudioCaptureWriter::FinishResult finished = co_await std::move(finishing);

    if (const std::optional<MinutesTake> take = minutesTake_)
        co_return co_await finalizeMinutes(*session, *take, finished, latchedReason, interruptionReason);

    if (!session->staging) {
        transitionToIdle();
        co_await tellStateChange(false);
        throw Failure(Failure::Kind::storageUnavailable);
    }
    const RecordingStore::StagedRecording& staging = *session->staging;
    // A failed write (a full disk) has cut the file back to its last whole fragment: what it holds is kept and
    // published as an interrupted recording. Only a file without any audio is given up.
    const bool writeFailed = finished.writeError != nullptr;
    // The length is the audio the file holds, as its header states it, never the time the finish took: a stalled
    // disk holds the close up for as long as it stalls.
    const double keptSeconds = AudioProbe::system()->playableDuration(staging.fileURL);
    if (writeFailed && !(keptSeconds > 0)) {
        store_.cleanupStaging(staging);
        transitionToIdle();
        lastError_ = std::string(Failure::sentence(Failure::Kind::writeFailed));
        co_await tellStateChange(false);
        throw Failure(Failure::Kind::writeFailed);
    }
    const auto now = clock_->now();
    Resolution resolution = resolveInterruption(latchedReason, interrupted, interruptionReason, finished.limitReached);
    if (writeFailed)
        resolution = {true, resolution.reason.value_or(couldNotSave)};
    CompletedRecording completed;
    completed.id = session->id;
    completed.mode = session->mode;
    completed.durationSeconds = keptSeconds;
    completed.createdAt = now;
    completed.interrupted = resolution.interrupted;
    completed.interruptionReason = resolution.reason;
    // Kept beside the recording until the page reads or discards it: whatever ends the application after this
    // (a quit, the display going away), the next launch offers it to the page again.
    store_.noteUnread(completed);

    std::optional<Failure> publishFailure;
    try {
        completed.byteSize = store_.publishStagedRecording(staging, ToolsBridgePolicy::maxRecordingFileBytes);
    } catch (const Failure& failure) {
        publishFailure = failure;
    } catch (...) {
        publishFailure = Failure(Failure::Kind::storageUnavailable);
    }
    if (publishFailure) {
        // After a failed write the audio stays staged with its record, and the next launch publishes it.
        if (!writeFailed) {
            store_.clearUnread(session->id);
            store_.cleanupStaging(staging);
        }
        transitionToIdle();
        lastError_ = std::string(writeFailed ? Failure::sentence(Failure::Kind::writeFailed)
                                             : publishFailure->errorDescription());
        co_await tellStateChange(false);
        throw writeFailed ? Failure(Failure::Kind::writeFailed) : *publishFailure;
    }
    if (writeFailed)
        lastError_ = std::string(Failure::sentence(Failure::Kind::writeFailed));
    latest_ = completed;
    transitionToIdle();
    co_await tellStateChange(false);
    co_return completed;
}

Task<CallRecorder::CompletedRecording> CallRecorder::finalizeMinutes(const ActiveSession& session,
                                                                     const MinutesTake& take,
                                                                     const AudioCaptureWriter::FinishResult& finished,
                                                                     const std::optional<std::string>& latchedReason,
                                                                     const std::optional<std::string>& callerReason)
{
    queue_->requireCurrent();
    std::optional<MinutesSavedTake> readBack;
    try {
        // After a failed write the open part ends at its last whole fragment; one left without any goes.
        std::function<MinutesSavedTake()> recover = [store = minutesStore_, id = take.id,
                                                     settle = finished.writeError != nullptr] {
            if (settle)
                store->settleOpenPart(id);
            return store->recover(id, true);
        };
        readBack = co_await runBlocking(std::move(recover));
    } catch (...) {
    }

    std::optional<std::string> code;
    if (finished.limitReached)
        code = "size_limit";
    else if (finished.writeError || !readBack || !readBack->playable())
        code = "encode_error";
    else if (latchedReason || callerReason)
        code = "interruption_ended_without_resume";

    const double duration = readBack ? readBack->duration() : 0;
    const std::int64_t bytes = readBack ? readBack->bytes() : 0;
    CompletedRecording completed;
    completed.id = take.id;
    completed.mode = session.mode;
    completed.durationSeconds = duration;
    completed.byteSize = bytes;
    completed.createdAt = clock_->now();
    completed.interrupted = code.has_value();
    completed.interruptionReason = code;
    latestMinutesStop_ = MinutesStopped(take, bytes, duration, code);
    if (finished.writeError)
        lastError_ = std::string(Failure::sentence(Failure::Kind::writeFailed));
    else
        lastError_.reset();
    transitionToIdle();
    co_await tellStateChange(false);
    co_return completed;
}

} // namespace pellomar
