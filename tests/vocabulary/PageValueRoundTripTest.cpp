// The page-value format is written by the page reader (page-value.js) inside the engine and read by the Decoder
// here: random page values, made by a real engine from script text, must come back equal, and a value past any
// limit must be refused by both, the reader in the page and the Decoder given what a reader without limits writes.

#include "vocabulary/ToolsBridgePolicyPageValue.h"

#include "base/GObjectRef.h"

#include <gtest/gtest.h>

#include <jsc/jsc.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace pellomar::resources {
extern const char pageValueScript[];
}

namespace pellomar {
namespace {

namespace Policy = ToolsBridgePolicy;
using ValueRef = GObjectRef<JSCValue>;

// A generated value: the script that makes it, what the rules should get, and what it costs as the limits count.
struct Node {
    std::string script;
    Json model;
    std::size_t values = 1;     // every value at every place it appears
    std::size_t bytes = 0;      // UTF-8 bytes of every string and key read, at every place
    std::size_t levels = 0;     // levels below it
    bool unreadable = false;    // a lone surrogate, U+0000 in a key, a cycle: refused whatever the limits
    bool undefinedValue = false;
};

void appendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A script string literal of UTF-16 units, every unit escaped but plain letters and digits.
std::string literal(const std::u16string& units)
{
    std::string out = "\"";
    for (char16_t unit : units) {
        if ((unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') || (unit >= u'0' && unit <= u'9')) {
            out += static_cast<char>(unit);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(unit));
            out += escaped;
        }
    }
    return out + "\"";
}

struct Text {
    std::u16string units;
    std::string utf8;
    bool wellFormed = true;
};

class Generator {
public:
    explicit Generator(std::uint64_t seed) : random_(seed) {}

    // One case: mostly small nested values, some grown to just below or past one of the limits.
    Node next()
    {
        shared_.clear();
        bindings_.clear();
        Node root;
        switch (pick(40)) {
        case 0: case 1: root = deep(); break;
        case 2: case 3: root = wide(); break;
        case 4: case 5: root = doubling(); break;
        case 6: root = large(); break;
        default: root = value(0, 5); break;
        }
        if (root.undefinedValue) { // undefined at the top reads as null
            root.model = nullptr;
            root.undefinedValue = false;
        }
        root.script = "(() => { " + bindings_ + "return " + root.script + "; })()";
        return root;
    }

    std::size_t pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_); }

private:
    Node value(std::size_t depth, std::size_t maxDepth)
    {
        const std::size_t kinds = depth < maxDepth ? 10 : 6;
        switch (pick(kinds)) {
        case 0: {
            Node node;
            node.script = "null";
            node.model = nullptr;
            return node;
        }
        case 1: {
            Node node;
            node.script = "undefined";
            node.model = nullptr;
            node.undefinedValue = true;
            return node;
        }
        case 2: {
            const bool flag = pick(2) == 1;
            Node node;
            node.script = flag ? "true" : "false";
            node.model = flag;
            return node;
        }
        case 3:
        case 4:
            return number();
        case 5: {
            const Text text = string(pick(4) == 0 ? 40 : 8, false);
            Node node;
            node.script = literal(text.units);
            node.model = text.utf8;
            node.bytes = text.utf8.size();
            node.unreadable = !text.wellFormed;
            return node;
        }
        case 6:
        case 7:
            return array(depth, maxDepth);
        case 8:
            return object(depth, maxDepth);
        default:
            return reuse(depth, maxDepth);
        }
    }

    Node number()
    {
        static const double edges[] = {
            0.0, -0.0, 1.0, -1.0, 0.1, 1.0 / 3, 5e-324, -5e-324, 2.2250738585072014e-308, 2.225073858507201e-308,
            std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(), 9007199254740992.0,
            9007199254740993.0, 9007199254740991.0, -9007199254740992.0, 1e21, 1e-7, 1e-6, 123456789012345680000.0,
            9223372036854775808.0, -9223372036854775808.0, 18446744073709551616.0, 4294967295.0, 4294967296.0,
            std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity()};
        double number = 0;
        switch (pick(3)) {
        case 0: number = edges[pick(std::size(edges))]; break;
        case 1: number = std::bit_cast<double>(std::uint64_t(random_())); break;
        default: number = std::uniform_real_distribution<double>(-1e6, 1e6)(random_); break;
        }
        Node node;
        node.model = number;
        if (std::isnan(number)) {
            node.script = "NaN";
        } else if (std::isinf(number)) {
            node.script = number > 0 ? "Infinity" : "-Infinity";
        } else if (number == 0 && std::signbit(number)) {
            node.script = "-0";
        } else {
            char text[40];
            std::snprintf(text, sizeof text, "%.17g", number);
            node.script = text;
        }
        node.script = "(" + node.script + ")";
        return node;
    }

    // Code units of every kind: ASCII with its controls and U+0000, two- and three-byte characters, the
    // non-characters and the byte-order mark, pairs past U+FFFF, and now and then a lone surrogate.
    char32_t character(bool& lone)
    {
        switch (pick(16)) {
        case 0: return pick(32);
        case 1: case 2: case 3: return 0x20 + pick(0x60);
        case 4: case 5: return 0x80 + pick(0x800 - 0x80);
        case 6: case 7: {
            const char32_t c = 0x800 + pick(0xD800 - 0x800);
            return c;
        }
        case 8: return 0xE000 + pick(0x10000 - 0xE000);
        case 9: {
            static const char32_t specials[] = {0xFEFF, 0xFFFE, 0xFFFF, 0xFFFD, 0x7F, 0x80, 0x7FF, 0x800, 0x10000,
                                                 0x10FFFF, 0x1F600, 0x2028, 0x2029, 0x0};
            return specials[pick(std::size(specials))];
        }
        case 10: case 11: case 12: return 0x10000 + pick(0x110000 - 0x10000);
        case 13:
            if (pick(8) == 0) {
                lone = true;
                return 0xD800 + pick(0x800);
            }
            return u'a' + pick(26);
        default:
            return u'a' + pick(26);
        }
    }

    Text string(std::size_t maxLength, bool key)
    {
        Text text;
        const std::size_t length = pick(maxLength + 1);
        for (std::size_t i = 0; i < length; ++i) {
            bool lone = false;
            char32_t c = character(lone);
            if (key && c == 0 && pick(4) != 0)
                c = u'z'; // U+0000 refuses a key: keep it rare
            if (lone) {
                text.units += static_cast<char16_t>(c);
                text.wellFormed = false;
                appendUtf8(text.utf8, 0xFFFD); // never compared: the value is refused
            } else if (c >= 0x10000) {
                text.units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
                text.units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
                appendUtf8(text.utf8, c);
            } else {
                text.units += static_cast<char16_t>(c);
                appendUtf8(text.utf8, c);
            }
        }
        return text;
    }

    void addElement(Node& parent, const Node& child)
    {
        parent.values += child.values;
        parent.bytes += child.bytes;
        parent.levels = std::max(parent.levels, child.levels + 1);
        parent.unreadable = parent.unreadable || child.unreadable;
    }

    Node array(std::size_t depth, std::size_t maxDepth)
    {
        Node node;
        node.model = Json::array();
        node.script = "[";
        const std::size_t count = pick(6);
        for (std::size_t i = 0; i < count; ++i) {
            Node element = value(depth + 1, maxDepth);
            node.script += (i ? ", " : "") + element.script;
            node.model.push_back(element.undefinedValue ? Json(nullptr) : element.model);
            addElement(node, element);
        }
        node.script += "]";
        return node;
    }

    Node object(std::size_t depth, std::size_t maxDepth)
    {
        Node node;
        node.model = Json::object();
        node.script = "({";
        const std::size_t count = pick(6);
        std::vector<std::u16string> keys;
        for (std::size_t i = 0; i < count; ++i) {
            const Text key = string(6, true);
            if (std::find(keys.begin(), keys.end(), key.units) != keys.end())
                continue;
            Node element = value(depth + 1, maxDepth);
            node.script += (keys.empty() ? "[" : ", [") + literal(key.units) + "]: " + element.script;
            keys.push_back(key.units);
            // The key is read, and counted, even when its value is undefined and it is left out.
            node.bytes += key.utf8.size();
            node.unreadable = node.unreadable || !key.wellFormed || key.utf8.find('\0') != std::string::npos;
            if (element.undefinedValue)
                continue;
            node.model[key.utf8] = element.model;
            addElement(node, element);
        }
        node.script += "})";
        return node;
    }

    // A container already made, bound to a name, so the engine hands over the same object at several places;
    // now and then one that holds itself.
    Node reuse(std::size_t depth, std::size_t maxDepth)
    {
        if (pick(40) == 0) {
            const std::string name = "c" + std::to_string(bindings_.size());
            bindings_ += "const " + name + " = [1]; " + name + ".push(" + name + "); ";
            Node node;
            node.script = name;
            node.unreadable = true;
            return node;
        }
        if (shared_.empty() || pick(3) == 0) {
            Node made = pick(2) ? array(depth, maxDepth) : object(depth, maxDepth);
            const std::string name = "v" + std::to_string(shared_.size());
            bindings_ += "const " + name + " = " + made.script + "; ";
            made.script = name;
            shared_.push_back(made);
            return made;
        }
        return shared_[pick(shared_.size())];
    }

    // A small value under 54 to 74 levels of arrays and objects: around the depth limit.
    Node deep()
    {
        Node node = value(0, 2);
        if (node.undefinedValue) {
            node.script = "null";
            node.model = nullptr;
            node.undefinedValue = false;
        }
        const std::size_t wraps = 54 + pick(21);
        for (std::size_t i = 0; i < wraps; ++i) {
            Node outer;
            if (pick(2)) {
                outer.script = "[" + node.script + "]";
                outer.model = Json::array({node.model});
            } else {
                outer.script = "({k: " + node.script + "})";
                outer.model = Json::object({{"k", node.model}});
                outer.bytes = 1;
            }
            addElement(outer, node);
            node = std::move(outer);
        }
        return node;
    }

    // One value at thousands of places, around the count limit.
    Node wide()
    {
        Node element = pick(2) ? array(0, 2) : object(0, 2);
        if (pick(3) == 0) {
            element.script = "null";
            element.model = nullptr;
            element.values = 1;
            element.bytes = 0;
            element.levels = 0;
            element.unreadable = false;
        }
        bindings_ += "const w = " + element.script + "; ";
        const std::size_t around = (Policy::maxPageValueCount - 1) / element.values;
        const std::size_t count = around < 3 ? pick(4) : around - 2 + pick(5);
        Node node;
        node.script = "Array.from({length: " + std::to_string(count) + "}, () => w)";
        node.model = Json::array();
        for (std::size_t i = 0; i < count; ++i) {
            node.model.push_back(element.model);
            addElement(node, element);
        }
        return node;
    }

    // An object that holds the one below it twice, level after level: thousands of places by few objects.
    Node doubling()
    {
        Node node;
        node.script = "[]";
        node.model = Json::array();
        if (pick(2)) {
            node = number();
        }
        bindings_ += "const d0 = " + node.script + "; ";
        const std::size_t levels = 11 + pick(3);
        for (std::size_t i = 1; i <= levels; ++i) {
            const std::string below = "d" + std::to_string(i - 1);
            Node outer;
            outer.script = "[" + below + ", " + below + "]";
            outer.model = Json::array({node.model, node.model});
            addElement(outer, node);
            addElement(outer, node);
            bindings_ += "const d" + std::to_string(i) + " = " + outer.script + "; ";
            outer.script = "d" + std::to_string(i);
            node = std::move(outer);
        }
        return node;
    }

    // Strings of one repeated character, alone or at two places, around the byte limit.
    Node large()
    {
        bool lone = false;
        char32_t c = character(lone);
        if (lone)
            c = 0x2603;
        std::u16string unit;
        std::string utf8;
        if (c >= 0x10000) {
            unit += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            unit += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit += static_cast<char16_t>(c);
        }
        appendUtf8(utf8, c);
        const std::size_t places = 1 + pick(2);
        const std::size_t around = Policy::maxPageValueBytes / (places * utf8.size());
        const std::size_t count = around - 1 + pick(3);
        Node text;
        text.script = literal(unit) + ".repeat(" + std::to_string(count) + ")";
        std::string repeated;
        repeated.reserve(count * utf8.size());
        for (std::size_t i = 0; i < count; ++i)
            repeated += utf8;
        text.model = std::move(repeated);
        text.bytes = count * utf8.size();
        if (places == 1)
            return text;
        bindings_ += "const s = " + text.script + "; ";
        Node node;
        node.script = "[s, s]";
        node.model = Json::array({text.model, text.model});
        addElement(node, text);
        addElement(node, text);
        return node;
    }

    std::mt19937_64 random_;
    std::vector<Node> shared_;
    std::string bindings_;
};

bool withinLimits(const Node& node)
{
    return !node.unreadable && node.values <= Policy::maxPageValueCount && node.bytes <= Policy::maxPageValueBytes &&
           node.levels <= Policy::maxPageValueDepth;
}

// Equal as page values: NaN is NaN, -0 is not 0, an object's keys in any order.
bool same(const Json& a, const Json& b)
{
    if (a.is_number() && b.is_number()) {
        const double x = a.get<double>();
        const double y = b.get<double>();
        return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
    }
    if (a.type() != b.type() || a.size() != b.size())
        return false;
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same(a[i], b[i]))
                return false;
        }
        return true;
    }
    if (a.is_object()) {
        for (const auto& [key, element] : a.items()) {
            const auto found = b.find(key);
            if (found == b.end() || !same(element, *found))
                return false;
        }
        return true;
    }
    return a == b;
}

std::string shortened(const std::string& text)
{
    return text.size() <= 400 ? text : text.substr(0, 400) + "...";
}

TEST(PageValueRoundTrip, RandomValuesComeBackEqualAndValuesPastALimitAreRefusedByBothSides)
{
    std::uint64_t seed = 20261218;
    if (const char* chosen = std::getenv("PELLOMAR_PAGE_VALUE_SEED"))
        seed = std::strtoull(chosen, nullptr, 10);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (PELLOMAR_PAGE_VALUE_SEED repeats it)");

    // One engine for the whole run, never torn down (see ToolsBridgePolicyPageValueTest).
    static JSCContext* const context = jsc_context_new();
    // The same reader with limits no case reaches: what it writes is what a page could hand the Decoder.
    std::string unlimited = resources::pageValueScript;
    Policy::fillPlaceholder(unlimited, "__PELLOMAR_MAX_DEPTH__", "100000");
    Policy::fillPlaceholder(unlimited, "__PELLOMAR_MAX_VALUES__", "100000000");
    Policy::fillPlaceholder(unlimited, "__PELLOMAR_MAX_BYTES__", "1000000000");
    const auto reader = ValueRef::adopt(jsc_context_evaluate(context, unlimited.c_str(), -1));
    ASSERT_TRUE(reader && jsc_value_is_function(reader.get()));

    Generator generator(seed);
    constexpr int cases = 2500;
    int accepted = 0;
    int pastALimit = 0;
    for (int i = 0; i < cases; ++i) {
        const Node node = generator.next();
        SCOPED_TRACE("case " + std::to_string(i) + ": " + shortened(node.script));
        const auto value = ValueRef::adopt(jsc_context_evaluate(context, node.script.c_str(), -1));
        ASSERT_EQ(jsc_context_get_exception(context), nullptr);
        const bool expected = withinLimits(node);

        const std::optional<Json> read = Policy::pageValue(value.get());
        ASSERT_EQ(read.has_value(), expected) << "values " << node.values << ", bytes " << node.bytes
                                              << ", levels " << node.levels << ", unreadable " << node.unreadable;
        if (read)
            ASSERT_TRUE(same(*read, node.model)) << shortened(read->dump(-1, ' ', false,
                                                                          Json::error_handler_t::replace));

        const auto text = ValueRef::adopt(jsc_value_function_call(reader.get(), JSC_TYPE_VALUE, value.get(),
                                                                  G_TYPE_NONE));
        ASSERT_EQ(jsc_context_get_exception(context), nullptr);
        if (node.unreadable) {
            EXPECT_TRUE(jsc_value_is_null(text.get())); // no text at all, whatever the limits
            continue;
        }
        ASSERT_TRUE(jsc_value_is_string(text.get()));
        g_autoptr(GBytes) bytes = jsc_value_to_string_as_bytes(text.get());
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        const std::optional<Json> decoded = Policy::pageValueFromText(std::string_view(data ? data : "", size));
        ASSERT_EQ(decoded.has_value(), expected) << "the Decoder, values " << node.values << ", bytes "
                                                 << node.bytes << ", levels " << node.levels;
        if (decoded)
            ASSERT_TRUE(same(*decoded, node.model));
        (expected ? accepted : pastALimit) += 1;
    }
    // The cases reach both sides of the limits.
    EXPECT_GT(accepted, cases / 2);
    EXPECT_GT(pastALimit, cases / 100);
}

} // namespace
} // namespace pellomar
