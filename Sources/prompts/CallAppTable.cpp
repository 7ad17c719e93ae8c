/*
 * Matches processes and running applications against one fixed table of call applications and
 * turns them into CallActivity values. activity() handles a single process, fallback() makes an
 * estimate from the microphone state and the running applications, and merged() reduces a list to
 * one entry per bundle id. linuxBundleID() translates Linux names into the table's keys.
 */
#include "prompts/CallAppTable.h"

#include <algorithm>
#include <utility>

namespace pellomar::CallAppTable {

const std::map<std::string, std::string, std::less<>>& names()
{
    // std::less<> lets find() take a string_view without building a string.
    static const std::map<std::string, std::string, std::less<>> table{
        {"us.zoom.xos", "Zoom"},
        {"com.microsoft.teams2", "Microsoft Teams"},
        {"com.microsoft.teams", "Microsoft Teams"},
        {"com.apple.FaceTime", "FaceTime"},
        {"com.google.Chrome", "Google Chrome"},
        {"com.apple.Safari", "Safari"},
        {"com.microsoft.edgemac", "Microsoft Edge"},
        {"company.thebrowser.Browser", "Arc"},
        {"org.mozilla.firefox", "Firefox"},
    };
    return table;
}

namespace {

bool isKnown(std::string_view bundleID)
{
    return names().find(bundleID) != names().end();
}

// Requires a known id: the result of find() is dereferenced unchecked, so callers test isKnown()
// first.
const std::string& displayName(std::string_view bundleID)
{
    return names().find(bundleID)->second;
}

} // namespace

std::optional<CallActivity> activity(const Process& process, std::int32_t ownPID, bool inputRunning)
{
    // Leaves out the caller's own capture, whether made by its own process or by one it is
    // responsible for.
    if (process.pid <= 0 || process.pid == ownPID || process.responsiblePID == ownPID)
        return std::nullopt;
    // The responsible application wins, so a helper's capture is reported under its browser or client.
    const std::optional<std::string>& bundleID =
        process.responsibleBundleID ? process.responsibleBundleID : process.processBundleID;
    // An unknown responsible application ends the search; the process's own id is not tried
    // instead.
    if (!bundleID || !isKnown(*bundleID))
        return std::nullopt;
    // The argument of value_or() is evaluated even when a localized name is present, so
    // displayName() relies on the isKnown() test above.
    return CallActivity{*bundleID, process.localizedName.value_or(displayName(*bundleID)), inputRunning, false};
}

std::optional<CallActivity> fallback(bool inputRunning, const std::vector<App>& running,
                                     const std::optional<App>& frontmost)
{
    if (!inputRunning)
        return std::nullopt;
    const auto runs = [&](std::string_view bundleID) {
        return std::any_of(running.begin(), running.end(), [&](const App& app) { return app.bundleID == bundleID; });
    };
    if (std::none_of(running.begin(), running.end(), [](const App& app) { return isKnown(app.bundleID); }))
        return std::nullopt;
    // The frontmost application is named only when it is also in the running list; otherwise the
    // estimate stays nameless. Either way the estimate flag makes detectionID() return the shared
    // key.
    if (frontmost && isKnown(frontmost->bundleID) && runs(frontmost->bundleID))
        return CallActivity{frontmost->bundleID, frontmost->localizedName.value_or(displayName(frontmost->bundleID)),
                            true, true};
    return CallActivity{std::string(legacyID), "Call", true, true};
}

std::vector<CallActivity> merged(const std::vector<CallActivity>& inListOrder)
{
    std::map<std::string, CallActivity, std::less<>> held; // ordered by bundle id
    for (const CallActivity& next : inListOrder) {
        // An entry is replaced until one with the microphone in use arrives, and that one stays:
        // for the same id, off, on, off keeps the second, while off, off keeps the last.
        auto found = held.find(next.bundleID);
        if (found == held.end())
            held.emplace(next.bundleID, next);
        else if (!found->second.microphoneInUse)
            found->second = next;
    }
    std::vector<CallActivity> result;
    result.reserve(held.size());
    for (auto& [key, value] : held)
        result.push_back(std::move(value));
    return result;
}

std::optional<std::string> linuxBundleID(std::string_view executable, const std::optional<std::string>& flatpakID)
{
    // Only the rows whose application ships for Linux; the others cannot be running here.
    static const std::map<std::string, std::string, std::less<>> byFlatpak{
        {"us.zoom.Zoom", "us.zoom.xos"},
        {"com.microsoft.Teams", "com.microsoft.teams"},
        {"com.google.Chrome", "com.google.Chrome"},
        {"com.microsoft.Edge", "com.microsoft.edgemac"},
        {"org.mozilla.firefox", "org.mozilla.firefox"},
    };
    static const std::map<std::string, std::string, std::less<>> byExecutable{
        {"zoom", "us.zoom.xos"},
        {"teams", "com.microsoft.teams"},
        {"chrome", "com.google.Chrome"},
        {"msedge", "com.microsoft.edgemac"},
        {"firefox", "org.mozilla.firefox"},
        {"firefox-bin", "org.mozilla.firefox"},
        {"firefox-esr", "org.mozilla.firefox"},
    };
    const auto lookUp = [](const auto& table, std::string_view key) -> std::optional<std::string> {
        auto found = table.find(key);
        if (found == table.end())
            return std::nullopt;
        return found->second;
    };
    // A Flatpak id decides alone: an unlisted one gives nothing even when the executable is
    // "firefox".
    if (flatpakID)
        return lookUp(byFlatpak, *flatpakID);
    return lookUp(byExecutable, executable);
}

} // namespace pellomar::CallAppTable
