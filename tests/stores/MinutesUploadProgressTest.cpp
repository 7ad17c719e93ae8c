/*
 * Pins down the rules of the record that follows a multi-part upload: which field values are
 * valid, what changes after 24 hours, how long post retries wait, and how the record is written to
 * and read from JSON. The tests start from one valid record or from its JSON, mostly changing one
 * thing at a time, so a failure points at a single rule. Times are passed in as arguments and
 * built from a fixed date or the clock type's limits, so results do not depend on the day the
 * tests run.
 */
#include "stores/MinutesUploadProgress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

namespace pellomar {
namespace {

using namespace std::chrono;
using Destination = MinutesUploadProgress::Destination;
using PostRetry = MinutesUploadProgress::PostRetry;

// Noon UTC on 1 May 2024. The exact JSON text further down depends on this value, so changing it
// breaks that expectation too.
const SystemTime t0 = sys_days(2024y / 5 / 1) + hours(12);

// Leaves confirmedThrough, destination and postRetry at their defaults, which the first test
// checks. With confirmedThrough at 1 and lastPart at 3, part 2 is still open.
MinutesUploadProgress validRecord()
{
    MinutesUploadProgress progress;
    progress.firstRecordingID = "rec_1-A";
    progress.title = "Weekly site meeting";
    progress.uploadedAt = t0;
    progress.lastPart = 3;
    progress.duration = 1234.5;
    progress.largestPartBytes = 49'000'000;
    return progress;
}

TEST(MinutesUploadProgressTest, DefaultsAndValidityRules)
{
    const MinutesUploadProgress base = validRecord();
    EXPECT_EQ(base.confirmedThrough, 1);
    EXPECT_EQ(base.destination, Destination::awaitingNote());
    EXPECT_FALSE(base.postRetry);
    EXPECT_TRUE(base.valid());

    using Change = std::function<void(MinutesUploadProgress&)>;
    // One edit to a valid record and the verdict expected after it. The name is printed on
    // failure, since the lambda itself cannot be.
    struct Case {
        const char* name;
        Change change;
        bool valid;
    };
    // Limits are tested on both sides where they matter. confirmedThrough has to be at least 1 and
    // below lastPart: with lastPart 3, the default 1 passes while 0 and 3 fail. A largest part of
    // 50,000,000 bytes passes and one byte more fails; retry steps run from 0 to 6. An absent
    // title and an empty one are both valid, but an empty recording id is not.
    const Case cases[] = {
        {"one-part take", [](auto& p) { p.lastPart = 1; }, false},
        {"every part confirmed", [](auto& p) { p.confirmedThrough = 3; }, false},
        {"nothing confirmed", [](auto& p) { p.confirmedThrough = 0; }, false},
        {"last part at the limit", [](auto& p) { p.lastPart = 99'999'999; }, true},
        {"last part above the limit", [](auto& p) { p.lastPart = 100'000'000; }, false},
        {"no duration", [](auto& p) { p.duration = 0; }, false},
        {"duration not a number", [](auto& p) { p.duration = std::nan(""); }, false},
        {"infinite duration", [](auto& p) { p.duration = std::numeric_limits<double>::infinity(); }, false},
        {"empty largest part", [](auto& p) { p.largestPartBytes = 0; }, false},
        {"largest part at the limit", [](auto& p) { p.largestPartBytes = 50'000'000; }, true},
        {"largest part above the limit", [](auto& p) { p.largestPartBytes = 50'000'001; }, false},
        {"recording id with a dot", [](auto& p) { p.firstRecordingID = "rec.1"; }, false},
        {"empty recording id", [](auto& p) { p.firstRecordingID = ""; }, false},
        {"recording id of 129", [](auto& p) { p.firstRecordingID = std::string(129, 'a'); }, false},
        {"no title", [](auto& p) { p.title.reset(); }, true},
        {"empty title", [](auto& p) { p.title = ""; }, true},
        {"title of 200 units", [](auto& p) { p.title = std::string(200, 'x'); }, true},
        {"title of 201 units", [](auto& p) { p.title = std::string(201, 'x'); }, false},
        {"title with a line feed", [](auto& p) { p.title = "a\nb"; }, false},
        {"append to a valid note", [](auto& p) { p.destination = Destination::append("N_1"); }, true},
        {"append to a bad note", [](auto& p) { p.destination = Destination::append("N 1"); }, false},
        {"retry step 6", [](auto& p) { p.postRetry = PostRetry{6, t0}; }, true},
        {"retry step 7", [](auto& p) { p.postRetry = PostRetry{7, t0}; }, false},
        {"retry step -1", [](auto& p) { p.postRetry = PostRetry{-1, t0}; }, false},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that one broken field does not carry over and hide the
        // verdict on the next.
        MinutesUploadProgress progress = base;
        c.change(progress);
        EXPECT_EQ(progress.valid(), c.valid) << c.name;
    }
}

TEST(MinutesUploadProgressTest, TwentyFourHourRules)
{
    struct Case {
        Destination destination;
        nanoseconds age;
        bool expired, expiryPoll, visible;
    };
    const auto day = hours(24);
    // Expiry starts at exactly 24 hours: 100 ms less is not enough, and a negative age never
    // counts as old. In these rows the poll is wanted only by an expired record that awaits its
    // note. separateMinutes(true) turns visible once it expires, separateMinutes(false) stays
    // hidden even after 30 days, and the fallback is visible at age zero.
    const Case cases[] = {
        {Destination::awaitingNote(), day, true, true, false},
        {Destination::awaitingNote(), day - milliseconds(100), false, false, false},
        {Destination::awaitingNote(), -hours(1), false, false, false}, // the clock was set back
        {Destination::append("N"), day * 3, true, false, false},
        {Destination::separateMinutes(true), day, true, false, true},
        {Destination::separateMinutes(true), day - seconds(1), false, false, false},
        {Destination::separateMinutes(false), day * 30, true, false, false},
        {Destination::visibleFallback(), seconds(0), false, false, true},
    };
    for (const Case& c : cases) {
        MinutesUploadProgress progress = validRecord();
        progress.destination = c.destination;
        // The cast is needed because the system clock may tick more coarsely than nanoseconds, and
        // chrono does not narrow implicitly.
        const SystemTime now = t0 + duration_cast<SystemTime::duration>(c.age);
        EXPECT_EQ(progress.isExpired(now), c.expired) << progress.destination.toJson() << " " << c.age.count();
        EXPECT_EQ(progress.needsExpiryPoll(now), c.expiryPoll) << progress.destination.toJson();
        EXPECT_EQ(progress.isVisible(now), c.visible) << progress.destination.toJson();
    }
}

// Ages of stored dates far from today: a difference of nanosecond time points would overflow.
TEST(MinutesUploadProgressTest, FarOffDatesGiveTheTwentyFourHourAnswer)
{
    // One hour inside the ends of the clock's range, so that small additions or subtractions on
    // these values still have room.
    const SystemTime earliest = SystemTime::min() + hours(1);
    const SystemTime latest = SystemTime::max() - hours(1);
    // About 285 years before 2001, hence some 308 years before t0. A signed 64-bit count of
    // nanoseconds holds only about 292 years, so subtracting the two directly would wrap around
    // and could make the old record look new.
    const SystemTime year1716 = *timeFromSecondsSince2001(-285.0 * 365.25 * 86'400);
    struct Case {
        const char* name;
        SystemTime uploadedAt, now;
        bool expired;
    };
    const Case cases[] = {
        {"stored in 1716, asked today", year1716, t0, true},
        {"stored at the clock's start, asked at its end", earliest, latest, true},
        {"stored at the clock's end, asked at its start", latest, earliest, false},
        {"stored today, asked in 1716", t0, year1716, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MinutesUploadProgress progress = validRecord();
        progress.uploadedAt = c.uploadedAt;
        // This destination becomes visible exactly when it expires, so one expected value serves
        // both checks below.
        progress.destination = Destination::separateMinutes(true);
        EXPECT_EQ(progress.isExpired(c.now), c.expired);
        EXPECT_EQ(progress.isVisible(c.now), c.expired);
    }
}

// JSON text cannot carry a non-finite number: encoding fails instead of writing a record that cannot be read.
TEST(MinutesUploadProgressTest, NonFiniteNumbersFailToEncode)
{
    MinutesUploadProgress progress = validRecord();
    progress.duration = std::numeric_limits<double>::infinity();
    EXPECT_THROW(progress.encoded(), json::EncodingError);
    // Not-a-number is tried separately because it compares unequal to everything, infinity
    // included; a check for infinity alone would let it through.
    progress.duration = std::nan("");
    EXPECT_THROW(progress.encoded(), json::EncodingError);
}

TEST(MinutesUploadProgressTest, BackOffDoublesAndStopsAtOneHour)
{
    const PostRetry first = PostRetry::after(std::nullopt, t0);
    EXPECT_EQ(first.delayIndex, 0);
    EXPECT_EQ(first.notBefore, t0 + seconds(60));

    std::optional<PostRetry> step;
    // The wait is 60 s doubled once per step: step 5 gives 60 × 32 = 1920. Step 6 would give 3840
    // and is cut to 3600, where it stays.
    const std::int64_t expectedWaits[] = {60, 120, 240, 480, 960, 1920, 3600, 3600, 3600};
    for (const std::int64_t wait : expectedWaits) {
        // Each result is fed back as the previous step. The wait counts from the time passed in,
        // not from the earlier notBefore, so passing t0 each time lets the waits be compared
        // directly.
        step = PostRetry::after(step, t0);
        EXPECT_EQ(step->notBefore - t0, seconds(wait));
        EXPECT_TRUE(step->valid());
    }
    // Nine steps were taken, yet the index stops at 6. Counting on to 7 would produce a record
    // that valid() rejects.
    EXPECT_EQ(step->delayIndex, 6);
}

TEST(MinutesUploadProgressTest, JsonRoundTripAndExactForm)
{
    MinutesUploadProgress progress = validRecord();
    // Values other than the defaults, so that a field lost in encoding or decoding shows up as a
    // difference.
    progress.confirmedThrough = 2;
    progress.destination = Destination::append("note-9");
    progress.postRetry = PostRetry{2, t0 + seconds(240)};
    EXPECT_EQ(MinutesUploadProgress::decode(progress.encoded()), progress);

    for (const Destination& destination : {Destination::awaitingNote(), Destination::separateMinutes(true),
                                           Destination::separateMinutes(false), Destination::visibleFallback()}) {
        MinutesUploadProgress other = validRecord();
        other.destination = destination;
        EXPECT_EQ(MinutesUploadProgress::decode(other.encoded()), other);
    }

    MinutesUploadProgress plain = validRecord();
    plain.title.reset();
    // Fixes the stored text itself, which a round trip cannot do. The date is seconds since the
    // start of 2001 in UTC: 8521 days and 12 hours make 736,257,600. Whole doubles keep their
    // ".0", and an unset title or postRetry is left out instead of being written as null.
    EXPECT_EQ(plain.encoded(),
              R"({"firstRecordingID":"rec_1-A","uploadedAt":736257600.0,"lastPart":3,"duration":1234.5,)"
              R"("largestPartBytes":49000000,"confirmedThrough":1,"destination":{"awaitingNote":{}}})");
}

TEST(MinutesUploadProgressTest, DecodingRules)
{
    const Json good = validRecord().toJson();
    // Works on a copy, so the valid JSON stays intact for the next use; a key that is not there
    // yet, such as postRetry, is added.
    const auto with = [&](const char* key, Json value) {
        Json copy = good;
        copy[key] = std::move(value);
        return copy;
    };
    const auto without = [&](const char* key) {
        Json copy = good;
        copy.erase(key);
        return copy;
    };

    // Readable: other keys ignored, null optionals, whole numbers written as doubles.
    EXPECT_NO_THROW(MinutesUploadProgress::fromJson(with("unknown", "x")));
    EXPECT_FALSE(MinutesUploadProgress::fromJson(with("title", nullptr)).title);
    EXPECT_FALSE(MinutesUploadProgress::fromJson(with("postRetry", nullptr)).postRetry);
    EXPECT_EQ(MinutesUploadProgress::fromJson(with("lastPart", 3.0)).lastPart, 3);
    // An unknown key beside a known destination is ignored, so it does not count towards the one
    // key expected.
    EXPECT_EQ(MinutesUploadProgress::fromJson(with("destination", Json::parse(R"({"awaitingNote":{},"x":1})")))
                  .destination,
              Destination::awaitingNote());
    EXPECT_EQ(MinutesUploadProgress::fromJson(
                  with("destination", Json::parse(R"({"append":{"noteID":"n","more":true}})")))
                  .destination,
              Destination::append("n"));

    // Fields with a default in the struct, such as confirmedThrough, are still required in JSON.
    // Types are not converted: true is no number, 1 is no boolean, "3" is no integer and 2.5 is
    // not rounded. A postRetry needs both its fields.
    const Json broken[] = {
        without("confirmedThrough"), without("destination"), without("firstRecordingID"), without("uploadedAt"),
        without("lastPart"), without("duration"), without("largestPartBytes"),
        with("lastPart", 2.5), with("lastPart", "3"), with("duration", true), with("title", 1),
        with("destination", Json::parse(R"({"awaitingNote":true})")),
        with("destination", Json::parse(R"({"append":{}})")),
        with("destination", Json::parse(R"({"separateMinutes":{"expireIfUnsent":1}})")),
        with("destination", Json::parse(R"({"bogus":{}})")),
        with("postRetry", Json::parse(R"({"delayIndex":1})")),
        with("postRetry", Json::parse(R"({"notBefore":1})")),
    };
    for (const Json& json : broken)
        EXPECT_THROW(MinutesUploadProgress::fromJson(json), MinutesDecodingError) << json.dump();

    // Written as try and catch because EXPECT_THROW checks the type of the exception but not its
    // message.
    try {
        MinutesUploadProgress::fromJson(with("destination", Json::parse(R"({"append":{"noteID":"n"},"visibleFallback":{}})")));
        // Reached only when decoding did not throw, which would mean that one of two known
        // destinations was picked silently.
        ADD_FAILURE() << "two destination keys decoded";
    } catch (const MinutesDecodingError& error) {
        EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.");
    }
}

} // namespace
} // namespace pellomar
