/*
 * Builds the stop event by running the stopped take through an idle MinutesSnapshot, so its status
 * keys come from the same value() as the page's status.
 */
#include "vocabulary/MinutesStopped.h"

#include "vocabulary/MinutesSnapshot.h"

namespace pellomar {

MinutesStopped::MinutesStopped(MinutesTake take, std::int64_t bytes, double duration, std::optional<std::string> reason)
    : take_(std::move(take)), bytes_(bytes), duration_(duration), reason_(std::move(reason))
{
}

Json MinutesStopped::event() const
{
    const MinutesSnapshot snapshot(take_, "idle", duration_, bytes_, std::nullopt, std::nullopt);
    Json object = snapshot.value();
    object["type"] = "stopped";
    // An ordinary stop leaves the key out rather than sending null.
    if (reason_)
        object["reason"] = *reason_;
    return object;
}

} // namespace pellomar
