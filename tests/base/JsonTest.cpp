/*
 * Pins down the rules of the JSON helpers and the date conversions, largely through tables of
 * inputs and expected results. Typed readers answer with an empty optional instead of converting
 * between kinds, and parsing reports trouble in its result rather than by throwing. Of the two
 * writers, dump replaces what JSON text cannot carry, while encode throws. The date tests build
 * UTC instants from calendar fields and compare them with numbers or text, on both sides of each
 * epoch.
 */
#include "base/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace pellomar {
namespace {

using namespace std::chrono;

// The extra part is added to the whole seconds, also before an epoch: 23:59:59 plus 500 ms is half
// a second before midnight, which reads as -0.5 when the epoch is that midnight.
SystemTime utc(int y, unsigned m, unsigned d, int hh, int mm, int ss, nanoseconds extra = {})
{
    return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss) + extra;
}

TEST(Json, MemberKeepsAbsentNullFalseAndZeroApart)
{
    const Json payload = Json::parse(R"({"f":false,"z":0.0,"n":null,"s":"","one":1.0})");

    // An empty optional in a row means that the reader must refuse the member, which differs from
    // an expected false, 0 or "".
    struct Case {
        const char* key;
        bool absent, null;
        std::optional<bool> boolean;
        std::optional<std::int64_t> integer;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"missing", true, false, {}, {}, {}},
        {"n", false, true, {}, {}, {}},
        {"f", false, false, false, {}, {}},
        {"z", false, false, {}, 0, {}},
        {"one", false, false, {}, 1, {}}, // 1 is not true
        {"s", false, false, {}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto m = json::member(payload, c.key);
        EXPECT_EQ(m.isAbsent(), c.absent);
        EXPECT_EQ(m.isNull(), c.null);
        EXPECT_EQ(m.hasValue(), !c.absent && !c.null);
        EXPECT_EQ(json::asBool(m), c.boolean);
        EXPECT_EQ(json::asInt64(m), c.integer);
        EXPECT_EQ(json::asString(m), c.text);
        // The integer column can serve here because both numbers in the table are whole; a row
        // with 1.5 would need a column of its own.
        EXPECT_EQ(json::isNumber(m), c.integer.has_value());
    }
    // A member of something that is not an object is absent, not an error.
    EXPECT_TRUE(json::member(Json::array({1}), "0").isAbsent());
    EXPECT_TRUE(json::member(Json("text"), "text").isAbsent());
}

TEST(Json, Int64AcceptsOnlyWholeNumbersInRange)
{
    // One more than the largest int64. That maximum, 2^63 - 1, has no exact double and rounds up
    // to this value, so a range check against the converted maximum would wrongly let 2^63 in.
    constexpr double twoTo63 = 9223372036854775808.0;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Json value;
        std::optional<std::int64_t> expected;
    };
    // The range is lopsided: -2^63 is exactly the smallest int64 and is accepted, while +2^63 is
    // refused. How a number was written does not matter, only its value, so 1e3 reads as 1000.
    const Case cases[] = {
        {Json(3.0), 3},
        {Json(1000.0), 1000},
        {Json(-0.0), 0},
        {Json(-1.0), -1},
        {Json(9999.5), std::nullopt},
        {Json(nan), std::nullopt},
        {Json(inf), std::nullopt},
        {Json(-inf), std::nullopt},
        {Json(twoTo63), std::nullopt},
        {Json(-twoTo63), std::numeric_limits<std::int64_t>::min()},
        {Json(9223372036854774784.0), 9223372036854774784}, // the largest double below 2^63
        {Json(true), std::nullopt},
        {Json("3"), std::nullopt},
        {Json(nullptr), std::nullopt},
        {Json(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max()},
        {Json(std::numeric_limits<std::uint64_t>::max()), std::nullopt},
        {Json::parse("1e3"), 1000},
        {Json::parse("9223372036854775807"), std::numeric_limits<std::int64_t>::max()},
        {Json::parse("9223372036854775808"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(json::asInt64(c.value), c.expected);
    }
}

TEST(Json, NumbersAndBooleansNeverStandInForEachOther)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The check is on the optional itself, so it passes only when that is empty; an optional
    // holding false would fail it.
    EXPECT_FALSE(json::asBool(Json(1.0)));
    EXPECT_FALSE(json::asBool(Json(0)));
    EXPECT_FALSE(json::asDouble(Json(true)));
    EXPECT_FALSE(json::isNumber(Json(false)));
    // NaN equals nothing, itself included, so it has to be tested with isnan.
    EXPECT_TRUE(std::isnan(json::asDouble(Json(nan)).value()));
    EXPECT_FALSE(json::asFiniteDouble(Json(nan)));
    EXPECT_FALSE(json::asFiniteDouble(Json(-std::numeric_limits<double>::infinity())));
    EXPECT_EQ(json::asFiniteDouble(Json(2.5)), 2.5);
    EXPECT_EQ(json::asDouble(Json(7)), 7.0);
}

TEST(Json, StringListRefusesAnyNonStringElement)
{
    EXPECT_EQ(json::asStringList(Json::parse(R"(["b","a","b"])")), (std::vector<std::string>{"b", "a", "b"}));
    // An empty array yields a list with no elements, which is not the same as the refusals below.
    EXPECT_EQ(json::asStringList(Json::array()), std::vector<std::string>{});
    // One wrong element refuses the whole list; the valid "a" is not returned on its own.
    EXPECT_FALSE(json::asStringList(Json::parse(R"(["a",1])")));
    EXPECT_FALSE(json::asStringList(Json::parse(R"(["a",null])")));
    EXPECT_FALSE(json::asStringList(Json("a")));
}

TEST(Json, DumpIsCompactOrderedAndNeverThrows)
{
    Json value;
    // Added out of alphabetical order on purpose: members must be written in the order they were
    // inserted.
    value["zeta"] = 1;
    value["alpha"] = "café ✓";
    value["list"] = Json::array({true, nullptr, 1.5});
    EXPECT_EQ(json::dump(value), R"({"zeta":1,"alpha":"café ✓","list":[true,null,1.5]})");

    Json broken;
    // Neither byte is valid UTF-8 here: 0xFF never occurs in it, and 0xC3 lacks its second byte.
    // Each becomes one U+FFFD, written as EF BF BD, so two of them follow "ok".
    broken["text"] = std::string("ok\xff\xc3");
    broken["nan"] = std::numeric_limits<double>::quiet_NaN();
    broken["inf"] = std::numeric_limits<double>::infinity();
    std::string written;
    ASSERT_NO_THROW(written = json::dump(broken));
    EXPECT_EQ(written, "{\"text\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\",\"nan\":null,\"inf\":null}");
    // What the writer produced is always readable again.
    EXPECT_TRUE(json::parse(written, written.size()));
}

// Records that must read back as written: a value the text would change is an encoding failure.
TEST(Json, EncodeRefusesWhatTheTextCannotCarry)
{
    Json good;
    good["zeta"] = 1;
    good["list"] = Json::array({true, nullptr, 1.5, "café"});
    EXPECT_EQ(json::encode(good), json::dump(good));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The bad values sit at the top, inside nested containers, in a string and in a member's name,
    // so a check of only the outermost value or only the values would miss some.
    const std::vector<Json> refused{
        Json(nan),
        Json::object({{"a", Json::array({1, Json::object({{"b", -inf}})})}}),
        Json::array({inf}),
        Json::object({{"text", std::string("ok\xff")}}),
        Json::object({{std::string("\xc3"), 1}}),
    };
    for (const Json& value : refused)
        EXPECT_THROW(json::encode(value), json::EncodingError) << json::dump(value);
}

TEST(Json, ParseReportsFailuresAsValues)
{
    using Failure = json::ParseResult::Failure;
    struct Case {
        std::string text;
        Failure failure;
    };
    // 1e400 is valid JSON grammar but too large for a double; it counts as malformed instead of
    // turning into infinity.
    const Case cases[] = {
        {R"({"a":1})", Failure::none},
        {"", Failure::malformed},
        {"{", Failure::malformed},
        {"{}x", Failure::malformed},
        {"[1,]", Failure::malformed},
        {"{'a':1}", Failure::malformed},
        {"\"\xff\"", Failure::malformed},
        {"1e400", Failure::malformed},
        {"NaN", Failure::malformed},
        {"{\"k\":\"[[[[[[[[[[[[[[[[\"}", Failure::none}, // brackets inside strings do not nest
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The depth limit of 8 is lower than the number of brackets in the last row's string, so
        // counting those as nesting would fail that row.
        const auto result = json::parse(c.text, 1000, 8);
        EXPECT_EQ(result.failure, c.failure);
        EXPECT_EQ(result.value.has_value(), c.failure == Failure::none);
        EXPECT_EQ(result.message.empty(), c.failure == Failure::none);
    }
}

TEST(Json, ParseEnforcesTheSizeCapAndDepth)
{
    const std::string document = R"({"id":"x"})"; // 10 bytes
    // The cap is inclusive: 10 bytes pass a cap of 10 and fail a cap of 9.
    EXPECT_TRUE(json::parse(document, 10));
    const auto over = json::parse(document, 9);
    EXPECT_EQ(over.failure, json::ParseResult::Failure::tooLarge);
    EXPECT_FALSE(over.value);

    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The caps are generous so that depth alone decides: 128 levels take 256 bytes of about a
    // million allowed, and the million levels below take 2,000,000 bytes of 4,194,304. The default
    // limit admits 128 levels and refuses 129.
    EXPECT_TRUE(json::parse(nested(128), 1 << 20));
    EXPECT_EQ(json::parse(nested(129), 1 << 20).failure, json::ParseResult::Failure::tooDeep);
    // Deep enough to overflow a recursive reader: refused before any parsing.
    EXPECT_EQ(json::parse(nested(1'000'000), 4 << 20).failure, json::ParseResult::Failure::tooDeep);
}

TEST(JsonDates, SecondsSince2001)
{
    EXPECT_EQ(secondsSince2001(utc(2001, 1, 1, 0, 0, 0)), 0.0);
    EXPECT_EQ(secondsSince2001(utc(2000, 12, 31, 23, 59, 59, milliseconds(500))), -0.5);
    // 8581 days of 86400 s plus 23.5 hours make 741483000 s. A quarter second is exact in binary,
    // so plain equality works.
    EXPECT_EQ(secondsSince2001(utc(2024, 6, 30, 23, 30, 0, milliseconds(250))), 741483000.25);
    EXPECT_EQ(timeFromSecondsSince2001(741483000.25), utc(2024, 6, 30, 23, 30, 0, milliseconds(250)));
    EXPECT_EQ(timeFromSecondsSince2001(-0.5), utc(2000, 12, 31, 23, 59, 59, milliseconds(500)));

    // Stored doubles read back into exactly the same doubles, as a file rewrite needs.
    for (const double stored : {741483000.123456, 8.123456789e8, -3.25e8, 1.0e-3, 0.0}) {
        // Near 8e8 seconds neighbouring doubles are about 119 ns apart, so a time kept to the
        // nanosecond is fine enough to lead back to the same double.
        SCOPED_TRACE(stored);
        const auto time = timeFromSecondsSince2001(stored);
        ASSERT_TRUE(time);
        EXPECT_EQ(secondsSince2001(*time), stored);
    }
    // A clock reading survives the trip through a file to well within a microsecond.
    const auto now = system_clock::now();
    const auto back = timeFromSecondsSince2001(secondsSince2001(now));
    ASSERT_TRUE(back);
    EXPECT_LT(std::chrono::abs(*back - now), microseconds(1));

    EXPECT_FALSE(timeFromSecondsSince2001(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(timeFromSecondsSince2001(std::numeric_limits<double>::infinity()));
    // Finite, but far beyond what the clock type can hold, so the conversion must give nothing
    // instead of overflowing.
    EXPECT_FALSE(timeFromSecondsSince2001(1e300));
    EXPECT_FALSE(timeFromSecondsSince2001(-1e300));
}

TEST(JsonDates, MillisecondsAndIsoText)
{
    // Fractions of a millisecond are kept: 1 s plus 500250 µs is 1500.25 ms.
    EXPECT_EQ(millisecondsSince1970(utc(1970, 1, 1, 0, 0, 1, microseconds(500250))), 1500.25);
    EXPECT_EQ(millisecondsSince1970(utc(1969, 12, 31, 23, 59, 59, milliseconds(500))), -500.0);
    EXPECT_EQ(millisecondsSince1970(utc(2024, 6, 30, 23, 30, 0)), 1719790200000.0);

    EXPECT_EQ(iso8601UTC(utc(2026, 3, 4, 9, 5, 7)), "2026-03-04T09:05:07Z");
    // The fraction is dropped, never rounded up into the next second.
    EXPECT_EQ(iso8601UTC(utc(2026, 3, 4, 9, 5, 7, milliseconds(999))), "2026-03-04T09:05:07Z");
    // Before 1970, dropping the fraction means going back in time: -0.5 s becomes -1 s. Cutting
    // towards zero would give midnight of 1970-01-01.
    EXPECT_EQ(iso8601UTC(utc(1969, 12, 31, 23, 59, 59, milliseconds(500))), "1969-12-31T23:59:59Z");
    EXPECT_EQ(iso8601UTC(utc(2024, 2, 29, 0, 0, 0)), "2024-02-29T00:00:00Z");
}

} // namespace
} // namespace pellomar
