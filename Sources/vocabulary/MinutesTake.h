#pragma once

// One Minutes take: a meeting recorded for one project, kept as numbered segment files until every part is
// uploaded. The record is fixed when the take starts and is stored beside its parts as "take.json".

#include "base/Json.h"
#include "base/Unicode.h"
#include "vocabulary/ToolsBridgePolicy.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pellomar {

// A Minutes JSON file that does not decode: a missing or mistyped key, a bad id or date, or broken JSON.
class MinutesDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct MinutesTake {
    Uuid id;                                 // its lower-case text names the take's folder
    std::string clientRecordingId;           // lower-case UUID text the uploads identify the take by
    std::string projectCode;
    std::optional<std::string> targetNoteId; // the existing note the take is meant for
    std::string meetingDate;                 // "yyyy-MM-dd"
    SystemTime startedAt;
    std::string owner;                       // owner key of the signed-in user who started it

    MinutesTake() = default;
    MinutesTake(Uuid id, std::string clientRecordingId, std::string projectCode,
                std::optional<std::string> targetNoteId, std::string meetingDate, SystemTime startedAt,
                std::string owner);
    // A new take for a start request that the bridge policy has already validated: fresh ids, the request's
    // meeting date or else today's in London. startedAt keeps only what "take.json" can store, so the take
    // reads back from its manifest equal to itself.
    MinutesTake(const ToolsBridgePolicy::MinutesStart& options, std::string owner, SystemTime now);

    // The id as lower-case canonical text.
    std::string localId() const;
    // {"localId", "clientRecordingId", "meetingDate"}
    Json identity() const;
    // identity plus "projectCode", "targetNoteId" (string or null) and "startedAt" (ms since 1970).
    Json details() const;

    // The manifest: compact, "id" in upper case, no "targetNoteId" key without one, dates as seconds since 2001.
    Json toJson() const;
    std::string encoded() const;
    // Any key order, other keys ignored, "id" in either case, "targetNoteId" null or absent for none.
    // Throws MinutesDecodingError.
    static MinutesTake fromJson(const Json& object);
    static MinutesTake decode(std::string_view bytes);

    bool operator==(const MinutesTake&) const = default;
};

} // namespace pellomar
