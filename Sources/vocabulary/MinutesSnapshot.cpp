/*
 * Holds one state of Minutes recording as plain values and renders it for the page: value() gives
 * the full state, and events() a list of at most one event.
 */
#include "vocabulary/MinutesSnapshot.h"

namespace pellomar {

MinutesSnapshot::MinutesSnapshot(std::optional<MinutesTake> take, std::string state, double duration,
                                 std::int64_t bytes, std::optional<MinutesTake> reservedTake,
                                 std::optional<MinutesStopped> stopped)
    : take(std::move(take))
    , state(std::move(state))
    , duration(duration)
    , bytes(bytes)
    , reservedTake(std::move(reservedTake))
    , stopped(std::move(stopped))
{
}

std::optional<Uuid> MinutesSnapshot::reservedID() const
{
    if (!reservedTake)
        return std::nullopt;
    return reservedTake->id;
}

Json MinutesSnapshot::value() const
{
    // Without a take, "localId" is still sent, as null.
    Json object = take ? take->details() : Json::object({{"localId", nullptr}});
    object["state"] = state;
    object["durationSeconds"] = duration;
    object["totalBytes"] = bytes;
    object["nearLimit"] = duration >= nearLimitSeconds;
    return object;
}

Json MinutesSnapshot::events() const
{
    Json list = Json::array();
    // The warning takes precedence over a stop event and, unlike "nearLimit", needs the recording
    // state. Nothing is marked as sent, so asking again repeats it.
    if (state == "recording" && duration >= nearLimitSeconds) {
        Json warning = value();
        warning["type"] = "warning";
        warning["reason"] = "near_limit";
        list.push_back(std::move(warning));
    } else if (!take && stopped) {
        list.push_back(stopped->event());
    }
    return list;
}

} // namespace pellomar
