// libFuzzer target for the Decoder of page-value texts, which a page hands the bridge through a reader it may have
// tampered with: nothing crashes, whatever it accepts is within the limits and whole text, and the value written
// again in the same format reads back the same.

#include "vocabulary/ToolsBridgePolicyPageValue.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace pellomar;
namespace Policy = ToolsBridgePolicy;

void require(bool condition)
{
    if (!condition)
        std::abort();
}

struct Cost {
    std::size_t values = 0;
    std::size_t bytes = 0;
    std::size_t depth = 0;
};

void measure(const Json& value, std::size_t depth, Cost& cost)
{
    ++cost.values;
    cost.depth = std::max(cost.depth, depth);
    if (value.is_string())
        cost.bytes += value.get_ref<const std::string&>().size();
    if (value.is_array()) {
        for (const auto& element : value)
            measure(element, depth + 1, cost);
    } else if (value.is_object()) {
        for (const auto& [key, element] : value.items()) {
            cost.bytes += key.size();
            measure(element, depth + 1, cost);
        }
    }
}

// UTF-16 units of well-formed UTF-8: one per character, two past U+FFFF.
std::size_t units(const std::string& text)
{
    std::size_t count = 0;
    for (const unsigned char byte : text) {
        if ((byte & 0xC0) != 0x80)
            count += byte >= 0xF0 ? 2 : 1;
    }
    return count;
}

void write(const Json& value, std::string& out)
{
    const auto string = [&out](const std::string& text) {
        out += std::to_string(units(text)) + ":" + text;
    };
    if (value.is_null()) {
        out += 'n';
    } else if (value.is_boolean()) {
        out += value.get<bool>() ? 't' : 'f';
    } else if (value.is_number()) {
        char text[64];
        const auto written = std::to_chars(text, text + sizeof text, value.get<double>());
        require(written.ec == std::errc());
        out += 'd';
        out.append(text, written.ptr);
        out += ';';
    } else if (value.is_string()) {
        out += 's';
        string(value.get_ref<const std::string&>());
    } else if (value.is_array()) {
        out += '[';
        for (const auto& element : value)
            write(element, out);
        out += ']';
    } else {
        out += '{';
        for (const auto& [key, element] : value.items()) {
            string(key);
            write(element, out);
        }
        out += '}';
    }
}

bool same(const Json& a, const Json& b)
{
    if (a.is_number() && b.is_number()) {
        const double x = a.get<double>();
        const double y = b.get<double>();
        return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
    }
    if (a.type() != b.type() || a.size() != b.size())
        return false;
    if (a.is_array() || a.is_object()) {
        auto left = a.begin();
        auto right = b.begin();
        for (; left != a.end(); ++left, ++right) {
            if ((a.is_object() && left.key() != right.key()) || !same(*left, *right))
                return false;
        }
        return true;
    }
    return a == b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<Json> value = Policy::pageValueFromText(text);
    if (!value)
        return 0;

    Cost cost;
    measure(*value, 0, cost);
    require(cost.values <= Policy::maxPageValueCount && cost.bytes <= Policy::maxPageValueBytes &&
            cost.depth <= Policy::maxPageValueDepth);
    value->dump(); // strict: throws, and so aborts, on text that is not well-formed UTF-8

    std::string again;
    write(*value, again);
    const std::optional<Json> reread = Policy::pageValueFromText(again);
    require(reread && same(*value, *reread));
    return 0;
}
