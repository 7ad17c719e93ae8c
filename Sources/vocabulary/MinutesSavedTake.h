#pragma once

// A take read back from the take store: its manifest and the segment files found beside it, each measured.

#include "base/Json.h"
#include "vocabulary/MinutesTake.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace pellomar {

struct MinutesSavedTake {
    struct Segment {
        std::filesystem::path url;
        std::int64_t number = 0; // from the file name, 1 to 99,999,999
        std::int64_t bytes = 0;
        double duration = 0;     // seconds of playable audio; 0 when not measured or unreadable

        bool operator==(const Segment&) const = default;
    };

    MinutesTake take;
    std::vector<Segment> segments; // ascending by number

    // The largest segment's size, not the sum: what one upload must carry. 0 without segments.
    std::int64_t bytes() const;
    // The sum of the segments' durations.
    double duration() const;
    // At least one segment, and every segment has bytes and a duration above 0.
    bool playable() const;
    // A row of the page's list of unsent takes: details plus "durationSeconds" and "totalBytes".
    Json summary() const;
    // The page's reply to a stop: identity plus "bytes", "durationSeconds" and "playable".
    Json stopResult() const;

    bool operator==(const MinutesSavedTake&) const = default;
};

} // namespace pellomar
