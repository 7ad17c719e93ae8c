#pragma once

// JSON values, strict readers, the compact writer, a capped parser, and the date encodings our JSON uses.
//
// Values that come from the web page follow one convention, which every page rule relies on:
//   - every script number arrives as a double (number_float), including NaN and +/-infinity, which JSON
//     text cannot carry but the web view hands over as typed values;
//   - a key the page left out is a missing member; a script null is a JSON null;
//   - Booleans are JSON Booleans, never numbers (nlohmann keeps the two apart; the readers below never
//     turn one into the other).
// Readers also accept number_integer / number_unsigned, so values built in C++ or parsed from files read the
// same way as page values.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pellomar {

// Insertion-ordered, so written files keep the order in which their keys were set.
using Json = nlohmann::ordered_json;

namespace json {

// A member looked up in an object: absent (no such key, or the container is not an object), null, or a value.
// Readers below take a JsonMember; a plain `const Json&` converts to one that is present, a `const Json*` to
// one that is absent when it is nullptr.
class JsonMember {
public:
    JsonMember() = default;
    JsonMember(const Json& value) : value_(&value) {} // NOLINT: implicit on purpose
    // nullptr is absent.
    JsonMember(const Json* value) : value_(value) {} // NOLINT: implicit on purpose

    bool isAbsent() const { return value_ == nullptr; }
    bool isNull() const { return value_ != nullptr && value_->is_null(); }
    // Present and not null.
    bool hasValue() const { return value_ != nullptr && !value_->is_null(); }
    // nullptr when absent.
    const Json* get() const { return value_; }
    const Json& operator*() const { return *value_; }
    const Json* operator->() const { return value_; }

private:
    const Json* value_ = nullptr;
};

JsonMember member(const Json& object, std::string_view key);

bool isBool(JsonMember value);
// A number that is not a Boolean (NaN and infinities included).
bool isNumber(JsonMember value);
bool isString(JsonMember value);

// Booleans only: numbers 0 and 1 are not Booleans.
std::optional<bool> asBool(JsonMember value);
// Any number that is not a Boolean, as a double; NaN and infinities pass through.
std::optional<double> asDouble(JsonMember value);
// As asDouble, but NaN and infinities give nothing.
std::optional<double> asFiniteDouble(JsonMember value);
// A whole number in the signed 64-bit range: integers as they are, doubles through asWholeNumber.
// Strings, Booleans, fractions, NaN and infinities give nothing.
std::optional<std::int64_t> asInt64(JsonMember value);
// Strings only: numbers are not turned into text.
std::optional<std::string> asString(JsonMember value);
// An array whose every element is a string; any other element makes the whole list nothing.
std::optional<std::vector<std::string>> asStringList(JsonMember value);

// The double as a 64-bit integer without rounding: finite, no fraction, -2^63 <= d < 2^63.
std::optional<std::int64_t> asWholeNumber(double value);

// Compact text: no spaces or line breaks, keys in insertion order, UTF-8 kept as it is (no \u escapes).
// Never throws: ill-formed UTF-8 inside strings is written as U+FFFD, and NaN and infinities as null
// (JSON text cannot carry them), so the output is always well-formed JSON.
std::string dump(const Json& value);

// A value that JSON text would not carry as it is: a NaN or infinite number, or ill-formed UTF-8.
class EncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Compact text as dump() writes it, for records that must read back exactly as they were written: throws
// EncodingError instead of writing null for a non-finite number or U+FFFD for ill-formed UTF-8.
std::string encode(const Json& value);

struct ParseResult {
    enum class Failure { none, tooLarge, malformed, tooDeep };

    std::optional<Json> value;
    Failure failure = Failure::none;
    std::string message; // for logs; empty on success

    explicit operator bool() const { return value.has_value(); }
};

// Strict parse of a whole document (a file's bytes, a reply body). Fails, as a value, when the text is longer
// than maxBytes, is not well-formed JSON (empty text, trailing bytes, ill-formed UTF-8, a number out of
// range), or nests arrays and objects deeper than maxDepth (deep nesting would exhaust the stack later).
ParseResult parse(std::string_view bytes, std::size_t maxBytes, std::size_t maxDepth = 128);

} // namespace json

using SystemTime = std::chrono::system_clock::time_point;

// Seconds since 2001-01-01 00:00:00 UTC, with fraction: how dates are stored in our JSON files.
// The time point -> seconds -> time point round trip is exact to a microsecond for present-day dates, and
// seconds -> time point -> seconds gives back the same double.
double secondsSince2001(SystemTime time);
// Nothing for NaN, infinities and values outside the clock's range.
std::optional<SystemTime> timeFromSecondsSince2001(double seconds);

// Milliseconds since 1970-01-01 00:00:00 UTC, with fraction (the page's dates).
double millisecondsSince1970(SystemTime time);

// Internet date-time in UTC with whole seconds (the fraction is dropped) and "Z": 2026-03-04T09:05:07Z.
std::string iso8601UTC(SystemTime time);

} // namespace pellomar
