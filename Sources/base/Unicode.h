#pragma once

// Unicode helpers over UTF-8 std::string (ICU underneath), and UUID text.
//
// "Characters" in our text limits are user-perceived characters: extended grapheme clusters, so a composed
// emoji, a flag or a letter with combining marks counts as one. Where the input is not well-formed UTF-8,
// every ill-formed sequence is read as one U+FFFD; callers that must refuse such text test isValidUtf8 first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellomar {
namespace unicode {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. U+0000 is well formed.
bool isValidUtf8(std::string_view text);

std::size_t graphemeCount(std::string_view text);
std::size_t utf16Length(std::string_view text);

// Limits on a prefix; each defaults to no limit.
struct TextLimits {
    std::size_t graphemes = std::numeric_limits<std::size_t>::max();
    std::size_t utf8Bytes = std::numeric_limits<std::size_t>::max();
    std::size_t utf16Units = std::numeric_limits<std::size_t>::max();
};

// The longest run of whole grapheme clusters from the start of the text that stays within every limit.
// Stops at the first cluster that would pass a limit (a later, shorter one is not tried), so the cut never
// splits a cluster or a UTF-8 sequence. Text within the limits comes back unchanged.
std::string prefixWithin(std::string_view text, TextLimits limits);

std::string nfc(std::string_view text);
std::string nfkc(std::string_view text);

// General category Cc: U+0000-U+001F and U+007F-U+009F.
bool isCc(char32_t scalar);
// General category Cf: format characters such as U+200B, U+200E, U+202E, U+FEFF, U+00AD.
bool isCf(char32_t scalar);

// True when the text holds a Cc character other than those listed in `allowed` (for instance U"\t\n").
// The bridge's control-character rule.
bool containsCc(std::string_view text, std::u32string_view allowed = {});
// True when the text holds a Cc or a Cf character. The rule of Minutes titles and names.
bool containsCcOrCf(std::string_view text);

// Removes white space and line breaks at both ends: the separators (Zs, Zl, Zp), U+0009-U+000D and U+0085.
std::string trimWhitespaceAndNewlines(std::string_view text);
// Removes white space at both ends: tab and the space separators (Zs); line breaks stay.
std::string trimWhitespace(std::string_view text);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8WithReplacement(std::string_view bytes);
// Full Unicode lower-case mapping, the same in every locale.
std::string lowercased(std::string_view text);
// Equal after Unicode case folding.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Only A-Z mapped: for schemes, hosts, MIME types and other protocol tokens, where nothing else may match.
std::string asciiLowercased(std::string_view text);
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// 0-15 for a hexadecimal digit in either case; -1 for any other character.
int hexDigitValue(char c);

// The parts between separators, empty ones kept: "/a//b" gives "", "a", "", "b"; "" gives one empty part.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator);

} // namespace unicode

// A 128-bit UUID. Its canonical text is 8-4-4-4-12 hexadecimal digits separated by hyphens.
class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    Uuid() = default; // all zero
    explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // A new random version-4 UUID from the kernel's random source.
    static Uuid random();
    // Canonical text in any letter case (exactly 36 bytes); braces, missing hyphens or blanks give nothing.
    static std::optional<Uuid> parse(std::string_view text);
    // Canonical text in lower case only.
    static std::optional<Uuid> parseLowercase(std::string_view text);

    std::string lowercased() const;
    std::string uppercased() const;
    const Bytes& bytes() const { return bytes_; }

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_{};
};

// True for canonical UUID text in lower case, the form of our file names and page ids.
bool isLowercaseUuid(std::string_view text);

} // namespace pellomar

template <>
struct std::hash<pellomar::Uuid> {
    std::size_t operator()(const pellomar::Uuid& uuid) const noexcept;
};
