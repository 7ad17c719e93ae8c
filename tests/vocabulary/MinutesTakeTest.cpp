#include "vocabulary/MinutesSavedTake.h"
#include "vocabulary/MinutesTake.h"

#include <gtest/gtest.h>

#include <chrono>

namespace pellomar {
namespace {

using namespace std::chrono;

SystemTime utc(int year, unsigned month, unsigned day, int hour, int minute)
{
    return sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day)) + hours(hour)
        + minutes(minute);
}

MinutesTake sampleTake()
{
    return MinutesTake(*Uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301"), "c0ffee00-0000-4000-8000-000000000001",
                       "PRJ-1", std::nullopt, "2024-07-01", utc(2024, 6, 30, 23, 30), "owner-key");
}

TEST(MinutesTakeTest, NewTakeGetsFreshIdsAndTheLondonMeetingDate)
{
    struct Case {
        SystemTime now;
        std::optional<std::string> given;
        std::string meetingDate;
    };
    const Case cases[] = {
        {utc(2024, 6, 30, 23, 30), std::nullopt, "2024-07-01"}, // London summer time is already tomorrow
        {utc(2024, 1, 31, 23, 30), std::nullopt, "2024-01-31"},
        {utc(2024, 6, 30, 23, 30), "1999-12-31", "1999-12-31"}, // a given date wins over the clock
    };
    for (const Case& c : cases) {
        const MinutesTake take({"PRJ", "note_1", c.given}, "owner", c.now);
        EXPECT_EQ(take.meetingDate, c.meetingDate);
        EXPECT_EQ(take.projectCode, "PRJ");
        EXPECT_EQ(take.targetNoteId, "note_1");
        EXPECT_EQ(take.owner, "owner");
        EXPECT_TRUE(isLowercaseUuid(take.clientRecordingId));
        EXPECT_NE(take.clientRecordingId, take.localId());
    }
    const MinutesTake a({"PRJ", std::nullopt, std::nullopt}, "o", utc(2024, 1, 1, 0, 0));
    const MinutesTake b({"PRJ", std::nullopt, std::nullopt}, "o", utc(2024, 1, 1, 0, 0));
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.localId(), a.id.lowercased());
}

TEST(MinutesTakeTest, ANewTakeReadsBackFromItsManifestEqual)
{
    // The clock has nanoseconds; the manifest stores a double of seconds since 2001.
    const SystemTime now = utc(2025, 3, 4, 9, 5) + nanoseconds(123'456'789);
    const MinutesTake take({"PRJ", std::nullopt, std::nullopt}, "owner", now);
    EXPECT_LT(abs(take.startedAt - now), microseconds(1));
    EXPECT_EQ(MinutesTake::decode(take.encoded()), take);
}

TEST(MinutesTakeTest, PageDictionariesAndManifestDifferAsDocumented)
{
    const MinutesTake take = sampleTake();
    EXPECT_EQ(take.identity(), Json::parse(R"({"localId":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",
        "clientRecordingId":"c0ffee00-0000-4000-8000-000000000001","meetingDate":"2024-07-01"})"));

    const Json details = take.details();
    ASSERT_TRUE(details.contains("targetNoteId"));
    EXPECT_TRUE(details["targetNoteId"].is_null());
    EXPECT_EQ(details["projectCode"], "PRJ-1");
    EXPECT_DOUBLE_EQ(details["startedAt"].get<double>(), 1719790200000.0); // ms since 1970

    const Json manifest = take.toJson();
    EXPECT_FALSE(manifest.contains("targetNoteId"));
    EXPECT_EQ(manifest["id"], "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
    EXPECT_DOUBLE_EQ(manifest["startedAt"].get<double>(), 741483000.0); // seconds since 2001
    EXPECT_EQ(take.encoded().find_first_of(" \n"), std::string::npos);
    EXPECT_EQ(take.encoded().rfind("{\"id\":", 0), 0u);

    MinutesTake withNote = take;
    withNote.targetNoteId = "N1";
    EXPECT_EQ(withNote.details()["targetNoteId"], "N1");
    EXPECT_EQ(withNote.toJson()["targetNoteId"], "N1");
}

TEST(MinutesTakeTest, DecodingIsStrictAboutTypesAndLenientAboutOrderCaseAndExtras)
{
    const MinutesTake take = sampleTake();
    // Lower-case id, keys in another order, an unknown key, "targetNoteId": null.
    const MinutesTake read = MinutesTake::decode(R"({"owner":"owner-key","extra":[1],"targetNoteId":null,
        "startedAt":741483000,"meetingDate":"2024-07-01","projectCode":"PRJ-1",
        "clientRecordingId":"c0ffee00-0000-4000-8000-000000000001","id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301"})");
    EXPECT_EQ(read, take);

    const Json good = take.toJson();
    const auto without = [&](const char* key) {
        Json copy = good;
        copy.erase(key);
        return copy;
    };
    const auto with = [&](const char* key, Json value) {
        Json copy = good;
        copy[key] = std::move(value);
        return copy;
    };
    const Json broken[] = {
        without("id"), without("clientRecordingId"), without("projectCode"), without("meetingDate"),
        without("startedAt"), without("owner"),
        with("id", "not-a-uuid"), with("id", 7), with("startedAt", "741483000"), with("startedAt", true),
        with("startedAt", 1e300), with("targetNoteId", 5), with("owner", nullptr),
        Json::array(),
    };
    for (const Json& json : broken)
        EXPECT_THROW(MinutesTake::fromJson(json), MinutesDecodingError) << json.dump();
    EXPECT_THROW(MinutesTake::decode("{\"id\":"), MinutesDecodingError);
    EXPECT_THROW(MinutesTake::decode(""), MinutesDecodingError);
}

TEST(MinutesSavedTakeTest, SizeIsTheLargestPartAndPlayableNeedsEveryPartMeasured)
{
    using Segment = MinutesSavedTake::Segment;
    struct Case {
        std::vector<Segment> segments;
        std::int64_t bytes;
        double duration;
        bool playable;
    };
    const Case cases[] = {
        {{}, 0, 0, false},
        {{{"a", 1, 100, 1.5}, {"b", 2, 300, 2.0}, {"c", 3, 200, 0.5}}, 300, 4.0, true},
        {{{"a", 1, 100, 1.5}, {"b", 2, 300, 0}}, 300, 1.5, false},  // one part not measured or unreadable
        {{{"a", 1, 0, 0}}, 0, 0, false},                          // an empty part
    };
    for (const Case& c : cases) {
        const MinutesSavedTake saved{sampleTake(), c.segments};
        EXPECT_EQ(saved.bytes(), c.bytes);
        EXPECT_DOUBLE_EQ(saved.duration(), c.duration);
        EXPECT_EQ(saved.playable(), c.playable);

        const Json summary = saved.summary();
        EXPECT_EQ(summary["totalBytes"], c.bytes);
        EXPECT_DOUBLE_EQ(summary["durationSeconds"].get<double>(), c.duration);
        EXPECT_TRUE(summary["targetNoteId"].is_null());
        EXPECT_EQ(summary.size(), 8u);

        const Json stop = saved.stopResult();
        EXPECT_EQ(stop["bytes"], c.bytes);
        EXPECT_EQ(stop["playable"], c.playable);
        EXPECT_EQ(stop["localId"], "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
        EXPECT_EQ(stop.size(), 6u);
    }
}

} // namespace
} // namespace pellomar
