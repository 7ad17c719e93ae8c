#include "bridge/ToolsBridgePolicyPageValue.h"

#include "base/GObjectRef.h"

#include <glib.h>

#include <cmath>
#include <string>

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
    // The string whole, or nothing when it cannot be read whole. The engine's UTF-8 conversion stops at an
    // unpaired surrogate; its JSON text escapes one as "\uD800", which the strict parser refuses, and keeps
    // U+0000 (as "\u0000"), which the control-character rules must see.
    std::optional<std::string> string(JSCValue* value) {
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

    JSCContext* context_;
    ValueRef ownKeys_;
    std::size_t count_ = 0;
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

} // namespace pellomar::ToolsBridgePolicy
