// The calendar store over Evolution Data Server (libecal).

#include "platform/CalendarStore.h"

#include <gtk/gtk.h>
#include <libecal/libecal.h>

#include <ctime>
#include <memory>
#include <utility>

namespace pellomar {

namespace CalendarStore {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

struct Collect {
    std::string calendar;
    ICalTimezone* local = nullptr;
    std::vector<CalendarStoreEvent>* events = nullptr;
};

TimePoint toTimePoint(ICalTime* time, ICalTimezone* local)
{
    ICalTimezone* zone = i_cal_time_is_date(time) ? nullptr : i_cal_time_get_timezone(time);
    const time_t seconds = i_cal_time_as_timet_with_zone(time, zone ? zone : local);
    return std::chrono::system_clock::from_time_t(seconds);
}

bool hasRecurrence(ICalComponent* component)
{
    return i_cal_component_count_properties(component, I_CAL_RRULE_PROPERTY) > 0
        || i_cal_component_count_properties(component, I_CAL_RDATE_PROPERTY) > 0;
}

gboolean collectInstance(ICalComponent* component, ICalTime* start, ICalTime* end, gpointer data, GCancellable*,
                         GError**)
{
    auto& collect = *static_cast<Collect*>(data);
    CalendarStoreEvent event;
    const char* uid = i_cal_component_get_uid(component);
    event.id = uid ? uid : "";
    // A recurring event's instances share the UID: each is told apart by its recurrence id.
    ICalTime* recurrenceID = i_cal_component_get_recurrenceid(component);
    if (recurrenceID && !i_cal_time_is_null_time(recurrenceID)) {
        event.id += "/" + std::string(i_cal_time_as_ical_string(recurrenceID));
    } else if (hasRecurrence(component)) {
        event.id += "/" + std::string(i_cal_time_as_ical_string(start));
    }
    if (recurrenceID)
        g_object_unref(recurrenceID);
    const char* summary = i_cal_component_get_summary(component);
    event.title = summary ? summary : "";
    event.allDay = i_cal_time_is_date(start);
    event.start = toTimePoint(start, collect.local);
    event.end = toTimePoint(end, collect.local);
    event.calendar = collect.calendar;
    collect.events->push_back(std::move(event));
    return TRUE;
}

} // namespace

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

std::vector<CalendarStoreEvent> events(TimePoint from, TimePoint to,
                                       const std::function<bool(const std::string&)>& keep)
{
    std::vector<CalendarStoreEvent> events;
    ESourceRegistry* registry = e_source_registry_new_sync(nullptr, nullptr);
    if (!registry)
        return events;
    GList* sources = e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_CALENDAR);
    ICalTimezone* local = e_cal_util_get_system_timezone();
    if (!local)
        local = i_cal_timezone_get_utc_timezone();
    const time_t start = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(from));
    const time_t end = std::chrono::system_clock::to_time_t(std::chrono::ceil<std::chrono::seconds>(to));
    for (GList* item = sources; item; item = item->next) {
        ESource* source = E_SOURCE(item->data);
        const char* name = e_source_get_display_name(source);
        const std::string calendar = name ? name : "";
        if (!keep(calendar))
            continue;
        // Not waiting for a remote calendar to come online: its cached events are read.
        EClient* client = e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, static_cast<guint32>(-1),
                                                    nullptr, nullptr);
        if (!client)
            continue;
        e_cal_client_set_default_timezone(E_CAL_CLIENT(client), local);
        Collect collect{calendar, local, &events};
        e_cal_client_generate_instances_sync(E_CAL_CLIENT(client), start, end, nullptr, &collectInstance, &collect);
        g_object_unref(client);
    }
    g_list_free_full(sources, g_object_unref);
    g_object_unref(registry);
    return events;
}

} // namespace CalendarStore

void GtkCalendarConsentPrompt::ask(std::function<void(bool granted)> done)
{
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                               "Allow Pellomar to read your calendars?");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog), "The studio’s web page asks for the events of the calendars on this computer.");
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Don’t Allow", GTK_RESPONSE_REJECT, "_Allow", GTK_RESPONSE_ACCEPT,
                           nullptr);
    auto* callback = new std::function<void(bool)>(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
            auto& answer = *static_cast<std::function<void(bool)>*>(data);
            auto call = std::exchange(answer, nullptr);
            gtk_widget_destroy(GTK_WIDGET(self));
            if (call)
                call(response == GTK_RESPONSE_ACCEPT);
        }),
        callback, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
}

} // namespace pellomar
