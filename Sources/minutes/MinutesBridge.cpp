/*
 * Turns a Minutes request into calls on the recorder, the take store and the uploader, and builds
 * the JSON reply. perform routes the request to a coroutine; a start, a discard and a sign-out
 * mark themselves in starting_, discarding_ and signingOut_ before their first wait, because other
 * actions can run at a co_await. Facts that a wait may have made stale, such as the owner or a
 * sign-out, are tested again after it. The listing reads records on the store's queue under a
 * ChangeWatch, which noteChanged feeds. The uploader names the owner for the project codes, and
 * takes found to belong to another owner are neither listed nor discarded.
 */
#include "minutes/MinutesBridge.h"

#include "base/async/Sleep.h"
#include "platform/DesktopWorkspace.h"
#include "vocabulary/MinutesBridgeError.h"

#include <glib.h>

#include <algorithm>

namespace pellomar {

using Kind = ToolsBridgePolicy::MinutesRequest::Kind;

namespace {

MinutesBridgeError bridgeError(MinutesBridgeError::Kind kind)
{
    return MinutesBridgeError(kind);
}

constexpr auto busy = MinutesBridgeError::Kind::busy;
constexpr auto invalid = MinutesBridgeError::Kind::invalid;
constexpr auto auth = MinutesBridgeError::Kind::auth;

Task<void> defaultSleep(std::chrono::nanoseconds duration, CancellationToken token)
{
    co_await sleepFor(duration, std::move(token));
}

// Runs its action when the scope ends, also when a suspended coroutine's frame is destroyed.
template <class F>
class ScopeExit {
public:
    explicit ScopeExit(F action) : action_(std::move(action)) {}
    ~ScopeExit() { action_(); }
    // A copy would run the action a second time, so the guard stays with the scope that made it.
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F action_;
};

// Gives one code per take in the same order, repeats included, and an empty list for no takes. The
// owner lookup is made with this list.
std::vector<std::string> projectCodes(const std::vector<MinutesRecordingStore::StoredTake>& takes)
{
    std::vector<std::string> codes;
    for (const auto& entry : takes)
        codes.push_back(entry.take.projectCode);
    return codes;
}

} // namespace

// The clock is held as a plain pointer, so one passed in operations must outlive the bridge.
// readStore_ is copied from store_, which works because the class declares store_ earlier and
// members are initialised in declaration order. The queue's reads then use their own object while
// the main thread goes on using store_.
MinutesBridge::MinutesBridge(std::shared_ptr<ToolsBridgeRecording> recorder, MinutesRecordingStore store,
                             std::shared_ptr<const MinutesUpload> uploader,
                             std::shared_ptr<SystemAudioSource> systemAudio, Operations operations)
    : recorder_(std::move(recorder)), store_(std::move(store)), uploader_(std::move(uploader)),
      canCaptureSystemAudio_(std::move(operations.canCaptureSystemAudio)),
      openSettings_(std::move(operations.openSettings)),
      clock_(operations.clock ? operations.clock : &SystemClock::shared()), sleep_(std::move(operations.sleep)),
      readStore_(std::make_shared<const MinutesRecordingStore>(store_)),
      storeQueue_(std::make_unique<SerialQueue>("app.pellomar.mac.minutes-store"))
{
    // The lambda takes over the source, so the default test keeps it alive for as long as the
    // bridge may ask. When operations brings its own test, the source is not kept.
    if (!canCaptureSystemAudio_)
        canCaptureSystemAudio_ = [source = std::move(systemAudio)] { return systemAudioPreflight(source); };
    if (!openSettings_)
        openSettings_ = [] { DesktopWorkspace().openSoundSettings(); };
    if (!sleep_)
        sleep_ = &defaultSleep;
}

MinutesBridge::~MinutesBridge()
{
    // The loop holds the bridge only weakly, so the bridge can be destroyed while the loop is
    // still between passes; cancelling tells it to end.
    if (continuationLoop_)
        continuationLoop_->cancel();
}

// Adds an empty set to the bridge's list and keeps the iterator to it. std::list iterators stay
// valid while other watches come and go, so overlapping reads can each own a set. The bridge must
// outlive the watch.
MinutesBridge::ChangeWatch::ChangeWatch(MinutesBridge& bridge)
    : bridge_(bridge), changed_(bridge.changeWatches_.emplace(bridge.changeWatches_.end()))
{
}

MinutesBridge::ChangeWatch::~ChangeWatch()
{
    bridge_.changeWatches_.erase(changed_);
}

std::set<Uuid> MinutesBridge::ChangeWatch::take()
{
    // Hands the set over and leaves an empty one behind, so a change is reported once per watch
    // and the next call shows what changed since this one.
    return std::exchange(*changed_, {});
}

// Reaches the watches alive at this moment, so a change made before a watch was created is not
// seen by it. A watch must therefore be created before the read it guards begins.
void MinutesBridge::noteChanged(const Uuid& id)
{
    for (std::set<Uuid>& changed : changeWatches_)
        changed.insert(id);
}

// Catches both reads separately so that one bad take cannot fail a whole batch. An unreadable
// manifest gives nothing, as there is no take to speak of, while an unreadable progress record
// keeps the take and sets progressUnreadable, which tells it from a take that has no record.
std::optional<MinutesRecordingStore::StoredTake> MinutesBridge::readStored(const MinutesRecordingStore& store,
                                                                           const Uuid& id)
{
    std::optional<MinutesTake> take;
    try {
        take = store.manifest(id);
    } catch (...) {
        return std::nullopt;
    }
    if (!take)
        return std::nullopt;
    StoredTake entry{std::move(*take), std::nullopt, false};
    try {
        entry.progress = store.progress(id);
    } catch (...) {
        entry.progressUnreadable = true;
    }
    return entry;
}

Task<std::optional<MinutesRecordingStore::StoredTake>> MinutesBridge::readCurrent(Uuid id)
{
    Task<std::optional<StoredTake>> reading = onStoreQueue<std::optional<StoredTake>>(
        [id](const MinutesRecordingStore& store) { return readStored(store, id); });
    co_return co_await std::move(reading);
}

// Replaces entries in place and keeps their order. With takes A, B and C where B and C changed and
// C is now gone, A is moved over as it was, B is replaced by its new record and C is dropped.
// Changed takes that are not in the list are not added.
Task<void> MinutesBridge::refreshChanged(std::vector<StoredTake>& takes, ChangeWatch& watch)
{
    const std::set<Uuid> changed = watch.take();
    std::vector<Uuid> ids;
    for (const StoredTake& entry : takes) {
        if (changed.contains(entry.take.id))
            ids.push_back(entry.take.id);
    }
    if (ids.empty())
        co_return;
    Task<std::vector<std::optional<std::optional<StoredTake>>>> reading =
        readTakes<std::optional<StoredTake>>(ids, &MinutesBridge::readStored);
    const auto fresh = co_await std::move(reading);
    std::map<Uuid, std::optional<StoredTake>> byID;
    // The outer optional is empty when the take changed at every read, the inner one when the take
    // is gone. Both become an empty entry here, which the loop below drops.
    for (std::size_t i = 0; i < ids.size(); ++i)
        byID[ids[i]] = fresh[i] ? *fresh[i] : std::nullopt;
    std::vector<StoredTake> kept;
    for (StoredTake& entry : takes) {
        const auto again = byID.find(entry.take.id);
        if (again == byID.end())
            kept.push_back(std::move(entry));
        else if (again->second)
            kept.push_back(std::move(*again->second));
    }
    takes = std::move(kept);
}

// Takes the pointer by value so that the coroutine's frame owns the source while the preflight is
// awaited. No source, or an unsupported one, means no call audio rather than an error.
Task<bool> MinutesBridge::systemAudioPreflight(std::shared_ptr<SystemAudioSource> source)
{
    if (!source || !source->isSupported())
        co_return false;
    co_return co_await source->preflight();
}

// ---- dispatch

Task<Json> MinutesBridge::perform(ToolsBridgePolicy::MinutesRequest request, StartOperation start)
{
    // Tested before the dispatch, so during a sign-out even a status request or a second sign-out
    // is refused as busy.
    if (signingOut_)
        throw bridgeError(busy);
    switch (request.kind()) {
    case Kind::status:
        co_return co_await status();
    case Kind::start:
        // The parameter named start hides the method of that name, hence the explicit this.
        co_return co_await this->start(request.startRequest(), std::move(start));
    case Kind::stop:
        co_return co_await stop();
    case Kind::watch:
        co_return co_await watch();
    case Kind::listUnsent:
        co_return co_await listUnsent();
    case Kind::permission:
        co_return co_await permission();
    case Kind::openMicrophoneSettings:
        openSettings_();
        co_return Json(nullptr);
    case Kind::discard:
        co_return co_await discard(request.localID());
    case Kind::upload: {
        const Result result = co_await upload(request.localID(), request.endpoint());
        co_return result.value();
    }
    case Kind::signOut:
        co_return co_await signOut();
    // Not an action that this function can answer, so it leaves the switch and is refused as
    // invalid.
    case Kind::callPromptContext:
        break;
    }
    throw bridgeError(invalid);
}

Task<Json> MinutesBridge::status()
{
    const MinutesSnapshot snapshot = co_await recorder_->minutesSnapshot();
    co_return snapshot.value();
}

// ---- start

Task<Json> MinutesBridge::start(ToolsBridgePolicy::MinutesStart request, StartOperation operation)
{
    // No wait lies between this test and the assignment of starting_, so two starts cannot both
    // pass it.
    if (starting_)
        throw bridgeError(busy);
    CancellationSource cancel;
    const std::uint64_t generation = ++generation_;
    SharedTask<MinutesTake> task(startProcedure(std::move(request), std::move(operation), cancel.token()));
    starting_ = Starting{task, cancel, generation};
    // Clears the entry on success, on an exception and when this frame is destroyed. The
    // generation check limits it to the start that this call registered.
    const ScopeExit clear([this, generation] {
        if (starting_ && starting_->generation == generation)
            starting_.reset();
    });
    const MinutesTake take = co_await task;
    co_return take.identity();
}

Task<MinutesTake> MinutesBridge::startProcedure(ToolsBridgePolicy::MinutesStart request, StartOperation operation,
                                                CancellationToken token)
{
    // The self reference keeps the bridge for the task's life; the start is awaited by the page's action.
    const auto self = shared_from_this();
    // The desktop's answer comes from the sound server, so it is asked here, inside the start that is already
    // marked as running.
    bool callAudio = false;
    // A failed check is logged and leaves callAudio false, so the take is recorded from the
    // microphone instead of the start failing.
    try {
        callAudio = co_await canCaptureSystemAudio_();
    } catch (const std::exception& error) {
        log_.error("System audio check failed: {}", error.what());
    }
    const auto mode = callAudio ? ToolsBridgePolicy::RecordingMode::callAudio : ToolsBridgePolicy::RecordingMode::microphone;
    token.throwIfCancelled();

    // Asked before the operation runs, so without an owner the start fails before the user can be
    // asked for consent.
    const auto owner = co_await uploader_->ownerForProject(request.projectCode);
    if (!owner)
        throw bridgeError(auth);
    token.throwIfCancelled();

    // The operation returns a recorder status, not the take, so makeTake passes the take out
    // through this shared slot. It is shared because the callback may be held by the operation
    // beyond a single call. If the operation returns without having called make, the slot is still
    // empty and the start fails as invalid.
    auto slot = std::make_shared<std::optional<MinutesTake>>();
    MakeTake make = [self, request, slot, token] { return self->makeTake(request, slot, token); };
    co_await operation(mode, std::move(make));
    token.throwIfCancelled();
    if (!*slot)
        throw bridgeError(invalid);
    co_return std::move(**slot);
}

Task<MinutesTake> MinutesBridge::makeTake(ToolsBridgePolicy::MinutesStart request,
                                          std::shared_ptr<std::optional<MinutesTake>> slot, CancellationToken token)
{
    // The owner is looked up again because time passes between the first lookup and the recording,
    // for instance while consent is asked. The take is stamped with this later answer.
    const auto owner = co_await uploader_->ownerForProject(request.projectCode);
    if (!owner)
        throw bridgeError(auth);
    token.throwIfCancelled();
    // The take's own dates come from the system clock, as the recorder's do.
    MinutesTake take(request, *owner, SystemClock::shared().now());
    *slot = take;
    co_return take;
}

// ---- stop, watch, permission

Task<Json> MinutesBridge::stop()
{
    const MinutesSavedTake saved = co_await recorder_->stopMinutes(std::nullopt);
    co_return saved.stopResult();
}

// The recorder's own events come first, and the notice of a call-prompt send is given only when
// there are none. The notice is not used up by being read: watches within the 60 seconds repeat
// it, so at 59 seconds it is still given and at 60 it is not.
Task<Json> MinutesBridge::watch()
{
    const MinutesSnapshot snapshot = co_await recorder_->minutesSnapshot();
    Json events = snapshot.events();
    if (!events.empty())
        co_return events;
    if (lastCallPromptSend_ && elapsed(lastCallPromptSend_->at, now()) < callPromptSendNoticeSeconds) {
        const MinutesTake take = lastCallPromptSend_->take;
        const auto owner = co_await uploader_->ownerForProject(take.projectCode);
        // lastCallPromptSend_ may have been replaced or cleared during the lookup, so it must
        // still name the copied take. The owner must match too, so another account does not see
        // the notice.
        if (owner && *owner == take.owner && lastCallPromptSend_ && lastCallPromptSend_->take.id == take.id)
            co_return Json::array({Json{{"type", "uploaded"}, {"localId", take.localId()}}});
    }
    co_return Json::array();
}

Task<Json> MinutesBridge::permission()
{
    const Status status = co_await recorder_->status();
    const std::string& value = status.microphonePermission;
    if (value == "granted")
        co_return Json("granted");
    // The page knows three answers, so a restricted microphone counts as denied and a value not
    // named here as undetermined.
    if (value == "denied" || value == "restricted")
        co_return Json("denied");
    co_return Json("undetermined");
}

// ---- unsent takes

Task<Json> MinutesBridge::listUnsent()
{
    const MinutesSnapshot snapshot = co_await recorder_->minutesSnapshot();
    // The take reserved by the recorder is left out of the list, since it is not yet a stopped
    // take waiting to be sent.
    const std::vector<VisibleTake> visible = co_await visibleOwnedTakes(snapshot.reservedID(), std::nullopt, true);
    Json rows = Json::array();
    for (const VisibleTake& entry : visible) {
        switch (entry.kind) {
        case VisibleTake::Kind::fallback: {
            Json row = entry.take.details();
            row["durationSeconds"] = entry.progress->duration;
            row["totalBytes"] = entry.progress->largestPartBytes;
            rows.push_back(std::move(row));
            break;
        }
        case VisibleTake::Kind::unsent:
            // Without a measured copy the take could not be read back, so it gets no row.
            if (entry.saved)
                rows.push_back(entry.saved->summary());
            break;
        // Its progress cannot be read, so the row carries zero length and size and is marked
        // unplayable; it is listed so that the page can still discard it.
        case VisibleTake::Kind::discardOnly: {
            Json row = entry.take.details();
            row["durationSeconds"] = 0.0;
            row["totalBytes"] = std::int64_t{0};
            row["playable"] = false;
            rows.push_back(std::move(row));
            break;
        }
        }
    }
    co_return rows;
}

// A given `at` does two things: it is the date by which visibility is judged, and it lets the call
// go on while signingOut_ is set. signOut passes it; a page listing does not, and so gives an
// empty list once a sign-out has begun during one of its waits.
Task<std::vector<MinutesBridge::VisibleTake>> MinutesBridge::visibleOwnedTakes(std::optional<Uuid> excluding,
                                                                                 std::optional<SystemTime> at,
                                                                                 bool measuring)
{
    ChangeWatch watch(*this);
    std::vector<StoredTake> stored;
    std::exception_ptr readError;
    try {
        Task<std::vector<StoredTake>> reading = onStoreQueue<std::vector<StoredTake>>(
            [excluding](const MinutesRecordingStore& store) { return store.manifestsWithProgress(excluding); });
        stored = co_await std::move(reading);
    } catch (...) {
        // Kept until the owner is known: with no owner the answer is an empty list, and the
        // store's error is thrown only to a signed-in caller.
        readError = std::current_exception();
    }
    const std::vector<std::string> codes = projectCodes(stored);
    const auto owner = co_await uploader_->ownerForProjects(codes);
    if (!owner)
        co_return std::vector<VisibleTake>{};
    if (signingOut_ && !at)
        co_return std::vector<VisibleTake>{};
    const SystemTime date = at ? *at : now();
    if (readError)
        std::rethrow_exception(readError);

    // The records decide the polls below: none may be one that an upload or step has replaced meanwhile.
    co_await refreshChanged(stored, watch);
    if (signingOut_ && !at)
        co_return std::vector<VisibleTake>{};
    std::vector<StoredTake> owned;
    for (auto& entry : stored) {
        if (entry.take.owner == *owner)
            owned.push_back(std::move(entry));
    }

    // A take that has waited a day for its note is polled once: the poll may hand it back to the page.
    std::vector<SharedTask<Result>> polls;
    for (const StoredTake& entry : owned) {
        // A few at a time, so the list does not wait for a backlog; a take not polled now stays out of the list
        // until a later poll hands it back.
        if (uploads_.size() >= maxStepsInFlight)
            break;
        const Uuid id = entry.take.id;
        if (uploads_.contains(id) || discarding_.contains(id))
            continue;
        if (!entry.progress || !entry.progress->needsExpiryPoll(date))
            continue;
        auto self = shared_from_this();
        polls.push_back(startContinuation(id, [self, id](CancellationToken token) {
            return self->expiryPoll(id, std::move(token));
        }));
    }
    if (!polls.empty()) {
        // A poll's failure is swallowed so that it does not cost the page the whole list; the
        // take's state is read again below whatever the outcome.
        for (const auto& poll : polls) {
            try {
                co_await poll;
            } catch (...) {
            }
        }
        // The polls can take long enough for the account to change, and the takes were chosen for
        // the earlier owner.
        const auto again = co_await uploader_->ownerForProjects(codes);
        if (!again || *again != *owner)
            co_return std::vector<VisibleTake>{};
        if (signingOut_ && !at)
            co_return std::vector<VisibleTake>{};
    }

    // Newest first; takes with the same start keep the store's order.
    std::stable_sort(owned.begin(), owned.end(), [](const StoredTake& a, const StoredTake& b) {
        return a.take.startedAt > b.take.startedAt;
    });

    // Each take as it is now, read off the main thread: after a poll its manifest must still be the one listed
    // (a poll may have finished or moved the take), and its progress record says how the page sees it.
    std::vector<Uuid> ids;
    // Copied into the read below, which runs on another thread and may outlast this coroutine, so
    // it must not refer to the frame or the bridge.
    std::map<Uuid, MinutesTake> takes;
    for (const StoredTake& entry : owned) {
        ids.push_back(entry.take.id);
        takes.emplace(entry.take.id, entry.take);
    }
    const bool polled = !polls.empty();
    Task<std::vector<std::optional<std::optional<VisibleTake>>>> reading = readTakes<std::optional<VisibleTake>>(
        ids, [takes, polled, measuring, date](const MinutesRecordingStore& store, const Uuid& id) -> std::optional<VisibleTake> {
            const MinutesTake& take = takes.at(id);
            if (polled) {
                std::optional<MinutesTake> current;
                try {
                    current = store.manifest(id);
                } catch (...) {
                }
                // A manifest that is gone or failed to read leaves current empty, which also
                // compares unequal, so such a take is dropped.
                if (current != take)
                    return std::nullopt;
            }
            std::optional<Progress> progress;
            try {
                progress = store.progress(id);
            } catch (...) {
                return VisibleTake{take, VisibleTake::Kind::discardOnly, std::nullopt, std::nullopt};
            }
            if (!progress) {
                VisibleTake unsent{take, VisibleTake::Kind::unsent, std::nullopt, std::nullopt};
                if (measuring) {
                    // Read back with its measured parts; kept only when that succeeds and the manifest is unchanged.
                    std::vector<MinutesSavedTake> saved = store.list({take});
                    if (!saved.empty())
                        unsent.saved = std::move(saved.front());
                }
                return unsent;
            }
            // A record that is not visible at this date belongs to a take still being continued in
            // the background, so the page is not offered it.
            if (progress->isVisible(date))
                return VisibleTake{take, VisibleTake::Kind::fallback, std::move(progress), std::nullopt};
            return std::nullopt;
        });
    const auto classified = co_await std::move(reading);
    if (signingOut_ && !at)
        co_return std::vector<VisibleTake>{};

    std::vector<VisibleTake> visible;
    for (const auto& entry : classified) {
        // The outer optional is empty for a take that changed at every read, the inner one for a
        // take that should not be shown; neither is listed.
        if (entry && *entry)
            visible.push_back(**entry);
    }
    co_return visible;
}

// ---- discard

Task<Json> MinutesBridge::discard(Uuid id)
{
    if (uploads_.contains(id))
        throw bridgeError(busy);
    if (!discarding_.insert(id).second)
        throw bridgeError(busy);
    // Runs after a failed discard too. The extra change notice then merely causes another read,
    // whereas a missed one could leave a listing with a deleted take.
    const ScopeExit done([this, id] {
        discarding_.erase(id);
        noteChanged(id);
    });

    const MinutesSnapshot snapshot = co_await recorder_->minutesSnapshot();
    std::optional<MinutesTake> active;
    if (snapshot.reservedTake && snapshot.reservedTake->id == id)
        active = snapshot.reservedTake;

    std::optional<MinutesTake> manifest;
    std::exception_ptr manifestError;
    try {
        Task<std::optional<MinutesTake>> reading =
            onStoreQueue<std::optional<MinutesTake>>([id](const MinutesRecordingStore& store) { return store.manifest(id); });
        manifest = co_await std::move(reading);
    } catch (...) {
        manifestError = std::current_exception();
    }
    // The recorder's take is preferred, as it may be known there before a manifest can be read.
    // With neither, the code list is empty and an owner is still required.
    const std::optional<MinutesTake> subject = active ? active : manifest;
    std::vector<std::string> codes;
    if (subject)
        codes.push_back(subject->projectCode);
    const auto owner = co_await uploader_->ownerForProjects(codes);
    if (!owner || (subject && subject->owner != *owner))
        throw bridgeError(auth);
    // Thrown after the owner check, so a caller without an owner gets the auth error and not the
    // store's.
    if (manifestError)
        std::rethrow_exception(manifestError);
    if (manifest && manifest->owner != *owner)
        throw bridgeError(auth);

    std::optional<Progress> progress;
    try {
        Task<std::optional<Progress>> reading =
            onStoreQueue<std::optional<Progress>>([id](const MinutesRecordingStore& store) { return store.progress(id); });
        // A failed read leaves progress empty and the discard goes on; otherwise a take with an
        // unreadable record could not be removed.
        progress = co_await std::move(reading);
    } catch (...) {
    }
    // A partly sent take belongs to the background continuation until it is handed back.
    if (progress && !progress->isVisible(now()))
        throw bridgeError(busy);

    // The recorder lets go of the take before its files are discarded. If this call throws, the
    // stored take and its event are left as they were.
    co_await recorder_->discardActiveMinutes(id);
    store_.discard(id);
    co_await recorder_->clearMinutesEvent(id);
    co_return Json(nullptr);
}

// ---- sign-out

Task<Json> MinutesBridge::signOut()
{
    signingOut_ = true;
    const ScopeExit done([this] { signingOut_ = false; });
    // The takes still waiting for a step are read again by the next pass.
    waitingSteps_.clear();
    // Fixed before the first wait, so a take that becomes visible while the sign-out waits is
    // judged by the moment it began.
    const SystemTime signOutTime = now();
    if (starting_)
        starting_->cancel.cancel();
    // The tasks are copied out because entries leave uploads_ as their tasks end, which would
    // break a loop over the map that waits inside.
    std::vector<SharedTask<Result>> running;
    for (auto& [id, entry] : uploads_) {
        entry.cancel.cancel();
        running.push_back(entry.task);
    }
    const std::optional<Uuid> active = co_await recorder_->discardActiveMinutes(std::nullopt);
    // Waits until the cancelled work has ended before anything is listed or discarded, so no
    // upload is still writing a take's record. Their errors, cancellation included, do not stop
    // the sign-out.
    for (const auto& task : running) {
        try {
            co_await task;
        } catch (...) {
        }
    }
    if (active) {
        store_.discard(*active);
        noteChanged(*active);
    }
    // Takes still continuing in the background are not listed, and so they stay.
    const std::vector<VisibleTake> visible = co_await visibleOwnedTakes(std::nullopt, signOutTime, false);
    for (const VisibleTake& entry : visible) {
        store_.discard(entry.take.id);
        noteChanged(entry.take.id);
    }
    co_await recorder_->clearMinutesEvent(std::nullopt);
    co_return Json(nullptr);
}

} // namespace pellomar
