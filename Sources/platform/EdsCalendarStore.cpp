// The calendar store over Evolution Data Server (libecal).

#include "platform/CalendarStore.h"

#include "base/GObjectRef.h"
#include "base/async/Async.h"

#include <gtk/gtk.h>
#include <libecal/libecal.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace pellomar {

namespace CalendarStore {

namespace {

struct ObjectUnref {
    void operator()(gpointer object) const
    {
        if (object)
            g_object_unref(object);
    }
};
template <class T>
using Ref = std::unique_ptr<T, ObjectUnref>;

struct GFreeText {
    void operator()(char* text) const { g_free(text); }
};
using Text = std::unique_ptr<char, GFreeText>;

std::string icalText(ICalTime* time)
{
    const Text text(i_cal_time_as_ical_string(time));
    return text ? text.get() : "";
}

// A time's instant in seconds: a date at midnight in `zone`, a floating time in `zone`, others in their own zone.
// time_t holds any year a calendar can name, which a nanosecond time point does not.
std::int64_t secondsOf(ICalTime* time, ICalTimezone* zone)
{
    ICalTimezone* own = i_cal_time_is_date(time) ? nullptr : i_cal_time_get_timezone(time);
    return static_cast<std::int64_t>(i_cal_time_as_timet_with_zone(time, own ? own : zone));
}

// The zone named by a property's TZID parameter, resolved by the calendar; none when it has none.
ICalTimezone* zoneOfProperty(ICalComponent* component, ICalPropertyKind kind, ECalClient* client,
                             GCancellable* cancellable)
{
    Ref<ICalProperty> property(i_cal_component_get_first_property(component, kind));
    if (!property)
        return nullptr;
    Ref<ICalParameter> parameter(i_cal_property_get_first_parameter(property.get(), I_CAL_TZID_PARAMETER));
    const char* tzid = parameter ? i_cal_parameter_get_tzid(parameter.get()) : nullptr;
    if (!tzid)
        return nullptr;
    return e_cal_client_tzlookup_cb(tzid, client, cancellable, nullptr);
}

// Which instance of a series a time names, comparable across zones: the day of a date, else the instant.
std::string instanceKey(ICalTime* time, ICalTimezone* zone)
{
    if (i_cal_time_is_date(time))
        return "D" + icalText(time);
    return "T" + std::to_string(secondsOf(time, zone));
}

bool recurs(ICalComponent* component)
{
    return i_cal_component_count_properties(component, I_CAL_RRULE_PROPERTY) > 0
        || i_cal_component_count_properties(component, I_CAL_RDATE_PROPERTY) > 0;
}

// The recurrence id of a detached instance (a moved or changed meeting of a series); none for a master.
Ref<ICalTime> recurrenceIdOf(ICalComponent* component)
{
    Ref<ICalTime> id(i_cal_component_get_recurrenceid(component));
    if (id && i_cal_time_is_null_time(id.get()))
        id.reset();
    return id;
}

struct Expansion {
    std::string calendar;
    ICalTimezone* zone = nullptr;
    ECalClient* client = nullptr;
    GCancellable* cancellable = nullptr;
    // Instances of the master that a detached instance replaces, wherever that instance now lies.
    std::set<std::string> replaced;
    std::string detachedId; // the id of the detached instance being expanded; empty for a master
    std::vector<CalendarStoreEvent>* events = nullptr;
};

gboolean collectInstance(ICalComponent* component, ICalTime* start, ICalTime* end, gpointer data, GCancellable*,
                         GError**)
{
    auto& expansion = *static_cast<Expansion*>(data);
    const char* uid = i_cal_component_get_uid(component);
    CalendarStoreEvent event;
    event.id = uid ? uid : "";
    if (!expansion.detachedId.empty()) {
        event.id = expansion.detachedId;
    } else if (recurs(component)) {
        // The master's instance keeps its place in the series even when its time shows in another zone.
        ICalTimezone* own = zoneOfProperty(component, I_CAL_DTSTART_PROPERTY, expansion.client, expansion.cancellable);
        if (expansion.replaced.contains(instanceKey(start, own ? own : expansion.zone)))
            return TRUE;
        // A series' instances share the UID: each is told apart by its start.
        event.id += "/" + icalText(start);
    }
    const char* summary = i_cal_component_get_summary(component);
    event.title = summary ? summary : "";
    event.allDay = i_cal_time_is_date(start);
    event.start = std::chrono::sys_seconds(std::chrono::seconds(secondsOf(start, expansion.zone)));
    event.end = std::chrono::sys_seconds(std::chrono::seconds(secondsOf(end, expansion.zone)));
    event.calendar = expansion.calendar;
    expansion.events->push_back(std::move(event));
    return TRUE;
}

std::string utcText(std::int64_t seconds)
{
    const time_t value = static_cast<time_t>(seconds);
    std::tm parts{};
    gmtime_r(&value, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

void freeComponents(GSList* components)
{
    g_slist_free_full(components, g_object_unref);
}

// One calendar's events in [start, end). Every call honours `cancellable`.
std::vector<CalendarStoreEvent> readCalendar(ESource* source, const std::string& calendar, std::int64_t start,
                                             std::int64_t end, ICalTimezone* zone, GCancellable* cancellable)
{
    std::vector<CalendarStoreEvent> events;
    // Not waiting for a remote calendar to come online: its cached events are read.
    Ref<EClient> connected(e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS,
                                                     static_cast<guint32>(-1), cancellable, nullptr));
    if (!connected)
        return events;
    ECalClient* client = E_CAL_CLIENT(connected.get());
    e_cal_client_set_default_timezone(client, zone);

    // The calendar's own range test may read dates and floating times in another zone: a day more either side,
    // the expansion below keeps what really lies in the range.
    constexpr std::int64_t day = 86'400;
    const std::string query = "(occur-in-time-range? (make-time \"" + utcText(start - day) + "\") (make-time \""
                              + utcText(end + day) + "\"))";
    GSList* found = nullptr;
    if (!e_cal_client_get_object_list_as_comps_sync(client, query.c_str(), &found, cancellable, nullptr))
        return events;

    // Components by UID, in the order first met. A series is read whole: an instance moved out of the range
    // must still take its old place out of the master's expansion.
    std::vector<std::string> order;
    std::map<std::string, std::vector<ECalComponent*>> byUid;
    std::vector<GSList*> lists{found};
    for (GSList* item = found; item; item = item->next) {
        auto* component = E_CAL_COMPONENT(item->data);
        const char* uid = e_cal_component_get_uid(component);
        const std::string key = uid ? uid : "";
        if (!byUid.contains(key))
            order.push_back(key);
        byUid[key].push_back(component);
    }
    for (const std::string& uid : order) {
        std::vector<ECalComponent*>& components = byUid[uid];
        const bool series = std::any_of(components.begin(), components.end(), [](ECalComponent* component) {
            ICalComponent* ical = e_cal_component_get_icalcomponent(component);
            return recurs(ical) || recurrenceIdOf(ical);
        });
        GSList* whole = nullptr;
        if (series && !uid.empty()
            && e_cal_client_get_objects_for_uid_sync(client, uid.c_str(), &whole, cancellable, nullptr)) {
            lists.push_back(whole);
            components.clear();
            for (GSList* item = whole; item; item = item->next)
                components.push_back(E_CAL_COMPONENT(item->data));
        }
    }

    Ref<ICalTime> rangeStart(i_cal_time_new_from_timet_with_zone(static_cast<time_t>(start), FALSE,
                                                                 i_cal_timezone_get_utc_timezone()));
    Ref<ICalTime> rangeEnd(i_cal_time_new_from_timet_with_zone(static_cast<time_t>(end), FALSE,
                                                               i_cal_timezone_get_utc_timezone()));
    for (const std::string& uid : order) {
        Expansion expansion{calendar, zone, client, cancellable, {}, {}, &events};
        const std::vector<ECalComponent*>& components = byUid[uid];
        for (ECalComponent* component : components) {
            ICalComponent* ical = e_cal_component_get_icalcomponent(component);
            if (Ref<ICalTime> id = recurrenceIdOf(ical)) {
                ICalTimezone* own = zoneOfProperty(ical, I_CAL_RECURRENCEID_PROPERTY, client, cancellable);
                expansion.replaced.insert(instanceKey(id.get(), own ? own : zone));
            }
        }
        for (ECalComponent* component : components) {
            ICalComponent* ical = e_cal_component_get_icalcomponent(component);
            const Ref<ICalTime> id = recurrenceIdOf(ical);
            expansion.detachedId = id ? uid + "/" + icalText(id.get()) : std::string();
            e_cal_recur_generate_instances_sync(ical, rangeStart.get(), rangeEnd.get(), &collectInstance, &expansion,
                                                &e_cal_client_tzlookup_cb, client, zone, cancellable, nullptr);
        }
    }
    for (GSList* list : lists)
        freeComponents(list);
    return events;
}

using Found = std::vector<CalendarStoreEvent>;
using Calendars = std::vector<std::pair<GObjectRef<ESource>, std::string>>;

// Where a read waits for the calendars: its limits read real time, whoever asks.
const SerialQueue& readQueue()
{
    // Never destroyed: a read may still wait there at exit.
    static const SerialQueue& queue = *new SerialQueue("app.pellomar.mac.calendars");
    return queue;
}

// Every calendar opens at once, each read on a worker: a server that does not answer costs the read its deadline,
// not more. What has not answered by then gives nothing, and its calls are cancelled.
Task<Found> readAll(Calendars calendars, std::int64_t start, std::int64_t end, ICalTimezone* zone,
                    std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::max<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now(), {});
    const WaitLimits limits{{}, left};
    std::vector<SharedTask<Found>> reads;
    for (auto& [source, calendar] : calendars) {
        auto read = [source, calendar, start, end, zone](CancellationToken token) {
            return readCalendar(source.get(), calendar, start, end, zone, token.cancellable());
        };
        reads.emplace_back(runBlocking(workers(), std::move(read), limits));
    }
    Found events;
    for (const SharedTask<Found>& read : reads) {
        std::optional<Found> found;
        try {
            found = co_await read;
        } catch (...) {
        }
        if (found)
            std::move(found->begin(), found->end(), std::back_inserter(events));
    }
    co_return events;
}

// The enabled calendars that `keep` accepts, in the registry's order; nothing without a registry.
Calendars enabledCalendars(const std::function<bool(const std::string&)>& keep)
{
    Calendars calendars;
    ESourceRegistry* registry = e_source_registry_new_sync(nullptr, nullptr);
    if (!registry)
        return calendars;
    GList* sources = e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_CALENDAR);
    for (GList* item = sources; item; item = item->next) {
        ESource* source = E_SOURCE(item->data);
        const char* name = e_source_get_display_name(source);
        std::string calendar = name ? name : "";
        if (keep(calendar))
            calendars.emplace_back(GObjectRef<ESource>::retain(source), std::move(calendar));
    }
    g_list_free_full(sources, g_object_unref);
    g_object_unref(registry);
    return calendars;
}

} // namespace

const BlockingWorkers& workers()
{
    // Never destroyed: a worker stuck on the daemon may outlive everything else.
    static const BlockingWorkers& calendarWorkers = *new BlockingWorkers("calendar-read", 8);
    return calendarWorkers;
}

bool available()
{
    GError* error = nullptr;
    ESourceRegistry* registry = e_source_registry_new_sync(nullptr, &error);
    g_clear_error(&error);
    if (!registry)
        return false;
    g_object_unref(registry);
    return true;
}

Task<std::vector<CalendarStoreEvent>> events(std::chrono::sys_seconds from, std::chrono::sys_seconds to,
                                             std::string zoneName, std::function<bool(const std::string&)> keep)
{
    co_await resumeOn(readQueue());
    const auto deadline = std::chrono::steady_clock::now() + readDeadline;
    std::function<Calendars()> list = [keep = std::move(keep)] { return enabledCalendars(keep); };
    Task<Calendars> listing = runBlocking(workers(), std::move(list), WaitLimits{{}, readDeadline});
    std::optional<Calendars> calendars;
    try {
        calendars = co_await std::move(listing);
    } catch (...) {
    }
    if (!calendars)
        co_return Found{};
    ICalTimezone* zone = zoneName.empty() ? nullptr : i_cal_timezone_get_builtin_timezone(zoneName.c_str());
    if (!zone)
        zone = i_cal_timezone_get_utc_timezone();
    Task<Found> reading = readAll(std::move(*calendars), from.time_since_epoch().count(),
                                  to.time_since_epoch().count(), zone, deadline);
    co_return co_await std::move(reading);
}

} // namespace CalendarStore

GtkCalendarConsentPrompt::GtkCalendarConsentPrompt(std::function<GtkWindow*()> parent) : parent_(std::move(parent))
{
}

GtkWindow* GtkCalendarConsentPrompt::activeApplicationWindow()
{
    GApplication* application = g_application_get_default();
    return application && GTK_IS_APPLICATION(application)
        ? gtk_application_get_active_window(GTK_APPLICATION(application))
        : nullptr;
}

void GtkCalendarConsentPrompt::ask(std::function<void(std::optional<bool> granted)> done)
{
    GtkWindow* parent = parent_ ? parent_() : nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                               "Allow Pellomar to read your calendars?");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog), "The studio’s web page asks for the events of the calendars on this computer.");
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Don’t Allow", GTK_RESPONSE_REJECT, "_Allow", GTK_RESPONSE_ACCEPT,
                           nullptr);
    using Done = std::function<void(std::optional<bool>)>;
    auto* callback = new Done(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
        auto call = std::exchange(*static_cast<Done*>(data), nullptr);
        gtk_widget_destroy(GTK_WIDGET(self));
        if (!call)
            return;
        // Closing it (Escape, the window's close button) is no answer.
        if (response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_REJECT)
            call(response == GTK_RESPONSE_ACCEPT);
        else
            call(std::nullopt);
    }), callback);
    // Destroyed unanswered, with its window: no answer either.
    g_signal_connect_data(
        dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            if (auto call = std::exchange(*static_cast<Done*>(data), nullptr))
                call(std::nullopt);
        }),
        callback, +[](gpointer data, GClosure*) { delete static_cast<Done*>(data); }, GConnectFlags(0));
    gtk_widget_show_all(dialog);
}

} // namespace pellomar
