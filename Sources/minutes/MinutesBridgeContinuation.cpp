// The background continuation: a pass every minute starts one step per due take; a step polls for part 1's note
// while the take waits for it, then sends the remaining parts, and records each refusal as a back-off or a
// hand-back to the page.

#include "minutes/MinutesBridge.h"

#include "base/async/Spawn.h"

#include <algorithm>

namespace pellomar {

namespace {

using Destination = MinutesUploadProgress::Destination;
using FirstPartStatus = MinutesUpload::FirstPartStatus;

// From `date` to the next poll of a take awaiting its note: early in its first minutes, late after them.
SystemTime::duration pollInterval(const MinutesUploadProgress& progress, SystemTime date)
{
    const double waited = std::chrono::duration<double>(date - progress.uploadedAt).count();
    const double seconds =
        waited < MinutesBridge::earlyWindowSeconds ? MinutesBridge::earlyPollSeconds : MinutesBridge::latePollSeconds;
    return std::chrono::duration_cast<SystemTime::duration>(std::chrono::duration<double>(seconds));
}

} // namespace

void MinutesBridge::resumeContinuations()
{
    if (continuationLoop_)
        return;
    CancellationSource cancel;
    continuationLoop_ = cancel;
    spawn(loop(weak_from_this(), sleep_, cancel.token()), "MinutesContinuation");
}

Task<void> MinutesBridge::loop(std::weak_ptr<MinutesBridge> weak, Sleeper sleep, CancellationToken token)
{
    while (!token.isCancelled()) {
        {
            const auto self = weak.lock();
            if (!self)
                co_return;
            Task<std::vector<SharedTask<Result>>> pass = self->startDueContinuations();
            co_await std::move(pass);
        }
        try {
            co_await sleep(loopPeriod, token);
        } catch (...) {
            co_return;
        }
    }
}

Task<std::vector<SharedTask<MinutesUploadResult>>> MinutesBridge::startDueContinuations()
{
    if (signingOut_)
        co_return std::vector<SharedTask<Result>>{};
    // Every manifest and progress record in one walk of the store, off the main thread; no audio is measured.
    ChangeWatch watch(*this);
    std::vector<StoredTake> stored;
    try {
        Task<std::vector<StoredTake>> reading = onStoreQueue<std::vector<StoredTake>>(
            [](const MinutesRecordingStore& store) { return store.manifestsWithProgress(); });
        stored = co_await std::move(reading);
    } catch (const std::exception& error) {
        log_.error("The stored takes could not be listed: {}", error.what());
        co_return std::vector<SharedTask<Result>>{};
    }
    // Takes changed meanwhile are read again: fewer steps start only to find their take no longer due.
    co_await refreshChanged(stored, watch);
    if (signingOut_)
        co_return std::vector<SharedTask<Result>>{};
    const SystemTime date = now();

    const auto gone = [&](const auto& entry) {
        return std::none_of(stored.begin(), stored.end(),
                            [&](const auto& candidate) { return candidate.take.id == entry.first; });
    };
    std::erase_if(nextPoll_, gone);
    std::erase_if(retryBounds_, gone);

    // This read decides which takes get a step; each step reads its take again before it acts.
    std::deque<Uuid> due;
    for (const auto& entry : stored) {
        const Uuid& id = entry.take.id;
        if (uploads_.contains(id) || discarding_.contains(id))
            continue;
        if (!entry.progress || !isDue(id, *entry.progress, date))
            continue;
        due.push_back(id);
    }
    waitingSteps_ = std::move(due);
    co_return startWaitingSteps();
}

std::vector<SharedTask<MinutesUploadResult>> MinutesBridge::startWaitingSteps()
{
    std::vector<SharedTask<Result>> started;
    while (!signingOut_ && uploads_.size() < maxStepsInFlight && !waitingSteps_.empty()) {
        const Uuid id = waitingSteps_.front();
        waitingSteps_.pop_front();
        if (uploads_.contains(id) || discarding_.contains(id))
            continue;
        auto self = shared_from_this();
        started.push_back(startContinuation(id, [self, id](CancellationToken token) {
            return self->dueStep(id, std::move(token));
        }));
    }
    return started;
}

bool MinutesBridge::isDue(const Uuid& id, const Progress& progress, SystemTime date)
{
    if (progress.isVisible(date))
        return false;
    if (progress.postRetry && !retryDue(id, *progress.postRetry, date))
        return false;
    if (progress.destination.kind() != Destination::Kind::awaitingNote || progress.needsExpiryPoll(date))
        return true;
    const auto next = nextPoll_.find(id);
    if (next == nextPoll_.end())
        return true;
    // A poll time set before the wall clock went back waits no longer than one interval from now.
    next->second = std::min(next->second, date + pollInterval(progress, date));
    return next->second <= date;
}

Task<MinutesUploadResult> MinutesBridge::dueStep(Uuid id, CancellationToken token)
{
    Task<std::optional<StoredTake>> reading = readCurrent(id);
    const std::optional<StoredTake> current = co_await std::move(reading);
    token.throwIfCancelled();
    // Gone, unreadable, or no longer due (a step or upload that ended meanwhile sent, refused or handed it back):
    // nothing is sent.
    const SystemTime date = now();
    if (!current || !current->progress || !isDue(id, *current->progress, date))
        co_return Result::network();
    if (current->progress->destination.kind() == Destination::Kind::awaitingNote)
        nextPoll_[id] = date + pollInterval(*current->progress, date);
    co_return co_await advance(current->take, *current->progress, std::move(token));
}

SharedTask<MinutesUploadResult> MinutesBridge::startContinuation(Uuid id,
                                                                std::function<Task<Result>(CancellationToken)> run)
{
    CancellationSource cancel;
    const std::uint64_t generation = ++generation_;
    // A shared task starts from the loop, so the entry below exists before the body first runs.
    SharedTask<Result> task(tracked(shared_from_this(), id, generation, run(cancel.token())));
    uploads_[id] = Running{task, cancel, generation};
    return task;
}

Task<MinutesUploadResult> MinutesBridge::tracked(std::shared_ptr<MinutesBridge> self, Uuid id,
                                                 std::uint64_t generation, Task<Result> body)
{
    std::optional<Result> result;
    std::exception_ptr error;
    try {
        result = co_await std::move(body);
    } catch (...) {
        error = std::current_exception();
    }
    const auto entry = self->uploads_.find(id);
    if (entry != self->uploads_.end() && entry->second.generation == generation)
        self->uploads_.erase(entry);
    self->noteChanged(id);
    // A slot is free: the next waiting take goes now, not at the next pass.
    self->startWaitingSteps();
    if (error)
        std::rethrow_exception(error);
    co_return std::move(*result);
}

Task<MinutesUploadResult> MinutesBridge::advance(MinutesTake take, Progress progress, CancellationToken token)
{
    const auto owner = co_await uploader_->ownerForProject(take.projectCode);
    const bool ownerMatches = owner && *owner == take.owner;
    token.throwIfCancelled();

    if (progress.destination.kind() == Destination::Kind::awaitingNote) {
        if (ownerMatches)
            store_.removeConfirmedParts(take.id, progress.confirmedThrough);
        else if (!progress.needsExpiryPoll(now()))
            co_return Result::auth();
        // An expired take is polled even for another user, so it can still be handed back.
        co_await resolveFirstPart(take, progress, token);
        if (progress.destination.kind() == Destination::Kind::awaitingNote)
            co_return Result::network();
        if (!ownerMatches)
            co_return Result::auth();
    } else if (!ownerMatches) {
        co_return Result::auth();
    }
    token.throwIfCancelled();
    if (progress.isVisible(now()))
        co_return Result::network();

    for (;;) {
        const std::int64_t number = progress.confirmedThrough + 1;
        const std::int64_t lastPart = progress.lastPart;
        const Result result = co_await sendNextPart(take, progress, token);
        if (!result.isConfirmed() || number == lastPart)
            co_return result;
        token.throwIfCancelled();
        if (progress.isVisible(now()))
            co_return Result::network();
    }
}

Task<MinutesUploadResult> MinutesBridge::expiryPoll(Uuid id, CancellationToken token)
{
    Task<std::optional<StoredTake>> reading = readCurrent(id);
    std::optional<StoredTake> current = co_await std::move(reading);
    token.throwIfCancelled();
    if (current && current->progress && current->progress->needsExpiryPoll(now()))
        co_await resolveFirstPart(current->take, *current->progress, token);
    co_return Result::network();
}

Task<void> MinutesBridge::resolveFirstPart(MinutesTake take, Progress& progress, CancellationToken token)
{
    const FirstPartStatus status = co_await uploader_->pollFirstPart(progress.firstRecordingID, take, token);
    token.throwIfCancelled();
    switch (status.kind()) {
    case FirstPartStatus::Kind::ready:
        progress.destination = Destination::append(status.noteID());
        break;
    case FirstPartStatus::Kind::failedOrGone:
        progress.destination = Destination::separateMinutes(true);
        break;
    case FirstPartStatus::Kind::waiting:
        if (!progress.isExpired(now()))
            co_return;
        // A day without a note: the page sends the rest by hand.
        progress.destination = Destination::visibleFallback();
        break;
    }
    store_.writeProgress(progress, take.id);
}

bool MinutesBridge::retryDue(const Uuid& id, const Progress::PostRetry& retry, SystemTime date)
{
    SystemTime due = retry.notBefore;
    const auto bound = retryBounds_.find(id);
    if (bound != retryBounds_.end() && bound->second.first == retry.notBefore)
        due = std::min(due, bound->second.second);
    const auto& delays = Progress::PostRetry::delays;
    const auto index = static_cast<std::size_t>(std::clamp<std::int64_t>(retry.delayIndex, 0, delays.size() - 1));
    const SystemTime latest =
        date + std::chrono::duration_cast<SystemTime::duration>(std::chrono::duration<double>(delays[index]));
    if (due > latest) {
        due = latest;
        retryBounds_[id] = {retry.notBefore, due};
    }
    return due <= date;
}

MinutesUploadResult MinutesBridge::recordContinuationFailure(Result result, const Uuid& id, Progress& progress)
{
    if (result.requiresOwnerAction()) {
        progress.destination = Destination::visibleFallback();
        progress.postRetry.reset();
        store_.writeProgress(progress, id);
        return result;
    }
    if (progress.isVisible(now()))
        return result;
    progress.postRetry = Progress::PostRetry::after(progress.postRetry, now());
    store_.writeProgress(progress, id);
    return result;
}

} // namespace pellomar
