#pragma once

// Small text operations the studio rules share, on UTF-8 strings.

#include <optional>
#include <string>
#include <string_view>

namespace pellomar::studio {

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8WithReplacement(std::string_view bytes);
// Full Unicode lower-case mapping, the same in every locale.
std::string lowercased(std::string_view text);
// Equal after Unicode case folding.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// Removes white space (tab and the space separators, Zs) at both ends.
std::string trimWhitespace(std::string_view text);
// %XX sequences decoded; nothing when a "%" is not followed by two hex digits or the result is not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text);

} // namespace pellomar::studio
