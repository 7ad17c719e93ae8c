#pragma once

// The record of the last stop of a Minutes take, kept by the recorder until the Minutes side clears it; the
// page learns of the stop from its event.

#include "base/Json.h"
#include "vocabulary/MinutesTake.h"

#include <cstdint>
#include <optional>
#include <string>

namespace pellomar {

class MinutesStopped {
public:
    // reason: "size_limit", "encode_error", "interruption_ended_without_resume", or none for an ordinary stop.
    MinutesStopped(MinutesTake take, std::int64_t bytes, double duration, std::optional<std::string> reason);

    const MinutesTake& take() const noexcept { return take_; }
    std::int64_t bytes() const noexcept { return bytes_; }     // the largest part's size
    double duration() const noexcept { return duration_; }     // total seconds
    const std::optional<std::string>& reason() const noexcept { return reason_; }

    // The take's status as an idle snapshot with this stop's duration and bytes, plus "type": "stopped" and,
    // only when there is one, "reason".
    Json event() const;

    bool operator==(const MinutesStopped&) const = default;

private:
    MinutesTake take_;
    std::int64_t bytes_;
    double duration_;
    std::optional<std::string> reason_;
};

} // namespace pellomar
