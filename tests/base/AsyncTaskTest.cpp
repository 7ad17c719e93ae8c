#include "base/Log.h"
#include "base/async/Async.h"
#include "support/MainLoopPump.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pellomar {
namespace {

using namespace std::chrono_literals;

// Counts how many of it are alive, to see a coroutine frame (which holds one) being freed.
struct FrameWitness {
    explicit FrameWitness(int& alive) : alive(&alive) { ++alive; }
    FrameWitness(FrameWitness&& other) noexcept : alive(std::exchange(other.alive, nullptr)) {}
    ~FrameWitness()
    {
        if (alive)
            --*alive;
    }
    int* alive;
};

Task<int> value(int v)
{
    co_return v;
}

Task<std::string> words(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += std::to_string(co_await value(i));
    co_return text;
}

Task<int> failing(std::string message)
{
    co_await value(0);
    throw std::runtime_error(message);
}

Task<void> throwing(std::exception_ptr error)
{
    co_await value(0);
    std::rethrow_exception(error);
}

TEST(AsyncTask, ValuesAndExceptionsCrossNestedAwaits)
{
    MainLoopPump pump;
    EXPECT_EQ(pump.run(words(5)), "01234");

    auto rethrown = [](std::string message) -> Task<std::string> {
        try {
            co_await failing(message);
        } catch (const std::runtime_error& error) {
            co_return std::string("caught ") + error.what();
        }
        co_return "not thrown";
    };
    EXPECT_EQ(pump.run(rethrown("disk full")), "caught disk full");

    auto outer = []() -> Task<void> { co_await failing("deep"); };
    EXPECT_THROW(pump.run(outer()), std::runtime_error);
}

TEST(AsyncTask, OutcomeOfKeepsTheValueOrTheExceptionWithoutThrowing)
{
    MainLoopPump pump;
    const TaskOutcome<int> answered = pump.run(outcomeOf(value(7)));
    EXPECT_EQ(answered.value, 7);
    EXPECT_FALSE(answered.error);

    const TaskOutcome<int> failed = pump.run(outcomeOf(failing("disk full")));
    EXPECT_FALSE(failed.value);
    ASSERT_TRUE(failed.error);
    EXPECT_THROW(failed.get(), std::runtime_error);

    auto finishes = []() -> Task<void> { co_await value(0); };
    EXPECT_TRUE(pump.run(outcomeOf(finishes())).value.has_value());
    const TaskOutcome<void> thrown = pump.run(outcomeOf(throwing(std::make_exception_ptr(std::logic_error("no")))));
    EXPECT_FALSE(thrown.value);
    EXPECT_THROW(thrown.get(), std::logic_error);

    // A value that can only move is handed on, not copied.
    auto handedOn = []() -> Task<int> {
        auto make = []() -> Task<std::unique_ptr<int>> { co_return std::make_unique<int>(3); };
        Task<std::unique_ptr<int>> making = make();
        TaskOutcome<std::unique_ptr<int>> made = co_await outcomeOf(std::move(making));
        co_return *std::move(made).get();
    };
    EXPECT_EQ(pump.run(handedOn()), 3);
}

TEST(AsyncTask, LoopsOfAwaitsThatCompleteAtOnceRunInAFlatStack)
{
    // A million awaits of finished tasks would need a million nested frames on the stack if each one
    // resumed its awaiter by a plain call (debug and sanitizer builds make no tail calls).
    auto sum = []() -> Task<long> {
        long total = 0;
        for (int i = 0; i < 1'000'000; ++i)
            total += co_await value(i % 3);
        co_return total;
    };
    MainLoopPump pump;
    EXPECT_EQ(pump.run(sum()), 999'999L);
}

TEST(AsyncTask, IsLazyAndFreesAFrameThatNeverRan)
{
    int alive = 0;
    bool ran = false;
    {
        auto task = [](FrameWitness, bool& ran) -> Task<void> {
            ran = true;
            co_return;
        }(FrameWitness(alive), ran);
        EXPECT_EQ(alive, 1);
        EXPECT_TRUE(task);
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(alive, 0);
}

TEST(AsyncTask, DestroyingASuspendedTaskFreesItsFramesAndItsTimer)
{
    MainLoopPump pump;
    int alive = 0;
    bool woke = false;
    auto sleeper = [](FrameWitness, bool& woke) -> Task<void> {
        co_await sleepFor(60s);
        woke = true;
    };
    auto parent = [&](FrameWitness witness) -> Task<void> { co_await sleeper(std::move(witness), woke); };
    {
        OwnedRun run(parent(FrameWitness(alive)));
        pump.runUntilIdle();
        EXPECT_EQ(alive, 1);
        EXPECT_EQ(pump.clock().armedTimers(), 1u);
    }
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(pump.clock().armedTimers(), 0u);
    pump.advance(120s); // the timer must not resume a freed frame (ASan would catch it)
    EXPECT_FALSE(woke);
}

TEST(AsyncTask, DestroyingATaskWhoseChildFinishedElsewhereDropsThePendingReturn)
{
    MainLoopPump pump;
    SerialQueue queue("test.queue");
    int alive = 0;
    bool continued = false;
    auto child = [&]() -> Task<int> {
        co_await resumeOn(queue);
        co_return 7;
    };
    auto parent = [&](FrameWitness) -> Task<void> {
        co_await child();
        continued = true;
    };
    {
        // The queue is held until the parent has suspended: a child that finished on the queue before that would
        // hand its value over directly, and the parent would carry on at once, with no return posted.
        std::promise<void> release;
        queue.post([held = release.get_future().share()] { held.wait(); });
        OwnedRun run(parent(FrameWitness(alive)));
        release.set_value();
        // The child ran on the queue and posted its return to this context; wait for the queue to be past it.
        std::promise<void> barrier;
        queue.post([&] { barrier.set_value(); });
        barrier.get_future().wait();
    }
    EXPECT_EQ(alive, 0);
    pump.runUntilIdle(); // the posted return finds nobody to resume
    EXPECT_FALSE(continued);
}

TEST(AsyncTask, SpawnStartsFromTheLoopAndLogsFailuresButNotCancellation)
{
    MainLoopPump pump;
    Log::Capture capture;
    std::vector<std::string> events;
    auto step = [&](std::string name) -> Task<void> {
        events.push_back(name);
        co_return;
    };
    spawn(step("spawned"));
    events.push_back("caller");
    pump.runUntilIdle();
    EXPECT_EQ(events, (std::vector<std::string>{"caller", "spawned"}));

    spawn(throwing(std::make_exception_ptr(std::runtime_error("socket closed"))), "upload part 2");
    spawn(throwing(std::make_exception_ptr(CancelledError())), "cancelled poll");
    pump.runUntilIdle();
    EXPECT_TRUE(capture.contains("upload part 2"));
    EXPECT_TRUE(capture.contains("socket closed"));
    EXPECT_FALSE(capture.contains("cancelled poll"));
}

TEST(AsyncTask, ContinuationResumesThroughTheLoopAndOnlyOnce)
{
    MainLoopPump pump;
    std::vector<std::string> events;
    Continuation<int> stored;
    auto waiter = [&]() -> Task<int> {
        int v = co_await withContinuation<int>([&](Continuation<int> c) {
            stored = c;
        });
        events.push_back("waiter resumed");
        co_return v;
    };
    auto started = pump.start(waiter());
    pump.runUntilIdle();
    ASSERT_TRUE(stored);

    EXPECT_TRUE(stored.resume(5));
    events.push_back("resume returned");
    EXPECT_FALSE(stored.resume(6));
    EXPECT_FALSE(stored.resumeThrowing(std::make_exception_ptr(std::runtime_error("late"))));
    EXPECT_FALSE(started.done());
    pump.runUntilIdle();
    EXPECT_EQ(started.value(), 5);
    EXPECT_EQ(events, (std::vector<std::string>{"resume returned", "waiter resumed"}));
}

// A continuation's resume takes the continuation's own type: std::nullopt on a continuation of an optional is an
// empty optional for the waiter, never a value that was not written.
TEST(AsyncTask, ContinuationOfAnOptionalCarriesWhatResumeWasGiven)
{
    MainLoopPump pump;
    const auto resumedWith = [&](auto resume) {
        auto waiter = [&]() -> Task<std::optional<int>> {
            co_return co_await withContinuation<std::optional<int>>([&](Continuation<std::optional<int>> c) { resume(c); });
        };
        return pump.run(waiter());
    };
    EXPECT_EQ(resumedWith([](const auto& c) { c.resume(std::nullopt); }), std::nullopt);
    EXPECT_EQ(resumedWith([](const auto& c) { c.resume({}); }), std::nullopt);
    EXPECT_EQ(resumedWith([](const auto& c) { c.resume(0); }), 0);
    EXPECT_EQ(resumedWith([](const auto& c) { c.resume(7); }), 7);
    // Resumed from another thread as well.
    SerialQueue queue("test.optional");
    EXPECT_EQ(resumedWith([&](const auto& c) { queue.post([c] { c.resume(std::nullopt); }); }), std::nullopt);
}

TEST(AsyncTask, ContinuationFailuresReachTheWaiter)
{
    MainLoopPump pump;
    auto thrown = []() -> Task<void> {
        co_await withContinuation<void>([](Continuation<void> c) { c.resumeThrowing(std::make_exception_ptr(CancelledError())); });
    };
    EXPECT_THROW(pump.run(thrown()), CancelledError);

    auto dropped = []() -> Task<void> { co_await withContinuation<void>([](Continuation<void>) {}); };
    EXPECT_THROW(pump.run(dropped()), std::logic_error);

    auto startFails = []() -> Task<void> {
        co_await withContinuation<void>([](Continuation<void>) { throw std::runtime_error("no sheet"); });
    };
    EXPECT_THROW(pump.run(startFails()), std::runtime_error);
}

TEST(AsyncTask, ContinuationResumedFromAnotherThreadContinuesOnTheWaitersThread)
{
    MainLoopPump pump;
    SerialQueue queue("test.queue");
    const auto mainThread = std::this_thread::get_id();
    auto waiter = [&]() -> Task<std::thread::id> {
        co_await withContinuation<void>([&](Continuation<void> c) { queue.post([c] { c.resume(); }); });
        co_return std::this_thread::get_id();
    };
    EXPECT_EQ(pump.run(waiter()), mainThread);
}

} // namespace
} // namespace pellomar
