/*
 * Answers the coordinator's access, prompt and event requests through three functions given at
 * construction, by default backed by the desktop's calendar store and the consent kept in the
 * settings. Access is read on the store's workers, and a prompt is followed by a second read, so
 * the stored consent and not the prompt's callback decides the result. Events pass from the raw
 * fetch through DeviceCalendar::prepare, which filters, orders and cuts them. Failures of these
 * tasks are logged and replaced by a fallback: restricted access, no occurrences or the empty
 * batch.
 */
#include "studio/EventKitCalendarReader.h"

#include "base/Log.h"
#include "base/async/Async.h"
#include "platform/CalendarStore.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

namespace pellomar {

namespace {

const Log& readerLog()
{
    static const Log log{"DeviceCalendar"};
    return log;
}

// Awaits `task`, giving `fallback` when it failed: whoever awaits the reader expects an answer, not an exception.
template <class T>
Task<T> answerOf(Task<T> task, T fallback)
{
    // Both handlers fall through to the fallback at the end, so a failure is visible in the log
    // but not to the awaiting code.
    try {
        co_return co_await std::move(task);
    } catch (const std::exception& error) {
        readerLog().error("Reading the calendars failed: {}", error.what());
    } catch (...) {
        readerLog().error("Reading the calendars failed.");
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

// The constructor the other two end in. It takes all three functions, so a reader can be built
// without settings or a calendar store.
EventKitCalendarReader::EventKitCalendarReader(RawFetch rawFetch, Status status, StartPrompt startPrompt)
    : rawFetch_(std::move(rawFetch)), status_(std::move(status)), startPrompt_(std::move(startPrompt))
{
}

Task<DeviceCalendarAccess> EventKitCalendarReader::readStatus()
{
    // Named first: GCC 12 mishandles temporaries inside a co_await expression. Unreadable counts as restricted.
    Task<DeviceCalendarAccess> read = runBlocking(CalendarStore::workers(), status_);
    Task<DeviceCalendarAccess> answered = answerOf(std::move(read), DeviceCalendarAccess::restricted);
    co_return co_await std::move(answered);
}

Task<DeviceCalendarAccess> EventKitCalendarReader::access()
{
    Task<DeviceCalendarAccess> read = readStatus();
    co_return co_await std::move(read);
}

// Reads the state first, so a question already answered, or a missing registry, shows no prompt.
// When canPrompt refuses, the second read gives the state as it then stands.
Task<DeviceCalendarAccess> EventKitCalendarReader::requestAccess(std::function<bool()> canPrompt)
{
    Task<DeviceCalendarAccess> before = readStatus();
    const DeviceCalendarAccess access = co_await std::move(before);
    if (access != DeviceCalendarAccess::undetermined)
        co_return access;
    if (canPrompt()) {
        // What the prompt answered is not looked at: the state afterwards is.
        co_await withContinuation<void>([&](Continuation<void> continuation) {
            // The wait ends only through this completion, so a prompt must call it even when it is
            // closed without an answer.
            startPrompt_([continuation] { continuation.resume(); });
        });
    }
    Task<DeviceCalendarAccess> after = readStatus();
    co_return co_await std::move(after);
}

Task<DeviceCalendarBatch> EventKitCalendarReader::events(std::int64_t fromMs, std::int64_t toMs,
                                                         std::set<std::string> skipCalendars)
{
    // Adds the studio calendar's key even when the caller left it out. The same set serves the
    // fetch and prepare.
    const std::set<std::string> skip = DeviceCalendar::effectiveSkipCalendars(skipCalendars);
    Task<std::vector<DeviceCalendarOccurrence>> fetching = rawFetch_(fromMs, toMs, skip);
    // A failed fetch continues as an empty list, and the read then ends with no events.
    Task<std::vector<DeviceCalendarOccurrence>> fetched = answerOf(std::move(fetching), {});
    std::vector<DeviceCalendarOccurrence> occurrences = co_await std::move(fetched);
    // Ordering and trimming up to the batch's limit of events: off the caller's context too.
    std::function<DeviceCalendarBatch()> prepare = [occurrences = std::move(occurrences), skip]() mutable {
        return DeviceCalendar::prepare(std::move(occurrences), skip);
    };
    // The function moves its captured list out, so it is good for one call only.
    Task<DeviceCalendarBatch> preparing = runBlocking(std::move(prepare));
    Task<DeviceCalendarBatch> prepared = answerOf(std::move(preparing), DeviceCalendarBatch::empty());
    co_return co_await std::move(prepared);
}

Task<std::vector<DeviceCalendarOccurrence>> EventKitCalendarReader::fetchFromCalendarStore(
    std::int64_t fromMs, std::int64_t toMs, std::set<std::string> excludedCalendars)
{
    using namespace std::chrono;
    // The store takes whole seconds, so the range is widened, never narrowed: 1500 ms becomes 1 s
    // as a start and 2 s as an end. Rounding both down would lose events in the last part of a
    // second.
    const sys_seconds from = floor<seconds>(sys_time<milliseconds>(milliseconds(fromMs)));
    const sys_seconds to = ceil<seconds>(sys_time<milliseconds>(milliseconds(toMs)));
    // The zone the reply writes all-day days in (ICU's, which follows TZ), so that both read one clock.
    std::string zone;
    // createDefault hands over ownership, hence the unique_ptr.
    const std::unique_ptr<icu::TimeZone> defaultZone(icu::TimeZone::createDefault());
    icu::UnicodeString zoneID;
    defaultZone->getID(zoneID).toUTF8String(zone);
    // The excluded names are match keys, so a title is turned into its key before the lookup: "
    // Pellomar Studio" is found as "pellomar studio".
    auto keep = [excluded = std::move(excludedCalendars)](const std::string& calendar) {
        return !excluded.contains(DeviceCalendar::matchKey(calendar));
    };
    Task<std::vector<CalendarStoreEvent>> reading = CalendarStore::events(from, to, std::move(zone), std::move(keep));
    std::vector<CalendarStoreEvent> events = co_await std::move(reading);
    std::vector<DeviceCalendarOccurrence> occurrences;
    for (CalendarStoreEvent& event : events) {
        occurrences.push_back({std::move(event.id), std::move(event.title), event.allDay, event.start, event.end,
                               std::move(event.calendar)});
    }
    co_return occurrences;
}

// The returned function keeps a reference to `settings`, which must outlive it and the reader
// holding it.
EventKitCalendarReader::Status EventKitCalendarReader::defaultStatus(SettingsStore& settings)
{
    return [&settings] {
        // Checked before the consent: without a registry even a stored "granted" gives restricted,
        // and requestAccess then does not prompt.
        if (!CalendarStore::available())
            return DeviceCalendarAccess::restricted;
        const std::optional<std::string> consent = settings.stringValue(consentKey);
        if (consent == "granted")
            return DeviceCalendarAccess::granted;
        if (consent == "denied")
            return DeviceCalendarAccess::denied;
        // Covers a missing value and one that is neither of the two words, so the user can be
        // asked.
        return DeviceCalendarAccess::undetermined;
    };
}

// Both closures hold `prompt`, which keeps it alive until the question is answered. `settings` is
// held by reference and must outlive them.
EventKitCalendarReader::StartPrompt EventKitCalendarReader::defaultPrompt(SettingsStore& settings,
                                                                          std::shared_ptr<CalendarConsentPrompt> prompt)
{
    return [&settings, prompt](std::function<void()> completion) {
        prompt->ask([&settings, prompt, completion](std::optional<bool> granted) {
            // A question closed unanswered keeps nothing, so it is asked again.
            if (granted)
                settings.setString(consentKey, *granted ? "granted" : "denied");
            // Comes after the answer is stored, because requestAccess reads the state again once
            // this is called and would otherwise still find it undetermined.
            completion();
        });
    };
}

} // namespace pellomar
