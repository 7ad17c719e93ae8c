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

// The text page-value.js writes, decoded; nothing when it is not whole or its strings pass the byte budget.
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
        if (depth > maxPageValueDepth || at_ >= text_.size())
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
            if (end >= text_.size())
                return false;
            const auto lead = static_cast<unsigned char>(text_[end]);
            const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
            if (length == 0)
                return false;
            counted += length == 4 ? 2 : 1; // past U+FFFF, a surrogate pair
            end += length;
            if (counted > units)
                return false;
        }
        if (end > text_.size() || end - start > maxPageValueBytes - bytes_)
            return false;
        bytes_ += end - start;
        out.assign(text_.substr(start, end - start));
        at_ = end;
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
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
    return Decoder(std::string_view(data ? data : "", size)).decode();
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
