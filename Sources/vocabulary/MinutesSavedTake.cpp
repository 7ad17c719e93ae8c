/*
 * Derives a saved take's figures from its segments on each call and merges them into the take's
 * JSON for the page. The same size appears as "totalBytes" in summary() but as "bytes" in
 * stopResult().
 */
#include "vocabulary/MinutesSavedTake.h"

#include <algorithm>

namespace pellomar {

std::int64_t MinutesSavedTake::bytes() const
{
    std::int64_t largest = 0;
    for (const Segment& segment : segments)
        largest = std::max(largest, segment.bytes);
    return largest;
}

double MinutesSavedTake::duration() const
{
    double total = 0;
    for (const Segment& segment : segments)
        total += segment.duration;
    return total;
}

bool MinutesSavedTake::playable() const
{
    // all_of is true for an empty list, so emptiness is tested separately.
    return !segments.empty() && std::all_of(segments.begin(), segments.end(), [](const Segment& segment) {
        return segment.bytes > 0 && segment.duration > 0;
    });
}

Json MinutesSavedTake::summary() const
{
    Json object = take.details();
    object["durationSeconds"] = duration();
    object["totalBytes"] = bytes();
    return object;
}

Json MinutesSavedTake::stopResult() const
{
    Json object = take.identity();
    object["bytes"] = bytes();
    object["durationSeconds"] = duration();
    object["playable"] = playable();
    return object;
}

} // namespace pellomar
