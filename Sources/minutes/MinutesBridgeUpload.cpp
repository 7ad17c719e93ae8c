// Uploads: one task per take, part 1 from the page, later parts by the record's destination.

#include "minutes/MinutesBridge.h"

#include "vocabulary/MinutesBridgeError.h"

namespace pellomar {

namespace {

using Destination = MinutesUploadProgress::Destination;

MinutesBridgeError bridgeError(MinutesBridgeError::Kind kind)
{
    return MinutesBridgeError(kind);
}

// Takes the value of the first query item whatever its name; an address with no query, or an empty
// one, gives no title.
std::optional<std::string> endpointTitle(const ToolsBridgePolicy::MinutesEndpoint& endpoint)
{
    const auto items = endpoint.components.queryItems();
    if (!items || items->empty())
        return std::nullopt;
    return items->front().value;
}

// The failure is read only once confirmation is ruled out. Both the reason and the status must
// match, so a 404 with another reason doesn't count.
bool isServer404(const MinutesUploadResult& result)
{
    return !result.isConfirmed() && result.failure().reason == "server" && result.failure().status == 404;
}

} // namespace

// Relies on segments in ascending order of number. With parts 1, 2, 3 and `after` 1, part 1 is
// skipped and part 2 returned. With parts 1 and 3, the first number above 1 is 3, not 2, so the
// answer is none: a gap or an empty part stops the sequence rather than being jumped over.
std::optional<MinutesSavedTake::Segment> MinutesBridge::nextPlayablePart(const MinutesSavedTake& saved,
                                                                         std::int64_t after)
{
    for (const auto& segment : saved.segments) {
        if (segment.number <= after)
            continue;
        if (segment.number == after + 1 && segment.duration > 0 && segment.bytes >= 1)
            return segment;
        return std::nullopt;
    }
    return std::nullopt;
}

Task<MinutesSavedTake> MinutesBridge::recoverMeasured(Uuid id)
{
    Task<MinutesSavedTake> reading =
        onStoreQueue<MinutesSavedTake>([id](const MinutesRecordingStore& store) { return store.recover(id, true); });
    co_return co_await std::move(reading);
}

// No `co_await` stands between these checks and the entry that `startContinuation` puts in
// `uploads_`, so a second call for the same take finds it and is refused as busy. The shared task
// also lets the call-prompt send await an upload already running.
Task<MinutesUploadResult> MinutesBridge::upload(Uuid id, ToolsBridgePolicy::MinutesEndpoint endpoint)
{
    if (uploads_.contains(id))
        throw bridgeError(MinutesBridgeError::Kind::busy);
    if (discarding_.contains(id))
        throw bridgeError(MinutesBridgeError::Kind::busy);
    auto self = shared_from_this();
    const SharedTask<Result> task = startContinuation(id, [self, id, endpoint](CancellationToken token) {
        return self->uploadTask(id, endpoint, std::move(token));
    });
    co_return co_await task;
}

Task<MinutesUploadResult> MinutesBridge::uploadTask(Uuid id, ToolsBridgePolicy::MinutesEndpoint endpoint,
                                                    CancellationToken token)
{
    // A take whose id the recorder still has reserved is refused before the store is read.
    const MinutesSnapshot snapshot = co_await recorder_->minutesSnapshot();
    token.throwIfCancelled();
    if (snapshot.reservedID() == id)
        throw bridgeError(MinutesBridgeError::Kind::busy);

    Task<std::optional<MinutesTake>> readingTake =
        onStoreQueue<std::optional<MinutesTake>>([id](const MinutesRecordingStore& store) { return store.manifest(id); });
    const std::optional<MinutesTake> take = co_await std::move(readingTake);
    if (!take)
        throw CallRecorderRecords::Failure(CallRecorderRecords::Failure::Kind::recordingNotFound);
    if (take->projectCode != endpoint.projectCode)
        throw bridgeError(MinutesBridgeError::Kind::invalid);

    Task<std::optional<Progress>> readingProgress =
        onStoreQueue<std::optional<Progress>>([id](const MinutesRecordingStore& store) { return store.progress(id); });
    std::optional<Progress> progress = co_await std::move(readingProgress);
    // No progress record means that no part of the take is recorded as confirmed, so sending
    // begins at part 1.
    if (!progress)
        co_return co_await sendFirstPart(*take, std::move(endpoint), token);

    // Part 1 is on the server: only the owner may go on, and only where the background does not.
    const auto owner = co_await uploader_->ownerForProject(take->projectCode);
    // An owner that can't be determined counts as a mismatch.
    if (!owner || *owner != take->owner)
        co_return Result::auth();
    token.throwIfCancelled();

    // Kept from before the poll, because `resolveFirstPart` changes the destination in `progress`
    // and the branch below must still know that this call did the polling.
    const bool polled = progress->needsExpiryPoll(now());
    if (polled)
        co_await resolveFirstPart(*take, *progress, token);

    // The fallback is written before sending, so it stands even if the send fails. After a
    // confirmed part `sendNextPart` turns it into separate minutes, which lets the background
    // passes take over the rest.
    if (progress->isVisible(now())) {
        progress->destination = Destination::visibleFallback();
        progress->postRetry.reset();
        store_.writeProgress(*progress, id);
        co_return co_await sendNextPart(*take, *progress, token);
    }
    // The expiry poll has just found the note, so this call sends one part to it. In the remaining
    // cases the take belongs to the background and the page is told it is busy.
    if (polled && progress->destination.kind() == Destination::Kind::append)
        co_return co_await sendNextPart(*take, *progress, token);
    throw bridgeError(MinutesBridgeError::Kind::busy);
}

Task<MinutesUploadResult> MinutesBridge::sendFirstPart(MinutesTake take, ToolsBridgePolicy::MinutesEndpoint endpoint,
                                                       CancellationToken token)
{
    Task<MinutesSavedTake> reading = recoverMeasured(take.id);
    const MinutesSavedTake saved = co_await std::move(reading);
    if (saved.segments.empty())
        co_return Result::noAudio();
    const auto& first = saved.segments.front();
    const auto& last = saved.segments.back();
    if (first.number != 1)
        co_return Result::noAudio();
    if (first.bytes > ToolsBridgePolicy::maxRecordingFileBytes)
        co_return Result::tooLarge();
    // Written as a negated comparison so that a duration that is not a number is refused too.
    if (first.bytes <= 0 || !(first.duration > 0))
        co_return Result::noAudio();

    const Result result = co_await uploader_->sendFirst(first, take, endpoint, token);
    token.throwIfCancelled();
    if (!result.isConfirmed())
        co_return result;

    // A take of one part needs no progress record: it is confirmed in the store as a whole.
    if (last.number == 1) {
        try {
            store_.confirm(take.id);
        } catch (const std::exception& error) {
            log_.error("A sent take could not be removed: {}", error.what());
            co_return Result::notRemoved();
        }
    } else {
        // A record that cannot hold the server's id could never be written, and part 1 would go again and
        // again. The confirmation is treated as not received; the server's de-duplication by the client
        // recording id makes the next send safe.
        if (!ToolsBridgePolicy::validMinutesNoteID(result.recordingID())) {
            log_.error("Part 1 of a take was confirmed with a recording id {} that its progress record cannot "
                       "hold; the confirmation is treated as a server failure",
                       Log::Private(result.recordingID()));
            co_return Result::notConfirmed(result.confirmedStatus());
        }
        Progress progress;
        progress.firstRecordingID = result.recordingID();
        progress.title = endpointTitle(endpoint);
        progress.uploadedAt = now();
        // Fixed here for the life of the record: `sendNextPart` finishes the take when it confirms
        // this number and refuses a take whose stored parts go beyond it.
        progress.lastPart = last.number;
        progress.duration = saved.duration();
        progress.largestPartBytes = std::min(saved.bytes(), ToolsBridgePolicy::maxRecordingFileBytes);
        progress.confirmedThrough = 1;
        // With parts 1 and 2 playable the take waits for its note. With parts 1 and 3 there is no
        // part 2 to append, so it goes to the page instead.
        progress.destination =
            nextPlayablePart(saved, 1) ? Destination::awaitingNote() : Destination::visibleFallback();
        if (!confirmParts(take.id, progress, 1))
            co_return Result::notRemoved();
    }
    // Reached only when the confirmation has been stored; the early returns above leave the
    // recorder's event in place.
    co_await recorder_->clearMinutesEvent(take.id);
    co_return result;
}

// Sends at most one part and updates the caller's `progress`, which the loop in `advance` reads to
// choose the next one.
Task<MinutesUploadResult> MinutesBridge::sendNextPart(MinutesTake take, Progress& progress, CancellationToken token)
{
    // Clears parts that an earlier `confirmParts` recorded but failed to remove, before the take
    // is measured.
    store_.removeConfirmedParts(take.id, progress.confirmedThrough);
    Task<MinutesSavedTake> reading = recoverMeasured(take.id);
    const MinutesSavedTake saved = co_await std::move(reading);
    const auto part = nextPlayablePart(saved, progress.confirmedThrough);
    // The empty check must come first, since `back()` needs at least one segment.
    if (saved.segments.empty() || saved.segments.back().number > progress.lastPart || !part)
        co_return recordContinuationFailure(Result::noAudio(), take.id, progress);

    std::optional<Result> sent;
    bool asOwnMinutes = false;
    switch (progress.destination.kind()) {
    case Destination::Kind::append:
        sent = co_await uploader_->sendContinuation(*part, take, progress.destination.noteID(), token);
        break;
    case Destination::Kind::separateMinutes:
    case Destination::Kind::visibleFallback:
        sent = co_await uploader_->sendAsOwnMinutes(*part, take, progress.title, token);
        asOwnMinutes = true;
        break;
    case Destination::Kind::awaitingNote:
        // No back-off is recorded here, as nothing was sent or refused.
        co_return Result::network();
    }
    Result result = *sent;

    // The note is gone: this part and the rest go as minutes of their own.
    if (!asOwnMinutes && isServer404(result)) {
        // Stored before the second send, so if that one fails the next attempt skips the missing
        // note.
        progress.destination = Destination::separateMinutes(false);
        store_.writeProgress(progress, take.id);
        result = co_await uploader_->sendAsOwnMinutes(*part, take, progress.title, token);
        asOwnMinutes = true;
    }
    token.throwIfCancelled();

    if (!result.isConfirmed())
        co_return recordContinuationFailure(result, take.id, progress);

    // The whole take is confirmed, so the record isn't advanced any further.
    if (part->number == progress.lastPart) {
        try {
            store_.confirm(take.id);
        } catch (const std::exception& error) {
            log_.error("A sent take could not be removed: {}", error.what());
            co_return Result::notRemoved();
        }
        co_return result;
    }

    // Once the page has sent one part by hand, the rest continue in the background without expiring.
    if (asOwnMinutes && progress.destination.kind() == Destination::Kind::visibleFallback)
        progress.destination = Destination::separateMinutes(false);
    progress.confirmedThrough = part->number;
    // A confirmed part ends the back-off; a later failure starts a new one with no earlier retry
    // to build on.
    progress.postRetry.reset();
    // Must follow the change to separate minutes above, as it overrides it. If part 2 was sent and
    // part 3 is empty, the take goes back to the page.
    if (!nextPlayablePart(saved, part->number))
        progress.destination = Destination::visibleFallback();
    if (!confirmParts(take.id, progress, part->number))
        co_return Result::notRemoved();
    co_return result;
}

// The record is written before the files go. In the other order, a failed write after removing
// part 2 would leave `confirmedThrough` at 1, and the next search would meet part 3 where it
// expects 2 and find nothing to send. False means that the record was not written and no part was
// removed.
bool MinutesBridge::confirmParts(const Uuid& take, const Progress& progress, std::int64_t partNumber)
{
    try {
        store_.writeProgress(progress, take);
    } catch (const std::exception& error) {
        log_.error("The progress record of a take could not be written: {}", error.what());
        return false;
    }
    try {
        store_.removeConfirmedParts(take, partNumber);
    } catch (...) {
        // Removed again before the next part goes.
    }
    // True even when the removal failed, because the record already keeps the part from being sent
    // again.
    return true;
}

} // namespace pellomar
