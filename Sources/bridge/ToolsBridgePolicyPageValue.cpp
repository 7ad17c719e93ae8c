#include "bridge/ToolsBridgePolicyPageValue.h"

#include "base/GObjectRef.h"

#include <glib.h>

#include <cmath>
#include <string>

namespace pellomar::ToolsBridgePolicy {

namespace {

using ValueRef = GObjectRef<JSCValue>;

class Converter {
public:
    std::optional<Json> convert(JSCValue* value, std::size_t depth) {
        if (depth > maxPageValueDepth || ++count_ > maxPageValueCount) return std::nullopt;
        if (jsc_value_is_undefined(value) || jsc_value_is_null(value)) return Json(nullptr);
        if (jsc_value_is_boolean(value)) return Json(jsc_value_to_boolean(value) != FALSE);
        if (jsc_value_is_number(value)) return Json(jsc_value_to_double(value));
        if (jsc_value_is_string(value)) return string(value);
        if (jsc_value_is_array(value)) return array(value, depth);
        if (jsc_value_is_function(value)) return std::nullopt;
        if (jsc_value_is_object(value)) return object(value, depth);
        return std::nullopt;
    }

private:
    // Through the bytes, not a C string: a string may hold U+0000, which the control-character rules must see.
    static Json string(JSCValue* value) {
        g_autoptr(GBytes) bytes = jsc_value_to_string_as_bytes(value);
        if (bytes == nullptr) return Json(std::string());
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        return Json(std::string(data ? data : "", data ? size : 0));
    }

    std::optional<Json> array(JSCValue* value, std::size_t depth) {
        const auto length = ValueRef::adopt(jsc_value_object_get_property(value, "length"));
        const double count = length ? jsc_value_to_double(length.get()) : 0;
        if (!std::isfinite(count) || count < 0 || count > double(maxPageValueCount)) return std::nullopt;
        Json list = Json::array();
        for (guint index = 0; index < guint(count); ++index) {
            const auto element = ValueRef::adopt(jsc_value_object_get_property_at_index(value, index));
            auto converted = convert(element.get(), depth + 1);
            if (!converted) return std::nullopt;
            list.push_back(std::move(*converted));
        }
        return list;
    }

    std::optional<Json> object(JSCValue* value, std::size_t depth) {
        Json result = Json::object();
        g_auto(GStrv) names = jsc_value_object_enumerate_properties(value);
        if (names == nullptr) return result;
        for (gchar** name = names; *name != nullptr; ++name) {
            const auto property = ValueRef::adopt(jsc_value_object_get_property(value, *name));
            if (!property || jsc_value_is_undefined(property.get())) continue;
            auto converted = convert(property.get(), depth + 1);
            if (!converted) return std::nullopt;
            result[std::string(*name)] = std::move(*converted);
        }
        return result;
    }

    std::size_t count_ = 0;
};

} // namespace

std::optional<Json> pageValue(JSCValue* value) {
    if (value == nullptr) return std::nullopt;
    return Converter().convert(value, 0);
}

} // namespace pellomar::ToolsBridgePolicy
