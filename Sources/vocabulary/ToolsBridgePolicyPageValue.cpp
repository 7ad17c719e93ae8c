#include "vocabulary/ToolsBridgePolicyPageValue.h"

#include "base/GObjectRef.h"

#include <glib.h>

#include <charconv>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace pellomar::resources {
extern const char pageMessageCheckScript[];
extern const char pageValueScript[];
}

namespace pellomar::ToolsBridgePolicy {

namespace {

using ValueRef = GObjectRef<JSCValue>;

// Fills each placeholder of a script with a limit.
std::string withLimits(std::string text, std::initializer_list<std::pair<std::string_view, std::size_t>> limits)
{
    for (const auto& [placeholder, value] : limits)
        fillPlaceholder(text, placeholder, std::to_string(value));
    return text;
}

// The reader of page-value.js with the limits above.
std::string pageValueReader()
{
    return withLimits(resources::pageValueScript, {{"__PELLOMAR_MAX_DEPTH__", maxPageValueDepth},
                                                   {"__PELLOMAR_MAX_VALUES__", maxPageValueCount},
                                                   {"__PELLOMAR_MAX_BYTES__", maxPageValueBytes}});
}

// The text page-value.js writes, decoded as pageValueFromText says.
class Decoder {
public:
    explicit Decoder(std::string_view text) : text_(text) {}

    std::optional<Json> decode()
    {
        auto value = read(0);
        if (!value || at_ != text_.size())
            return std::nullopt;
        return value;
    }

private:
    std::optional<Json> read(std::size_t depth)
    {
        if (depth > maxPageValueDepth || ++values_ > maxPageValueCount || at_ >= text_.size())
            return std::nullopt;
        switch (text_[at_++]) {
        case 'n':
            return Json(nullptr);
        case 't':
            return Json(true);
        case 'f':
            return Json(false);
        case 'd':
            return number();
        case 's': {
            std::string text;
            if (!string(text))
                return std::nullopt;
            return Json(std::move(text));
        }
        case '[': {
            Json list = Json::array();
            while (at_ < text_.size() && text_[at_] != ']') {
                auto element = read(depth + 1);
                if (!element)
                    return std::nullopt;
                list.push_back(std::move(*element));
            }
            if (at_++ >= text_.size())
                return std::nullopt;
            return list;
        }
        case '{': {
            Json object = Json::object();
            // The keys are the engine's own keys of one object, never twice; adding them at the end keeps a
            // large object from costing a search of the ones before each.
            auto& members = object.get_ref<Json::object_t&>();
            while (at_ < text_.size() && text_[at_] != '}') {
                std::string key;
                if (!string(key))
                    return std::nullopt;
                auto element = read(depth + 1);
                if (!element)
                    return std::nullopt;
                members.emplace_back(std::move(key), std::move(*element));
            }
            if (at_++ >= text_.size())
                return std::nullopt;
            return object;
        }
        default:
            return std::nullopt;
        }
    }

    // The engine's shortest text of the number, up to ";": NaN, Infinity and -0 included.
    std::optional<Json> number()
    {
        const auto end = text_.find(';', at_);
        if (end == std::string_view::npos)
            return std::nullopt;
        double value = 0;
        const auto [last, error] = std::from_chars(text_.data() + at_, text_.data() + end, value);
        if (error != std::errc() || last != text_.data() + end)
            return std::nullopt;
        at_ = end + 1;
        return Json(value);
    }

    // "units:" and that many UTF-16 units of UTF-8 text, which the engine writes whole (U+0000 included).
    bool string(std::string& out)
    {
        std::size_t units = 0;
        const auto [colon, error] = std::from_chars(text_.data() + at_, text_.data() + text_.size(), units);
        if (error != std::errc() || colon == text_.data() + text_.size() || *colon != ':')
            return false;
        const std::size_t start = colon - text_.data() + 1;
        std::size_t end = start;
        for (std::size_t counted = 0; counted < units;) {
            const std::size_t length = characterLength(end);
            if (length == 0)
                return false;
            counted += length == 4 ? 2 : 1; // past U+FFFF, a surrogate pair
            end += length;
            if (counted > units)
                return false;
        }
        if (end - start > maxPageValueBytes - bytes_)
            return false;
        bytes_ += end - start;
        out.assign(text_.substr(start, end - start));
        at_ = end;
        return true;
    }

    // The length of the well-formed UTF-8 character at `at`, or 0: a string the rules get is always whole text,
    // which a surrogate, an overlong form or a cut sequence is not.
    std::size_t characterLength(std::size_t at) const
    {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text_[at + i]); };
        if (at >= text_.size())
            return 0;
        const unsigned char lead = byte(0);
        if (lead < 0x80)
            return 1;
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF; // the second byte's range
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return 0;
        }
        if (text_.size() - at < length || byte(1) < low || byte(1) > high)
            return 0;
        for (std::size_t i = 2; i < length; ++i) {
            if ((byte(i) & 0xC0) != 0x80)
                return 0;
        }
        return length;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::size_t values_ = 0;
    std::size_t bytes_ = 0;
};

// Whether the last call into the engine threw; the exception is cleared, never left pending.
bool thrown(JSCContext* context)
{
    if (jsc_context_get_exception(context) == nullptr)
        return false;
    jsc_context_clear_exception(context);
    return true;
}

} // namespace

std::optional<Json> pageValue(JSCValue* value)
{
    if (value == nullptr)
        return std::nullopt;
    JSCContext* context = jsc_value_get_context(value);
    if (context == nullptr)
        return std::nullopt;
    // An exception left over from before is not ours to report; clearing it lets the checks below see their own.
    jsc_context_clear_exception(context);

    static const std::string script = pageValueReader();
    const auto reader = ValueRef::adopt(jsc_context_evaluate(context, script.c_str(), -1));
    if (thrown(context) || !reader || !jsc_value_is_function(reader.get()))
        return std::nullopt;
    const auto text = ValueRef::adopt(jsc_value_function_call(reader.get(), JSC_TYPE_VALUE, value, G_TYPE_NONE));
    if (thrown(context) || !text || !jsc_value_is_string(text.get()))
        return std::nullopt;
    g_autoptr(GBytes) bytes = jsc_value_to_string_as_bytes(text.get());
    if (thrown(context) || bytes == nullptr)
        return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    return pageValueFromText(std::string_view(data ? data : "", size));
}

std::optional<Json> pageValueFromText(std::string_view text)
{
    return Decoder(text).decode();
}

void fillPlaceholder(std::string& script, std::string_view placeholder, std::string_view value)
{
    const auto at = script.find(placeholder);
    if (at == std::string::npos || script.find(placeholder, at + 1) != std::string::npos)
        throw std::logic_error("a page script must name each placeholder once");
    script.replace(at, placeholder.size(), value);
}

std::string pageMessageCheck()
{
    std::string text = resources::pageMessageCheckScript;
    fillPlaceholder(text, "__PELLOMAR_PAGE_VALUE_READER__", pageValueReader());
    return text;
}

} // namespace pellomar::ToolsBridgePolicy
