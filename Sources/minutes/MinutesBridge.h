#pragma once

// The engine behind the page's Minutes recorder: answers the page's Minutes actions and the call-prompt
// panel's starts, uploads takes part by part, and continues partly sent takes in the background until every
// part is confirmed or the take is handed back to the page.
//
// Everything runs on the main thread but the take store's reads (listing, manifests, progress records, measuring
// parts), which run on a serial queue of their own and hand only their results back. Actions interleave at each
// wait; the work in progress (the sign-out, the running start, the discards and one upload, poll or background
// step per take) is recorded before an action's first wait and tested without waiting, so conflicting actions
// are refused as "busy" instead of racing. A take that the bridge changes while it is being read (an upload,
// poll or step of it ends, it is discarded) is read again before anything is decided on it, and every background
// step and expiry poll reads its take's record afresh once it holds the take, so none acts on a record that an
// upload or step ended since has replaced.
//
// Hold it in a std::shared_ptr: the uploads and background steps keep it alive until they end, and the
// background loop holds it weakly.

#include "base/Clock.h"
#include "base/Json.h"
#include "base/Log.h"
#include "base/Unicode.h"
#include "base/async/Blocking.h"
#include "base/async/Cancellation.h"
#include "base/async/Continuation.h"
#include "base/async/SerialQueue.h"
#include "base/async/SharedTask.h"
#include "base/async/Task.h"
#include "minutes/MinutesUpload.h"
#include "minutes/MinutesUploadResult.h"
#include "platform/AudioSources.h"
#include "recorder/ToolsBridgeRecording.h"
#include "stores/MinutesRecordingStore.h"
#include "stores/MinutesUploadProgress.h"
#include "vocabulary/CallPromptDelivery.h"
#include "vocabulary/MinutesSavedTake.h"
#include "vocabulary/MinutesTake.h"
#include "vocabulary/ToolsBridgePolicy.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace pellomar {

// The operations a MinutesBridge is given; each has a default.
struct MinutesBridgeOperations {
    // Whether a new take records call audio. Empty: systemAudioPreflight of the given source.
    std::function<Task<bool>()> canCaptureSystemAudio = {};
    // Opens the desktop's sound settings. Empty: DesktopWorkspace's.
    std::function<void()> openSettings = {};
    // The clock of the unsent list, the sign-out, the discard check, the watch notice, the uploads and the
    // continuation. Null: the system clock.
    const Clock* clock = nullptr;
    // Empty: sleepFor on the current context's clock.
    std::function<Task<void>(std::chrono::nanoseconds, CancellationToken)> sleep = {};
};

class MinutesBridge : public std::enable_shared_from_this<MinutesBridge> {
public:
    using Status = CallRecorderRecords::Status;
    using Result = MinutesUploadResult;
    using Progress = MinutesUploadProgress;
    // Makes the take a start records into; called once, when the recording is about to start.
    using MakeTake = std::function<Task<MinutesTake>()>;
    // Starts the recorder (asking for consent where the caller must) with the mode and a take from MakeTake.
    using StartOperation = std::function<Task<Status>(ToolsBridgePolicy::RecordingMode, MakeTake)>;
    // Waits between two passes of the background loop; throws CancelledError when the token is cancelled.
    using Sleeper = std::function<Task<void>(std::chrono::nanoseconds, CancellationToken)>;

    using Operations = MinutesBridgeOperations;

    // How long after a confirmed call-prompt send the watch reports the take as uploaded.
    static constexpr double callPromptSendNoticeSeconds = 60;
    static constexpr std::chrono::seconds loopPeriod{60};
    // Between polls of a take awaiting its note: early while less than earlyWindowSeconds have passed since
    // part 1 was confirmed, late after that.
    static constexpr double earlyPollSeconds = 60;
    static constexpr double latePollSeconds = 300;
    static constexpr double earlyWindowSeconds = 900;
    // Uploads, polls and background steps that may run at once: each holds a connection and its buffers. When
    // one ends, the next due take's step starts then.
    static constexpr std::size_t maxStepsInFlight = 4;

    // Stores its collaborators; nothing runs until resumeContinuations(). `systemAudio` serves the default
    // system-audio test and may be null when `operations` brings its own (none and no test: microphone only).
    MinutesBridge(std::shared_ptr<ToolsBridgeRecording> recorder, MinutesRecordingStore store,
                  std::shared_ptr<const MinutesUpload> uploader, std::shared_ptr<SystemAudioSource> systemAudio,
                  Operations operations = {});
    ~MinutesBridge();
    MinutesBridge(const MinutesBridge&) = delete;
    MinutesBridge& operator=(const MinutesBridge&) = delete;

    // Whether a system-audio capture could start now, asking nothing of the user.
    static Task<bool> systemAudioPreflight(std::shared_ptr<SystemAudioSource> source);

    // A start is running.
    bool hasStartInProgress() const { return starting_.has_value(); }

    // Runs one Minutes action of the page (or a start of the call-prompt panel) and gives its reply: a
    // dictionary, a list, a string or null. Throws MinutesBridgeError, the recorder's and the store's errors,
    // and CancelledError for a start that a sign-out cancelled.
    Task<Json> perform(ToolsBridgePolicy::MinutesRequest request, StartOperation start);

    // Starts the background loop once: a pass now, then one after every loopPeriod.
    void resumeContinuations();
    // One pass: reads the stored takes off the main thread, then starts the background steps of the due takes
    // that may run now and gives them; the other due takes wait their turn and start as running work ends.
    Task<std::vector<SharedTask<Result>>> startDueContinuations();

    // Sends a stopped take for the call-prompt panel, or waits for an upload or step of it that is running.
    // Never throws.
    Task<CallPromptDelivery> sendForCallPrompt(Uuid id, ToolsBridgePolicy::MinutesEndpoint endpoint);

    // The part after `after` when it is numbered exactly after + 1 and playable; a gap in the numbers ends
    // what can be sent in order.
    static std::optional<MinutesSavedTake::Segment> nextPlayablePart(const MinutesSavedTake& saved, std::int64_t after);

private:
    // How a stored take of the signed-in owner is offered in the page's list of unsent takes.
    struct VisibleTake {
        enum class Kind : std::uint8_t {
            fallback,    // partly sent and handed back
            unsent,      // no part sent
            discardOnly, // its progress record cannot be read
        };
        MinutesTake take;
        Kind kind;
        std::optional<Progress> progress;      // fallback only
        std::optional<MinutesSavedTake> saved; // unsent, when the listing measured it and it read back unchanged
    };

    using StoredTake = MinutesRecordingStore::StoredTake;

    // Collects the takes that the bridge changes while it lives: an upload, poll or step of the take that ends, a
    // discard. What a read off the main thread gave for such a take may be what it was before.
    class ChangeWatch {
    public:
        explicit ChangeWatch(MinutesBridge& bridge);
        ~ChangeWatch();
        ChangeWatch(const ChangeWatch&) = delete;
        ChangeWatch& operator=(const ChangeWatch&) = delete;
        // The takes changed since the watch began or since the last call.
        std::set<Uuid> take();

    private:
        MinutesBridge& bridge_;
        std::list<std::set<Uuid>>::iterator changed_;
    };

    struct Running {
        SharedTask<Result> task;
        CancellationSource cancel;
        std::uint64_t generation = 0;
    };

    struct Starting {
        SharedTask<MinutesTake> task;
        CancellationSource cancel;
        std::uint64_t generation = 0;
    };

    struct CallPromptSend {
        MinutesTake take;
        SystemTime at;
    };

    SystemTime now() const { return clock_->now(); }
    static double elapsed(SystemTime from, SystemTime to) { return std::chrono::duration<double>(to - from).count(); }

    // ---- actions
    Task<Json> status();
    Task<Json> start(ToolsBridgePolicy::MinutesStart request, StartOperation operation);
    Task<MinutesTake> startProcedure(ToolsBridgePolicy::MinutesStart request, StartOperation operation,
                                     CancellationToken token);
    Task<MinutesTake> makeTake(ToolsBridgePolicy::MinutesStart request, std::shared_ptr<std::optional<MinutesTake>> slot,
                               CancellationToken token);
    Task<Json> stop();
    Task<Json> watch();
    Task<Json> listUnsent();
    Task<Json> permission();
    Task<Json> discard(Uuid id);
    Task<Json> signOut();
    // With `measuring`, an unsent take comes with its parts read back and measured.
    Task<std::vector<VisibleTake>> visibleOwnedTakes(std::optional<Uuid> excluding, std::optional<SystemTime> at,
                                                     bool measuring);

    // ---- store reads
    // Runs `read` on the store's queue and gives its value or exception on the caller's context. It must not
    // touch the bridge: it runs to its end even when the caller is gone.
    template <class T>
    Task<T> onStoreQueue(std::function<T(const MinutesRecordingStore&)> read);
    // Reads each take on the store's queue; a take that the bridge changed meanwhile is read again, up to
    // maxReadRounds reads in all. None for a take that changed at every read.
    template <class T>
    Task<std::vector<std::optional<T>>> readTakes(std::vector<Uuid> ids,
                                                  std::function<T(const MinutesRecordingStore&, const Uuid&)> read);
    // Reads again the takes of `takes` that `watch` saw change; drops those gone or changing still.
    Task<void> refreshChanged(std::vector<StoredTake>& takes, ChangeWatch& watch);
    // One take's manifest with its progress record; none when it is gone or its manifest cannot be read.
    static std::optional<StoredTake> readStored(const MinutesRecordingStore& store, const Uuid& id);
    // The take as it is now, read on the store's queue. Read by a task that holds the take (its entry in
    // uploads_), it is current until that task writes it.
    Task<std::optional<StoredTake>> readCurrent(Uuid id);
    void noteChanged(const Uuid& id);
    static constexpr int maxReadRounds = 3;

    // ---- uploads
    Task<Result> upload(Uuid id, ToolsBridgePolicy::MinutesEndpoint endpoint);
    Task<Result> uploadTask(Uuid id, ToolsBridgePolicy::MinutesEndpoint endpoint, CancellationToken token);
    Task<Result> sendFirstPart(MinutesTake take, ToolsBridgePolicy::MinutesEndpoint endpoint, CancellationToken token);
    // The take with its parts, each measured, read on the store's queue.
    Task<MinutesSavedTake> recoverMeasured(Uuid id);
    // Changes `progress` in place; the caller's copy follows what was written.
    Task<Result> sendNextPart(MinutesTake take, Progress& progress, CancellationToken token);
    // Records that the server holds the take's parts through `partNumber`, then removes them from the take; false
    // (and nothing removed) when the record could not be written.
    bool confirmParts(const Uuid& take, const Progress& progress, std::int64_t partNumber);

    // ---- continuation
    // Registers `run` in uploads before it first runs; the entry goes when the task ends, however it ends.
    SharedTask<Result> startContinuation(Uuid id, std::function<Task<Result>(CancellationToken)> run);
    static Task<Result> tracked(std::shared_ptr<MinutesBridge> self, Uuid id, std::uint64_t generation,
                                Task<Result> body);
    static Task<void> loop(std::weak_ptr<MinutesBridge> weak, Sleeper sleep, CancellationToken token);
    // Starts the steps of waiting due takes while fewer than maxStepsInFlight uploads, polls and steps run.
    std::vector<SharedTask<Result>> startWaitingSteps();
    // Whether a take with this record is due at `date`: not handed back, not backing off, and (awaiting its note)
    // at its poll time.
    bool isDue(const Uuid& id, const Progress& progress, SystemTime date);
    // A due take's step: reads the take afresh, and goes on only while it is still due.
    Task<Result> dueStep(Uuid id, CancellationToken token);
    Task<Result> advance(MinutesTake take, Progress progress, CancellationToken token);
    // The listing's poll of a take that waited a day for its note, on the take as it is now.
    Task<Result> expiryPoll(Uuid id, CancellationToken token);
    Task<void> resolveFirstPart(MinutesTake take, Progress& progress, CancellationToken token);
    Result recordContinuationFailure(Result result, const Uuid& id, Progress& progress);
    // Whether a take's back-off has run out at `date`. A date further ahead than the back-off's own delay was set
    // before the wall clock went back: it is held to `date` plus that delay, remembered in retryBounds_.
    bool retryDue(const Uuid& id, const Progress::PostRetry& retry, SystemTime date);

    std::shared_ptr<ToolsBridgeRecording> recorder_;
    MinutesRecordingStore store_;
    std::shared_ptr<const MinutesUpload> uploader_;
    std::function<Task<bool>()> canCaptureSystemAudio_;
    std::function<void()> openSettings_;
    const Clock* clock_;
    Sleeper sleep_;

    std::optional<Starting> starting_;
    std::map<Uuid, Running> uploads_;
    std::set<Uuid> discarding_;
    bool signingOut_ = false;
    std::optional<CancellationSource> continuationLoop_;
    // Due takes of the last pass not started yet, in the store's order.
    std::deque<Uuid> waitingSteps_;
    std::map<Uuid, SystemTime> nextPoll_;
    // Per take, a back-off date as recorded and the earlier date it is held to.
    std::map<Uuid, std::pair<SystemTime, SystemTime>> retryBounds_;
    std::optional<CallPromptSend> lastCallPromptSend_;
    std::uint64_t generation_ = 0;
    // One set per ChangeWatch alive.
    std::list<std::set<Uuid>> changeWatches_;
    // The store as its queue reads it: a copy of store_, shared by the reads in flight.
    std::shared_ptr<const MinutesRecordingStore> readStore_;
    std::unique_ptr<SerialQueue> storeQueue_;
    Log log_{"MinutesBridge"};
};

template <class T>
Task<T> MinutesBridge::onStoreQueue(std::function<T(const MinutesRecordingStore&)> read)
{
    std::function<T()> reading = [store = readStore_, read = std::move(read)] { return read(*store); };
    co_return co_await runOn(*storeQueue_, std::move(reading));
}

template <class T>
Task<std::vector<std::optional<T>>>
MinutesBridge::readTakes(std::vector<Uuid> ids, std::function<T(const MinutesRecordingStore&, const Uuid&)> read)
{
    ChangeWatch watch(*this);
    std::vector<std::optional<T>> values(ids.size());
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < ids.size(); ++i)
        pending.push_back(i);
    for (int round = 0; round < maxReadRounds && !pending.empty(); ++round) {
        std::vector<Uuid> wanted;
        for (const std::size_t i : pending)
            wanted.push_back(ids[i]);
        Task<std::vector<T>> reading = onStoreQueue<std::vector<T>>([wanted, read](const MinutesRecordingStore& store) {
            std::vector<T> each;
            each.reserve(wanted.size());
            for (const Uuid& id : wanted)
                each.push_back(read(store, id));
            return each;
        });
        std::vector<T> got = co_await std::move(reading);
        const std::set<Uuid> changed = watch.take();
        std::vector<std::size_t> again;
        for (std::size_t k = 0; k < pending.size(); ++k) {
            const std::size_t i = pending[k];
            if (changed.contains(ids[i]))
                again.push_back(i);
            else
                values[i] = std::move(got[k]);
        }
        pending = std::move(again);
    }
    co_return values;
}

} // namespace pellomar
