/*
 * Reads, writes and parses JSON values, and converts time points to and from the numbers and text
 * used for dates. The typed readers test a value's kind before they convert it, so a mismatch
 * comes back as an empty optional rather than an exception. Parsing checks size, then nesting, and
 * only then syntax, so the parser is given bounded text. The numeric date writers share one split
 * into whole seconds and nanoseconds, which also holds for times before 1970.
 */
#include "base/Json.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace pellomar {
namespace json {

JsonMember member(const Json& object, std::string_view key)
{
    if (!object.is_object())
        return {};
    const auto it = object.find(key);
    if (it == object.end())
        return {};
    // The result points into `object` and copies nothing, so it must not outlive it. Adding or
    // erasing keys can move the members of an ordered object and leave the pointer dangling.
    return JsonMember(*it);
}

bool isBool(JsonMember value)
{
    return value.get() != nullptr && value->is_boolean();
}

bool isNumber(JsonMember value)
{
    // nlohmann never reports a Boolean as a number, so no extra test is needed here.
    return value.get() != nullptr && value->is_number();
}

bool isString(JsonMember value)
{
    return value.get() != nullptr && value->is_string();
}

std::optional<bool> asBool(JsonMember value)
{
    if (!isBool(value))
        return std::nullopt;
    return value->get<bool>();
}

std::optional<double> asDouble(JsonMember value)
{
    if (!isNumber(value))
        return std::nullopt;
    return value->get<double>();
}

std::optional<double> asFiniteDouble(JsonMember value)
{
    const auto number = asDouble(value);
    if (!number || !std::isfinite(*number))
        return std::nullopt;
    return number;
}

std::optional<std::int64_t> asWholeNumber(double value)
{
    // 2^63 is exactly representable as a double; every double below it converts without overflow.
    constexpr double limit = 9223372036854775808.0;
    if (!std::isfinite(value) || std::trunc(value) != value)
        return std::nullopt;
    // The upper bound is exclusive because 2^63 does not fit while -2^63 does. The test must come
    // before the cast, which is undefined for a double out of range.
    if (value < -limit || value >= limit)
        return std::nullopt;
    return static_cast<std::int64_t>(value);
}

std::optional<std::int64_t> asInt64(JsonMember value)
{
    if (value.get() == nullptr)
        return std::nullopt;
    const Json& v = *value;
    // Unsigned values go first because is_number_integer() is true for them as well. Without the
    // range test 9223372036854775808 would turn negative; here it gives nothing.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer())
        return v.get<std::int64_t>();
    if (v.is_number_float())
        return asWholeNumber(v.get<double>());
    return std::nullopt;
}

std::optional<std::string> asString(JsonMember value)
{
    if (!isString(value))
        return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::vector<std::string>> asStringList(JsonMember value)
{
    if (value.get() == nullptr || !value->is_array())
        return std::nullopt;
    std::vector<std::string> list;
    list.reserve(value->size());
    for (const auto& element : *value) {
        if (!element.is_string())
            return std::nullopt;
        list.push_back(element.get<std::string>());
    }
    return list;
}

std::string dump(const Json& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Walks nested arrays and the member values of objects. The check is needed up front because the
// library writes null for such numbers without reporting an error, even under the strict handler.
bool holdsNonFiniteNumber(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::number_float:
        return !std::isfinite(value.get<double>());
    case Json::value_t::array:
    case Json::value_t::object:
        for (const Json& element : value)
            if (holdsNonFiniteNumber(element))
                return true;
        return false;
    default:
        return false;
    }
}

} // namespace

std::string encode(const Json& value)
{
    if (holdsNonFiniteNumber(value))
        throw EncodingError("JSON cannot carry a number that is not finite");
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::type_error&) {
        // With the strict handler the library throws type_error on ill-formed UTF-8; callers see
        // only EncodingError for both kinds of refusal.
        throw EncodingError("JSON text must be well-formed UTF-8");
    }
}

namespace {

// Deepest nesting of arrays and objects, stopping as soon as it passes the limit. The text is not yet known
// to be valid JSON, so this only has to be right for text that is.
bool nestsDeeperThan(std::string_view text, std::size_t maxDepth)
{
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        // Brackets inside strings are text and must not count. In "a\"[" the backslash marks the
        // next quote as escaped, so the string stays open and the bracket is skipped.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            // Counts before comparing, so exactly maxDepth levels pass: with a limit of 2, [[]] is
            // accepted and the third bracket of [[[ stops the scan.
            if (++depth > maxDepth)
                return true;
            break;
        case ']':
        case '}':
            // depth is unsigned, so a stray closing bracket would wrap it to a huge value; the
            // parser rejects such text later.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return false;
}

} // namespace

ParseResult parse(std::string_view bytes, std::size_t maxBytes, std::size_t maxDepth)
{
    ParseResult result;
    if (bytes.size() > maxBytes) {
        result.failure = ParseResult::Failure::tooLarge;
        result.message = "document of " + std::to_string(bytes.size()) + " bytes exceeds the limit of "
            + std::to_string(maxBytes);
        return result;
    }
    if (nestsDeeperThan(bytes, maxDepth)) {
        result.failure = ParseResult::Failure::tooDeep;
        result.message = "document nests deeper than " + std::to_string(maxDepth) + " levels";
        return result;
    }
    // Catches more than syntax errors, since a number too large for a double, such as 1e999,
    // raises the library's out_of_range instead.
    try {
        result.value = Json::parse(bytes.begin(), bytes.end());
    } catch (const std::exception& error) {
        result.failure = ParseResult::Failure::malformed;
        result.message = error.what();
    }
    return result;
}

} // namespace json

namespace {

// 31 years with 8 leap days are 11,323 days of 86,400 seconds.
constexpr std::int64_t secondsFrom1970To2001 = 978307200;

// Whole seconds since 1970 (rounded down) and the nanoseconds past them, 0 to 999,999,999.
std::pair<std::int64_t, std::int64_t> splitSeconds(SystemTime time)
{
    using namespace std::chrono;
    const auto nanos = duration_cast<nanoseconds>(time.time_since_epoch()).count();
    std::int64_t seconds = nanos / 1'000'000'000;
    std::int64_t rest = nanos % 1'000'000'000;
    // Integer division rounds toward zero, so half a second before 1970 first gives 0 and
    // -500,000,000; the step down turns that into -1 and 500,000,000.
    if (rest < 0) {
        seconds -= 1;
        rest += 1'000'000'000;
    }
    return {seconds, rest};
}

} // namespace

double secondsSince2001(SystemTime time)
{
    const auto [seconds, nanos] = splitSeconds(time);
    // The shift to 2001 is done in integers, so the double holds a smaller count and keeps more
    // precision for the fraction.
    return static_cast<double>(seconds - secondsFrom1970To2001) + static_cast<double>(nanos) / 1e9;
}

std::optional<SystemTime> timeFromSecondsSince2001(double seconds)
{
    using namespace std::chrono;
    if (!std::isfinite(seconds))
        return std::nullopt;
    // Rounding down keeps the fraction from being negative: -0.25 becomes -1 whole second and
    // 750,000,000 nanoseconds.
    const double whole = std::floor(seconds);
    // The clock counts nanoseconds in 64 bits: about +/-292 years around 1970.
    constexpr double maxSeconds = 9'223'372'035.0;
    const double since1970 = whole + static_cast<double>(secondsFrom1970To2001);
    // Must precede the integer casts and the sum in nanoseconds, which would overflow. The limit
    // stays over a second below the clock's end, leaving room for the fraction.
    if (since1970 < -maxSeconds || since1970 > maxSeconds)
        return std::nullopt;
    auto wholeSeconds = static_cast<std::int64_t>(since1970);
    auto nanos = static_cast<std::int64_t>(std::llround((seconds - whole) * 1e9));
    // Rounding can reach a full second: a fraction of 0.9999999999 gives 1,000,000,000
    // nanoseconds, which is carried over.
    if (nanos >= 1'000'000'000) {
        wholeSeconds += 1;
        nanos -= 1'000'000'000;
    }
    const auto sinceEpoch = duration_cast<system_clock::duration>(
        std::chrono::seconds(wholeSeconds) + std::chrono::nanoseconds(nanos));
    return SystemTime(sinceEpoch);
}

double millisecondsSince1970(SystemTime time)
{
    const auto [seconds, nanos] = splitSeconds(time);
    return static_cast<double>(seconds) * 1000.0 + static_cast<double>(nanos) / 1e6;
}

std::string iso8601UTC(SystemTime time)
{
    using namespace std::chrono;
    // floor rounds toward the past, unlike duration_cast, so half a second before 1970 prints as
    // 1969-12-31T23:59:59Z and the time of day is never negative.
    const auto secondsTime = floor<seconds>(time);
    const auto day = floor<days>(secondsTime);
    const year_month_day date(day);
    const hh_mm_ss clock(secondsTime - day);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

} // namespace pellomar
