// Costs of the async runtime's basic moves: awaiting a task that finishes at once, a round trip to a
// SerialQueue and back (the actor call), and spawning a task; and a burst of blocking calls, which must take no
// longer than the same burst with a thread of its own for each call (a thousand calls of 20 ms: sixteen workers
// would take over a second).
// Goal: blockingBurst thread_each_ratio <= 1.2
// Goal: blockingBurst real_time < 1000 ms

#include "base/async/Async.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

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

constexpr int burstCalls = 1'000;
constexpr auto burstCallTime = std::chrono::milliseconds(20);

// Awaits `burstCalls` blocking calls of `burstCallTime` each, all started at once from this thread's context, each
// handed to its executor by `run`; the seconds until the last one is back.
template <class Run>
double burst(Run run)
{
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    int back = 0;
    auto call = [&run](int& back) -> Task<void> {
        std::function<void()> work = [] { std::this_thread::sleep_for(burstCallTime); };
        Task<void> running = run(std::move(work)); // named: GCC mishandles temporaries in a co_await
        co_await std::move(running);
        ++back;
    };
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < burstCalls; ++i)
        spawn(call(back));
    while (back < burstCalls)
        g_main_context_iteration(context, TRUE);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return took.count();
}

// The same wait with a thread started for each call, as blocking work ran before it had workers of its own.
Task<void> onAThreadEach(std::function<void()> work)
{
    co_await detail::offload(std::move(work), WaitLimits{},
                             [](std::function<void()> run) { std::thread(std::move(run)).detach(); });
}

// The page's and the tools' short blocking calls (a store read, a file's length) in a burst; real_time is the
// burst's, thread_each_ratio its time over that of the same burst on a thread each (measured beside it).
void blockingBurst(benchmark::State& state)
{
    double pooled = 0;
    double threadEach = 0;
    for (auto _ : state) {
        threadEach += burst(&onAThreadEach);
        const double took = burst([](std::function<void()> work) { return runBlocking(std::move(work)); });
        pooled += took;
        state.SetIterationTime(took);
    }
    state.counters["thread_each_ratio"] = pooled / threadEach;
}
BENCHMARK(blockingBurst)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace pellomar
