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
    std::vector<SharedTask<Result>> started;
    if (signingOut_)
        co_return started;
    // Every manifest and progress record in one walk of the store, off the main thread; no audio is measured.
    ChangeWatch watch(*this);
    std::vector<StoredTake> stored;
    try {
        Task<std::vector<StoredTake>> reading = onStoreQueue<std::vector<StoredTake>>(
            [](const MinutesRecordingStore& store) { return store.manifestsWithProgress(); });
        stored = co_await std::move(reading);
    } catch (const std::exception& error) {
        log_.error("The stored takes could not be listed: {}", error.what());
        co_return started;
    }
    // A step must never start from a record that a step or upload ending meanwhile has replaced.
    co_await refreshChanged(stored, watch);
    if (signingOut_)
        co_return started;
    const SystemTime date = now();

    const auto gone = [&](const auto& entry) {
        return std::none_of(stored.begin(), stored.end(),
                            [&](const auto& candidate) { return candidate.take.id == entry.first; });
    };
    std::erase_if(nextPoll_, gone);
    std::erase_if(retryBounds_, gone);

    for (const auto& entry : stored) {
        // A few at a time: the takes not started stay due, and a later pass starts them.
        if (uploads_.size() >= maxStepsInFlight)
            break;
        const MinutesTake& take = entry.take;
        const std::optional<Progress>& progress = entry.progress; // none also when it cannot be read
        if (uploads_.contains(take.id) || discarding_.contains(take.id))
            continue;
        if (!progress || progress->isVisible(date))
            continue;
        if (progress->postRetry && !retryDue(take.id, *progress->postRetry, date))
            continue;
        const bool awaiting = progress->destination.kind() == Destination::Kind::awaitingNote;
        const double interval =
            elapsed(progress->uploadedAt, date) < earlyWindowSeconds ? earlyPollSeconds : latePollSeconds;
        const SystemTime nextPollAt =
            date + std::chrono::duration_cast<SystemTime::duration>(std::chrono::duration<double>(interval));
        if (awaiting && !progress->needsExpiryPoll(date)) {
            const auto next = nextPoll_.find(take.id);
            if (next != nextPoll_.end()) {
                // A poll time set before the wall clock went back waits no longer than one interval from now.
                next->second = std::min(next->second, nextPollAt);
                if (next->second > date)
                    continue;
            }
        }
        if (awaiting)
            nextPoll_[take.id] = nextPollAt;
        auto self = shared_from_this();
        started.push_back(startContinuation(take.id, [self, take, record = *progress](CancellationToken token) {
            return self->advance(take, record, std::move(token));
        }));
    }
    co_return started;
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

Task<MinutesUploadResult> MinutesBridge::pollOnly(MinutesTake take, Progress progress, CancellationToken token)
{
    co_await resolveFirstPart(take, progress, token);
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
