// The recorder actor: construction, status, the way back to idle, and the state callback.

#include "recorder/CallRecorder.h"

#include <cmath>

namespace pellomar {

std::shared_ptr<CallRecorder> CallRecorder::create(Options options)
{
    return std::make_shared<CallRecorder>(Key{}, std::move(options));
}

// Initializers run in the order the members are declared, so queue_, declared last, can use
// clock_. The context gets its own reference, which the destructor gives back.
CallRecorder::CallRecorder(Key, Options options)
    : store_(options.directory
                 ? RecordingStore(*options.directory, options.clock ? *options.clock : SystemClock::shared())
                 : RecordingStore::standard(options.applicationID, options.clock ? *options.clock : SystemClock::shared())),
      minutesStore_(options.minutesStore ? std::move(options.minutesStore)
                                         : std::make_shared<const MinutesRecordingStore>(
                                               MinutesRecordingStore::Options{.applicationID = options.applicationID})),
      microphone_(std::move(options.microphone)),
      systemAudio_(std::move(options.systemAudio)),
      onStateChange_(std::move(options.onStateChange)),
      requestMicAccess_(std::move(options.requestMicrophoneAccess)),
      makeWriter_(options.makeWriter ? std::move(options.makeWriter) : &AudioCaptureWriter::makeWriter),
      beforeCaptureStart_(std::move(options.beforeCaptureStart)),
      clock_(options.clock ? options.clock : &SystemClock::shared()),
      mainContext_(g_main_context_ref(options.mainContext ? options.mainContext : currentContext())),
      queue_(std::make_unique<SerialQueue>("app.pellomar.mac.recorder", *clock_))
{
    // Both sources are required even for microphone-only use, since currentStatus asks each of
    // them without a null check.
    if (!microphone_ || !systemAudio_)
        throw std::invalid_argument("CallRecorder needs a microphone and a system audio source");
    if (!requestMicAccess_) {
        // Captures the source rather than the recorder, so the stored function does not depend on
        // the recorder's lifetime.
        requestMicAccess_ = [microphone = microphone_] { return microphone->requestAccess(); };
    }
}

CallRecorder::~CallRecorder()
{
    // Work still posted runs while the queue stops, and may hop onto the queue again: queue_ must keep pointing
    // at it until its thread has ended, which unique_ptr::reset (null first, then delete) does not do.
    std::default_delete<SerialQueue>()(queue_.get());
    // The queue is already deleted; releasing the pointer keeps unique_ptr from deleting it again.
    // The context is unreferenced only now because work run while the queue stopped could still
    // hop to it.
    static_cast<void>(queue_.release());
    g_main_context_unref(mainContext_);
}

std::optional<Uuid> CallRecorder::reservedID() const
{
    queue_->requireCurrent();
    return std::visit(
        [](const auto& state) -> std::optional<Uuid> {
            using S = std::decay_t<decltype(state)>;
            // Must be a compile-time branch: Idle has no id, and Recording keeps its own inside
            // the session.
            if constexpr (std::is_same_v<S, Idle>)
                return std::nullopt;
            else if constexpr (std::is_same_v<S, Recording>)
                return state.session->id;
            else
                return state.id;
        },
        state_);
}

// Only the Recording state fills in the session fields; while starting or stopping, the status
// says not recording. The latest recording and last error are reported in every state.
CallRecorder::Status CallRecorder::currentStatus() const
{
    queue_->requireCurrent();
    Status status;
    if (const auto* recording = std::get_if<Recording>(&state_)) {
        const ActiveSession& session = *recording->session;
        status.isRecording = true;
        status.activeRecordingID = session.id;
        status.activeMode = session.mode;
        const double elapsed = std::chrono::duration<double>(clock_->now() - session.startedAt).count();
        // Wall-clock time can be set back: a start at 10:00:05 read at 10:00:00 gives -5, reported
        // as 0.
        status.elapsedSeconds = std::isfinite(elapsed) && elapsed > 0 ? elapsed : 0;
    }
    status.supportsCallAudio = systemAudio_->isSupported();
    status.microphonePermission = microphone_->authorizationStatus();
    status.latestRecording = latest_;
    status.lastError = lastError_;
    return status;
}

Task<CallRecorder::Status> CallRecorder::status()
{
    co_await resumeOn(*queue_);
    co_return currentStatus();
}

void CallRecorder::transitionToIdle()
{
    queue_->requireCurrent();
    minutesTake_.reset();
    state_ = Idle{};
    // The list is taken out and the state is already Idle before anyone resumes, so a waiter that
    // registers again joins a fresh list.
    std::vector<Continuation<void>> waiters = std::move(idleWaiters_);
    idleWaiters_.clear();
    // Each waiter continues from the queue's loop, in the order it came, not from inside this call.
    for (const Continuation<void>& waiter : waiters)
        waiter.resume();
}

// The check and the registration happen on the serial queue with no hop between them, so a change
// to idle cannot slip through unnoticed. Other queued work may run before the waiter does, so a
// caller that depends on idleness should check again.
Task<void> CallRecorder::waitForIdle()
{
    queue_->requireCurrent();
    if (isIdle())
        co_return;
    co_await withContinuation<void>([this](Continuation<void> waiter) { idleWaiters_.push_back(std::move(waiter)); });
}

// Other operations can run on the queue during the two hops, so the caller must not rely on state
// read before this call. The hops happen even without a callback.
Task<void> CallRecorder::tellStateChange(bool recording)
{
    queue_->requireCurrent();
    co_await resumeOn(mainContext_);
    if (onStateChange_) {
        try {
            // Caught here so that a failing callback neither skips the return to the queue nor
            // fails the operation that reports the change.
            onStateChange_(recording);
        } catch (const std::exception& error) {
            log_.error("The recording state callback failed: {}", error.what());
        }
    }
    co_await resumeOn(*queue_);
}

} // namespace pellomar
