#include "vocabulary/ToolsBridgePolicyPageValue.h"

#include "base/GObjectRef.h"

#include <glib.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace pellomar::resources {
extern const char pageMessageCheckScript[];
}

namespace pellomar::ToolsBridgePolicy {

namespace {

using ValueRef = GObjectRef<JSCValue>;

// Keys come from Object.keys, run in the value's own context: own, enumerable, string keys.
constexpr const char* ownKeysScript = "(function (o) { return Object.keys(o); })";

class Converter {
public:
    explicit Converter(JSCContext* context) : context_(context) {}

    std::optional<Json> convert(JSCValue* value, std::size_t depth) {
        if (depth > maxPageValueDepth || ++count_ > maxPageValueCount) return std::nullopt;
        if (jsc_value_is_undefined(value) || jsc_value_is_null(value)) return Json(nullptr);
        if (jsc_value_is_boolean(value)) return Json(jsc_value_to_boolean(value) != FALSE);
        if (jsc_value_is_number(value)) return Json(jsc_value_to_double(value));
        if (jsc_value_is_string(value)) {
            auto text = string(value);
            if (!text) return std::nullopt;
            return Json(std::move(*text));
        }
        if (jsc_value_is_array(value)) return array(value, depth);
        if (jsc_value_is_function(value)) return std::nullopt;
        if (jsc_value_is_object(value)) return object(value, depth);
        return std::nullopt;
    }

private:
    // The string whole, or nothing when it cannot be read whole or would overrun the byte budget. Its length
    // (UTF-16 units, each at least one UTF-8 byte) is checked against what is left of the budget before any copy.
    // The engine's UTF-8 conversion keeps U+0000, which the control-character rules must see, and stops at an
    // unpaired surrogate: a text shorter than the string in UTF-16 units was cut short.
    std::optional<std::string> string(JSCValue* value) {
        const auto length = ValueRef::adopt(jsc_value_object_get_property(value, "length"));
        if (thrown() || !length || !jsc_value_is_number(length.get())) return std::nullopt;
        const double units = jsc_value_to_double(length.get());
        if (!(units >= 0) || units > double(maxPageValueBytes - bytes_)) return std::nullopt;

        g_autoptr(GBytes) converted = jsc_value_to_string_as_bytes(value);
        if (thrown() || converted == nullptr) return std::nullopt;
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(converted, &size));
        std::string_view text(data ? data : "", size);
        if (utf16Length(text) != units) return std::nullopt;
        // Should the engine ever replace a bad unit instead of stopping, its JSON text still tells it apart.
        std::optional<std::string> whole;
        if (text.find(replacementCharacter) != std::string_view::npos) {
            whole = fromJson(value);
            if (!whole) return std::nullopt;
        } else {
            whole = std::string(text);
        }
        if (whole->size() > maxPageValueBytes - bytes_) return std::nullopt;
        bytes_ += whole->size();
        return whole;
    }

    // UTF-16 units of UTF-8 text the engine wrote: one per character, two for one past U+FFFF.
    static double utf16Length(std::string_view text) {
        std::size_t units = 0;
        for (const unsigned char byte : text) {
            if ((byte & 0xC0) != 0x80) ++units;
            if (byte >= 0xF0) ++units;
        }
        return double(units);
    }

    // The JSON text escapes an unpaired surrogate as "\uD800", which the strict parser refuses.
    std::optional<std::string> fromJson(JSCValue* value) {
        g_autofree char* text = jsc_value_to_json(value, 0);
        if (thrown() || text == nullptr) return std::nullopt;
        const std::string_view json = text;
        json::ParseResult parsed = json::parse(json, json.size() + 1);
        if (!parsed || !parsed.value->is_string()) return std::nullopt;
        return parsed.value->get<std::string>();
    }

    std::optional<Json> array(JSCValue* value, std::size_t depth) {
        const auto length = ValueRef::adopt(jsc_value_object_get_property(value, "length"));
        if (thrown()) return std::nullopt;
        const double count = length ? jsc_value_to_double(length.get()) : 0;
        if (!std::isfinite(count) || count < 0 || count > double(maxPageValueCount)) return std::nullopt;
        Json list = Json::array();
        for (guint index = 0; index < guint(count); ++index) {
            const auto element = ValueRef::adopt(jsc_value_object_get_property_at_index(value, index));
            if (thrown() || !element) return std::nullopt;
            auto converted = convert(element.get(), depth + 1);
            if (!converted) return std::nullopt;
            list.push_back(std::move(*converted));
        }
        return list;
    }

    std::optional<Json> object(JSCValue* value, std::size_t depth) {
        const auto keys = call(ownKeys_, ownKeysScript, value);
        if (!keys || !jsc_value_is_array(keys.get())) return std::nullopt;
        const auto length = ValueRef::adopt(jsc_value_object_get_property(keys.get(), "length"));
        const double count = length ? jsc_value_to_double(length.get()) : -1;
        if (!std::isfinite(count) || count < 0 || count > double(maxPageValueCount)) return std::nullopt;
        Json result = Json::object();
        for (guint index = 0; index < guint(count); ++index) {
            const auto key = ValueRef::adopt(jsc_value_object_get_property_at_index(keys.get(), index));
            if (thrown() || !key || !jsc_value_is_string(key.get())) return std::nullopt;
            // A key that cannot be read whole, or that a C string would cut short, refuses the value: looked up
            // by a shortened name it would vanish, and with it a rule about which keys may appear.
            const std::optional<std::string> name = string(key.get());
            if (!name || name->find('\0') != std::string::npos) return std::nullopt;
            const auto property = ValueRef::adopt(jsc_value_object_get_property(value, name->c_str()));
            if (thrown()) return std::nullopt;
            if (!property || jsc_value_is_undefined(property.get())) continue;
            auto converted = convert(property.get(), depth + 1);
            if (!converted) return std::nullopt;
            result[*name] = std::move(*converted);
        }
        return result;
    }

    // Calls a helper (made on first use) with one argument; nothing when it cannot be made or it threw.
    ValueRef call(ValueRef& helper, const char* script, JSCValue* argument) {
        if (!helper) {
            helper = ValueRef::adopt(jsc_context_evaluate(context_, script, -1));
            if (thrown() || !helper || !jsc_value_is_function(helper.get())) {
                helper = {};
                return {};
            }
        }
        auto result = ValueRef::adopt(jsc_value_function_call(helper.get(), JSC_TYPE_VALUE, argument, G_TYPE_NONE));
        if (thrown()) return {};
        return result;
    }

    // Whether the last call into the engine threw (a getter, say); the exception is cleared, never left pending.
    bool thrown() {
        if (jsc_context_get_exception(context_) == nullptr) return false;
        jsc_context_clear_exception(context_);
        return true;
    }

    static constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD"; // U+FFFD

    JSCContext* context_;
    ValueRef ownKeys_;
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
};

} // namespace

std::optional<Json> pageValue(JSCValue* value) {
    if (value == nullptr) return std::nullopt;
    JSCContext* context = jsc_value_get_context(value);
    if (context == nullptr) return std::nullopt;
    // An exception left over from before is not ours to report; clearing it lets the checks below see their own.
    jsc_context_clear_exception(context);
    return Converter(context).convert(value, 0);
}

std::string pageMessageCheck() {
    std::string text = resources::pageMessageCheckScript;
    const auto fill = [&text](std::string_view placeholder, std::size_t value) {
        const auto at = text.find(placeholder);
        if (at == std::string::npos || text.find(placeholder, at + 1) != std::string::npos)
            throw std::logic_error("the message check must name each placeholder once");
        text.replace(at, placeholder.size(), std::to_string(value));
    };
    fill("__PELLOMAR_MAX_DEPTH__", maxPageValueDepth);
    fill("__PELLOMAR_MAX_VALUES__", maxPageValueCount);
    return text;
}

} // namespace pellomar::ToolsBridgePolicy
