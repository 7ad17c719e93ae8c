/*
 * Turns percent escapes back into bytes in a single pass; the stricter decoder runs the plain one
 * first and then checks the whole result as UTF-8.
 */
#include "base/PercentEncoding.h"

#include "base/Unicode.h"

namespace pellomar {

std::optional<std::string> percentDecodedBytes(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%4" fails since 0 + 2 >= 2, while "%41" gives 4 *
        // 16 + 1 = 65, "A".
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = unicode::hexDigitValue(text[i + 1]);
        const int low = unicode::hexDigitValue(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return decoded;
}

std::optional<std::string> strictlyPercentDecode(std::string_view text)
{
    std::optional<std::string> decoded = percentDecodedBytes(text);
    if (decoded && !unicode::isValidUtf8(*decoded))
        return std::nullopt;
    return decoded;
}

} // namespace pellomar
