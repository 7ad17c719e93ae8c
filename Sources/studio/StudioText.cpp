/*
 * Converts, compares, trims and decodes UTF-8 text, leaving Unicode rules to ICU. Case operations
 * go through ICU's UTF-16 strings and back, while trimming and percent-decoding work on the bytes
 * directly.
 */
#include "studio/StudioText.h"

#include "base/Unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace pellomar::studio {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// ICU puts U+FFFD in place of ill-formed sequences, which is what utf8WithReplacement relies on.
icu::UnicodeString fromUTF8(std::string_view text)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text)
{
    std::string result;
    text.toUTF8String(result);
    return result;
}

// Line breaks are control characters, not space separators, so trimming keeps them.
bool isWhitespace(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

} // namespace

std::string utf8WithReplacement(std::string_view bytes)
{
    if (unicode::isValidUtf8(bytes))
        return std::string(bytes);
    return toUTF8(fromUTF8(bytes));
}

std::string lowercased(std::string_view text)
{
    icu::UnicodeString unicodeText = fromUTF8(text);
    // The root locale avoids language rules such as Turkish, where "I" becomes a dotless "ı".
    unicodeText.toLower(icu::Locale::getRoot());
    return toUTF8(unicodeText);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // Full folding may change lengths: "Straße" equals "STRASSE".
    return fromUTF8(a).caseCompare(fromUTF8(b), U_FOLD_CASE_DEFAULT) == 0;
}

std::string trimWhitespace(std::string_view text)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (!isWhitespace(c))
            break;
        start = next;
    }
    int32_t end = length;
    // Stops at start, so text that is all white space gives an empty string.
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, 0, previous, c);
        if (!isWhitespace(c))
            break;
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

std::optional<std::string> percentDecoded(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // Two more characters must follow: "%41" passes, "%4" does not.
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // "%41" gives 4 * 16 + 1 = 65, the letter "A". A "+" is copied unchanged.
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Checked on the whole result, because one character can span several sequences: "%C3%A9" is
    // "é".
    if (!unicode::isValidUtf8(decoded))
        return std::nullopt;
    return decoded;
}

} // namespace pellomar::studio
