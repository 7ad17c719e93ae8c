/*
 * Pins down how the text helpers count, cut, normalize, classify, trim and compare UTF-8, and how
 * UUID text is parsed and produced. The samples at the top give different numbers in bytes, UTF-16
 * units and clusters, so a helper that counts in the wrong unit fails. Table-driven tests put the
 * input in a scoped trace, so a failure names its case and the loop goes on to the rest. The tests
 * share nothing but those constants and can run in any order.
 */
#include "base/Unicode.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace pellomar {
namespace {

using unicode::TextLimits;

// Text samples, spelled in UTF-8 bytes.
const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466"; // one cluster, 25 bytes
// Four regional indicators of four bytes each, 16 bytes in all. They pair from the left, so the
// only inner cut between clusters is at byte 8.
const std::string flags = "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA";                    // two flags
// Two scalars of four bytes each: 8 bytes, 4 UTF-16 units, one cluster.
const std::string thumb = "\U0001F44D\U0001F3FD";                                       // with skin tone
// The decomposed spelling, 1 + 2 = 3 bytes. Its precomposed twin U+00E9 takes 2, and the two
// become equal only after normalization.
const std::string eAcute = "e\u0301";                                                   // combining mark
// One letter and three two-byte marks: 7 bytes and 4 UTF-16 units, still one cluster.
const std::string stacked = "a\u0301\u0323\u0308";                                     // three marks

TEST(Unicode, GraphemeCountAndUtf16Length)
{
    struct Case {
        std::string text;
        std::size_t graphemes, utf16;
    };
    // The family shows the sums: four scalars above U+FFFF at two units each plus three joiners at
    // one give 4 * 2 + 3 = 11, and a letter on either side makes 13 units and 3 clusters.
    const Case cases[] = {
        {"", 0, 0},
        {"abc", 3, 3},
        {eAcute, 1, 2},
        {stacked, 1, 4},
        {"\u00E9", 1, 1},
        {family, 1, 11},
        {flags, 2, 8},
        {thumb, 1, 4},
        {"\U0001F600", 1, 2}, // a surrogate pair
        {"\r\n", 1, 2},
        {"a" + family + "b", 3, 13},
        {"\xff", 1, 1}, // an ill-formed byte reads as one U+FFFD
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(unicode::graphemeCount(c.text), c.graphemes);
        EXPECT_EQ(unicode::utf16Length(c.text), c.utf16);
    }
}

// The result is the run of whole clusters from the start that meets each limit given. A limit left
// out does not bind, but one set to 0 does: {} keeps all of "hello", while zero graphemes keep
// nothing of "abc".
TEST(Unicode, PrefixWithinStopsAtTheFirstClusterThatDoesNotFit)
{
    struct Case {
        std::string text;
        TextLimits limits;
        std::string expected;
    };
    // Room may stay unused: of 12 bytes the first flag takes 8, and the second would end at 16.
    // With two limits the tighter one decides, so "abcdef" ends after 3 bytes although 4 clusters
    // are allowed.
    const Case cases[] = {
        {"hello", {}, "hello"},
        {"hello", {.graphemes = 5}, "hello"},
        {"hello", {.graphemes = 2}, "he"},
        {eAcute + eAcute, {.graphemes = 1}, eAcute},
        {"a" + family, {.graphemes = 2}, "a" + family},
        {"a\u00E9", {.utf8Bytes = 2}, "a"},            // would split a two-byte sequence
        {"a" + family, {.utf8Bytes = 20}, "a"},          // would split a ZWJ sequence
        {"a" + eAcute, {.utf8Bytes = 2}, "a"},           // would cut the mark off its letter
        {flags, {.utf8Bytes = 12}, "\U0001F1EB\U0001F1F7"},
        {"ab\U0001F600", {.utf16Units = 3}, "ab"},     // a pair is not split
        {"\U0001F600a", {.utf16Units = 1}, ""},         // later, shorter characters are not tried
        {"abcdef", {.graphemes = 4, .utf8Bytes = 3}, "abc"},
        {"abc", {.graphemes = 0}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(unicode::prefixWithin(c.text, c.limits), c.expected);
    }
}

TEST(Unicode, ByteCutsNeverSplitAClusterOrSequence)
{
    // Mixes joined emoji, flags, marks, a skin tone and a CR LF pair: 80 bytes in 22 clusters, so
    // most byte limits fall inside a cluster.
    const std::string text = "Plan " + family + " r\u00E9vis\u00E9 " + flags + eAcute + thumb + "\r\n" + stacked + " \u4E2D";
    const std::size_t total = unicode::graphemeCount(text);
    // Runs from 0, where only an empty cut fits, to one past the size, where the whole text does.
    // ASSERT ends the test at the first bad limit.
    for (std::size_t limit = 0; limit <= text.size() + 1; ++limit) {
        SCOPED_TRACE(limit);
        // The checks below bound the cut from above only; how long it has to be is settled by the
        // table in the test before.
        const std::string cut = unicode::prefixWithin(text, {.utf8Bytes = limit});
        ASSERT_LE(cut.size(), limit);
        ASSERT_EQ(text.compare(0, cut.size(), cut), 0);
        ASSERT_TRUE(unicode::isValidUtf8(cut));
        // On a cluster boundary, the two halves count exactly as many clusters as the whole.
        ASSERT_EQ(unicode::graphemeCount(cut) + unicode::graphemeCount(text.substr(cut.size())), total);
    }
}

// NFC joins a letter with its mark and replaces canonical equivalents. NFKC also unfolds
// compatibility forms, which can change the length: one ligature becomes two letters.
TEST(Unicode, Normalization)
{
    EXPECT_EQ(unicode::nfkc("\uFB01le"), "file");                               // the fi ligature
    EXPECT_EQ(unicode::nfkc("\uFF21\uFF22\uFF23\uFF11\uFF12"), "ABC12");       // full-width letters and digits
    EXPECT_EQ(unicode::nfkc("\u00BD"), "1\u20442");                            // vulgar fraction one half
    EXPECT_EQ(unicode::nfc(eAcute), "\u00E9");
    EXPECT_EQ(unicode::nfc("\u212B"), "\u00C5");                               // angstrom sign
    EXPECT_EQ(unicode::nfc("\uFB01"), "\uFB01");                               // NFC keeps compatibility forms
    EXPECT_EQ(unicode::nfkc("plain.txt"), "plain.txt");
}

TEST(Unicode, ControlAndFormatCategories)
{
    struct Case {
        char32_t scalar;
        bool cc, cf;
    };
    // Covers both ends of the two control ranges, 0x00 to 0x1F and 0x7F to 0x9F, and near
    // neighbours outside them, such as the space at 0x20 and the no-break space at 0xA0.
    const Case cases[] = {
        {0x0000, true, false}, {0x0009, true, false}, {0x000A, true, false}, {0x001F, true, false},
        {0x007F, true, false}, {0x0080, true, false}, {0x0085, true, false}, {0x009F, true, false},
        {0x0020, false, false}, {0x00A0, false, false}, {0x00AD, false, true}, {0x200B, false, true},
        {0x200E, false, true}, {0x202E, false, true}, {0xFEFF, false, true}, {0x2028, false, false},
        {U'a', false, false}, {0x1F600, false, false},
    };
    for (const auto& c : cases) {
        // The cast makes the trace show a plain number instead of a character type.
        SCOPED_TRACE(static_cast<unsigned>(c.scalar));
        EXPECT_EQ(unicode::isCc(c.scalar), c.cc);
        EXPECT_EQ(unicode::isCf(c.scalar), c.cf);
    }
}

TEST(Unicode, ContainsControlCharacters)
{
    struct Case {
        std::string text;
        bool cc, ccExceptTabAndLineFeed, ccOrCf;
    };
    // The NUL case passes its length, because a bare literal would end at the NUL and leave just
    // "nul".
    const Case cases[] = {
        {"plain text", false, false, false},
        {"", false, false, false},
        {"zero\u200Bwidth", false, false, true},
        {"\uFEFFbom", false, false, true},
        {"\u202Eevil", false, false, true},
        {"next\u0085line", true, true, true},
        {"tab\there", true, false, true},
        {"line\nfeed", true, false, true},
        {"carriage\rreturn", true, true, true},
        {std::string("nul\0", 4), true, true, true},
        {"del\x7f", true, true, true},
        {"\xff", false, false, false}, // ill-formed bytes are U+FFFD, not controls
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(unicode::containsCc(c.text), c.cc);
        // The second argument lists scalars that do not count as controls. Tab and line feed pass
        // here, but a carriage return is still found.
        EXPECT_EQ(unicode::containsCc(c.text, U"\t\n"), c.ccExceptTabAndLineFeed);
        EXPECT_EQ(unicode::containsCcOrCf(c.text), c.ccOrCf);
    }
}

TEST(Unicode, Utf8Validity)
{
    struct Case {
        std::string text;
        bool valid;
    };
    // The rejected sequences sit at the edges of the encoding: C0 AF would decode to 0x2F, which
    // has a one-byte form, ED A0 80 to U+D800, and F4 90 80 80 to U+110000, one past the last
    // scalar.
    const Case cases[] = {
        {"", true},
        {"abc \u00E9 \u4E2D \U0001F600", true},
        {"\xEF\xBF\xBD", true}, // U+FFFD itself
        {std::string("a\0b", 3), true},
        {"\xC3", false},             // truncated
        {"\xC0\xAF", false},         // overlong
        {"\xED\xA0\x80", false},     // a surrogate
        {"\xF4\x90\x80\x80", false}, // above U+10FFFF
        {"\xFF", false},
        {"ok\x80", false}, // a lone continuation byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(unicode::isValidUtf8(c.text), c.valid);
    }
}

TEST(Unicode, TrimWhitespaceAndNewlines)
{
    struct Case {
        std::string text, expected;
    };
    // Only the ends are trimmed, so inner double spaces stay, and text made of white space alone
    // becomes empty.
    const Case cases[] = {
        {"  word  ", "word"},
        {"two  words", "two  words"},
        {"\t\n\r\v\f word\n", "word"},
        {"\u00A0\u2028\u3000x\u0085\u2029", "x"},
        {"   ", ""},
        {"", ""},
        {"\u200B x \u200B", "\u200B x \u200B"}, // a zero-width space is not white space
        {" \u00E9 ", "\u00E9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(unicode::trimWhitespaceAndNewlines(c.text), c.expected);
    }
}

TEST(Unicode, TrimWhitespaceLeavesLineBreaks)
{
    struct Case {
        std::string text, expected;
    };
    // Tab and the space separators go, but a line break at an end stops the trim there, even with
    // nothing else around it.
    const Case cases[] = {
        {" \t word \t ", "word"},
        {"\u00A0\u3000x\u2009", "x"},
        {"\nword\n", "\nword\n"},
        {"\u2028x\u0085", "\u2028x\u0085"}, // line and paragraph separators are not Zs
        {" \xFF ", "\xFF"},                  // an ill-formed byte is kept, never trimmed
        {"   ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(unicode::trimWhitespace(c.text), c.expected);
    }
}

TEST(Unicode, CaseMappingAndComparison)
{
    // Lowercasing can lengthen text: U+0130 becomes i followed by the combining dot U+0307.
    EXPECT_EQ(unicode::lowercased("GUEST \u00C9T\u00C9 \u0130"), "guest \u00E9t\u00E9 i\u0307");
    // Folding turns the sharp s into ss, so texts of different length can be equal and a length
    // check up front would be wrong.
    EXPECT_TRUE(unicode::equalsIgnoringCase("Stra\u00DFe", "STRASSE")); // full case folding
    EXPECT_TRUE(unicode::equalsIgnoringCase("\u00C9t\u00E9", "\u00E9T\u00C9"));
    EXPECT_TRUE(unicode::equalsIgnoringCase("Anonymous", "aNONYMOUS"));
    EXPECT_FALSE(unicode::equalsIgnoringCase("guest", "guests"));

    EXPECT_EQ(unicode::asciiLowercased("Application/JSON \u00C9"), "application/json \u00C9");
    EXPECT_TRUE(unicode::equalsIgnoringAsciiCase("Text/HTML", "text/html"));
    // Outside ASCII the bytes must match exactly, so the two cases of the same accented letter
    // differ here.
    EXPECT_FALSE(unicode::equalsIgnoringAsciiCase("\u00C9", "\u00E9"));
    EXPECT_FALSE(unicode::equalsIgnoringAsciiCase("text/htm", "text/html"));
}

TEST(Unicode, Utf8WithReplacement)
{
    EXPECT_EQ(unicode::utf8WithReplacement("caf\u00E9"), "caf\u00E9");
    // The literal is split because a \x escape swallows all hex digits after it, and b is one.
    EXPECT_EQ(unicode::utf8WithReplacement("a\xFF" "b"), "a\uFFFDb");
    // ED cannot be followed by A0, so no two of these bytes form the start of a valid sequence and
    // each is replaced alone.
    EXPECT_EQ(unicode::utf8WithReplacement("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD"); // an encoded surrogate
    EXPECT_TRUE(unicode::isValidUtf8(unicode::utf8WithReplacement("x\xC3")));
}

TEST(Unicode, HexDigitsAndSplitting)
{
    EXPECT_EQ(unicode::hexDigitValue('0'), 0);
    EXPECT_EQ(unicode::hexDigitValue('9'), 9);
    EXPECT_EQ(unicode::hexDigitValue('a'), 10);
    EXPECT_EQ(unicode::hexDigitValue('F'), 15);
    EXPECT_EQ(unicode::hexDigitValue('g'), -1);
    EXPECT_EQ(unicode::hexDigitValue('%'), -1);

    using Parts = std::vector<std::string_view>;
    // n separators give n + 1 parts: four slashes make five, with empty ones at both ends and
    // between the doubled slashes.
    EXPECT_EQ(unicode::splitKeepingEmpty("/a//b/", '/'), (Parts{"", "a", "", "b", ""}));
    EXPECT_EQ(unicode::splitKeepingEmpty("a.b.c", '.'), (Parts{"a", "b", "c"}));
    EXPECT_EQ(unicode::splitKeepingEmpty("", ','), (Parts{""}));
}

TEST(Uuid, ParsesCanonicalTextInAnyCaseOnly)
{
    const std::string lower = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
    const std::string upper = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
    const auto parsed = Uuid::parse(lower);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(Uuid::parse(upper), parsed);
    EXPECT_EQ(Uuid::parse("3F2504e0-4f89-41D3-9a0c-0305E82c3301"), parsed);
    EXPECT_EQ(parsed->lowercased(), lower);
    EXPECT_EQ(parsed->uppercased(), upper);
    // The bytes follow the order of the text: the first pair of digits is byte 0 and the last is
    // byte 15.
    EXPECT_EQ(parsed->bytes()[0], 0x3F);
    EXPECT_EQ(parsed->bytes()[15], 0x01);

    EXPECT_EQ(Uuid::parseLowercase(lower), parsed);
    EXPECT_FALSE(Uuid::parseLowercase(upper));
    EXPECT_TRUE(isLowercaseUuid(lower));
    // A single capital in the last place is enough to refuse it.
    EXPECT_FALSE(isLowercaseUuid("3f2504e0-4f89-41d3-9a0c-0305e82c330A"));

    // Each entry breaks one rule of the 36-character form: wrapping, missing hyphens, spaces, 35
    // or 37 characters, a digit beyond f, a wrong separator, and hyphens where digits belong.
    for (const std::string& bad : std::vector<std::string>{"{" + lower + "}", "3f2504e04f8941d39a0c0305e82c3301", " " + lower, lower + " ",
                                  lower.substr(0, 35), lower + "0", "3f2504e0-4f89-41d3-9a0c-0305e82c330g",
                                  "3f2504e0-4f89-41d3-9a0c+0305e82c3301", std::string(36, '-')}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Uuid::parse(bad));
    }
}

TEST(Uuid, RandomIsVersion4AndDistinct)
{
    // Equal values collapse in the set, so its final size shows whether any of the 200 repeated.
    std::unordered_set<Uuid> seen;
    for (int i = 0; i < 200; ++i) {
        const Uuid id = Uuid::random();
        const std::string text = id.lowercased();
        ASSERT_TRUE(isLowercaseUuid(text)) << text;
        // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version.
        EXPECT_EQ(text[14], '4') << text;
        // Index 19 opens the fourth group. Its top two bits are the variant, binary 10, which
        // leaves the digits 8, 9, a and b.
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        EXPECT_EQ(Uuid::parse(id.uppercased()), id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

} // namespace
} // namespace pellomar
