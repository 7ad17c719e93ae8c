/*
 * Table tests for two percent decoders. Both return no value for a malformed escape and leave "+"
 * alone, but the strict one also refuses decoded bytes that are not UTF-8.
 */
#include "base/PercentEncoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace pellomar {
namespace {

TEST(PercentEncoding, StrictPercentDecoding)
{
    // "%C3" and "%FF" are well-formed escapes; they fail because a lone lead byte and 0xFF are not
    // valid UTF-8.
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"a%20b", "a b"},       {"%41%4a%4A", "AJJ"}, {"a+b", "a+b"},      {"%C3%A9", "\xC3\xA9"},
        {"", ""},               {"%", std::nullopt},  {"%4", std::nullopt}, {"a%4", std::nullopt},
        {"%4G", std::nullopt},  {"%G4", std::nullopt}, {"%C3", std::nullopt}, {"%FF", std::nullopt},
        {"%ED%A0%80", std::nullopt}, // an encoded surrogate
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(strictlyPercentDecode(text), expected) << text;
}

// The same escapes are refused, but any decoded bytes are kept.
TEST(PercentEncoding, ByteDecodingKeepsWhatIsNotUtf8)
{
    // The length of 3 keeps the zero byte inside the expected string. "%%41" fails because the
    // first percent sign is followed by "%4", not two hex digits.
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"a%20b", "a b"},          {"%41%4a%4A", "AJJ"},         {"a+b", "a+b"},
        {"%C3", "\xC3"},           {"%FF%00x", std::string("\xFF\0x", 3)},
        {"%", std::nullopt},       {"a%4", std::nullopt},        {"%4G", std::nullopt},
        {"%%41", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(percentDecodedBytes(text), expected) << text;
}

} // namespace
} // namespace pellomar
