#pragma once

// The desktop's calendars (Evolution Data Server): whether its registry answers, and the events of its enabled
// calendars in a time range with recurrences expanded and moved or changed instances in their place. What waits on
// the calendar daemon or a calendar's server runs on the store's own bounded workers, so one that stops answering
// holds nothing else.

#include "base/async/Blocking.h"
#include "base/async/Task.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace pellomar {

struct CalendarStoreEvent {
    std::string id;       // the event's UID, with its recurrence id where it has one
    std::string title;    // SUMMARY, empty when it has none
    bool allDay = false;  // its start is a DATE value
    // Whole seconds: calendars hold no finer times, and an event may start in 1600 or end in 9999.
    std::chrono::sys_seconds start;
    std::chrono::sys_seconds end;
    std::string calendar; // the calendar's display name

    bool operator==(const CalendarStoreEvent&) const = default;
};

namespace CalendarStore {

// How long one read waits for the calendars to open and answer; a calendar not done by then (a remote server
// that does not answer) gives nothing for that read.
inline constexpr std::chrono::seconds readDeadline{5};

// The workers for blocking calls to the calendar daemon and the calendars.
const BlockingWorkers& workers();
// Whether the calendar registry can be reached. Blocking: call it on workers().
bool available();
// The events overlapping [from, to) of every enabled calendar whose display name `keep` accepts, calendar by
// calendar in the registry's order; an unreadable calendar contributes nothing. All-day and floating times are
// read in the zone named `zone` (an IANA name; UTC when unknown). The registry and every calendar are read on
// workers(), all within readDeadline of real time from the call, whatever clock the caller's context reads; the
// caller's context goes on meanwhile. `keep` is called on a worker.
Task<std::vector<CalendarStoreEvent>> events(std::chrono::sys_seconds from, std::chrono::sys_seconds to,
                                             std::string zone,
                                             std::function<bool(const std::string& calendarName)> keep);

} // namespace CalendarStore

// The application's own question whether it may read the calendars.
class CalendarConsentPrompt {
public:
    virtual ~CalendarConsentPrompt() = default;
    // Shows the question on the main thread; `done` once it is gone: true or false when answered, nothing when it
    // was closed without an answer (which is no answer to keep: the question comes again next time).
    virtual void ask(std::function<void(std::optional<bool> granted)> done) = 0;
};

// The question as a GTK message dialog, modal on the window that `parent` gives when asked (by default the
// application's active window).
class GtkCalendarConsentPrompt final : public CalendarConsentPrompt {
public:
    explicit GtkCalendarConsentPrompt(std::function<GtkWindow*()> parent = activeApplicationWindow);
    void ask(std::function<void(std::optional<bool> granted)> done) override;

    // The active window of the running GtkApplication; none without one.
    static GtkWindow* activeApplicationWindow();

private:
    std::function<GtkWindow*()> parent_;
};

} // namespace pellomar
