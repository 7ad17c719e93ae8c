// The calendar reader against a real Evolution Data Server on a private session bus: events made through
// libecal in two local calendars come back as the page's batch, recurrences expanded, the studio's calendar left out.

#include "studio/EventKitCalendarReader.h"

#include "platform/CalendarStore.h"
#include "support/MainLoopPump.h"
#include "support/PrivateDesktopSession.h"

#include <gmock/gmock.h>

#include <libecal/libecal.h>
#include <unicode/timezone.h>

#include <memory>

namespace pellomar {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Field;

constexpr std::int64_t march1 = 1709251200000; // 2024-03-01T00:00:00Z

SystemTime at(std::int64_t unixMs)
{
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::milliseconds(unixMs)));
}

class AnsweringConsent final : public CalendarConsentPrompt {
public:
    void ask(std::function<void(bool)> done) override
    {
        ++asked;
        done(true);
    }
    int asked = 0;
};

class EventKitCalendarReaderEdsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        session = &PrivateDesktopSession::shared();
    }
    void SetUp() override
    {
        ASSERT_TRUE(session->busReady());
        GError* error = nullptr;
        registry = e_source_registry_new_sync(nullptr, &error);
        ASSERT_TRUE(registry) << (error ? error->message : "");
    }
    void TearDown() override
    {
        if (registry)
            g_object_unref(registry);
    }

    // A connected client of `source`; the test fails when it cannot connect.
    ECalClient* connect(ESource* source)
    {
        GError* error = nullptr;
        EClient* client = e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, static_cast<guint32>(-1), nullptr, &error);
        EXPECT_TRUE(client) << (error ? error->message : "");
        g_clear_error(&error);
        return client ? E_CAL_CLIENT(client) : nullptr;
    }

    static void create(ECalClient* client, const std::string& body)
    {
        const std::string text = "BEGIN:VEVENT\r\n" + body + "END:VEVENT\r\n";
        ICalComponent* component = i_cal_component_new_from_string(text.c_str());
        ASSERT_TRUE(component) << text;
        GError* error = nullptr;
        gchar* uid = nullptr;
        EXPECT_TRUE(e_cal_client_create_object_sync(client, component, E_CAL_OPERATION_FLAG_NONE, &uid, nullptr, &error))
            << (error ? error->message : "");
        g_clear_error(&error);
        g_free(uid);
        g_object_unref(component);
    }

    // A second local calendar, committed to the registry and enabled.
    ESource* addLocalCalendar(const std::string& name)
    {
        GError* error = nullptr;
        ESource* source = e_source_new(nullptr, nullptr, &error);
        e_source_set_parent(source, "local-stub");
        e_source_set_display_name(source, name.c_str());
        auto* calendar = static_cast<ESourceBackend*>(e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
        e_source_backend_set_backend_name(calendar, "local");
        EXPECT_TRUE(e_source_registry_commit_source_sync(registry, source, nullptr, &error))
            << (error ? error->message : "");
        g_clear_error(&error);
        const std::string uid = e_source_get_uid(source);
        g_object_unref(source);
        // The registry hands the source back once it has it.
        ESource* registered = nullptr;
        PrivateDesktopSession::waitFor([&] {
            g_main_context_iteration(nullptr, FALSE);
            registered = e_source_registry_ref_source(registry, uid.c_str());
            return registered != nullptr;
        });
        return registered;
    }

    static inline PrivateDesktopSession* session = nullptr;
    ESourceRegistry* registry = nullptr;
    MainLoopPump pump;
};

TEST_F(EventKitCalendarReaderEdsTest, ReadsEveryCalendarButTheStudiosWithRecurrencesExpanded)
{
    ESource* personal = e_source_registry_ref_builtin_calendar(registry);
    ASSERT_TRUE(personal);
    const std::string personalName = e_source_get_display_name(personal);
    ECalClient* client = connect(personal);
    ASSERT_TRUE(client);
    create(client, "UID:plain-1\r\nDTSTART:20240304T100000Z\r\nDTEND:20240304T110000Z\r\nSUMMARY:Site visit\r\n");
    create(client, "UID:allday-1\r\nDTSTART;VALUE=DATE:20240305\r\nDTEND;VALUE=DATE:20240306\r\nSUMMARY:Holiday\r\n");
    create(client, "UID:weekly-1\r\nDTSTART:20240301T090000Z\r\nDTEND:20240301T093000Z\r\n"
                   "RRULE:FREQ=WEEKLY;COUNT=4\r\nSUMMARY:Team meeting\r\n");
    create(client, "UID:untitled-1\r\nDTSTART:20240306T120000Z\r\nDTEND:20240306T130000Z\r\n");
    create(client, "UID:outside-1\r\nDTSTART:20240401T100000Z\r\nDTEND:20240401T110000Z\r\nSUMMARY:Later\r\n");
    g_object_unref(client);

    ESource* studio = addLocalCalendar("Pellomar Studio");
    ASSERT_TRUE(studio);
    ECalClient* studioClient = connect(studio);
    ASSERT_TRUE(studioClient);
    create(studioClient, "UID:studio-1\r\nDTSTART:20240307T100000Z\r\nDTEND:20240307T110000Z\r\nSUMMARY:Booked\r\n");
    g_object_unref(studioClient);

    EventKitCalendarReader reader(&EventKitCalendarReader::fetchFromCalendarStore,
                                  [] { return DeviceCalendarAccess::granted; }, [](std::function<void()> done) { done(); });
    const std::int64_t from = march1;
    const std::int64_t to = march1 + 20LL * 86'400'000; // to 2024-03-21
    const DeviceCalendarBatch batch = pump.run(reader.events(from, to, {}));

    using O = DeviceCalendarOccurrence;
    EXPECT_FALSE(batch.truncated);
    EXPECT_THAT(batch.occurrences,
                ElementsAre(Field(&O::title, "Team meeting"), Field(&O::title, "Site visit"), Field(&O::title, "Holiday"),
                            Field(&O::title, ""), Field(&O::title, "Team meeting"), Field(&O::title, "Team meeting")));
    const O& plain = batch.occurrences[1];
    EXPECT_EQ(plain.id, "plain-1");
    EXPECT_FALSE(plain.allDay);
    EXPECT_EQ(plain.start, at(1709546400000)); // 2024-03-04T10:00:00Z
    EXPECT_EQ(plain.end, at(1709550000000));
    EXPECT_EQ(plain.calendar, personalName);
    const O& holiday = batch.occurrences[2];
    EXPECT_TRUE(holiday.allDay);
    EXPECT_EQ(holiday.start, at(1709596800000)); // 2024-03-05 at midnight here (UTC)
    EXPECT_EQ(holiday.end, at(1709683200000));
    // Each weekly instance is its own event: the UID with the instance's recurrence id.
    const std::vector<std::string> weekly{batch.occurrences[0].id, batch.occurrences[4].id, batch.occurrences[5].id};
    for (const std::string& id : weekly)
        EXPECT_TRUE(id.starts_with("weekly-1")) << id;
    EXPECT_NE(weekly[0], weekly[1]);
    EXPECT_NE(weekly[1], weekly[2]);
    EXPECT_EQ(batch.occurrences[4].start, at(1709888400000)); // 2024-03-08T09:00:00Z

    const std::unique_ptr<icu::TimeZone> utc(icu::TimeZone::createTimeZone("UTC"));
    const Json reply = DeviceCalendar::reply(DeviceCalendarAccess::granted, batch, {}, *utc);
    EXPECT_EQ(reply["events"][2]["startDay"], "2024-03-05");
    EXPECT_EQ(reply["events"][2]["endDay"], "2024-03-05");

    // Skipping the personal calendar by name leaves nothing to read.
    const DeviceCalendarBatch none = pump.run(reader.events(from, to, {"  " + personalName + "\n"}));
    EXPECT_EQ(none, DeviceCalendarBatch::empty());

    g_object_unref(studio);
    g_object_unref(personal);
}

TEST_F(EventKitCalendarReaderEdsTest, TheApplicationKeepsItsOwnConsent)
{
    SettingsStore settings{""};
    auto consent = std::make_shared<AnsweringConsent>();
    EventKitCalendarReader reader(&EventKitCalendarReader::fetchFromCalendarStore,
                                  EventKitCalendarReader::defaultStatus(settings),
                                  EventKitCalendarReader::defaultPrompt(settings, consent));
    EXPECT_EQ(pump.run(reader.access()), DeviceCalendarAccess::undetermined);
    EXPECT_EQ(pump.run(reader.requestAccess([] { return false; })), DeviceCalendarAccess::undetermined);
    EXPECT_EQ(consent->asked, 0);
    EXPECT_EQ(pump.run(reader.requestAccess([] { return true; })), DeviceCalendarAccess::granted);
    EXPECT_EQ(consent->asked, 1);
    EXPECT_EQ(settings.stringValue(EventKitCalendarReader::consentKey), "granted");
    // Answered: no further question.
    EXPECT_EQ(pump.run(reader.requestAccess([] { return true; })), DeviceCalendarAccess::granted);
    EXPECT_EQ(consent->asked, 1);
    settings.setString(EventKitCalendarReader::consentKey, "denied");
    EXPECT_EQ(pump.run(reader.access()), DeviceCalendarAccess::denied);
}

} // namespace
} // namespace pellomar
