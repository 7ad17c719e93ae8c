#pragma once

// The desktop's calendars (Evolution Data Server): whether its registry answers, and the events of its enabled
// calendars in a time range with recurrences expanded. Blocking; call off the main thread.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace pellomar {

struct CalendarStoreEvent {
    std::string id;       // the event's UID, with its recurrence id where it has one
    std::string title;    // SUMMARY, empty when it has none
    bool allDay = false;  // its start is a DATE value
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
    std::string calendar; // the calendar's display name

    bool operator==(const CalendarStoreEvent&) const = default;
};

namespace CalendarStore {

// Whether the calendar registry can be reached.
bool available();
// The events overlapping [from, to) of every enabled calendar whose display name `keep` accepts, calendar by
// calendar in the registry's order; an unreadable calendar contributes nothing.
std::vector<CalendarStoreEvent> events(std::chrono::system_clock::time_point from,
                                       std::chrono::system_clock::time_point to,
                                       const std::function<bool(const std::string& calendarName)>& keep);

} // namespace CalendarStore

// The application's own question whether it may read the calendars.
class CalendarConsentPrompt {
public:
    virtual ~CalendarConsentPrompt() = default;
    // Shows the question on the main thread; `done(granted)` once answered (a dismissed question denies).
    virtual void ask(std::function<void(bool granted)> done) = 0;
};

// The question as a GTK message dialog.
class GtkCalendarConsentPrompt final : public CalendarConsentPrompt {
public:
    void ask(std::function<void(bool granted)> done) override;
};

} // namespace pellomar
