/*
 * Follows a device calendar read from the page's request to the JSON it gets back.
 * deviceCalendarRequest turns an untyped payload into a checked range, an ask flag and a set of
 * calendars to skip; prepare filters, sorts and caps occurrences into a batch; reply filters and
 * caps once more and writes the events. Both filters compare calendar names by match key, so case
 * and surrounding white space don't matter. The builders at the top supply valid input, which lets
 * a case change just the part it is about.
 */
#include "studio/DeviceCalendar.h"

#include "base/Unicode.h"
#include "studio/ToolsBridgePolicyStudio.h"

#include <gmock/gmock.h>

#include <cmath>
#include <limits>

namespace pellomar {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::int64_t dayMs = 86'400'000;

// Takes Json rather than numbers so that a test can put a wrong type in either bound. The
// skipCalendars key is left out, which a request may do; ask may not be missing.
Json requestPayload(Json from, Json to)
{
    return Json{{"fromMs", std::move(from)}, {"toMs", std::move(to)}, {"ask", false}};
}

SystemTime at(std::int64_t ms) { return SystemTime(milliseconds(ms)); }

// A timed event of one hour, filled by position: id, title, all-day flag, start, end, calendar. A
// start of 1000 therefore ends at 3601000.
DeviceCalendarOccurrence event(std::string id, std::int64_t startMs, std::string calendar = "Work")
{
    return {std::move(id), "Meeting", false, at(startMs), at(startMs + 3'600'000), std::move(calendar)};
}

// ICU hands the new zone to the caller, hence the unique_ptr. An unknown id doesn't give null but
// a zone that behaves like GMT, so a misspelt name shows up as wrong days, not as a crash.
std::unique_ptr<icu::TimeZone> zone(const char* id)
{
    return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(id)));
}

TEST(DeviceCalendarRequest, RangeAndSpanBoundaries)
{
    const std::int64_t earliest = DeviceCalendar::earliestMs;
    const std::int64_t latest = DeviceCalendar::latestMs;
    const std::int64_t span = DeviceCalendar::maxSpanMs;
    struct Case {
        std::int64_t from;
        std::int64_t to;
        bool accepted;
    };
    // Both ends of the allowed range are inclusive and so is the longest span; one millisecond
    // beyond any of them is refused. An empty range and a reversed one are refused too.
    const Case cases[] = {
        {earliest, earliest + dayMs, true},
        {earliest - 1, earliest + dayMs, false},
        {latest - dayMs, latest, true},
        {latest - dayMs, latest + 1, false},
        {earliest, earliest + span, true},
        {earliest, earliest + span + 1, false},
        {earliest + dayMs, earliest + dayMs, false},
        {earliest + dayMs, earliest, false},
    };
    for (const Case& c : cases) {
        // The bounds go in as doubles and must come out as the same integers, otherwise the cases
        // that are off by one millisecond would prove nothing.
        const auto request = ToolsBridgePolicy::deviceCalendarRequest(
            requestPayload(static_cast<double>(c.from), static_cast<double>(c.to)));
        EXPECT_EQ(request.has_value(), c.accepted) << c.from << " " << c.to;
        if (request) {
            EXPECT_EQ(request->fromMs, c.from);
            EXPECT_EQ(request->toMs, c.to);
        }
    }
}

TEST(DeviceCalendarRequest, NumbersAndAskMustBeTheirOwnTypes)
{
    const double from = 1'700'000'000'000.0;
    const double to = from + dayMs;
    EXPECT_TRUE(ToolsBridgePolicy::deviceCalendarRequest(requestPayload(from, to)));
    // An integer is as good as a floating-point number, and the two bounds needn't be of the same
    // kind.
    EXPECT_TRUE(ToolsBridgePolicy::deviceCalendarRequest(requestPayload(1'700'000'000'000, to)));
    // Half a millisecond is refused rather than rounded, and text or a boolean isn't converted.
    // NaN and infinity count as numbers in memory, so a type check alone would let them through;
    // dump() prints both as null, just like the real null case.
    for (const Json& badFrom : {Json(from + 0.5), Json("1700000000000"), Json(true), Json(nullptr),
                                Json(std::numeric_limits<double>::quiet_NaN()), Json(INFINITY)}) {
        EXPECT_FALSE(ToolsBridgePolicy::deviceCalendarRequest(requestPayload(badFrom, to))) << badFrom.dump();
    }
    Json noTo = requestPayload(from, to);
    noTo.erase("toMs");
    EXPECT_FALSE(ToolsBridgePolicy::deviceCalendarRequest(noTo));

    Json payload = requestPayload(from, to);
    payload["ask"] = true;
    const auto asking = ToolsBridgePolicy::deviceCalendarRequest(payload);
    ASSERT_TRUE(asking);
    EXPECT_TRUE(asking->ask);
    // 1.0 and 0.0 aren't taken as true and false: ask has to be a JSON boolean.
    for (const Json& badAsk : {Json(1.0), Json(0.0), Json("true"), Json(nullptr)}) {
        payload["ask"] = badAsk;
        EXPECT_FALSE(ToolsBridgePolicy::deviceCalendarRequest(payload)) << badAsk.dump();
    }
    payload.erase("ask");
    EXPECT_FALSE(ToolsBridgePolicy::deviceCalendarRequest(payload));
    EXPECT_FALSE(ToolsBridgePolicy::deviceCalendarRequest(Json::array()));
}

TEST(DeviceCalendarRequest, SkipListsBecomeMatchKeys)
{
    const std::set<std::string> studioOnly{"pellomar studio"};
    // A discarded value stands for "leave the key out", which keeps a missing key apart from an
    // explicit null. An empty result means the whole request was refused, not that the list was
    // empty.
    auto skipOf = [](Json skip) -> std::optional<std::set<std::string>> {
        Json payload = requestPayload(1'700'000'000'000.0, 1'700'000'000'000.0 + dayMs);
        if (!skip.is_discarded())
            payload["skipCalendars"] = std::move(skip);
        const auto request = ToolsBridgePolicy::deviceCalendarRequest(payload);
        if (!request)
            return std::nullopt;
        return request->skipCalendars;
    };
    // No key, null and an empty list mean the same: only the studio's own calendar is skipped.
    EXPECT_EQ(skipOf(Json(Json::value_t::discarded)), studioOnly);
    EXPECT_EQ(skipOf(nullptr), studioOnly);
    EXPECT_EQ(skipOf(Json::array()), studioOnly);
    // Names are trimmed and lower-cased beyond ASCII (É becomes é), and a blank one drops out.
    // Three names thus give two keys, plus the studio's.
    EXPECT_EQ(skipOf(Json{"  Family \n", "   ", "\u00C9QUIPE"}),
              (std::set<std::string>{"pellomar studio", "family", "\u00E9quipe"}));

    // 100 characters pass, counted as user-perceived characters before trimming.
    std::string emoji100;
    // Each round adds one visible character made of five code points, 18 bytes in UTF-8. The
    // result is 1800 bytes long, so a limit on bytes or code points would refuse it.
    for (int i = 0; i < 100; ++i)
        emoji100 += "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    EXPECT_TRUE(skipOf(Json{emoji100}));
    EXPECT_TRUE(skipOf(Json{std::string(100, 'a')}));

    EXPECT_FALSE(skipOf(Json{std::string(101, 'a')}));
    // 99 letters and two spaces make 101 characters. Trimming would bring the name within the
    // limit, but the length is checked first.
    EXPECT_FALSE(skipOf(Json{" " + std::string(99, 'a') + " "}));
    EXPECT_FALSE(skipOf("Family"));
    // One entry of the wrong type refuses the whole request; the good entry isn't kept on its own.
    EXPECT_FALSE(skipOf(Json{"Family", 1.0}));
    EXPECT_FALSE(skipOf(Json::object()));
    Json eleven = Json::array();
    for (int i = 0; i < 11; ++i)
        eleven.push_back("c" + std::to_string(i));
    EXPECT_FALSE(skipOf(eleven));
    // Ten names is the most a request may carry. The studio's key is added afterwards and doesn't
    // count, hence the 11 keys expected below.
    eleven.erase(eleven.size() - 1);
    EXPECT_THAT(skipOf(eleven), ::testing::Optional(::testing::SizeIs(11)));
}

TEST(DeviceCalendarValues, MatchKeysAndAccessNames)
{
    // U+2028, the Unicode line separator, is trimmed like a tab or newline, while the space inside
    // the name stays.
    EXPECT_EQ(DeviceCalendar::matchKey(" \tPELLOMAR studio\n\u2028"), "pellomar studio");
    EXPECT_EQ(DeviceCalendar::effectiveSkipCalendars({" ", "Work"}),
              (std::set<std::string>{"pellomar studio", "work"}));
    // Keys put through a second time come out unchanged, so a set that is already normalized can
    // be passed on to another step that normalizes.
    const auto once = DeviceCalendar::effectiveSkipCalendars({"A", " B "});
    EXPECT_EQ(DeviceCalendar::effectiveSkipCalendars(once), once);

    // Each access value must survive the trip to its text and back. The text is matched exactly,
    // so "Granted" with a capital is unknown.
    for (auto access : {DeviceCalendarAccess::granted, DeviceCalendarAccess::denied, DeviceCalendarAccess::restricted,
                        DeviceCalendarAccess::undetermined, DeviceCalendarAccess::writeOnly})
        EXPECT_EQ(deviceCalendarAccess(rawValue(access)), access);
    EXPECT_FALSE(deviceCalendarAccess("Granted"));
    EXPECT_EQ(deviceCalendarAccessFromAuthorization(0), DeviceCalendarAccess::undetermined);
    EXPECT_EQ(deviceCalendarAccessFromAuthorization(1), DeviceCalendarAccess::restricted);
    EXPECT_EQ(deviceCalendarAccessFromAuthorization(2), DeviceCalendarAccess::denied);
    EXPECT_EQ(deviceCalendarAccessFromAuthorization(3), DeviceCalendarAccess::granted);
    EXPECT_EQ(deviceCalendarAccessFromAuthorization(4), DeviceCalendarAccess::writeOnly);
    // A number outside 0 to 4 reads as denied, so an unknown status never opens the calendar.
    EXPECT_EQ(deviceCalendarAccessFromAuthorization(7), DeviceCalendarAccess::denied);

    EXPECT_STREQ(DeviceCalendar::Failure(DeviceCalendar::Failure::Kind::busy).what(),
                 "Too many calendar requests are waiting.");
    EXPECT_STREQ(DeviceCalendar::Failure(DeviceCalendar::Failure::Kind::superseded).what(),
                 "Calendar request was superseded by a newer request.");
}

TEST(DeviceCalendarValues, MillisecondsRoundHalvesAwayFromZero)
{
    using std::chrono::microseconds;
    // 1234.5 ms becomes 1235 and -1234.5 ms becomes -1235. Adding a half and rounding down would
    // give -1234 for the negative one.
    EXPECT_EQ(DeviceCalendar::milliseconds(SystemTime(microseconds(1'234'500))), 1235.0);
    EXPECT_EQ(DeviceCalendar::milliseconds(SystemTime(microseconds(-1'234'500))), -1235.0);
    EXPECT_EQ(DeviceCalendar::milliseconds(SystemTime(microseconds(1'234'499))), 1234.0);
    EXPECT_EQ(DeviceCalendar::milliseconds(at(1'700'000'000'123)), 1'700'000'000'123.0);
}

TEST(DeviceCalendarPrepare, HidesTheStudioCalendarAndOrdersStably)
{
    std::vector<DeviceCalendarOccurrence> events{
        event("b", 2000), event("studio", 500, "  PELLOMAR STUDIO \n"), event("a", 2000, "Home"),
        event("z", 1000), event("a", 2000, "Second"), event("skip", 100, "Family"),
        // "é" written decomposed sorts as its composed form, before "f".
        event("e\u0301", 3000), event("f", 3000),
    };
    // The skip name has a leading space and no capital, yet hides "Family": prepare normalizes the
    // names it is given as well as those of the events.
    const DeviceCalendarBatch batch = DeviceCalendar::prepare(events, {" family"});
    std::vector<std::string> order;
    for (const auto& occurrence : batch.occurrences)
        order.push_back(occurrence.id + "@" + occurrence.calendar);
    // Start time decides first, then id; the two "a" events at 2000 stay in the order they went
    // in. The decomposed é comes after "f" because its composed form U+00E9 is above "f", although
    // a plain "e" is below. The id itself is handed on still decomposed.
    EXPECT_THAT(order, ::testing::ElementsAre("z@Work", "a@Home", "a@Second", "b@Work", "f@Work", "e\u0301@Work"));
    EXPECT_FALSE(batch.truncated);
}

TEST(DeviceCalendarPrepare, KeepsAtMostOneThousandEvents)
{
    for (const std::size_t count : {std::size_t{1000}, std::size_t{1001}}) {
        std::vector<DeviceCalendarOccurrence> events;
        // Counts down, so the events arrive latest first. Finding id0 in front and id999 at the
        // back shows that sorting comes before the cut; with 1001 events the latest, id1000, is
        // the one dropped.
        for (std::size_t i = count; i-- > 0;)
            events.push_back(event("id" + std::to_string(i), static_cast<std::int64_t>(i) * 1000));
        // In the first round this is the 1001st event. The batch must still not be marked
        // truncated, so hidden events are removed before counting.
        events.push_back(event("hidden", 0, "Pellomar Studio"));
        const DeviceCalendarBatch batch = DeviceCalendar::prepare(events, {});
        EXPECT_EQ(batch.occurrences.size(), 1000u);
        EXPECT_EQ(batch.truncated, count == 1001);
        EXPECT_EQ(batch.occurrences.front().id, "id0");
        EXPECT_EQ(batch.occurrences.back().id, "id999");
    }
}

TEST(DeviceCalendarReply, OnlyGrantedAccessCarriesEvents)
{
    DeviceCalendarBatch batch;
    // The batch holds an event and is marked truncated on purpose: without access the reply must
    // give away neither.
    batch.occurrences = {event("a", 1000)};
    batch.truncated = true;
    const auto london = zone("Europe/London");
    const Json denied = DeviceCalendar::reply(DeviceCalendarAccess::denied, batch, {}, *london);
    EXPECT_EQ(denied.dump(), R"({"access":"denied","events":[],"truncated":false})");

    const Json granted = DeviceCalendar::reply(DeviceCalendarAccess::granted, batch, {}, *london);
    // Comparing the text fixes the order of the keys and the number format too: times are written
    // as doubles, such as 1000.0.
    EXPECT_EQ(granted.dump(),
              R"({"access":"granted","events":[{"id":"a","title":"Meeting","allDay":false,"startMs":1000.0,)"
              R"("endMs":3601000.0,"calendar":"Work"}],"truncated":true})");
}

TEST(DeviceCalendarReply, FiltersAgainAndCapsAtOneThousand)
{
    const auto utc = zone("UTC");
    // Built by hand without prepare, so the filtering and the limit seen here are the reply's own
    // work.
    DeviceCalendarBatch batch;
    for (int i = 0; i < 1001; ++i)
        batch.occurrences.push_back(event("e" + std::to_string(i), i, "Work"));
    batch.occurrences.push_back(event("studio", 0, "pellomar studio"));

    const Json full = DeviceCalendar::reply(DeviceCalendarAccess::granted, batch, {}, *utc);
    EXPECT_EQ(full["events"].size(), 1000u);
    EXPECT_EQ(full["truncated"], true);

    // Drops e1000 and the studio event, leaving exactly the limit, which is not a truncation.
    batch.occurrences.resize(1000);
    const Json exact = DeviceCalendar::reply(DeviceCalendarAccess::granted, batch, {}, *utc);
    EXPECT_EQ(exact["events"].size(), 1000u);
    EXPECT_EQ(exact["truncated"], false);

    batch.occurrences.push_back(event("home", 5, "Home"));
    // Of 1001 events 1000 are skipped by name, so the one left is far below the limit.
    const Json skipped = DeviceCalendar::reply(DeviceCalendarAccess::granted, batch, {"Work"}, *utc);
    ASSERT_EQ(skipped["events"].size(), 1u);
    EXPECT_EQ(skipped["events"][0]["id"], "home");
}

TEST(DeviceCalendarReply, CutsTextOnCharacterBoundaries)
{
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    // Each text is one character over its limit: 201 for the id and 101 for the calendar, where
    // the emoji is the 100th.
    DeviceCalendarOccurrence occurrence = event(std::string(201, 'i'), 0, std::string(99, 'c') + family + "x");
    occurrence.title = std::string(299, 't') + family + "t"; // 301 characters, the emoji is the 300th
    const Json reply = DeviceCalendar::reply(DeviceCalendarAccess::granted, {{occurrence}, false}, {}, *zone("UTC"));
    const Json& sent = reply["events"][0];
    // The emoji's 18 bytes stay whole, so the title ends up 317 bytes long but 300 characters. A
    // cut by bytes or code points would split it.
    EXPECT_EQ(sent["title"], std::string(299, 't') + family);
    EXPECT_EQ(sent["id"], std::string(200, 'i'));
    EXPECT_EQ(sent["calendar"], std::string(99, 'c') + family);
    EXPECT_EQ(unicode::graphemeCount(sent["title"].get<std::string>()), 300u);
}

TEST(DeviceCalendarReply, AllDayEventsCarryDayStrings)
{
    const auto london = zone("Europe/London");
    const auto tokyo = zone("Asia/Tokyo");
    // 2024-07-01T00:00 in London is 2024-06-30T23:00Z (summer time).
    const SystemTime julyFirst = at(1'719'788'400'000);
    struct Case {
        const char* label;
        SystemTime start;
        SystemTime end;
        const icu::TimeZone* zone;
        const char* startDay;
        const char* endDay;
    };
    // The end is exclusive: 24 hours from London midnight still end on 1 July. In Tokyo the same
    // instant is 08:00 on 1 July, so 24 hours reach into 2 July. An end at or before the start
    // falls back to the start day.
    const Case cases[] = {
        {"one day", julyFirst, julyFirst + std::chrono::hours(24), london.get(), "2024-07-01", "2024-07-01"},
        {"two days", julyFirst, julyFirst + std::chrono::hours(48), london.get(), "2024-07-01", "2024-07-02"},
        {"end equals start", julyFirst, julyFirst, london.get(), "2024-07-01", "2024-07-01"},
        {"end before start", julyFirst, julyFirst - std::chrono::hours(48), london.get(), "2024-07-01", "2024-07-01"},
        {"same instant in Tokyo", julyFirst, julyFirst + std::chrono::hours(24), tokyo.get(), "2024-07-01",
         "2024-07-02"},
    };
    for (const Case& c : cases) {
        DeviceCalendarOccurrence occurrence{"id", "Holiday", true, c.start, c.end, "Home"};
        const Json sent = DeviceCalendar::reply(DeviceCalendarAccess::granted, {{occurrence}, false}, {}, *c.zone)
                              ["events"][0];
        EXPECT_EQ(sent["startDay"], c.startDay) << c.label;
        EXPECT_EQ(sent["endDay"], c.endDay) << c.label;
    }
    const Json timed = DeviceCalendar::reply(DeviceCalendarAccess::granted, {{event("t", 0)}, false}, {}, *london)
                           ["events"][0];
    EXPECT_FALSE(timed.contains("startDay"));
    EXPECT_FALSE(timed.contains("endDay"));
    // Midnight UTC is 19:00 of the day before in New York, so the day must come from the zone
    // passed in.
    EXPECT_EQ(DeviceCalendar::dayString(at(0), *zone("America/New_York")), "1969-12-31");
}

} // namespace
} // namespace pellomar
