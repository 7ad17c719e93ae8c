#pragma once

// What travels across the page's "deviceCalendarEvents" action: access states, one read's events, the caller's
// identity, the failures the coordinator raises, and the cleaning, ordering, cutting and encoding of an event
// list for the page. All pure; the request parser is ToolsBridgePolicy::deviceCalendarRequest.

#include "base/Json.h"

#include <unicode/timezone.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pellomar {

enum class DeviceCalendarAccess { granted, denied, restricted, undetermined, writeOnly };

// "granted", "denied", "restricted", "undetermined" or "writeOnly".
std::string_view rawValue(DeviceCalendarAccess access) noexcept;
// Exactly the five raw values.
std::optional<DeviceCalendarAccess> deviceCalendarAccess(std::string_view rawValue) noexcept;
// The system's authorization status for events: 0 undetermined, 1 restricted, 2 denied, 3 granted,
// 4 write only; anything else counts as denied.
DeviceCalendarAccess deviceCalendarAccessFromAuthorization(long status) noexcept;

struct DeviceCalendarRequest {
    std::int64_t fromMs = 0;
    std::int64_t toMs = 0;
    bool ask = false;
    // Match keys of calendars left out; always holds the studio calendar's key.
    std::set<std::string> skipCalendars;

    bool operator==(const DeviceCalendarRequest&) const = default;
};

// An event's time: milliseconds since 1970, as a double so that any year a calendar names fits (a nanosecond time
// point wraps outside 1677-2262) and a time point of any precision converts to it.
using CalendarTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double, std::milli>>;

struct DeviceCalendarOccurrence {
    std::string id;
    std::string title;
    bool allDay = false;
    CalendarTime start;
    CalendarTime end;
    std::string calendar; // the calendar's title, empty when it has none

    bool operator==(const DeviceCalendarOccurrence&) const = default;
};

struct DeviceCalendarBatch {
    std::vector<DeviceCalendarOccurrence> occurrences; // filtered, ordered and cut
    bool truncated = false;

    static const DeviceCalendarBatch& empty();
    bool operator==(const DeviceCalendarBatch&) const = default;
};

// The web view that asked, by object identity. A message without a web view has no caller
// (std::optional<DeviceCalendarCaller> empty); such callers are equal to each other.
class DeviceCalendarCaller {
public:
    explicit DeviceCalendarCaller(const void* webView) noexcept : id_(webView) {}
    const void* id() const noexcept { return id_; }
    bool operator==(const DeviceCalendarCaller&) const = default;

private:
    const void* id_;
};

namespace DeviceCalendar {

inline constexpr std::string_view studioCalendarName = "Pellomar Studio";
inline constexpr std::size_t maxEvents = 1000;
inline constexpr std::size_t maxTitle = 300;        // characters (grapheme clusters)
inline constexpr std::size_t maxCalendarName = 100; // characters; also the longest skip name accepted
inline constexpr std::size_t maxID = 200;           // characters
inline constexpr std::size_t maxSkipCalendars = 10;
inline constexpr std::int64_t maxSpanMs = 3'974'400'000;     // 46 days
inline constexpr std::int64_t earliestMs = 946'684'800'000;  // 2000-01-01T00:00:00Z
inline constexpr std::int64_t latestMs = 4'102'444'800'000;  // 2100-01-01T00:00:00Z

class Failure : public std::exception {
public:
    enum class Kind { superseded, busy, timedOut, cancelled };

    explicit Failure(Kind kind) noexcept : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override;

private:
    Kind kind_;
};

// The studio calendar's key, skipped in every read.
const std::set<std::string>& defaultSkipCalendars();

// Trimmed of white space and line breaks at both ends, then lower-cased without regard to locale.
std::string matchKey(std::string_view name);
// defaultSkipCalendars() plus the non-empty match key of every name.
std::set<std::string> effectiveSkipCalendars(const std::set<std::string>& names);
// Milliseconds since 1970, rounded to a whole number, halves away from zero.
double milliseconds(CalendarTime date);
// "yyyy-mm-dd" of the date's Gregorian day in the zone.
std::string dayString(CalendarTime date, const icu::TimeZone& zone);
// Leaves out skipped calendars, orders by start then id (stable), keeps at most maxEvents.
DeviceCalendarBatch prepare(std::vector<DeviceCalendarOccurrence> occurrences,
                            const std::set<std::string>& skipCalendars);
// {"access", "events", "truncated"} for the page.
Json reply(DeviceCalendarAccess access, const DeviceCalendarBatch& batch,
           const std::set<std::string>& skipCalendars, const icu::TimeZone& zone);

} // namespace DeviceCalendar

} // namespace pellomar

template <>
struct std::hash<pellomar::DeviceCalendarCaller> {
    std::size_t operator()(const pellomar::DeviceCalendarCaller& caller) const noexcept
    {
        return std::hash<const void*>{}(caller.id());
    }
};
