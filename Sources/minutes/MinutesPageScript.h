#pragma once

// The source of window.plMinutesRecorder, the page's Minutes recorder (Resources/scripts/minutes-recorder.js),
// with the web application's origin, the bridge's frame token and its timers written in.

#include "base/DeploymentConfig.h"

#include <chrono>
#include <string>
#include <string_view>

namespace pellomar::MinutesPageScript {

struct Timers {
    std::chrono::milliseconds callTimeout{120'000};   // every action but the upload
    std::chrono::milliseconds uploadTimeout{930'000}; // "minutesUpload"
    std::chrono::milliseconds pollDelay{1'000};       // between the end of one watch poll and the next
};

// `frameToken` is the bridge's proof of a main-frame message (ToolsBridge); it is written in as a string.
std::string source(const DeploymentConfig& config, std::string_view frameToken, const Timers& timers = {});

} // namespace pellomar::MinutesPageScript
