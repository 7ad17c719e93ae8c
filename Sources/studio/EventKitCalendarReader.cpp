#include "studio/EventKitCalendarReader.h"

#include "base/Log.h"
#include "base/async/Async.h"
#include "platform/CalendarStore.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

namespace pellomar {

namespace {

// Runs `work` on a worker and gives its value, or `fallback` when it failed there: whoever awaits the reader
// expects an answer, not an exception.
template <class T>
Task<T> offMainThread(std::function<T()> work, T fallback)
{
    static const Log log{"DeviceCalendar"};
    Task<T> running = runBlocking(std::move(work));
    try {
        co_return co_await std::move(running);
    } catch (const std::exception& error) {
        log.error("Reading the calendars failed: {}", error.what());
    } catch (...) {
        log.error("Reading the calendars failed.");
    }
    co_return fallback;
}

} // namespace

EventKitCalendarReader::EventKitCalendarReader(SettingsStore& settings)
    : EventKitCalendarReader(settings, &fetchFromCalendarStore)
{
}

EventKitCalendarReader::EventKitCalendarReader(SettingsStore& settings, RawFetch rawFetch)
    : EventKitCalendarReader(std::move(rawFetch), defaultStatus(settings),
                             defaultPrompt(settings, std::make_shared<GtkCalendarConsentPrompt>()))
{
}

EventKitCalendarReader::EventKitCalendarReader(RawFetch rawFetch, Status status, StartPrompt startPrompt)
    : rawFetch_(std::move(rawFetch)), status_(std::move(status)), startPrompt_(std::move(startPrompt))
{
}

Task<DeviceCalendarAccess> EventKitCalendarReader::access()
{
    // Named first: GCC 12 mishandles temporaries inside a co_await expression. Unreadable counts as restricted.
    Task<DeviceCalendarAccess> read = offMainThread<DeviceCalendarAccess>(status_, DeviceCalendarAccess::restricted);
    co_return co_await std::move(read);
}

Task<DeviceCalendarAccess> EventKitCalendarReader::requestAccess(std::function<bool()> canPrompt)
{
    if (status_() != DeviceCalendarAccess::undetermined)
        co_return status_();
    if (canPrompt()) {
        // What the prompt answered is not looked at: the state afterwards is.
        co_await withContinuation<void>([&](Continuation<void> continuation) {
            startPrompt_([continuation] { continuation.resume(); });
        });
    }
    co_return status_();
}

Task<DeviceCalendarBatch> EventKitCalendarReader::events(std::int64_t fromMs, std::int64_t toMs,
                                                         std::set<std::string> skipCalendars)
{
    std::function<DeviceCalendarBatch()> work = [fetch = rawFetch_, fromMs, toMs, skipCalendars] {
        const std::set<std::string> skip = DeviceCalendar::effectiveSkipCalendars(skipCalendars);
        return DeviceCalendar::prepare(fetch(fromMs, toMs, skip), skip);
    };
    Task<DeviceCalendarBatch> read = offMainThread<DeviceCalendarBatch>(std::move(work), DeviceCalendarBatch::empty());
    co_return co_await std::move(read);
}

std::vector<DeviceCalendarOccurrence> EventKitCalendarReader::fetchFromCalendarStore(
    std::int64_t fromMs, std::int64_t toMs, const std::set<std::string>& excludedCalendars)
{
    using namespace std::chrono;
    const sys_seconds from = floor<seconds>(sys_time<milliseconds>(milliseconds(fromMs)));
    const sys_seconds to = ceil<seconds>(sys_time<milliseconds>(milliseconds(toMs)));
    // The zone the reply writes all-day days in (ICU's, which follows TZ), so that both read one clock.
    std::string zone;
    const std::unique_ptr<icu::TimeZone> defaultZone(icu::TimeZone::createDefault());
    icu::UnicodeString zoneID;
    defaultZone->getID(zoneID).toUTF8String(zone);
    std::vector<DeviceCalendarOccurrence> occurrences;
    for (CalendarStoreEvent& event : CalendarStore::events(from, to, zone, [&](const std::string& calendar) {
             return !excludedCalendars.contains(DeviceCalendar::matchKey(calendar));
         })) {
        occurrences.push_back({std::move(event.id), std::move(event.title), event.allDay, event.start, event.end,
                               std::move(event.calendar)});
    }
    return occurrences;
}

EventKitCalendarReader::Status EventKitCalendarReader::defaultStatus(SettingsStore& settings)
{
    return [&settings] {
        if (!CalendarStore::available())
            return DeviceCalendarAccess::restricted;
        const std::optional<std::string> consent = settings.stringValue(consentKey);
        if (consent == "granted")
            return DeviceCalendarAccess::granted;
        if (consent == "denied")
            return DeviceCalendarAccess::denied;
        return DeviceCalendarAccess::undetermined;
    };
}

EventKitCalendarReader::StartPrompt EventKitCalendarReader::defaultPrompt(SettingsStore& settings,
                                                                          std::shared_ptr<CalendarConsentPrompt> prompt)
{
    return [&settings, prompt](std::function<void()> completion) {
        prompt->ask([&settings, prompt, completion](std::optional<bool> granted) {
            // A question closed unanswered keeps nothing, so it is asked again.
            if (granted)
                settings.setString(consentKey, *granted ? "granted" : "denied");
            completion();
        });
    };
}

} // namespace pellomar
