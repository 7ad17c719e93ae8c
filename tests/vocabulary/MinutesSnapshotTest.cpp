#include "vocabulary/MinutesBridgeError.h"
#include "vocabulary/MinutesSnapshot.h"
#include "vocabulary/MinutesStopped.h"

#include <gtest/gtest.h>

#include <chrono>
#include <unordered_set>

namespace pellomar {
namespace {

using namespace std::chrono;

constexpr double threshold = 14'400 - 600;

MinutesTake sampleTake()
{
    return MinutesTake(*Uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301"), "c0ffee00-0000-4000-8000-000000000001",
                       "PRJ", "N1", "2024-07-01", sys_days(2024y / 6 / 30), "owner");
}

TEST(MinutesSnapshotTest, IdleSnapshotIsTheBareStatus)
{
    const MinutesSnapshot idle;
    EXPECT_EQ(idle.value(), Json::parse(R"({"localId":null,"state":"idle","durationSeconds":0,"totalBytes":0,
        "nearLimit":false})"));
    EXPECT_EQ(idle.events(), Json::array());
    EXPECT_FALSE(idle.reservedID());

    MinutesSnapshot reserved;
    reserved.reservedTake = sampleTake();
    EXPECT_EQ(reserved.reservedID(), sampleTake().id);
    EXPECT_TRUE(reserved.value()["localId"].is_null()) << "a reserved take is not reported as the take";
}

TEST(MinutesSnapshotTest, RecordingStatusCarriesDetailsAndWarnsNearTheLimit)
{
    struct Case {
        std::string state;
        double duration;
        bool nearLimit;
        std::size_t events;
    };
    const Case cases[] = {
        {"recording", threshold, true, 1},
        {"recording", threshold - 0.1, false, 0},
        {"stopping", threshold + 60, true, 0}, // a stopping take reports nothing
    };
    const MinutesStopped earlier(sampleTake(), 10, 1, std::nullopt);
    for (const Case& c : cases) {
        const MinutesSnapshot snapshot(sampleTake(), c.state, c.duration, 4096, sampleTake(), earlier);
        const Json value = snapshot.value();
        EXPECT_EQ(value["localId"], sampleTake().localId());
        EXPECT_EQ(value["targetNoteId"], "N1");
        EXPECT_EQ(value["state"], c.state);
        EXPECT_EQ(value["totalBytes"], 4096);
        EXPECT_EQ(value["nearLimit"], c.nearLimit) << c.duration;
        const Json events = snapshot.events();
        ASSERT_EQ(events.size(), c.events) << c.state << " " << c.duration;
        if (c.events == 1) {
            Json expected = value;
            expected["type"] = "warning";
            expected["reason"] = "near_limit";
            EXPECT_EQ(events[0], expected);
        }
    }
}

TEST(MinutesSnapshotTest, StopEventOnlyWithoutAHeldTakeAndReasonOnlyWhenGiven)
{
    const MinutesStopped plain(sampleTake(), 2048, 61.5, std::nullopt);
    const Json event = plain.event();
    EXPECT_EQ(event["type"], "stopped");
    EXPECT_EQ(event["state"], "idle");
    EXPECT_EQ(event["durationSeconds"], 61.5);
    EXPECT_EQ(event["totalBytes"], 2048);
    EXPECT_EQ(event["nearLimit"], false);
    EXPECT_EQ(event["localId"], sampleTake().localId());
    EXPECT_FALSE(event.contains("reason"));

    const MinutesStopped limited(sampleTake(), 1, threshold, "size_limit");
    EXPECT_EQ(limited.event()["reason"], "size_limit");
    EXPECT_EQ(limited.event()["nearLimit"], true);

    const MinutesSnapshot idleWithStop(std::nullopt, "idle", 0, 0, std::nullopt, plain);
    EXPECT_EQ(idleWithStop.events(), Json::array({event}));
    const MinutesSnapshot stoppingWithStop(sampleTake(), "stopping", 5, 0, sampleTake(), plain);
    EXPECT_EQ(stoppingWithStop.events(), Json::array());
}

TEST(MinutesBridgeErrorTest, RawValuesAreThePageCodes)
{
    using Kind = MinutesBridgeError::Kind;
    const std::pair<Kind, const char*> cases[] = {
        {Kind::invalid, "invalid_request"}, {Kind::busy, "busy"}, {Kind::signedOut, "bridge_changed"},
        {Kind::auth, "auth_required"}};
    std::unordered_set<MinutesBridgeError> distinct;
    for (const auto& [kind, raw] : cases) {
        const MinutesBridgeError error(kind);
        EXPECT_EQ(error.rawValue(), raw);
        EXPECT_STREQ(error.what(), raw);
        EXPECT_EQ(MinutesBridgeError::fromRawValue(raw), error);
        distinct.insert(error);
    }
    EXPECT_EQ(distinct.size(), 4u);
    for (const char* other : {"Busy", "busy ", "", "invalid"})
        EXPECT_FALSE(MinutesBridgeError::fromRawValue(other)) << other;
}

} // namespace
} // namespace pellomar
