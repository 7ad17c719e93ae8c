/*
 * Turns calendar occurrences into the JSON answer for a page. prepare drops skipped calendars,
 * sorts what is left and cuts it to maxEvents; reply filters the batch again, trims the text
 * fields and adds local day strings for all-day events. Both compare calendar names through
 * matchKey, so case and surrounding whitespace don't matter, and both start from the same default
 * skip set. The access state decides whether reply lists events at all.
 */
#include "studio/DeviceCalendar.h"

#include "base/Unicode.h"

#include <unicode/gregocal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pellomar {

namespace {

// Indexed by the enumerator's numeric value in both directions, so the order here must follow that
// of DeviceCalendarAccess.
constexpr std::string_view accessNames[] = {"granted", "denied", "restricted", "undetermined", "writeOnly"};

} // namespace

std::string_view rawValue(DeviceCalendarAccess access) noexcept
{
    return accessNames[static_cast<std::size_t>(access)];
}

std::optional<DeviceCalendarAccess> deviceCalendarAccess(std::string_view raw) noexcept
{
    for (std::size_t i = 0; i < std::size(accessNames); ++i) {
        if (accessNames[i] == raw)
            return static_cast<DeviceCalendarAccess>(i);
    }
    return std::nullopt;
}

// Status 2 and any number not listed fall to denied, so an unfamiliar status never opens the
// calendar.
DeviceCalendarAccess deviceCalendarAccessFromAuthorization(long status) noexcept
{
    switch (status) {
    case 0:
        return DeviceCalendarAccess::undetermined;
    case 1:
        return DeviceCalendarAccess::restricted;
    case 3:
        return DeviceCalendarAccess::granted;
    case 4:
        return DeviceCalendarAccess::writeOnly;
    default:
        return DeviceCalendarAccess::denied;
    }
}

// One shared immutable batch, built on first use; the reference stays valid until the program
// ends.
const DeviceCalendarBatch& DeviceCalendarBatch::empty()
{
    static const DeviceCalendarBatch batch;
    return batch;
}

namespace DeviceCalendar {

const char* Failure::what() const noexcept
{
    switch (kind_) {
    case Kind::superseded:
        return "Calendar request was superseded by a newer request.";
    case Kind::busy:
        return "Too many calendar requests are waiting.";
    case Kind::timedOut:
        return "Calendar request timed out.";
    case Kind::cancelled:
        return "Calendar request was cancelled.";
    }
    // Reached only if kind_ holds a value outside the enumerators.
    return "Calendar request was cancelled.";
}

const std::set<std::string>& defaultSkipCalendars()
{
    static const std::set<std::string> keys{matchKey(studioCalendarName)};
    return keys;
}

std::string matchKey(std::string_view name)
{
    return unicode::lowercased(unicode::trimWhitespaceAndNewlines(name));
}

std::set<std::string> effectiveSkipCalendars(const std::set<std::string>& names)
{
    std::set<std::string> keys = defaultSkipCalendars();
    for (const std::string& name : names) {
        // A blank name gives an empty key, which would otherwise skip every calendar whose own
        // name is blank.
        std::string key = matchKey(name);
        if (!key.empty())
            keys.insert(std::move(key));
    }
    return keys;
}

double milliseconds(CalendarTime date)
{
    // std::round takes halves away from zero.
    return std::round(date.time_since_epoch().count());
}

// Gives the calendar day of the instant in the given zone. If ICU fails, the fields stay 0 and the
// text is "0000-00-00" rather than an error.
std::string dayString(CalendarTime date, const icu::TimeZone& zone)
{
    int year = 0;
    int month = 0;
    int day = 0;
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(zone, status);
    if (U_SUCCESS(status)) {
        calendar.setTime(date.time_since_epoch().count(), status);
        auto field = [&](UCalendarDateFields name, int offset) {
            UErrorCode fieldStatus = status;
            const int value = calendar.get(name, fieldStatus);
            return U_SUCCESS(fieldStatus) ? value + offset : 0;
        };
        year = field(UCAL_YEAR, 0);
        // ICU counts months from 0, so March is read as 2 and written as 03.
        month = field(UCAL_MONTH, 1);
        day = field(UCAL_DATE, 0);
    }
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    return text;
}

DeviceCalendarBatch prepare(std::vector<DeviceCalendarOccurrence> occurrences, const std::set<std::string>& skipCalendars)
{
    const std::set<std::string> skip = effectiveSkipCalendars(skipCalendars);
    struct Keyed {
        std::string idKey;
        DeviceCalendarOccurrence occurrence;
    };
    std::vector<Keyed> kept;
    kept.reserve(occurrences.size());
    for (DeviceCalendarOccurrence& occurrence : occurrences) {
        // The id key is computed before the occurrence is moved, since braced initializers are
        // evaluated left to right.
        if (!skip.contains(matchKey(occurrence.calendar)))
            kept.push_back({unicode::nfc(occurrence.id), std::move(occurrence)});
    }
    // Byte order of UTF-8 is code-point order.
    std::stable_sort(kept.begin(), kept.end(), [](const Keyed& a, const Keyed& b) {
        // Equal starts are ordered by normalized id, so the cut below doesn't depend on input
        // order unless both match; then the stable sort keeps the input order.
        if (a.occurrence.start != b.occurrence.start)
            return a.occurrence.start < b.occurrence.start;
        return a.idKey < b.idKey;
    });

    DeviceCalendarBatch batch;
    // Must be taken before the cut, as the returned batch no longer shows that more were kept.
    batch.truncated = kept.size() > maxEvents;
    const std::size_t count = std::min(kept.size(), maxEvents);
    batch.occurrences.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        batch.occurrences.push_back(std::move(kept[i].occurrence));
    return batch;
}

Json reply(DeviceCalendarAccess access, const DeviceCalendarBatch& batch, const std::set<std::string>& skipCalendars,
           const icu::TimeZone& zone)
{
    Json events = Json::array();
    bool truncated = false;
    // Any other state, writeOnly included, answers with an empty list and truncated false,
    // whatever the batch holds.
    if (access == DeviceCalendarAccess::granted) {
        const std::set<std::string> skip = effectiveSkipCalendars(skipCalendars);
        std::size_t passed = 0;
        for (const DeviceCalendarOccurrence& occurrence : batch.occurrences) {
            if (skip.contains(matchKey(occurrence.calendar)))
                continue;
            // Counting goes on past the limit without adding events, which is how truncated is
            // known below.
            if (++passed > maxEvents)
                continue;
            Json event = Json::object();
            event["id"] = unicode::prefixWithin(occurrence.id, {.graphemes = maxID});
            event["title"] = unicode::prefixWithin(occurrence.title, {.graphemes = maxTitle});
            event["allDay"] = occurrence.allDay;
            event["startMs"] = milliseconds(occurrence.start);
            event["endMs"] = milliseconds(occurrence.end);
            event["calendar"] = unicode::prefixWithin(occurrence.calendar, {.graphemes = maxCalendarName});
            if (occurrence.allDay) {
                const std::string startDay = dayString(occurrence.start, zone);
                // The end is exclusive: an event from 10 March 00:00 to 12 March 00:00 has its
                // last second on 11 March, so endDay is the 11th.
                const CalendarTime last =
                    occurrence.end > occurrence.start ? occurrence.end - std::chrono::seconds(1) : occurrence.start;
                const std::string lastDay = dayString(last, zone);
                event["startDay"] = startDay;
                // An event shorter than a second that starts at midnight would step back to the
                // previous day; the larger string keeps endDay from preceding startDay, as
                // zero-padded dates sort as text.
                event["endDay"] = std::max(startDay, lastDay);
            }
            events.push_back(std::move(event));
        }
        truncated = batch.truncated || passed > maxEvents;
    }
    Json result = Json::object();
    result["access"] = std::string(rawValue(access));
    result["events"] = std::move(events);
    result["truncated"] = truncated;
    return result;
}

} // namespace DeviceCalendar

} // namespace pellomar
