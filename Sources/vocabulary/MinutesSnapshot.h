#pragma once

// The recorder's view of its Minutes take at one moment, and the status and events the page gets from it.

#include "base/Json.h"
#include "base/Unicode.h"
#include "vocabulary/MinutesStopped.h"
#include "vocabulary/MinutesTake.h"
#include "vocabulary/ToolsBridgePolicy.h"

#include <cstdint>
#include <optional>
#include <string>

namespace pellomar {

struct MinutesSnapshot {
    std::optional<MinutesTake> take;         // only while the recorder records or stops a Minutes take
    std::string state = "idle";              // "idle", "recording" or "stopping"
    double duration = 0;                     // seconds, never negative
    std::int64_t bytes = 0;                  // the largest part file's size
    std::optional<MinutesTake> reservedTake; // the take the recorder holds, whatever its state
    std::optional<MinutesStopped> stopped;   // the last stop not yet cleared

    // Ten minutes before the longest recording.
    static constexpr double nearLimitSeconds = ToolsBridgePolicy::maxRecordingDurationSeconds - 600;

    MinutesSnapshot() = default;
    MinutesSnapshot(std::optional<MinutesTake> take, std::string state, double duration, std::int64_t bytes,
                    std::optional<MinutesTake> reservedTake, std::optional<MinutesStopped> stopped);

    std::optional<Uuid> reservedID() const;
    // The take's details (or {"localId": null}) plus "state", "durationSeconds", "totalBytes", "nearLimit".
    Json value() const;
    // A near-limit warning while recording; else nothing while a take is held; else the stop event, if any.
    Json events() const;

    bool operator==(const MinutesSnapshot&) const = default;
};

} // namespace pellomar
