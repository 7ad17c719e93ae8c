#pragma once

// The one object that owns recording: at most one recording at a time, of the microphone alone or mixed with the
// system's audio output, either a plain recording staged and then published into the private recordings store, or
// a Minutes take written as numbered segment files into the take store.
//
// An actor: every public operation hops onto the recorder's own serial queue, and the caller resumes on the
// context it awaited from. Operations interleave only at their waits; the lifecycle state, not a lock, guards
// against that, and the start re-checks it after each wait. The capture threads touch only the start's
// SessionLatch and reach the recorder through tasks that call handleInterruption.
//
// Create it with CallRecorder::create: the capture callbacks hold it weakly.

#include "base/Clock.h"
#include "base/Log.h"
#include "base/Unicode.h"
#include "base/async/Async.h"
#include "platform/AudioSources.h"
#include "recorder/AudioCaptureWriter.h"
#include "recorder/SessionLatch.h"
#include "recorder/ToolsBridgeRecording.h"
#include "stores/MinutesRecordingStore.h"
#include "stores/RecordingStore.h"
#include "vocabulary/CallRecorderRecords.h"
#include "vocabulary/MinutesSavedTake.h"
#include "vocabulary/MinutesSnapshot.h"
#include "vocabulary/MinutesStopped.h"
#include "vocabulary/MinutesTake.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pellomar {

class CallRecorder final : public CallRecorderRecords,
                           public ToolsBridgeRecording,
                           public std::enable_shared_from_this<CallRecorder> {
public:
    using RecordingMode = ToolsBridgePolicy::RecordingMode;

    struct Options {
        // The application's id (DeploymentConfig::applicationID), which names its folder at the standard locations:
        // required where a folder or the take store is left out.
        std::string applicationID;
        // The recordings folder itself; none: the standard one.
        std::optional<std::filesystem::path> directory;
        // The take store, shared with the Minutes bridge; none: the store at its standard location.
        std::shared_ptr<const MinutesRecordingStore> minutesStore;
        std::shared_ptr<MicrophoneSource> microphone;
        std::shared_ptr<SystemAudioSource> systemAudio;
        // Told true when a recording has started and false when it has ended; runs on mainContext and is awaited.
        std::function<void(bool)> onStateChange;
        // Obtains microphone access; none: the microphone source's own request.
        std::function<Task<bool>()> requestMicrophoneAccess;
        // Builds the capture writer of one recording; none: AudioCaptureWriter::makeWriter.
        AudioCaptureWriter::Factory makeWriter;
        // Awaited right after the recorder enters `starting`; the application passes none.
        std::function<Task<void>()> beforeCaptureStart;
        // Wall-clock times and the timers of the recorder's queue.
        const Clock* clock = nullptr;
        // Where onStateChange runs; none: the context that creates the recorder (the main one in the app).
        GMainContext* mainContext = nullptr;
    };

    // How long the recorder waits for a source to start, stop or answer its preflight: a hung sound server must
    // not hang a stop or the application's quit.
    static constexpr std::chrono::seconds sourceWaitLimit{5};

    static std::shared_ptr<CallRecorder> create(Options options);
    ~CallRecorder() override;
    CallRecorder(const CallRecorder&) = delete;
    CallRecorder& operator=(const CallRecorder&) = delete;

    // The take store; a constant that others read without going through the queue.
    const std::shared_ptr<const MinutesRecordingStore>& minutesStore() const noexcept { return minutesStore_; }

    // Removes leftover take folders and old staging folders, sparing what the recorder holds; publishes the
    // recordings a process left unfinished; and, unless a recording was made since the launch, makes the newest
    // recording the page has not read or discarded (one finished on an earlier run's way out, or recovered) the
    // latest recording. Never fails.
    Task<void> pruneOnLaunch();
    // While true every start fails with quitInProgress; a running recording goes on.
    Task<void> setQuitConfirmationActive(bool active);
    // Whether quitting now would lose a recording: one runs, or a start is on its way to commit.
    Task<bool> hasProtectedRecording();

    Task<Status> status() override;
    Task<Status> start(RecordingMode mode) override;
    Task<Status> start(RecordingMode mode, std::optional<MinutesTake> minutes) override;
    // The same, giving up (CancelledError) once `token` is cancelled, at the start's next check.
    Task<Status> start(RecordingMode mode, std::optional<MinutesTake> minutes, CancellationToken token);
    Task<CompletedRecording> stop() override;

    Task<MinutesSnapshot> minutesSnapshot() override;
    Task<bool> isBusyForCallPrompt() override;
    Task<MinutesSavedTake> stopMinutes(std::optional<Uuid> id) override;
    Task<std::optional<Uuid>> discardActiveMinutes(std::optional<Uuid> id) override;
    Task<void> clearMinutesEvent(std::optional<Uuid> id) override;

    // One way: ends whatever runs ("App closed."), returns once the recorder is idle; later starts fail.
    Task<void> shutdown();
    // For an exit that the main loop will not outlive (the display is gone): starts shutdown() and blocks until
    // the recorder is idle, its files finished and published, or until `limit` has passed; true when idle. The
    // state callback is not awaited. Any thread but the recorder's.
    bool finishBeforeExit(std::chrono::milliseconds limit);

    // A discard, and a read that reaches the recording's end, count as the page having the recording: it is not
    // offered again at a later launch.
    Task<void> discard(Uuid recordingID) override;
    Task<Chunk> readChunk(ToolsBridgePolicy::RecordingChunkRequest request) override;

    // Which reason a finished recording reports when several causes race: a latched reason first.
    struct Resolution {
        bool interrupted = false;
        std::optional<std::string> reason;
        bool operator==(const Resolution&) const = default;
    };
    static Resolution resolveInterruption(const std::optional<std::string>& latchedReason, bool callerInterrupted,
                                          const std::optional<std::string>& callerReason, bool limitReached);

    // The sentences of the causes that end a recording.
    static constexpr const char* inputDeviceChanged = "Audio input device changed.";
    static constexpr const char* fileSizeLimitReached = "Maximum recording file size reached.";
    static constexpr const char* couldNotSave = "Audio recording couldn’t be saved to disk.";
    static constexpr const char* durationLimitReached = "Maximum recording duration reached.";
    static constexpr const char* appClosed = "App closed.";

private:
    friend struct CallRecorderTestSeam; // tests only: the interruption entry and a hook before the commit

    struct Key {};

public:
    CallRecorder(Key, Options options);

private:
    struct ActiveSession {
        Uuid id;
        RecordingMode mode = RecordingMode::microphone;
        std::chrono::system_clock::time_point startedAt;
        std::shared_ptr<SessionLatch> latch;
        std::optional<RecordingStore::StagedRecording> staging;
        std::shared_ptr<AudioCaptureWriter> writer;
        std::shared_ptr<AudioCapture> microphone;
        std::shared_ptr<AudioCapture> systemCapture;
        CancellationSource maxDurationTask;
    };

    struct Idle {};
    struct RequestingPermission {
        Uuid id;
        RecordingMode mode;
    };
    struct Starting {
        Uuid id;
        RecordingMode mode;
        std::shared_ptr<SessionLatch> latch;
        bool cancelled = false;
        std::optional<std::string> failureReason;
    };
    struct Recording {
        std::shared_ptr<ActiveSession> session;
    };
    struct Stopping {
        Uuid id;
    };
    using LifecycleState = std::variant<Idle, RequestingPermission, Starting, Recording, Stopping>;

    // What a start has built so far, torn down in reverse on failure.
    struct StartParts;

    bool isIdle() const { return std::holds_alternative<Idle>(state_); }
    std::optional<Uuid> reservedID() const;
    Status currentStatus() const;

    Task<Status> startOnQueue(RecordingMode mode, std::optional<MinutesTake> minutes, CancellationToken token);
    // Undoes a failed start once its recording file exists: captures, writer, staged file, state, take.
    Task<void> tearDownFailedStart(StartParts& parts, const Uuid& id);
    void removeTakeAfterFailedStart(const std::optional<MinutesTake>& take);
    void clearStartingIfOwned(const Uuid& id);
    bool isStartingCancelled(const Uuid& id, const CancellationToken& token) const;
    void startMaxDurationTask(const Uuid& id, const CancellationToken& token);

    Task<void> handleInterruption(Uuid id, std::string reason);
    Task<CompletedRecording> finalize(std::shared_ptr<ActiveSession> session, bool interrupted,
                                      std::optional<std::string> interruptionReason);
    Task<CompletedRecording> finalizeMinutes(const ActiveSession& session, const MinutesTake& take,
                                             const AudioCaptureWriter::FinishResult& finished,
                                             const std::optional<std::string>& latchedReason,
                                             const std::optional<std::string>& callerReason);

    void transitionToIdle();
    Task<void> waitForIdle();
    Task<void> shutdownForExit(std::shared_ptr<std::promise<void>> idle);
    // Runs onStateChange on the main context and comes back to the queue.
    Task<void> tellStateChange(bool recording);

    // The terminal-event handler of one source: latch first, then a task that interrupts the recording.
    AudioTerminalHandler terminalHandler(const std::shared_ptr<SessionLatch>& latch, const Uuid& id,
                                         std::optional<std::string> fixedReason);
    AudioCaptureWriter::EventHandler writerEventHandler(const std::shared_ptr<SessionLatch>& latch, const Uuid& id);

    Log log_{"CallRecorder"};
    RecordingStore store_;
    std::shared_ptr<const MinutesRecordingStore> minutesStore_;
    std::shared_ptr<MicrophoneSource> microphone_;
    std::shared_ptr<SystemAudioSource> systemAudio_;
    std::function<void(bool)> onStateChange_;
    std::function<Task<bool>()> requestMicAccess_;
    AudioCaptureWriter::Factory makeWriter_;
    std::function<Task<void>()> beforeCaptureStart_;
    const Clock* clock_;
    GMainContext* mainContext_;

    std::optional<MinutesTake> minutesTake_;
    std::optional<MinutesStopped> latestMinutesStop_;
    LifecycleState state_ = Idle{};
    bool isShuttingDown_ = false;
    bool isQuitConfirmationActive_ = false;
    std::vector<Continuation<void>> idleWaiters_;
    std::optional<CompletedRecording> latest_;
    std::optional<std::string> lastError_;
    std::function<void()> beforeCommit_; // tests only

    // Last, so its thread stops before the members it touches go.
    std::unique_ptr<SerialQueue> queue_;
};

} // namespace pellomar
