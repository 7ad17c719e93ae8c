// Converting a page message to the rules' values: what the main thread spends on one message the page scripts'
// check lets through, from the shapes a page can post (shared references, many small values, long text).
// Goal: * real_time < 100 ms
#include "vocabulary/ToolsBridgePolicyPageValue.h"

#include <benchmark/benchmark.h>
#include <jsc/jsc.h>

#include <stdexcept>
#include <string>

namespace {

JSCContext* context()
{
    static JSCContext* const shared = jsc_context_new();
    return shared;
}

void convert(benchmark::State& state, const std::string& script, bool accepted)
{
    JSCValue* value = jsc_context_evaluate(context(), script.c_str(), -1);
    if (jsc_context_get_exception(context()) != nullptr)
        throw std::runtime_error("the payload script failed: " + script);
    for (auto _ : state) {
        auto converted = pellomar::ToolsBridgePolicy::pageValue(value);
        if (converted.has_value() != accepted)
            state.SkipWithError("the conversion gave another answer than expected");
        benchmark::DoNotOptimize(converted);
    }
    g_object_unref(value);
}

// An object reached through every path of a 62-level binary tree: a few hundred distinct values.
void SharedReferences62(benchmark::State& state)
{
    convert(state, "(() => { let v = {}; for (let i = 0; i < 62; i++) v = {a: v, b: v}; return {v}; })()", false);
}
BENCHMARK(SharedReferences62)->Unit(benchmark::kMillisecond);

// A shared object whose copies stay within the value limit: converted, and every copy present.
void SharedReferencesWithinTheLimit(benchmark::State& state)
{
    convert(state, "(() => { let v = {x: 'text'}; for (let i = 0; i < 11; i++) v = {a: v, b: v}; return {v}; })()",
            true);
}
BENCHMARK(SharedReferencesWithinTheLimit)->Unit(benchmark::kMillisecond);

// The most values the check lets through, all distinct.
void ManyNumbers(benchmark::State& state)
{
    convert(state, "({list: Array.from({length: 9990}, (_, i) => i)})", true);
}
BENCHMARK(ManyNumbers)->Unit(benchmark::kMillisecond);

void ManySmallObjects(benchmark::State& state)
{
    convert(state, "({list: Array.from({length: 3330}, (_, i) => ({code: 'P' + i, name: 'Project ' + i}))})", true);
}
BENCHMARK(ManySmallObjects)->Unit(benchmark::kMillisecond);

// The largest request the rules take: a call-prompt context of 1,000 projects.
void ThousandProjects(benchmark::State& state)
{
    convert(state,
            "({action: 'minutesCallPromptContext', payload: {enabled: true, projects: Array.from({length: 1000},"
            " (_, i) => ({code: 'P' + i, name: 'Project \\u00e9 ' + 'x'.repeat(150) + i}))}})",
            true);
}
BENCHMARK(ThousandProjects)->Unit(benchmark::kMillisecond);

void LongText(benchmark::State& state)
{
    convert(state, "({title: 'x'.repeat(2 * 1024 * 1024 - 8)})", true);
}
BENCHMARK(LongText)->Unit(benchmark::kMillisecond);

} // namespace
