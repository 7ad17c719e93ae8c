/*
 * Creates the record of a Minutes take and converts it between three forms: the struct, the JSON
 * the page sees, and the stored manifest. A start request becomes a take with fresh ids; encoded()
 * writes it through toJson(), and decode() parses the text and hands it to fromJson(), which
 * checks each field it uses and throws MinutesDecodingError on the first bad one. For the page,
 * details() extends identity().
 */
#include "vocabulary/MinutesTake.h"

namespace pellomar {
namespace {

std::string requiredString(const Json& object, std::string_view key)
{
    std::optional<std::string> value = json::asString(json::member(object, key));
    if (!value)
        throw MinutesDecodingError("take.json: \"" + std::string(key) + "\" must be a string");
    // The move is needed because dereferencing the local optional gives an lvalue, which would
    // otherwise be copied.
    return std::move(*value);
}

} // namespace

MinutesTake::MinutesTake(Uuid id, std::string clientRecordingId, std::string projectCode,
                         std::optional<std::string> targetNoteId, std::string meetingDate, SystemTime startedAt,
                         std::string owner)
    : id(id)
    , clientRecordingId(std::move(clientRecordingId))
    , projectCode(std::move(projectCode))
    , targetNoteId(std::move(targetNoteId))
    , meetingDate(std::move(meetingDate))
    , startedAt(startedAt)
    , owner(std::move(owner))
{
}

// The start time goes to seconds since 2001 and back, the same trip it makes through toJson() and
// fromJson(), so precision lost in the manifest is already gone here. If the way back yields no
// time, now is kept as it is.
MinutesTake::MinutesTake(const ToolsBridgePolicy::MinutesStart& options, std::string owner, SystemTime now)
    : id(Uuid::random())
    , clientRecordingId(Uuid::random().lowercased())
    , projectCode(options.projectCode)
    , targetNoteId(options.targetNoteId)
    , meetingDate(options.meetingDate ? *options.meetingDate : ToolsBridgePolicy::minutesDateFormatter().string(now))
    , startedAt(timeFromSecondsSince2001(secondsSince2001(now)).value_or(now))
    , owner(std::move(owner))
{
}

std::string MinutesTake::localId() const
{
    return id.lowercased();
}

Json MinutesTake::identity() const
{
    Json object = Json::object();
    object["localId"] = localId();
    object["clientRecordingId"] = clientRecordingId;
    object["meetingDate"] = meetingDate;
    return object;
}

Json MinutesTake::details() const
{
    Json object = identity();
    object["projectCode"] = projectCode;
    object["targetNoteId"] = targetNoteId ? Json(*targetNoteId) : Json(nullptr);
    // The page gets milliseconds since 1970, while the manifest holds seconds since 2001: the
    // first instant of 2001 UTC is 978307200000 here and 0 in toJson(). The two values must not be
    // swapped.
    object["startedAt"] = millisecondsSince1970(startedAt);
    return object;
}

Json MinutesTake::toJson() const
{
    Json object = Json::object();
    object["id"] = id.uppercased();
    object["clientRecordingId"] = clientRecordingId;
    object["projectCode"] = projectCode;
    if (targetNoteId)
        object["targetNoteId"] = *targetNoteId;
    object["meetingDate"] = meetingDate;
    object["startedAt"] = secondsSince2001(startedAt);
    object["owner"] = owner;
    return object;
}

std::string MinutesTake::encoded() const
{
    return json::dump(toJson());
}

MinutesTake MinutesTake::fromJson(const Json& object)
{
    if (!object.is_object())
        throw MinutesDecodingError("take.json: not an object");
    const std::optional<Uuid> id = Uuid::parse(requiredString(object, "id"));
    if (!id)
        throw MinutesDecodingError("take.json: \"id\" is not a UUID");
    std::string clientRecordingId = requiredString(object, "clientRecordingId");
    std::string projectCode = requiredString(object, "projectCode");
    std::optional<std::string> targetNoteId;
    // Only a present value is type-checked, so a take without a note loads, while a number or
    // object under this key is an error and not "no note".
    if (const json::JsonMember note = json::member(object, "targetNoteId"); note.hasValue()) {
        targetNoteId = json::asString(note);
        if (!targetNoteId)
            throw MinutesDecodingError("take.json: \"targetNoteId\" must be a string");
    }
    std::string meetingDate = requiredString(object, "meetingDate");
    const std::optional<double> seconds = json::asDouble(json::member(object, "startedAt"));
    if (!seconds)
        throw MinutesDecodingError("take.json: \"startedAt\" must be a number");
    // A number can be valid JSON and still lie outside what SystemTime can hold, hence a second
    // check with its own message.
    const std::optional<SystemTime> startedAt = timeFromSecondsSince2001(*seconds);
    if (!startedAt)
        throw MinutesDecodingError("take.json: \"startedAt\" is out of range");
    std::string owner = requiredString(object, "owner");
    return MinutesTake(*id, std::move(clientRecordingId), std::move(projectCode), std::move(targetNoteId),
                       std::move(meetingDate), *startedAt, std::move(owner));
}

MinutesTake MinutesTake::decode(std::string_view bytes)
{
    json::ParseResult parsed = json::parse(bytes, bytes.size());
    if (!parsed)
        throw MinutesDecodingError("take.json: " + parsed.message);
    return fromJson(*parsed.value);
}

} // namespace pellomar
