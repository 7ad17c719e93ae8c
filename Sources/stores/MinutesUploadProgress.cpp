/*
 * Turns the progress record of a partly sent take into JSON text and back, and answers questions
 * of validity, expiry and visibility about it. Reading goes from decode through fromJson, which
 * hands the nested objects to Destination and PostRetry; writing takes the same path in reverse
 * from encoded. Reading checks presence and types but not ranges, so a decoded record must still
 * pass valid() before its numbers are relied on. No clock is read here: callers pass in the
 * current time.
 */
#include "stores/MinutesUploadProgress.h"

#include "stores/MinutesRecordingStore.h"
#include "vocabulary/ToolsBridgePolicy.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

namespace pellomar {
namespace {

using Destination = MinutesUploadProgress::Destination;
using PostRetry = MinutesUploadProgress::PostRetry;

// Both directions use this table, so a key is written just as it is read. A Kind without a row
// would be written as an empty object, which fromJson refuses.
constexpr std::array<std::pair<std::string_view, Destination::Kind>, 4> destinationKeys{{
    {"awaitingNote", Destination::Kind::awaitingNote},
    {"append", Destination::Kind::append},
    {"separateMinutes", Destination::Kind::separateMinutes},
    {"visibleFallback", Destination::Kind::visibleFallback},
}};

// Never returns, so the callers below may use an optional or a pointer right after the check that
// calls it.
[[noreturn]] void fail(const std::string& message)
{
    throw MinutesDecodingError("upload-progress.json: " + message);
}

std::int64_t requiredInteger(const Json& object, std::string_view key)
{
    const std::optional<std::int64_t> value = json::asInt64(json::member(object, key));
    if (!value)
        fail("\"" + std::string(key) + "\" must be an integer");
    return *value;
}

double requiredNumber(const Json& object, std::string_view key)
{
    const std::optional<double> value = json::asDouble(json::member(object, key));
    if (!value)
        fail("\"" + std::string(key) + "\" must be a number");
    return *value;
}

// Dates are stored as seconds since 2001. Two things are refused: a value that is not a number,
// and a number that cannot be turned into a SystemTime.
SystemTime requiredDate(const Json& object, std::string_view key)
{
    const std::optional<SystemTime> value = timeFromSecondsSince2001(requiredNumber(object, key));
    if (!value)
        fail("\"" + std::string(key) + "\" is not a date");
    return *value;
}

// In seconds as doubles: the difference of two nanosecond time points far apart would overflow.
double secondsBetween(SystemTime from, SystemTime to)
{
    return secondsSince2001(to) - secondsSince2001(from);
}

} // namespace

// ---- Destination

Destination Destination::append(std::string noteID)
{
    // The id is taken as given; MinutesUploadProgress::valid() is where it is checked.
    Destination destination(Kind::append);
    destination.noteID_ = std::move(noteID);
    return destination;
}

Destination Destination::separateMinutes(bool expireIfUnsent)
{
    Destination destination(Kind::separateMinutes);
    destination.expireIfUnsent_ = expireIfUnsent;
    return destination;
}

Json Destination::toJson() const
{
    // Stays an empty object for awaitingNote and visibleFallback, because fromJson demands an
    // object as the value of every kind.
    Json payload = Json::object();
    if (kind_ == Kind::append)
        payload["noteID"] = noteID_;
    else if (kind_ == Kind::separateMinutes)
        payload["expireIfUnsent"] = expireIfUnsent_;
    Json object = Json::object();
    // Each kind has one row, so the payload is moved at most once.
    for (const auto& [key, kind] : destinationKeys) {
        if (kind == kind_)
            object[std::string(key)] = std::move(payload);
    }
    return object;
}

Destination Destination::fromJson(const Json& value)
{
    if (!value.is_object())
        fail("\"destination\" must be an object");
    const Json* payload = nullptr;
    Kind kind = Kind::awaitingNote;
    int found = 0;
    for (const auto& [key, candidate] : destinationKeys) {
        if (const json::JsonMember member = json::member(value, key); !member.isAbsent()) {
            payload = member.get();
            kind = candidate;
            ++found;
        }
    }
    // Must come before payload is used, which is still null when no key matched. An object with
    // both "append" and "awaitingNote" counts 2 and is refused too, since neither could be
    // preferred.
    if (found != 1)
        throw MinutesDecodingError("Invalid number of keys found, expected one.");
    if (!payload->is_object())
        fail("the destination's value must be an object");
    switch (kind) {
    case Kind::awaitingNote:
        return awaitingNote();
    case Kind::visibleFallback:
        return visibleFallback();
    case Kind::append: {
        std::optional<std::string> noteID = json::asString(json::member(*payload, "noteID"));
        if (!noteID)
            fail("\"noteID\" must be a string");
        return append(std::move(*noteID));
    }
    case Kind::separateMinutes: {
        const std::optional<bool> expire = json::asBool(json::member(*payload, "expireIfUnsent"));
        if (!expire)
            fail("\"expireIfUnsent\" must be a Boolean");
        return separateMinutes(*expire);
    }
    }
    fail("unknown destination");
}

// ---- PostRetry

PostRetry PostRetry::after(const std::optional<PostRetry>& previous, SystemTime now)
{
    const std::int64_t last = static_cast<std::int64_t>(delays.size()) - 1;
    std::int64_t index = 0;
    // The comparison comes before the addition because a decoded index may be any 64-bit integer:
    // the largest one would overflow on + 1, and a negative one is raised to 0. With no previous
    // retry the wait is 60 seconds; after index 2 it is index 3, 480 seconds; index 6 stays at 6,
    // 3,600 seconds.
    if (previous)
        index = previous->delayIndex >= last ? last : std::max<std::int64_t>(previous->delayIndex + 1, 0);
    PostRetry retry;
    retry.delayIndex = index;
    // Counted from now and not from the previous notBefore, so time already waited is not
    // credited.
    retry.notBefore = now + std::chrono::duration_cast<SystemTime::duration>(
                                std::chrono::duration<double>(delays[static_cast<std::size_t>(retry.delayIndex)]));
    return retry;
}

bool PostRetry::valid() const
{
    // A SystemTime is always finite; one that JSON could not carry fails to decode instead.
    return delayIndex >= 0 && delayIndex < static_cast<std::int64_t>(delays.size());
}

Json PostRetry::toJson() const
{
    Json object = Json::object();
    object["delayIndex"] = delayIndex;
    object["notBefore"] = secondsSince2001(notBefore);
    return object;
}

PostRetry PostRetry::fromJson(const Json& value)
{
    if (!value.is_object())
        fail("\"postRetry\" must be an object");
    PostRetry retry;
    retry.delayIndex = requiredInteger(value, "delayIndex");
    retry.notBefore = requiredDate(value, "notBefore");
    return retry;
}

// ---- MinutesUploadProgress

bool MinutesUploadProgress::valid() const
{
    using namespace ToolsBridgePolicy;
    // At least one part must remain: confirmedThrough 3 with lastPart 4 passes, 4 with 4 does not,
    // so lastPart is never below 2. The upper limit is the store's highest segment number. The
    // note id is checked for append alone, as the other kinds leave it empty.
    return validMinutesNoteID(firstRecordingID)
        && (!title || validMinutesTitle(*title))
        && confirmedThrough >= 1 && lastPart > confirmedThrough && lastPart <= MinutesRecordingStore::maxSegmentNumber
        && duration > 0 && std::isfinite(duration) // NaN fails the first
        && largestPartBytes >= 1 && largestPartBytes <= maxRecordingFileBytes
        && (destination.kind() != Destination::Kind::append || validMinutesNoteID(destination.noteID()))
        && (!postRetry || postRetry->valid());
}

bool MinutesUploadProgress::isExpired(SystemTime now) const
{
    // Exactly 86,400 seconds counts as expired. An uploadedAt later than now gives a negative
    // difference, so a clock set back delays expiry and never brings it forward.
    return secondsBetween(uploadedAt, now) >= expirySeconds;
}

bool MinutesUploadProgress::needsExpiryPoll(SystemTime now) const
{
    return destination.kind() == Destination::Kind::awaitingNote && isExpired(now);
}

bool MinutesUploadProgress::isVisible(SystemTime now) const
{
    switch (destination.kind()) {
    case Destination::Kind::visibleFallback:
        return true;
    case Destination::Kind::separateMinutes:
        // This answer can change through the passing of time alone, with no new record written.
        return destination.expireIfUnsent() && isExpired(now);
    case Destination::Kind::awaitingNote:
    case Destination::Kind::append:
        // An expired awaitingNote take still stays hidden; needsExpiryPoll reports it, and it
        // shows up only once its destination has changed.
        return false;
    }
    return false;
}

Json MinutesUploadProgress::toJson() const
{
    Json object = Json::object();
    object["firstRecordingID"] = firstRecordingID;
    // Left out when there is none, as postRetry is below; fromJson then leaves the optional empty.
    if (title)
        object["title"] = *title;
    object["uploadedAt"] = secondsSince2001(uploadedAt);
    object["lastPart"] = lastPart;
    object["duration"] = duration;
    object["largestPartBytes"] = largestPartBytes;
    object["confirmedThrough"] = confirmedThrough;
    object["destination"] = destination.toJson();
    if (postRetry)
        object["postRetry"] = postRetry->toJson();
    return object;
}

std::string MinutesUploadProgress::encoded() const
{
    return json::encode(toJson());
}

MinutesUploadProgress MinutesUploadProgress::fromJson(const Json& object)
{
    if (!object.is_object())
        fail("not an object");
    MinutesUploadProgress progress;
    std::optional<std::string> first = json::asString(json::member(object, "firstRecordingID"));
    if (!first)
        fail("\"firstRecordingID\" must be a string");
    progress.firstRecordingID = std::move(*first);
    // A missing title is fine, but one of the wrong type fails the whole record and is not
    // silently dropped.
    if (const json::JsonMember title = json::member(object, "title"); title.hasValue()) {
        progress.title = json::asString(title);
        if (!progress.title)
            fail("\"title\" must be a string");
    }
    progress.uploadedAt = requiredDate(object, "uploadedAt");
    progress.lastPart = requiredInteger(object, "lastPart");
    progress.duration = requiredNumber(object, "duration");
    progress.largestPartBytes = requiredInteger(object, "largestPartBytes");
    progress.confirmedThrough = requiredInteger(object, "confirmedThrough");
    const json::JsonMember destination = json::member(object, "destination");
    if (destination.isAbsent())
        fail("\"destination\" is missing");
    progress.destination = Destination::fromJson(*destination);
    if (const json::JsonMember retry = json::member(object, "postRetry"); retry.hasValue())
        progress.postRetry = PostRetry::fromJson(*retry);
    return progress;
}

MinutesUploadProgress MinutesUploadProgress::decode(std::string_view bytes)
{
    // The limit passed is the text's own length, so size is no ground for refusal here; the caller
    // has to bound what it reads.
    json::ParseResult parsed = json::parse(bytes, bytes.size());
    if (!parsed)
        fail(parsed.message);
    return fromJson(*parsed.value);
}

} // namespace pellomar
