/*
 * Measures, cuts, normalises, trims and compares UTF-8 text, and turns UUIDs into text and back.
 * Two walkers carry the measuring: forEachScalar decodes code points with an ICU macro,
 * forEachGrapheme takes cluster boundaries from a break iterator kept per thread, and both hand
 * byte offsets to a visitor that returns false to stop. Normalisation and Unicode case mapping go
 * through a UTF-16 UnicodeString and back, while the ASCII helpers work byte by byte. Both UUID
 * parsers share parseUuid, and both spellings share formatUuid.
 */
#include "base/Unicode.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <glib.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace pellomar {
namespace unicode {
namespace {

constexpr char32_t replacementCharacter = 0xFFFD;

// Calls visit(scalar, startByte, endByte) for every scalar; an ill-formed sequence is one U+FFFD.
template <class Visit>
void forEachScalar(std::string_view text, Visit&& visit)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    std::int64_t i = 0;
    while (i < length) {
        const std::int64_t start = i;
        UChar32 c;
        // U8_NEXT works on int32_t offsets; step through the text in windows that fit.
        const std::int64_t window = std::min<std::int64_t>(length - start, INT32_MAX);
        int32_t offset = 0;
        // U8_NEXT moves offset by at least one byte even on bad input, so the loop always ends. It
        // makes c negative for an ill-formed sequence.
        U8_NEXT(bytes + start, offset, static_cast<int32_t>(window), c);
        i = start + offset;
        if (c < 0)
            c = static_cast<UChar32>(replacementCharacter);
        if (!visit(static_cast<char32_t>(c), start, i))
            return;
    }
}

// A character break iterator per thread: creating one costs far more than using it.
icu::BreakIterator& characterBreaks()
{
    // A failed creation throws out of the initialiser, which leaves the variable uninitialised, so
    // the next call on this thread tries again.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !created)
            throw std::runtime_error(std::string("ICU character break iterator unavailable: ")
                                     + u_errorName(status));
        return created;
    }();
    return *iterator;
}

// Calls visit(startByte, endByte) for every grapheme cluster until it returns false.
template <class Visit>
void forEachGrapheme(std::string_view text, Visit&& visit)
{
    if (text.empty())
        return;
    UErrorCode status = U_ZERO_ERROR;
    UText source = UTEXT_INITIALIZER;
    utext_openUTF8(&source, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status))
        throw std::runtime_error(std::string("ICU could not read the text: ") + u_errorName(status));
    auto& breaks = characterBreaks();
    // The iterator keeps a shallow clone of the UText that still refers to the caller's bytes.
    // visit runs while the iterator is in use, so it must not start another grapheme walk on this
    // thread: that would move the boundaries to another text.
    breaks.setText(&source, status);
    if (U_FAILURE(status)) {
        utext_close(&source);
        throw std::runtime_error(std::string("ICU could not break the text: ") + u_errorName(status));
    }
    // Boundaries are native (UTF-8 byte) offsets because the UText is UTF-8.
    int32_t start = breaks.first();
    for (int32_t end = breaks.next(); end != icu::BreakIterator::DONE; start = end, end = breaks.next()) {
        if (!visit(static_cast<std::size_t>(start), static_cast<std::size_t>(end)))
            break;
    }
    // Leave no pointer to this text behind in the shared iterator.
    UText empty = UTEXT_INITIALIZER;
    status = U_ZERO_ERROR;
    utext_openUTF8(&empty, "", 0, &status);
    breaks.setText(&empty, status);
    utext_close(&empty);
    utext_close(&source);
}

// Ill-formed sequences become U+FFFD on the way in.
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

std::string normalize(std::string_view text, const icu::Normalizer2* (*instance)(UErrorCode&))
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = instance(status);
    if (U_FAILURE(status))
        throw std::runtime_error(std::string("ICU normalizer unavailable: ") + u_errorName(status));
    const icu::UnicodeString normalized = normalizer->normalize(fromUTF8(text), status);
    if (U_FAILURE(status))
        throw std::runtime_error(std::string("ICU normalization failed: ") + u_errorName(status));
    return toUTF8(normalized);
}

bool isWhitespaceOrNewline(char32_t c)
{
    // Tab, the line breaks in this range and U+0085 have category Cc, so the category test below
    // would miss them. U+200B is Cf and therefore stays in the text.
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85)
        return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

bool isWhitespace(char32_t c)
{
    return c == '\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

// The text without the scalars at either end for which isSpace holds; an ill-formed sequence never does.
template <class IsSpace>
std::string trimmed(std::string_view text, IsSpace&& isSpace)
{
    // first stays -1 until a non-space is seen, which gives an empty result for blank text. last
    // moves to the end of each non-space, so inner spaces survive: for " a b " first is 1 and last
    // ends at 4, giving the three bytes "a b".
    std::int64_t first = -1;
    std::int64_t last = 0;
    forEachScalar(text, [&](char32_t c, std::int64_t start, std::int64_t end) {
        if (!isSpace(c)) {
            if (first < 0)
                first = start;
            last = end;
        }
        return true;
    });
    if (first < 0)
        return {};
    return std::string(text.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first)));
}

} // namespace

bool isValidUtf8(std::string_view text)
{
    // The length test alone would not do: F0 9F 98, a four-byte sequence cut short, also spans
    // three bytes and decodes to U+FFFD.
    bool valid = true;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    forEachScalar(text, [&](char32_t c, std::int64_t start, std::int64_t end) {
        // A real U+FFFD in the text is three well-formed bytes; anything else decoded to it was ill-formed.
        if (c == replacementCharacter
            && !(end - start == 3 && bytes[start] == 0xEF && bytes[start + 1] == 0xBF && bytes[start + 2] == 0xBD))
            valid = false;
        return valid;
    });
    return valid;
}

std::size_t graphemeCount(std::string_view text)
{
    std::size_t count = 0;
    forEachGrapheme(text, [&](std::size_t, std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::size_t utf16Length(std::string_view text)
{
    std::size_t units = 0;
    forEachScalar(text, [&](char32_t c, std::int64_t, std::int64_t) {
        // Scalars above U+FFFF take a surrogate pair, so U+1F600 adds 2 although it is four bytes
        // long. An ill-formed sequence adds 1, as U+FFFD.
        units += c > 0xFFFF ? 2 : 1;
        return true;
    });
    return units;
}

std::string prefixWithin(std::string_view text, TextLimits limits)
{
    std::size_t graphemes = 0;
    std::size_t units = 0;
    std::size_t kept = 0; // bytes of the whole clusters taken so far
    forEachGrapheme(text, [&](std::size_t start, std::size_t end) {
        const std::size_t clusterUnits = utf16Length(text.substr(start, end - start));
        // With utf16Units at 3, the text "a", U+1F600, "b" takes 1 and then 2 units; "b" would
        // make 4, so the walk stops with kept at 5 bytes. The byte limit needs no running sum
        // because end already counts from the start of the text.
        if (graphemes + 1 > limits.graphemes || end > limits.utf8Bytes || units + clusterUnits > limits.utf16Units)
            return false;
        ++graphemes;
        units += clusterUnits;
        kept = end;
        return true;
    });
    return std::string(text.substr(0, kept));
}

std::string nfc(std::string_view text)
{
    return normalize(text, &icu::Normalizer2::getNFCInstance);
}

std::string nfkc(std::string_view text)
{
    return normalize(text, &icu::Normalizer2::getNFKCInstance);
}

bool isCc(char32_t scalar)
{
    return u_charType(static_cast<UChar32>(scalar)) == U_CONTROL_CHAR;
}

bool isCf(char32_t scalar)
{
    return u_charType(static_cast<UChar32>(scalar)) == U_FORMAT_CHAR;
}

bool containsCc(std::string_view text, std::u32string_view allowed)
{
    bool found = false;
    forEachScalar(text, [&](char32_t c, std::int64_t, std::int64_t) {
        // found is overwritten for each scalar, but the walk stops at the first hit, so a later
        // scalar cannot reset it.
        found = isCc(c) && allowed.find(c) == std::u32string_view::npos;
        return !found;
    });
    return found;
}

bool containsCcOrCf(std::string_view text)
{
    bool found = false;
    forEachScalar(text, [&](char32_t c, std::int64_t, std::int64_t) {
        found = isCc(c) || isCf(c);
        return !found;
    });
    return found;
}

std::string trimWhitespaceAndNewlines(std::string_view text)
{
    return trimmed(text, isWhitespaceOrNewline);
}

std::string trimWhitespace(std::string_view text)
{
    return trimmed(text, isWhitespace);
}

std::string utf8WithReplacement(std::string_view bytes)
{
    if (isValidUtf8(bytes))
        return std::string(bytes);
    return toUTF8(fromUTF8(bytes));
}

std::string lowercased(std::string_view text)
{
    icu::UnicodeString unicodeText = fromUTF8(text);
    unicodeText.toLower(icu::Locale::getRoot());
    return toUTF8(unicodeText);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // Folding can change lengths, so U+00DF equals "ss". Nothing is normalised: a composed letter
    // and its decomposed form compare unequal unless both went through nfc first.
    return fromUTF8(a).caseCompare(fromUTF8(b), U_FOLD_CASE_DEFAULT) == 0;
}

std::string asciiLowercased(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        c = g_ascii_tolower(c);
    return lower;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    const auto same = [](char x, char y) { return g_ascii_tolower(x) == g_ascii_tolower(y); };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same);
}

int hexDigitValue(char c)
{
    return g_ascii_xdigit_value(c);
}

std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator)
{
    // The views point into text, so its storage must outlive the returned parts.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t next = text.find(separator, start);
        // After a trailing separator start equals the size of the text, where substr still gives a
        // valid empty part: "a/" yields "a" and "".
        if (next == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, next - start));
        start = next + 1;
    }
}

} // namespace unicode

namespace {

bool isHyphenPosition(std::size_t i)
{
    return i == 8 || i == 13 || i == 18 || i == 23;
}

std::optional<Uuid> parseUuid(std::string_view text, bool lowercaseOnly)
{
    // 36 characters less four hyphens leave 32 digits, so nibble / 2 stays within 0 to 15 below.
    if (text.size() != 36)
        return std::nullopt;
    Uuid::Bytes bytes{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (isHyphenPosition(i)) {
            if (c != '-')
                return std::nullopt;
            continue;
        }
        const int value = unicode::hexDigitValue(c);
        if (value < 0 || (lowercaseOnly && c >= 'A' && c <= 'F'))
            return std::nullopt;
        // The first digit of a pair fills the high half and the second is ORed in below it: "3f"
        // gives 0x30, then 0x3F. This relies on bytes starting as zeros.
        bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? value << 4 : value));
        ++nibble;
    }
    return Uuid(bytes);
}

std::string formatUuid(const Uuid::Bytes& bytes, const char* digits)
{
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Four bytes make 8 digits, so the first hyphen lands at text index 8 and the others at
        // 13, 18 and 23, where isHyphenPosition expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

} // namespace

Uuid Uuid::random()
{
    Bytes bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // asks for the rest from where it stopped.
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
    // The masks keep the random low bits and fix the top ones: 0xF3 becomes 0x43 here, and 0xFF
    // becomes 0xBF in byte 8. That leaves 122 random bits.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text)
{
    return parseUuid(text, false);
}

std::optional<Uuid> Uuid::parseLowercase(std::string_view text)
{
    return parseUuid(text, true);
}

std::string Uuid::lowercased() const
{
    return formatUuid(bytes_, "0123456789abcdef");
}

std::string Uuid::uppercased() const
{
    return formatUuid(bytes_, "0123456789ABCDEF");
}

bool isLowercaseUuid(std::string_view text)
{
    return Uuid::parseLowercase(text).has_value();
}

} // namespace pellomar

std::size_t std::hash<pellomar::Uuid>::operator()(const pellomar::Uuid& uuid) const noexcept
{
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, uuid.bytes().data(), 8);
    std::memcpy(&low, uuid.bytes().data() + 8, 8);
    // The product makes the two halves count differently: a plain XOR would give 0 whenever they
    // are equal, and the same value when they are swapped.
    return static_cast<std::size_t>(high ^ (low * 0x9E3779B97F4A7C15ull));
}
