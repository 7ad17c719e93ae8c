#pragma once

// The device calendar reader: three replaceable functions (the raw fetch, the access state and the permission
// prompt) behind DeviceCalendarReading. Its defaults read Evolution Data Server, the desktop's calendar store.
// Linux asks no per-application calendar permission, so the application keeps its own consent in the settings:
// "undetermined" until the user answers the consent dialog, then "granted" or "denied"; with no reachable
// calendar registry the access is "restricted".

#include "base/SettingsStore.h"
#include "studio/DeviceCalendarReading.h"

#include <memory>
#include <vector>

namespace pellomar {

class CalendarConsentPrompt;

class EventKitCalendarReader final : public DeviceCalendarReading {
public:
    // (fromMs, toMs, excluded calendar match keys) -> occurrences, awaited from the reader's caller; what blocks
    // runs on the calendar store's workers.
    using RawFetch = std::function<Task<std::vector<DeviceCalendarOccurrence>>(std::int64_t, std::int64_t,
                                                                               std::set<std::string>)>;
    // The access state; any thread. Called on the calendar store's workers.
    using Status = std::function<DeviceCalendarAccess()>;
    // Main thread: shows the permission prompt and calls the completion (from any thread) once answered.
    using StartPrompt = std::function<void(std::function<void()>)>;

    // The settings key of the application's own calendar consent ("granted" or "denied").
    static constexpr std::string_view consentKey = "deviceCalendarAccess";

    // On the desktop's calendar store, or `rawFetch`, with the consent kept in `settings`.
    explicit EventKitCalendarReader(SettingsStore& settings);
    EventKitCalendarReader(SettingsStore& settings, RawFetch rawFetch);
    EventKitCalendarReader(RawFetch rawFetch, Status status, StartPrompt startPrompt);

    Task<DeviceCalendarAccess> access() override;
    Task<DeviceCalendarAccess> requestAccess(std::function<bool()> canPrompt) override;
    Task<DeviceCalendarBatch> events(std::int64_t fromMs, std::int64_t toMs, std::set<std::string> skipCalendars) override;

    // Every enabled calendar of the desktop's calendar store whose title's match key is not excluded, its
    // events in the range with recurrences expanded.
    static Task<std::vector<DeviceCalendarOccurrence>> fetchFromCalendarStore(std::int64_t fromMs, std::int64_t toMs,
                                                                              std::set<std::string> excludedCalendars);
    // "restricted" without a reachable calendar registry; else the consent kept in `settings`.
    static Status defaultStatus(SettingsStore& settings);
    // Asks `prompt` and keeps the answer in `settings`.
    static StartPrompt defaultPrompt(SettingsStore& settings, std::shared_ptr<CalendarConsentPrompt> prompt);

private:
    // status_() on the calendar store's workers; restricted when it failed there.
    Task<DeviceCalendarAccess> readStatus();

    RawFetch rawFetch_;
    Status status_;
    StartPrompt startPrompt_;
};

} // namespace pellomar
