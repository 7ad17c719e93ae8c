// The start of a recording, the terminal-event handlers and the maximum-duration task.

#include "recorder/CallRecorder.h"
#include "recorder/SourceWaits.h"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace pellomar {

using sourcewaits::withinLimit;

// What a start has acquired so far. An empty member means that stage was not reached, which lets
// tearDownFailedStart release a half-made start from whatever stage it failed in.
struct CallRecorder::StartParts {
    std::optional<MinutesTake> take;
    std::optional<RecordingStore::StagedRecording> staging;
    std::shared_ptr<AudioCaptureWriter> writer;
    std::shared_ptr<AudioCapture> systemCapture;
    std::shared_ptr<AudioCapture> microphone;
};

namespace {

using Failure = CallRecorderRecords::Failure;

// The error must not be null, since rethrowing a null exception_ptr is undefined. Rethrowing is
// the way to reach the text behind the pointer.
std::string describe(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// A capture that answered after the recorder gave up on it still has to be stopped.
Task<void> stopLate(std::shared_ptr<AudioCapture> capture)
{
    co_await capture->stop();
}

// Handed to withinLimit for a capture that arrives past the limit, when no StartParts will take
// it. The spawned task becomes its owner until the stop is done; a null capture needs nothing.
std::function<void(std::unique_ptr<AudioCapture>)> stopWhenLate()
{
    return [](std::unique_ptr<AudioCapture> capture) {
        if (capture)
            spawn(stopLate(std::shared_ptr<AudioCapture>(std::move(capture))), "late capture stop");
    };
}

// The arguments are taken by value because the coroutine outlives the callback that spawned it.
// The locked pointer stays in the frame and keeps the recorder alive until entry has finished; a
// recorder already gone makes this a no-op.
Task<void> interrupt(std::weak_ptr<CallRecorder> weak, Uuid id, std::string reason, Task<void> (*entry)(CallRecorder&, Uuid, std::string))
{
    if (std::shared_ptr<CallRecorder> recorder = weak.lock())
        co_await entry(*recorder, id, std::move(reason));
}

} // namespace

Task<CallRecorder::Status> CallRecorder::start(RecordingMode mode)
{
    return start(mode, std::nullopt, CancellationToken());
}

Task<CallRecorder::Status> CallRecorder::start(RecordingMode mode, std::optional<MinutesTake> minutes)
{
    return start(mode, std::move(minutes), CancellationToken());
}

Task<CallRecorder::Status> CallRecorder::start(RecordingMode mode, std::optional<MinutesTake> minutes,
                                               CancellationToken token)
{
    co_await resumeOn(*queue_);
    co_return co_await startOnQueue(mode, std::move(minutes), std::move(token));
}

// Takes state_ from RequestingPermission through Starting to Recording, or throws. Other calls run
// on this queue while it is suspended, so the state, the id and the token are looked at again
// between the stages, and whatever has been acquired by then is given back before the throw.
Task<CallRecorder::Status> CallRecorder::startOnQueue(RecordingMode mode, std::optional<MinutesTake> minutes,
                                                      CancellationToken token)
{
    queue_->requireCurrent();
    // Entry: a refusal here changes nothing.
    if (isShuttingDown_ || token.isCancelled())
        throw Failure(Failure::Kind::captureStartFailed);
    if (isQuitConfirmationActive_)
        throw Failure(Failure::Kind::quitInProgress);
    if (!isIdle())
        throw Failure(Failure::Kind::alreadyRecording);
    if (mode == RecordingMode::callAudio && !systemAudio_->isSupported())
        throw Failure(Failure::Kind::systemAudioRequiresMacOS13);
    // A Minutes recording runs under its take's id, so the state, the session and the take's
    // folder can all be matched by one value.
    const Uuid id = minutes ? minutes->id : Uuid::random();
    // Reserved before the first wait, so that discardActiveMinutes can find and end a take whose
    // permission question is still open.
    minutesTake_ = minutes;
    state_ = RequestingPermission{id, mode};
    lastError_.reset();

    bool granted = false;
    // A request that throws leaves granted false and, if nothing else ends the start first, is
    // reported as a denied permission.
    try {
        granted = co_await requestMicAccess_();
    } catch (const std::exception& error) {
        log_.error("Microphone access could not be asked for: {}", error.what());
    }

    // Whoever changed the state meanwhile owns it.
    if (isShuttingDown_)
        throw Failure(Failure::Kind::captureStartFailed);
    // The id matters as well as the state: if this start was discarded while the question was open
    // and another one began, the state is RequestingPermission again, but for the other id. Going
    // idle here would end that newer start.
    const auto* asking = std::get_if<RequestingPermission>(&state_);
    if (!asking || asking->id != id)
        throw Failure(Failure::Kind::captureStartFailed);
    // Ownership is settled above, so these three exits may go idle themselves. A cancel is
    // reported ahead of a pending quit, and both ahead of a denied permission.
    if (token.isCancelled()) {
        transitionToIdle();
        throw CancelledError();
    }
    if (isQuitConfirmationActive_) {
        transitionToIdle();
        throw Failure(Failure::Kind::quitInProgress);
    }
    if (!granted) {
        transitionToIdle();
        throw Failure(Failure::Kind::microphonePermissionDenied);
    }
    // One latch is shared by this start, the writer's events and both captures. An end reported by
    // any of them before the commit is thus seen by isStartingCancelled and tryCommit.
    const auto latch = std::make_shared<SessionLatch>();
    state_ = Starting{id, mode, latch, false, std::nullopt};

    if (beforeCaptureStart_) {
        std::exception_ptr hookFailure;
        try {
            co_await beforeCaptureStart_();
        } catch (...) {
            hookFailure = std::current_exception();
        }
        if (hookFailure) {
            clearStartingIfOwned(id);
            std::rethrow_exception(hookFailure);
        }
    }
    // Nothing has been created yet, so the state is all there is to undo.
    if (isStartingCancelled(id, token)) {
        clearStartingIfOwned(id);
        throw Failure(Failure::Kind::captureStartFailed);
    }

    // The recording file: a staged file, or the take's folder with its first segment.
    StartParts parts;
    parts.take = minutes;
    std::filesystem::path target;
    try {
        if (minutes) {
            target = minutesStore_->create(*minutes);
        } else {
            store_.pruneOrphans(id);
            parts.staging = store_.createStagedRecording(id);
            target = parts.staging->fileURL;
        }
    } catch (...) {
        clearStartingIfOwned(id);
        throw Failure(Failure::Kind::storageUnavailable);
    }

    // The writer.
    bool writerFailed = false;
    try {
        parts.writer = makeWriter_(target, mode == RecordingMode::callAudio, ToolsBridgePolicy::maxRecordingFileBytes,
                                   writerEventHandler(latch, id));
        if (!parts.writer)
            throw std::runtime_error("no writer");
        if (minutes) {
            // Makes the file readable and writable by its owner alone. chmod fails on a path that
            // does not exist, so this comes after the writer was made.
            if (::chmod(target.c_str(), 0600) != 0)
                throw std::system_error(errno, std::generic_category(), "chmod");
            parts.writer->enableMinutesRollover();
        } else {
            store_.noteMode(*parts.staging, mode);
        }
    } catch (...) {
        writerFailed = true;
    }
    if (writerFailed) {
        // The writer is released before the file under it is removed. No capture has started, so
        // there is no audio to wait for.
        parts.writer.reset();
        if (parts.staging)
            store_.cleanupStaging(*parts.staging);
        clearStartingIfOwned(id);
        removeTakeAfterFailedStart(parts.take);
        throw Failure(Failure::Kind::storageUnavailable);
    }

    // System audio first, then the microphone.
    if (mode == RecordingMode::callAudio) {
        // The error is carried out of the catch block because the teardown has to be awaited, and
        // C++ does not allow co_await inside a handler.
        std::exception_ptr systemFailure;
        try {
            if (minutes) {
                // An empty answer means the limit passed; it is treated like a refusal.
                const std::optional<bool> allowed = co_await withinLimit(systemAudio_->preflight(), sourceWaitLimit);
                if (!allowed.value_or(false))
                    throw Failure(Failure::Kind::screenRecordingPermissionDenied);
            }
            // Handlers and tasks go into named locals: GCC 12 mishandles capturing temporaries inside co_await.
            const std::shared_ptr<AudioCaptureWriter> writer = parts.writer;
            // The block handler holds the writer and not the recorder, so a block that comes in
            // during teardown still has a live writer to go to.
            AudioBlockHandler onBlock = [writer](std::span<const float> left, std::span<const float> right,
                                                 double seconds) { writer->appendSystemAudio(left, right, seconds); };
            AudioTerminalHandler onEnded = terminalHandler(latch, id, std::nullopt);
            Task<std::unique_ptr<AudioCapture>> starting = systemAudio_->start(std::move(onBlock), std::move(onEnded));
            std::function<void(std::unique_ptr<AudioCapture>)> late = stopWhenLate();
            auto capture = co_await withinLimit(std::move(starting), sourceWaitLimit, std::move(late));
            // Two ways to have no capture: an empty optional when the limit passed, and a null
            // pointer when the source answered without one.
            if (!capture || !*capture)
                throw std::runtime_error("the system audio capture did not start in time");
            parts.systemCapture = std::shared_ptr<AudioCapture>(std::move(*capture));
        } catch (...) {
            systemFailure = std::current_exception();
        }
        if (systemFailure) {
            // The default for errors of unknown kind, including a start that took too long. A
            // Failure thrown above replaces it and keeps its own kind.
            Failure failure(Failure::Kind::screenRecordingPermissionDenied);
            try {
                std::rethrow_exception(systemFailure);
            } catch (const Failure& own) {
                failure = own;
            } catch (...) {
                log_.error("System audio capture failed to start: {}", Log::Private(describe(systemFailure)));
            }
            co_await tearDownFailedStart(parts, id);
            throw failure;
        }
    }

    // The wait for system audio may have let in a discard, a shutdown or an end of that very
    // capture. The microphone is not opened then, and a latched reason is kept in lastError_ for
    // the status.
    if (isStartingCancelled(id, token)) {
        if (std::optional<std::string> reason = latch->failureReason())
            lastError_ = reason;
        co_await tearDownFailedStart(parts, id);
        throw Failure(Failure::Kind::captureStartFailed);
    }

    std::exception_ptr microphoneFailure;
    try {
        const std::shared_ptr<AudioCaptureWriter> writer = parts.writer;
        AudioBlockHandler onBlock = [writer](std::span<const float> left, std::span<const float> right,
                                             double seconds) {
            // The pointer array lives on this stack frame, so it is valid only during the call.
            // The frame count comes from the left channel, which requires the right one to be at
            // least as long.
            const float* channels[2] = {left.data(), right.data()};
            writer->appendMicrophone({channels, static_cast<std::uint32_t>(left.size())}, seconds);
        };
        // The fixed reason replaces whatever sentence the microphone reports, so each end of this
        // capture reads as a changed input device.
        AudioTerminalHandler onEnded = terminalHandler(latch, id, std::string(inputDeviceChanged));
        Task<std::unique_ptr<AudioCapture>> starting = microphone_->start(std::move(onBlock), std::move(onEnded));
        std::function<void(std::unique_ptr<AudioCapture>)> late = stopWhenLate();
        auto capture = co_await withinLimit(std::move(starting), sourceWaitLimit, std::move(late));
        if (!capture || !*capture)
            throw std::runtime_error("the microphone did not start in time");
        parts.microphone = std::shared_ptr<AudioCapture>(std::move(*capture));
    } catch (...) {
        microphoneFailure = std::current_exception();
    }
    if (microphoneFailure) {
        co_await tearDownFailedStart(parts, id);
        log_.error("Microphone engine failed to start: {}", Log::Private(describe(microphoneFailure)));
        throw Failure(Failure::Kind::captureStartFailed);
    }

    // The token, a shutdown and a discard are not known to the latch, so tryCommit alone would not
    // notice them.
    if (isStartingCancelled(id, token)) {
        co_await tearDownFailedStart(parts, id);
        throw Failure(Failure::Kind::captureStartFailed);
    }

    // Commit, and with no wait until the recording is in place.
    if (beforeCommit_)
        beforeCommit_();
    // A reason returned here means a source ended before the commit, and the start is undone. An
    // end after it is posted to the queue, and since nothing below suspends before state_ is
    // Recording, handleInterruption finds the session by its id and finalizes it.
    if (std::optional<std::string> reason = latch->tryCommit()) {
        lastError_ = reason;
        co_await tearDownFailedStart(parts, id);
        throw Failure(Failure::Kind::captureStartFailed);
    }
    auto session = std::make_shared<ActiveSession>();
    // The token belongs to the session, so finalize can cancel the wait once the recording ends in
    // another way.
    startMaxDurationTask(id, session->maxDurationTask.token());
    session->id = id;
    session->mode = mode;
    // Taken once both sources run, so the time spent on the permission question and on starting
    // them is not part of the reported length.
    session->startedAt = clock_->now();
    session->latch = latch;
    session->staging = parts.staging;
    session->writer = parts.writer;
    session->microphone = parts.microphone;
    session->systemCapture = parts.systemCapture;
    state_ = Recording{std::move(session)};

    co_await tellStateChange(true);
    co_return currentStatus();
}

// The order matters: the captures stop first so that they feed the writer no more, the writer then
// finishes, and only after that are its files removed. The parts are borrowed by reference from
// startOnQueue, whose frame stays alive while it awaits this.
Task<void> CallRecorder::tearDownFailedStart(StartParts& parts, const Uuid& id)
{
    queue_->requireCurrent();
    if (parts.microphone)
        co_await sourcewaits::stopWithinLimit(parts.microphone, sourceWaitLimit);
    if (parts.systemCapture)
        co_await sourcewaits::stopWithinLimit(parts.systemCapture, sourceWaitLimit);
    if (parts.writer) {
        // The local keeps the writer alive across the wait and leaves parts without one. The
        // result is not looked at, because the file is removed next.
        const std::shared_ptr<AudioCaptureWriter> writer = std::move(parts.writer);
        Task<AudioCaptureWriter::FinishResult> finishing = writer->finishOnQueue();
        co_await std::move(finishing);
    }
    if (parts.staging)
        store_.cleanupStaging(*parts.staging);
    clearStartingIfOwned(id);
    removeTakeAfterFailedStart(parts.take);
}

void CallRecorder::removeTakeAfterFailedStart(const std::optional<MinutesTake>& take)
{
    queue_->requireCurrent();
    if (!take)
        return;
    // A failed removal is logged and goes no further, so the caller receives the Failure that
    // ended the start and not this one.
    try {
        minutesStore_->discard(take->id);
    } catch (...) {
        log_.error("Failed to remove a Minutes take after startup failed.");
    }
}

// Leaves any other state alone: a discard, a shutdown or a newer start may have moved it on during
// a wait. A repeated call finds no matching Starting and does nothing.
void CallRecorder::clearStartingIfOwned(const Uuid& id)
{
    queue_->requireCurrent();
    const auto* starting = std::get_if<Starting>(&state_);
    if (starting && starting->id == id)
        transitionToIdle();
}

// Answers true unless this very start is still in place and unharmed. A state that is no longer
// Starting, or is Starting for another id, counts as cancelled, as does a reason that has reached
// the latch but whose posted handler has not run yet.
bool CallRecorder::isStartingCancelled(const Uuid& id, const CancellationToken& token) const
{
    queue_->requireCurrent();
    if (isShuttingDown_ || token.isCancelled())
        return true;
    const auto* starting = std::get_if<Starting>(&state_);
    if (!starting || starting->id != id || starting->cancelled || starting->failureReason)
        return true;
    return starting->latch->failureReason().has_value();
}

// Builds the callback a source uses to report its end. It may run outside the queue, so it touches
// the latch and posts the rest. The recorder is held weakly, so a source that keeps its handler
// does not keep the recorder alive.
AudioTerminalHandler CallRecorder::terminalHandler(const std::shared_ptr<SessionLatch>& latch, const Uuid& id,
                                                   std::optional<std::string> fixedReason)
{
    queue_->requireCurrent();
    std::weak_ptr<CallRecorder> weak = weak_from_this();
    // The queue's context outlives the recorder for as long as a handler may post to it.
    std::shared_ptr<GMainContext> context(g_main_context_ref(queue_->context()), &g_main_context_unref);
    return [latch, id, fixedReason = std::move(fixedReason), weak, context](std::string sentence) {
        std::string reason = fixedReason.value_or(std::move(sentence));
        // A refused reason schedules nothing; that is the case once finalize has begun the
        // teardown, when stopping the sources may itself make them report an end.
        if (!latch->recordTerminal(reason))
            return;
        post(context.get(), [weak, id, reason = std::move(reason)] {
            spawn(interrupt(weak, id, reason,
                            [](CallRecorder& recorder, Uuid target, std::string why) {
                                return recorder.handleInterruption(target, std::move(why));
                            }),
                  "recording interruption");
        });
    };
}

// Turns writer events into the same path as a source's end. Anything other than the size limit is
// reported as a failed save.
AudioCaptureWriter::EventHandler CallRecorder::writerEventHandler(const std::shared_ptr<SessionLatch>& latch,
                                                                  const Uuid& id)
{
    queue_->requireCurrent();
    return [handler = terminalHandler(latch, id, std::nullopt)](AudioCaptureWriter::Event event) {
        handler(event == AudioCaptureWriter::Event::sizeLimitReached ? fileSizeLimitReached : couldNotSave);
    };
}

namespace {

// Holds the recorder weakly during the long sleep and takes its arguments by value, since the
// caller returns at once.
Task<void> waitForMaxDuration(std::weak_ptr<CallRecorder> weak, Uuid id, CancellationToken token,
                              Task<void> (*entry)(CallRecorder&, Uuid, std::string))
{
    try {
        co_await sleepFor(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::duration<double>(ToolsBridgePolicy::maxRecordingDurationSeconds)),
                          token);
    } catch (...) {
    }
    // The token decides, not the exception: this also catches a cancel that arrives just as the
    // sleep runs out.
    if (token.isCancelled())
        co_return;
    if (std::shared_ptr<CallRecorder> recorder = weak.lock())
        co_await entry(*recorder, id, CallRecorder::durationLimitReached);
}

} // namespace

// The id ties the limit to one recording. If a wait outlasts its recording, handleInterruption
// finds another id or no session and leaves the state as it is.
void CallRecorder::startMaxDurationTask(const Uuid& id, const CancellationToken& token)
{
    queue_->requireCurrent();
    spawn(waitForMaxDuration(weak_from_this(), id, token,
                             [](CallRecorder& recorder, Uuid target, std::string why) {
                                 return recorder.handleInterruption(target, std::move(why));
                             }),
          "maximum recording duration");
}

} // namespace pellomar
