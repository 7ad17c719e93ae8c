// The calendar reader against a real Evolution Data Server on a private session bus: events made through
// libecal in two local calendars come back as the page's batch, recurrences expanded, the studio's calendar left out.

#include "studio/EventKitCalendarReader.h"

#include "platform/CalendarStore.h"
#include "support/MainLoopPump.h"
#include "support/PrivateDesktopSession.h"

#include <gmock/gmock.h>

#include <libecal/libecal.h>
#include <unicode/timezone.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

namespace pellomar {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Field;

constexpr std::int64_t march1 = 1709251200000; // 2024-03-01T00:00:00Z

// Casts to SystemTime's own tick, so expected times can be compared with a batch's times by ==.
SystemTime at(std::int64_t unixMs)
{
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::milliseconds(unixMs)));
}

// Answers with the first of `answers` still left (nothing: closed unanswered), then grants.
class AnsweringConsent final : public CalendarConsentPrompt {
public:
    // Calls done before returning, so a request finishes without a dialog. The counter is both
    // what the test reads and the index of the next answer: with answers holding one nullopt, the
    // first call yields nothing and the second yields true.
    void ask(std::function<void(std::optional<bool>)> done) override
    {
        const std::optional<bool> answer = asked < answers.size() ? answers[asked] : std::optional<bool>(true);
        ++asked;
        done(answer);
    }
    std::vector<std::optional<bool>> answers;
    std::size_t asked = 0;
};

// One private session serves the whole suite, while each test opens a registry of its own.
// Calendars that a test adds stay registered afterwards, so the tests that read events use
// different months, from March to September 2024, and a calendar whose events reach beyond its
// month must be taken out again. Setup uses blocking calls; the pump runs the reader's
// asynchronous results to their end.
class EventKitCalendarReaderEdsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        session = &PrivateDesktopSession::shared();
    }
    void SetUp() override
    {
        ASSERT_TRUE(session->busReady());
        // The source registry is started before the calendar service, and before the registry
        // client below is made. A service that fails to start ends the test here.
        for (const char* service :
             {"org.gnome.evolution.dataserver.Sources5", "org.gnome.evolution.dataserver.Calendar8"}) {
            const auto failure = session->startService(service);
            ASSERT_FALSE(failure) << service << ": " << *failure;
        }
        GError* error = nullptr;
        registry = e_source_registry_new_sync(nullptr, &error);
        ASSERT_TRUE(registry) << (error ? error->message : "");
    }
    void TearDown() override
    {
        // TearDown also runs after a failed assertion in SetUp, when the registry may still be
        // null.
        if (registry)
            g_object_unref(registry);
    }

    // A connected client of `source`; the test fails when it cannot connect. The calendar service learns of a
    // calendar just added from the registry service a moment after the registry hands it to this process, and
    // till then answers that there is no such source: connecting is tried again until it knows it (a minute at
    // most, past which the last answer fails the test).
    ECalClient* connect(ESource* source)
    {
        GError* error = nullptr;
        EClient* client = nullptr;
        const auto until = std::chrono::steady_clock::now() + 60s;
        // The -1 asks not to wait until the backend is connected to its store.
        while (!(client = e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, static_cast<guint32>(-1),
                                                   nullptr, &error))
               && std::chrono::steady_clock::now() < until) {
            // A GError pointer must be null again before the next call may fill it. After the last
            // attempt the error is kept for the message below.
            g_clear_error(&error);
            // Lets waiting messages through between attempts, since nothing else turns this main
            // context while the function blocks.
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(50ms);
        }
        // Not fatal, because the function returns a value. Callers assert on the pointer
        // themselves and release the client with g_object_unref.
        EXPECT_TRUE(client) << (error ? error->message : "");
        g_clear_error(&error);
        return client ? E_CAL_CLIENT(client) : nullptr;
    }

    // The body holds whole property lines, the last one ending in CRLF too, without the BEGIN and
    // END lines. The fatal assertion leaves this helper but not the calling test, which is marked
    // as failed and goes on.
    static void create(ECalClient* client, const std::string& body)
    {
        const std::string text = "BEGIN:VEVENT\r\n" + body + "END:VEVENT\r\n";
        ICalComponent* component = i_cal_component_new_from_string(text.c_str());
        ASSERT_TRUE(component) << text;
        GError* error = nullptr;
        gchar* uid = nullptr;
        // The UID comes back in a newly allocated string, freed below. The tests don't need it,
        // since their bodies set the UID themselves.
        EXPECT_TRUE(e_cal_client_create_object_sync(client, component, E_CAL_OPERATION_FLAG_NONE, &uid, nullptr, &error))
            << (error ? error->message : "");
        g_clear_error(&error);
        g_free(uid);
        g_object_unref(component);
    }

    // Stores one instance of a recurring event as changed (its RECURRENCE-ID names the instance), as a calendar
    // program does when one meeting of a series is moved.
    static void modifyInstance(ECalClient* client, const std::string& body)
    {
        // The body repeats the UID of the series and gives the original start as RECURRENCE-ID,
        // not the new one. E_CAL_OBJ_MOD_THIS confines the change to that instance, so the other
        // meetings keep following the rule.
        const std::string text = "BEGIN:VEVENT\r\n" + body + "END:VEVENT\r\n";
        ICalComponent* component = i_cal_component_new_from_string(text.c_str());
        ASSERT_TRUE(component) << text;
        GError* error = nullptr;
        EXPECT_TRUE(e_cal_client_modify_object_sync(client, component, E_CAL_OBJ_MOD_THIS, E_CAL_OPERATION_FLAG_NONE,
                                                    nullptr, &error))
            << (error ? error->message : "");
        g_clear_error(&error);
        g_object_unref(component);
    }

    // (title, start in Unix milliseconds) of each occurrence, in the batch's order.
    static std::vector<std::pair<std::string, double>> titlesAndStarts(const DeviceCalendarBatch& batch)
    {
        std::vector<std::pair<std::string, double>> result;
        for (const DeviceCalendarOccurrence& occurrence : batch.occurrences)
            result.emplace_back(occurrence.title, DeviceCalendar::milliseconds(occurrence.start));
        return result;
    }

    // Reads the real store, but with access fixed as granted and a prompt that finishes at once,
    // so consent plays no part in the calendar tests.
    static EventKitCalendarReader grantedReader()
    {
        return EventKitCalendarReader(&EventKitCalendarReader::fetchFromCalendarStore,
                                      [] { return DeviceCalendarAccess::granted; },
                                      [](std::function<void()> done) { done(); });
    }

    // Takes a calendar out of the registry when the test ends, so that its events reach no other test's read.
    struct RemovedAtEnd {
        // Takes a reference of its own. The test may then release its pointer before this object
        // goes out of scope, and the destructor still has a live source to remove.
        explicit RemovedAtEnd(ESource* source) : source(E_SOURCE(g_object_ref(source))) {}
        // Runs on an early return from a failed assertion too, which a removal written at the end
        // of the test would not.
        ~RemovedAtEnd()
        {
            e_source_remove_sync(source, nullptr, nullptr);
            g_object_unref(source);
        }
        // A copy would release the single reference twice and remove the calendar too early.
        RemovedAtEnd(const RemovedAtEnd&) = delete;
        RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
        ESource* source;
    };

    // A second local calendar, committed to the registry and enabled.
    ESource* addLocalCalendar(const std::string& name)
    {
        GError* error = nullptr;
        ESource* source = e_source_new(nullptr, nullptr, &error);
        // Parent and backend name together make this a calendar kept on the machine itself, so no
        // network or login is involved.
        e_source_set_parent(source, "local-stub");
        e_source_set_display_name(source, name.c_str());
        auto* calendar = static_cast<ESourceBackend*>(e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
        e_source_backend_set_backend_name(calendar, "local");
        EXPECT_TRUE(e_source_registry_commit_source_sync(registry, source, nullptr, &error))
            << (error ? error->message : "");
        g_clear_error(&error);
        // Copied before the release, because the text belongs to the source.
        const std::string uid = e_source_get_uid(source);
        g_object_unref(source);
        // The registry hands the source back once it has it.
        ESource* registered = nullptr;
        // Turning the main context lets the registry's announcement arrive. The lookup returns a
        // new reference, which the caller must release, or null if the wait runs out; callers
        // assert on it.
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
    // Four Fridays: 1, 8, 15 and 22 March. The range read below ends on the 21st, so three of them
    // are expected.
    create(client, "UID:weekly-1\r\nDTSTART:20240301T090000Z\r\nDTEND:20240301T093000Z\r\n"
                   "RRULE:FREQ=WEEKLY;COUNT=4\r\nSUMMARY:Team meeting\r\n");
    // Without a SUMMARY line the event must come back with an empty title and not be dropped.
    create(client, "UID:untitled-1\r\nDTSTART:20240306T120000Z\r\nDTEND:20240306T130000Z\r\n");
    create(client, "UID:outside-1\r\nDTSTART:20240401T100000Z\r\nDTEND:20240401T110000Z\r\nSUMMARY:Later\r\n");
    g_object_unref(client);

    ESource* studio = addLocalCalendar("Pellomar Studio");
    ASSERT_TRUE(studio);
    ECalClient* studioClient = connect(studio);
    ASSERT_TRUE(studioClient);
    // Lies inside the range, so it would show up between the untitled event and the second team
    // meeting if the studio's calendar were read.
    create(studioClient, "UID:studio-1\r\nDTSTART:20240307T100000Z\r\nDTEND:20240307T110000Z\r\nSUMMARY:Booked\r\n");
    g_object_unref(studioClient);

    EventKitCalendarReader reader(&EventKitCalendarReader::fetchFromCalendarStore,
                                  [] { return DeviceCalendarAccess::granted; }, [](std::function<void()> done) { done(); });
    const std::int64_t from = march1;
    const std::int64_t to = march1 + 20LL * 86'400'000; // to 2024-03-21
    const DeviceCalendarBatch batch = pump.run(reader.events(from, to, {}));

    using O = DeviceCalendarOccurrence;
    EXPECT_FALSE(batch.truncated);
    // Ordered by start across single, all-day and recurring events: 1, 4, 5, 6, 8 and 15 March.
    // The indices used below depend on this order.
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
    // DTEND is exclusive, so the batch holds the midnight that begins 6 March, while the reply
    // below names 5 March as the last day.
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
    // The name was passed with blanks before it and a newline after it, so surrounding white space
    // does not count in the comparison. The studio's calendar stays out although it is not in the
    // list.
    EXPECT_EQ(none, DeviceCalendarBatch::empty());

    g_object_unref(studio);
    g_object_unref(personal);
}

TEST_F(EventKitCalendarReaderEdsTest, MovedInstancesOfASeriesAppearWhereTheyWereMovedTo)
{
    ESource* source = addLocalCalendar("Series");
    ASSERT_TRUE(source);
    ECalClient* client = connect(source);
    ASSERT_TRUE(client);
    // Mondays at 11:00 in Berlin (09:00Z) from 2024-05-06, six times; the 13th is cancelled.
    create(client, "UID:series-1\r\nDTSTART;TZID=Europe/Berlin:20240506T110000\r\n"
                   "DTEND;TZID=Europe/Berlin:20240506T120000\r\nRRULE:FREQ=WEEKLY;COUNT=6\r\n"
                   "EXDATE;TZID=Europe/Berlin:20240513T110000\r\nSUMMARY:Weekly\r\n");
    // The 20th later the same day, the 27th out of the range, the 3rd of June into it.
    modifyInstance(client, "UID:series-1\r\nRECURRENCE-ID;TZID=Europe/Berlin:20240520T110000\r\n"
                           "DTSTART:20240520T150000Z\r\nDTEND:20240520T160000Z\r\nSUMMARY:Later that day\r\n");
    // The old slot lies inside the first range and the new time outside it. The instance must
    // vanish from that read, and the slot of 27 May must not come back as an ordinary Weekly.
    modifyInstance(client, "UID:series-1\r\nRECURRENCE-ID;TZID=Europe/Berlin:20240527T110000\r\n"
                           "DTSTART:20240605T090000Z\r\nDTEND:20240605T100000Z\r\nSUMMARY:Pushed out\r\n");
    // The opposite case: the old slot, 3 June, lies past the end of the first range and the new
    // time, 29 May, inside it. Expanding the rule within the range alone would miss this one.
    modifyInstance(client, "UID:series-1\r\nRECURRENCE-ID;TZID=Europe/Berlin:20240603T110000\r\n"
                           "DTSTART:20240529T110000Z\r\nDTEND:20240529T120000Z\r\nSUMMARY:Pulled in\r\n");
    g_object_unref(client);

    EventKitCalendarReader reader = grantedReader();
    const std::int64_t may6 = 1714953600000; // 2024-05-06T00:00:00Z
    const std::int64_t june1 = 1717200000000;
    const DeviceCalendarBatch batch = pump.run(reader.events(may6, june1, {}));
    using Seen = std::pair<std::string, double>;
    // Of the slots 6, 13, 20 and 27 May that fall in the range, the first alone keeps its title
    // and time.
    EXPECT_THAT(titlesAndStarts(batch), ElementsAre(Seen{"Weekly", 1714986000000.0},        // 05-06 09:00
                                                    Seen{"Later that day", 1716217200000.0}, // 05-20 15:00
                                                    Seen{"Pulled in", 1716980400000.0}));    // 05-29 11:00
    // Each instance keeps the id of the meeting it replaces.
    ASSERT_EQ(batch.occurrences.size(), 3u);
    EXPECT_NE(batch.occurrences[1].id, batch.occurrences[2].id);
    EXPECT_TRUE(batch.occurrences[2].id.starts_with("series-1")) << batch.occurrences[2].id;

    // The instance moved out is read where it went; the master's 10th of June stays.
    const std::int64_t june10 = 1717977600000; // 2024-06-10T00:00:00Z
    // Weekly appears once, on the 10th: the slot of 3 June stays empty because its instance moved
    // to May.
    EXPECT_THAT(titlesAndStarts(pump.run(reader.events(june1, june10 + 86'400'000, {}))),
                ElementsAre(Seen{"Pushed out", 1717578000000.0}, Seen{"Weekly", 1718010000000.0}));
    g_object_unref(source);
}

TEST_F(EventKitCalendarReaderEdsTest, TimesFarFromNowKeepTheirPlace)
{
    ESource* source = addLocalCalendar("Far times");
    ASSERT_TRUE(source);
    const RemovedAtEnd removed{source}; // its events reach into every range
    ECalClient* client = connect(source);
    ASSERT_TRUE(client);
    // Overlaps the range although it begins centuries earlier. A signed 64-bit count of
    // nanoseconds from 1970 spans about 292 years each way, roughly 1677 to 2262, so neither this
    // start nor the end in 9999 would fit in one.
    create(client, "UID:far-1\r\nDTSTART:16000101T000000Z\r\nDTEND:20240710T000000Z\r\nSUMMARY:Since 1600\r\n");
    create(client, "UID:far-2\r\nDTSTART:20240702T100000Z\r\nDTEND:20240702T110000Z\r\nSUMMARY:Ordinary\r\n");
    create(client, "UID:far-3\r\nDTSTART:20240705T120000Z\r\nDTEND:99991231T000000Z\r\nSUMMARY:Until 9999\r\n");
    g_object_unref(client);

    EventKitCalendarReader reader = grantedReader();
    const std::int64_t july1 = 1719792000000; // 2024-07-01T00:00:00Z
    const DeviceCalendarBatch batch = pump.run(reader.events(july1, july1 + 19LL * 86'400'000, {}));
    const std::unique_ptr<icu::TimeZone> utc(icu::TimeZone::createTimeZone("UTC"));
    const Json events = DeviceCalendar::reply(DeviceCalendarAccess::granted, batch, {}, *utc)["events"];
    // Fatal, because indexing a const JSON array past its end is undefined behaviour.
    ASSERT_EQ(events.size(), 3u) << events.dump();
    EXPECT_EQ(events[0]["title"], "Since 1600");
    // Negative because it lies before 1970, by 135,140 days of 86,400,000 ms. The start is given
    // as stored and not cut to the beginning of the range; the same goes for the end in 9999
    // below.
    EXPECT_EQ(events[0]["startMs"], -11676096000000.0);
    EXPECT_EQ(events[1]["title"], "Ordinary");
    EXPECT_EQ(events[2]["title"], "Until 9999");
    EXPECT_EQ(events[2]["endMs"], 253402214400000.0);
    g_object_unref(source);
}

TEST_F(EventKitCalendarReaderEdsTest, AllDayAndFloatingTimesAreReadInTheZoneTheDaysAreWrittenIn)
{
    // TZ names another zone than the system's (UTC on the test machines).
    struct RestoreZone {
        // The object exists before the zone is changed, so UTC comes back after a failed assertion
        // as well. Otherwise later tests in the same process would run in New York time.
        ~RestoreZone()
        {
            ::setenv("TZ", "UTC", 1);
            ::tzset();
            // ICU keeps a default zone of its own that tzset does not touch, so it has to be
            // detected again.
            icu::TimeZone::adoptDefault(icu::TimeZone::detectHostTimeZone());
        }
    } restore;
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    icu::TimeZone::adoptDefault(icu::TimeZone::detectHostTimeZone());

    ESource* source = addLocalCalendar("Zones");
    ASSERT_TRUE(source);
    ECalClient* client = connect(source);
    ASSERT_TRUE(client);
    create(client, "UID:zone-1\r\nDTSTART;VALUE=DATE:20240804\r\nDTEND;VALUE=DATE:20240805\r\nSUMMARY:Holiday\r\n");
    // Neither a Z nor a TZID, so the time floats: it means ten o'clock in whatever zone it is
    // read.
    create(client, "UID:zone-2\r\nDTSTART:20240806T100000\r\nDTEND:20240806T110000\r\nSUMMARY:Floating\r\n");
    g_object_unref(client);

    EventKitCalendarReader reader = grantedReader();
    const std::int64_t august1 = 1722470400000; // 2024-08-01T00:00:00Z
    const DeviceCalendarBatch batch = pump.run(reader.events(august1, august1 + 10LL * 86'400'000, {}));
    const std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    const Json events = DeviceCalendar::reply(DeviceCalendarAccess::granted, batch, {}, *zone)["events"];
    ASSERT_EQ(events.size(), 2u) << events.dump();
    EXPECT_EQ(events[0]["title"], "Holiday");
    // New York is four hours behind UTC in August. Taken as midnight UTC, the holiday would begin
    // at 20:00 on 3 August there, and this day would be one too early.
    EXPECT_EQ(events[0]["startDay"], "2024-08-04");
    EXPECT_EQ(events[0]["endDay"], "2024-08-04");
    EXPECT_EQ(events[0]["startMs"], 1722744000000.0); // midnight in New York, 04:00Z
    EXPECT_EQ(events[1]["title"], "Floating");
    EXPECT_EQ(events[1]["startMs"], 1722952800000.0); // 10:00 in New York, 14:00Z
    g_object_unref(source);
}

TEST_F(EventKitCalendarReaderEdsTest, ARemoteCalendarThatDoesNotAnswerHoldsNoRead)
{
    // A CalDAV server that takes connections and never answers: the kernel accepts them into the backlog.
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at zero, so the kernel picks a free one, which getsockname reads back
    // below.
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server, 64), 0);
    ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);

    GError* error = nullptr;
    ESource* remote = e_source_new(nullptr, nullptr, &error);
    e_source_set_parent(remote, "caldav-stub");
    e_source_set_display_name(remote, "Hanging");
    auto* backend = static_cast<ESourceBackend*>(e_source_get_extension(remote, E_SOURCE_EXTENSION_CALENDAR));
    e_source_backend_set_backend_name(backend, "caldav");
    auto* authentication =
        static_cast<ESourceAuthentication*>(e_source_get_extension(remote, E_SOURCE_EXTENSION_AUTHENTICATION));
    e_source_authentication_set_host(authentication, "127.0.0.1");
    e_source_authentication_set_port(authentication, static_cast<guint16>(port));
    e_source_authentication_set_user(authentication, "studio");
    auto* webdav = static_cast<ESourceWebdav*>(e_source_get_extension(remote, E_SOURCE_EXTENSION_WEBDAV_BACKEND));
    // Host and port repeat those of the authentication settings above, so both point to the silent
    // listener.
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/calendars/studio/";
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    e_source_webdav_set_uri(webdav, uri);
    g_uri_unref(uri);
    // Fatal, since without the hanging calendar in the registry the timing below would prove
    // nothing.
    ASSERT_TRUE(e_source_registry_commit_source_sync(registry, remote, nullptr, &error)) << (error ? error->message : "");
    g_object_unref(remote);

    ESource* local = addLocalCalendar("Beside it");
    ASSERT_TRUE(local);
    ECalClient* client = connect(local);
    ASSERT_TRUE(client);
    create(client, "UID:beside-1\r\nDTSTART:20240902T100000Z\r\nDTEND:20240902T110000Z\r\nSUMMARY:Still read\r\n");
    g_object_unref(client);

    EventKitCalendarReader reader = grantedReader();
    const std::int64_t september1 = 1725148800000; // 2024-09-01T00:00:00Z
    // The clock starts after the setup, so the time spent adding and connecting the local calendar
    // does not count.
    const auto started = std::chrono::steady_clock::now();
    const DeviceCalendarBatch batch = pump.run(reader.events(september1, september1 + 5LL * 86'400'000, {}));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_THAT(batch.occurrences, ElementsAre(Field(&DeviceCalendarOccurrence::title, "Still read")));
    // The bound covers the whole read: the silent calendar may contribute nothing, but it must not
    // keep its neighbour's event waiting.
    EXPECT_LT(took, 15s);
    // Closed, the server refuses at once: later reads are not held by it.
    ::close(server);
    g_object_unref(local);
}

TEST_F(EventKitCalendarReaderEdsTest, TheApplicationKeepsItsOwnConsent)
{
    SettingsStore settings{""};
    auto consent = std::make_shared<AnsweringConsent>();
    consent->answers = {std::nullopt};
    // Status and prompt work on the same settings, so the answer that the prompt keeps is what the
    // status reads afterwards. The fetch function goes unused, since no events are read here.
    EventKitCalendarReader reader(&EventKitCalendarReader::fetchFromCalendarStore,
                                  EventKitCalendarReader::defaultStatus(settings),
                                  EventKitCalendarReader::defaultPrompt(settings, consent));
    EXPECT_EQ(pump.run(reader.access()), DeviceCalendarAccess::undetermined);
    // With a callback that returns false the question is not put, as the count of 0 shows, and
    // access stays undetermined.
    EXPECT_EQ(pump.run(reader.requestAccess([] { return false; })), DeviceCalendarAccess::undetermined);
    EXPECT_EQ(consent->asked, 0u);
    // Closed without an answer: nothing kept, and the next read asks again.
    EXPECT_EQ(pump.run(reader.requestAccess([] { return true; })), DeviceCalendarAccess::undetermined);
    EXPECT_EQ(consent->asked, 1u);
    EXPECT_EQ(settings.stringValue(EventKitCalendarReader::consentKey), std::nullopt);
    // The prepared answers are used up by now, so this second question is granted, and the grant
    // is written to the settings.
    EXPECT_EQ(pump.run(reader.requestAccess([] { return true; })), DeviceCalendarAccess::granted);
    EXPECT_EQ(consent->asked, 2u);
    EXPECT_EQ(settings.stringValue(EventKitCalendarReader::consentKey), "granted");
    // Answered: no further question.
    EXPECT_EQ(pump.run(reader.requestAccess([] { return true; })), DeviceCalendarAccess::granted);
    EXPECT_EQ(consent->asked, 2u);
    // Changed directly in the settings: the same reader then reports denied, so the status comes
    // from what is stored at that moment and not from the earlier grant.
    settings.setString(EventKitCalendarReader::consentKey, "denied");
    EXPECT_EQ(pump.run(reader.access()), DeviceCalendarAccess::denied);
}

} // namespace
} // namespace pellomar
