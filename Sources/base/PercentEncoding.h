#pragma once

// Percent-decoding of URL parts and of names that carry escapes. Both decoders read "%" followed by two
// hexadecimal digits (either case) as one byte, copy every other byte unchanged ("+" stays "+"), and give
// nothing when a "%" lacks its two digits. They differ only in what they accept as the result.

#include <optional>
#include <string>
#include <string_view>

namespace pellomar {

// Any decoded bytes, well-formed UTF-8 or not.
std::optional<std::string> percentDecodedBytes(std::string_view text);
// Only a result that is well-formed UTF-8.
std::optional<std::string> strictlyPercentDecode(std::string_view text);

} // namespace pellomar
