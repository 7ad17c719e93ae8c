// Costs of the async runtime's basic moves: awaiting a task that finishes at once, a round trip to a
// SerialQueue and back (the actor call), and spawning a task.

#include "base/async/Async.h"

#include <benchmark/benchmark.h>

namespace pellomar {
namespace {

Task<int> finished(int value)
{
    co_return value;
}

Task<void> markDone(Task<void> task, bool& done)
{
    co_await std::move(task);
    done = true;
}

// Runs `task` on a fresh context of this thread until it ends.
void runToEnd(Task<void> task)
{
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    bool done = false;
    spawn(markDone(std::move(task), done));
    while (!done)
        g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

void awaitFinishedTask(benchmark::State& state)
{
    auto body = [&state]() -> Task<void> {
        for (auto _ : state)
            benchmark::DoNotOptimize(co_await finished(1));
    };
    runToEnd(body());
}
BENCHMARK(awaitFinishedTask);

void hopToQueueAndBack(benchmark::State& state)
{
    SerialQueue queue("bench.queue");
    auto call = [&queue]() -> Task<int> {
        co_await resumeOn(queue);
        co_return 1; // the caller resumes on its own context
    };
    auto body = [&]() -> Task<void> {
        for (auto _ : state)
            benchmark::DoNotOptimize(co_await call());
    };
    runToEnd(body());
}
BENCHMARK(hopToQueueAndBack)->UseRealTime();

void spawnTask(benchmark::State& state)
{
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    long ran = 0;
    auto bump = [](long& ran) -> Task<void> {
        ++ran;
        co_return;
    };
    long spawned = 0;
    for (auto _ : state) {
        spawn(bump(ran));
        ++spawned;
        while (ran < spawned)
            g_main_context_iteration(context, FALSE);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}
BENCHMARK(spawnTask);

} // namespace
} // namespace pellomar
