#pragma once

#include "prompts/CallActivity.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellomar {

// The known call applications and the rules that turn raw process data into activities.
namespace CallAppTable {

inline constexpr std::string_view legacyID = "legacy-call";

// Bundle identifier -> display name. Built once, safe under concurrent first use.
const std::map<std::string, std::string, std::less<>>& names();

// A running application as the desktop reports it.
struct App {
    std::string bundleID;
    std::optional<std::string> localizedName;

    friend bool operator==(const App&, const App&) = default;
};

// One process that uses audio.
struct Process {
    std::int32_t pid = 0;
    std::int32_t responsiblePID = 0;
    std::optional<std::string> processBundleID;
    std::optional<std::string> responsibleBundleID; // of the application found for the process
    std::optional<std::string> localizedName;       // of the application found for the process

    friend bool operator==(const Process&, const Process&) = default;
};

// The activity one audio process stands for, if any.
std::optional<CallActivity> activity(const Process& process, std::int32_t ownPID, bool inputRunning);

// The coarse estimate used when no process list exists.
std::optional<CallActivity> fallback(bool inputRunning, const std::vector<App>& running,
                                     const std::optional<App>& frontmost);

// Activities in process-list order -> at most one per bundle id (a capturing one is never replaced),
// sorted by bundle id.
std::vector<CallActivity> merged(const std::vector<CallActivity>& inListOrder);

// Linux identity: the row of names() that a process stands for, from its Flatpak application id (which
// decides alone when present) or else the base name of its executable. Rows with no Linux form never match.
std::optional<std::string> linuxBundleID(std::string_view executable,
                                         const std::optional<std::string>& flatpakID);

} // namespace CallAppTable

} // namespace pellomar
