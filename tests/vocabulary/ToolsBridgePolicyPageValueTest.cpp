#include "vocabulary/ToolsBridgePolicy.h"
#include "vocabulary/ToolsBridgePolicyPageValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace pellomar {
namespace {

namespace Policy = ToolsBridgePolicy;

// Script values made by a real JavaScript engine, as the web view hands them over.
class PageValueTest : public testing::Test {
protected:
    // One engine for the whole run, never torn down: tearing down its VM from an instrumented binary trips the
    // undefined-behaviour sanitizer's vptr check on the engine's own (RTTI-less) objects.
    static JSCContext* context() {
        static JSCContext* const shared = jsc_context_new();
        return shared;
    }

    std::optional<Json> convert(const char* script) {
        JSCValue* value = jsc_context_evaluate(context(), script, -1);
        EXPECT_EQ(jsc_context_get_exception(context()), nullptr) << script;
        auto result = Policy::pageValue(value);
        g_object_unref(value);
        return result;
    }

    // A number the engine computes, for what a conversion left behind.
    double evaluate(const char* script) {
        JSCValue* value = jsc_context_evaluate(context(), script, -1);
        const double number = jsc_value_is_number(value) ? jsc_value_to_double(value) : -1;
        g_object_unref(value);
        return number;
    }
};

TEST_F(PageValueTest, KeepsTheDistinctionsTheRulesTest) {
    const auto value = convert(
        "({count: 3, whole: 3.0, half: 9999.5, flag: true, text: '3', nothing: null, missing: undefined,"
        "  list: [1, undefined, null, 'x'], nested: {a: {b: []}}})");
    ASSERT_TRUE(value);
    EXPECT_TRUE((*value)["count"].is_number_float());
    EXPECT_EQ((*value)["count"].get<double>(), 3.0);
    EXPECT_TRUE((*value)["flag"].is_boolean());
    EXPECT_TRUE((*value)["text"].is_string());
    EXPECT_TRUE((*value)["nothing"].is_null());
    EXPECT_FALSE(value->contains("missing")); // undefined reads as an absent key
    EXPECT_EQ((*value)["list"], Json::array({1.0, nullptr, nullptr, "x"}));
    EXPECT_EQ((*value)["nested"], (Json{{"a", {{"b", Json::array()}}}}));

    EXPECT_EQ(Policy::badgeCount(Json{{"count", (*value)["whole"]}}), 3);
    EXPECT_FALSE(Policy::badgeCount(Json{{"count", (*value)["half"]}}));
    EXPECT_FALSE(Policy::badgeCount(Json{{"count", (*value)["flag"]}}));
    EXPECT_FALSE(Policy::badgeCount(Json{{"count", (*value)["text"]}}));
    EXPECT_EQ(Policy::badgeCount(Json{{"count", (*value)["nothing"]}}), 0);
}

TEST_F(PageValueTest, NumbersJsonTextCannotCarry) {
    const auto value = convert("[NaN, Infinity, -Infinity, -0, 2 ** 63, -(2 ** 63)]");
    ASSERT_TRUE(value && value->size() == 6);
    EXPECT_TRUE(std::isnan((*value)[0].get<double>()));
    EXPECT_EQ((*value)[1].get<double>(), INFINITY);
    EXPECT_EQ((*value)[2].get<double>(), -INFINITY);
    EXPECT_TRUE(std::signbit((*value)[3].get<double>()));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(Policy::strictInt64((*value)[i])) << i;
    EXPECT_EQ(Policy::strictInt64((*value)[3]), 0);
    EXPECT_FALSE(Policy::strictInt64((*value)[4]));
    EXPECT_EQ(Policy::strictInt64((*value)[5]), std::numeric_limits<std::int64_t>::min());
}

TEST_F(PageValueTest, StringsKeepEveryCharacter) {
    // A NUL inside a title must reach the control-character rule instead of cutting the text short.
    const auto value = convert("({title: 'ok\\u0000hidden', emoji: '\\u{1F3D7}\\uFE0F caf\\u00e9'})");
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["title"].get<std::string>(), std::string("ok\0hidden", 9));
    EXPECT_EQ((*value)["emoji"].get<std::string>(), "\U0001F3D7\uFE0F caf\u00e9");
    EXPECT_FALSE(Policy::notificationSpec(DeploymentConfig{}, Json{{"title", (*value)["title"]}}));
}

// A lone UTF-16 surrogate stops the engine's UTF-8 conversion: the rules would see a shortened string that the
// page never sent. Such a string refuses the whole value instead.
TEST_F(PageValueTest, StringsThatCannotBeReadWholeRefuseTheValue) {
    for (const char* script : {"({title: 'Safe\\uD800\\u0007'})", "['ok', 'x\\uDC00/../y']",
                               "({action: 'minutesStart\\uDFFFjunk', payload: {}})", "'\\uD83C'",
                               "({nested: {deeper: ['\\uDFD7\\uD83C']}})"})
        EXPECT_FALSE(convert(script)) << script;
    EXPECT_EQ(convert("'\\uD83C\\uDFD7'"), Json("\U0001F3D7")); // a proper pair is one character
}

// Keys are read whole, own and enumerable only; a key that cannot be read whole refuses the value, so no rule
// about which keys may appear is passed by a key that vanished in the conversion.
TEST_F(PageValueTest, PropertyNamesAreReadWholeAndOwnOnly) {
    for (const char* script : {"({projectCode: 'P', 'title\\u0000': 'x'})", "({'localId\\u0000': 1, localId: 'a'})",
                               "({'a\\uD800': 1})", "({ok: {'\\uDC00': null}})"})
        EXPECT_FALSE(convert(script)) << script;
    EXPECT_EQ(convert("Object.create({inherited: 1}, {own: {value: 2, enumerable: true}, hidden: {value: 3}})"),
              (Json{{"own", 2.0}}));
    EXPECT_EQ(convert("({'caf\\u00e9': 1, '\\u{1F3D7}': 2})"), (Json{{"caf\u00e9", 1.0}, {"\U0001F3D7", 2.0}}));
}

// A getter that throws refuses the value and leaves no exception behind in the engine.
TEST_F(PageValueTest, AThrowingGetterRefusesTheValue) {
    for (const char* script :
         {"({a: 1, get boom() { throw new Error('no'); }})",
          "(() => { const a = [1]; Object.defineProperty(a, 0, {get() { throw 1; }}); return a; })()"}) {
        EXPECT_FALSE(convert(script)) << script;
        EXPECT_EQ(jsc_context_get_exception(context()), nullptr) << script;
    }
}

TEST_F(PageValueTest, WholeMessageThroughTheRules) {
    const auto body = convert(
        "({action: 'minutesStart', payload: {projectCode: 'ABC_1-x', targetNoteId: null, meetingDate: undefined}})");
    ASSERT_TRUE(body);
    const auto request = Policy::request(*body);
    ASSERT_TRUE(request);
    const auto minutes = Policy::minutesRequest(DeploymentConfig{}, request->action, request->payload);
    ASSERT_TRUE(minutes);
    EXPECT_EQ(minutes->startRequest(), (Policy::MinutesStart{"ABC_1-x", std::nullopt, std::nullopt}));
}

TEST_F(PageValueTest, RunawayValuesAreRefused) {
    EXPECT_FALSE(convert("(() => { const a = {}; a.self = a; return a; })()"));
    EXPECT_FALSE(convert("(() => { const a = []; a.push(a); return a; })()"));
    EXPECT_FALSE(convert("(() => { let v = 1; for (let i = 0; i < 100; i++) v = [v]; return v; })()"));
    EXPECT_TRUE(convert("(() => { let v = 1; for (let i = 0; i < 64; i++) v = [v]; return v; })()"));
    EXPECT_FALSE(convert("(() => { let v = 1; for (let i = 0; i < 65; i++) v = [v]; return v; })()"));
    EXPECT_FALSE(convert("(() => { const a = []; a.length = 4294967295; return a; })()"));
    EXPECT_FALSE(convert("(function f() {})"));
    EXPECT_FALSE(convert("({n: 10n})"));
    EXPECT_FALSE(convert("({s: Symbol('x')})"));

    static_assert(Policy::maxPageValueCount == 10'000, "the cases below are written for 10,000 values");
    EXPECT_TRUE(convert("Array(9999).fill(0)"));   // the list and its values
    EXPECT_FALSE(convert("Array(10000).fill(0)"));
}

// An object reached by many paths is read once, by identity: a getter on it runs once however often it appears,
// the copies within the limits all arrive, and an object that doubles at each level is refused after reading a
// few hundred values instead of one per path.
TEST_F(PageValueTest, SharedObjectsAreReadOnce) {
    const auto value = convert(
        "(() => { globalThis.leafReads = 0; const leaf = {get x() { ++globalThis.leafReads; return 'shared'; }};"
        " let v = leaf; for (let i = 0; i < 10; i++) v = {a: v, b: [v]}; return {v}; })()");
    ASSERT_TRUE(value);
    EXPECT_EQ(evaluate("globalThis.leafReads"), 1.0);
    const Json* node = &(*value)["v"];
    for (int level = 0; level < 10; ++level) {
        ASSERT_TRUE(node->is_object() && node->size() == 2) << level;
        EXPECT_EQ((*node)["a"], (*node)["b"][0]) << level;
        node = &(*node)["a"];
    }
    EXPECT_EQ(*node, (Json{{"x", "shared"}}));

    // 62 levels: 2^62 paths to the leaf.
    EXPECT_FALSE(convert("(() => { globalThis.leafReads = 0; let v = {get x() { ++globalThis.leafReads; return 1; }};"
                         " for (let i = 0; i < 62; i++) v = {a: v, b: v}; return {v}; })()"));
    EXPECT_EQ(evaluate("globalThis.leafReads"), 1.0);

    // Sharing does not lift the depth limit: an object met again deeper down than where it was read counts from
    // there.
    EXPECT_FALSE(convert("(() => { let deep = 1; for (let i = 0; i < 60; i++) deep = [deep];"
                         " let v = [deep]; for (let i = 0; i < 4; i++) v = [v]; return [deep, v]; })()"));
    EXPECT_TRUE(convert("(() => { let deep = 1; for (let i = 0; i < 60; i++) deep = [deep];"
                        " let v = [deep]; for (let i = 0; i < 2; i++) v = [v]; return [deep, v]; })()"));
}

// The text of a message is counted in UTF-8 bytes, keys included, and a string shared by reference counts at each
// place, as each becomes a copy: a small page object cannot make the conversion copy gigabytes.
TEST_F(PageValueTest, TextPastTheByteBudgetRefusesTheValue) {
    static_assert(Policy::maxPageValueBytes == 2 * 1024 * 1024, "the cases below are written for 2 MiB");
    struct Case {
        const char* script;
        bool accepted;
    };
    const Case cases[] = {
        {"'x'.repeat(2 * 1024 * 1024)", true},
        {"'x'.repeat(2 * 1024 * 1024 + 1)", false},
        // Two, three and four bytes a character: fewer characters fill the budget.
        {"'\\u00e9'.repeat(1024 * 1024)", true},
        {"'\\u00e9'.repeat(1024 * 1024) + 'x'", false},
        {"'\\u20ac'.repeat(699050) + 'xx'", true},
        {"'\\u20ac'.repeat(699050) + 'xxx'", false},
        {"'\\u{1F3D7}'.repeat(512 * 1024)", true},
        {"'\\u{1F3D7}'.repeat(512 * 1024) + 'x'", false},
        {"({['k'.repeat(1024 * 1024)]: 'v'.repeat(1024 * 1024)})", true},
        {"({['k'.repeat(1024 * 1024)]: 'v'.repeat(1024 * 1024 + 1)})", false},
        // Sixteen references to 128 KiB fill it; the key "list" is four bytes too many.
        {"(() => { const s = 'x'.repeat(1 << 17); return Array(16).fill(s); })()", true},
        {"(() => { const s = 'x'.repeat(1 << 17); return {list: Array(16).fill(s)}; })()", false},
        // A shared object's text counts at each place too.
        {"(() => { const o = {t: 'x'.repeat((1 << 20) - 1)}; return [o, o]; })()", true},
        {"(() => { const o = {t: 'x'.repeat(1 << 20)}; return [o, o]; })()", false},
        {"({list: Array(400).fill('x'.repeat(1 << 20))})", false},
    };
    for (const auto& [script, accepted] : cases)
        EXPECT_EQ(convert(script).has_value(), accepted) << script;
}

// The conversion stops where the budget runs out instead of copying every reference first.
TEST_F(PageValueTest, TheWalkStopsAtTheByteBudget) {
    EXPECT_FALSE(convert("(() => { globalThis.readPastBudget = false; const s = 'x'.repeat(1 << 17);"
                         " const list = Array(17).fill(s);"
                         " Object.defineProperty(list, 17, {get() { globalThis.readPastBudget = true; return 1; },"
                         " enumerable: true});"
                         " list.length = 1000; return list; })()"));
    EXPECT_EQ(evaluate("globalThis.readPastBudget ? 1 : 0"), 0.0);
}

} // namespace
} // namespace pellomar
