/*
 * Shares one coroutine's result among several awaiters and checks when it runs, what each awaiter
 * gets and where it resumes. A counted upload sleeps on the pump's clock, then returns a string or
 * throws; small joining coroutines await it, and the tests step that clock by hand. The pump is
 * declared first in each test, so it outlives the tasks that depend on it.
 */
#include "base/async/Async.h"
#include "support/MainLoopPump.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace pellomar {
namespace {

using namespace std::chrono_literals;

Task<std::string> upload(int& runs, std::chrono::nanoseconds duration, bool fail)
{
    // Counted before the first suspension, so this counts starts, not completions. The caller's
    // int is held by reference and must outlive the coroutine.
    ++runs;
    co_await sleepFor(duration);
    if (fail)
        throw std::runtime_error("server said no");
    co_return "recording-1";
}

// Taking the handle by value keeps a copy in this coroutine's frame for as long as it is
// suspended.
Task<std::string> join(SharedTask<std::string> shared)
{
    co_return co_await shared;
}

TEST(AsyncSharedTask, StartsOnceAndEveryAwaiterGetsTheValueAlsoAfterCompletion)
{
    MainLoopPump pump;
    int runs = 0;
    SharedTask<std::string> shared(upload(runs, 5s, false));
    EXPECT_EQ(runs, 0); // started from the loop, like spawn
    auto first = pump.start(join(shared));
    auto second = pump.start(join(shared));
    pump.runUntilIdle();
    EXPECT_EQ(runs, 1); // runs whether or not anyone awaits, and only once
    EXPECT_FALSE(shared.isDone());

    pump.advance(5s);
    EXPECT_TRUE(shared.isDone());
    EXPECT_EQ(first.value(), "recording-1");
    EXPECT_EQ(second.value(), "recording-1");

    auto late = pump.start(join(shared));
    pump.runUntilIdle(); // no time passes: the late awaiter gets it at once
    EXPECT_EQ(late.value(), "recording-1");
    EXPECT_EQ(runs, 1);
}

TEST(AsyncSharedTask, AFailureReachesEveryAwaiter)
{
    MainLoopPump pump;
    int runs = 0;
    SharedTask<std::string> shared(upload(runs, 1s, true));
    auto first = pump.start(join(shared));
    auto second = pump.start(join(shared));
    // Nothing has been pumped yet, so this needs advance to run the queued starts before moving
    // the clock; otherwise the 1 s sleep would begin too late to end here.
    pump.advance(1s);
    auto late = pump.start(join(shared));
    pump.runUntilIdle();
    for (const auto* outcome : {&first, &second, &late}) {
        ASSERT_TRUE(outcome->done());
        EXPECT_THROW(outcome->value(), std::runtime_error);
    }
    EXPECT_EQ(runs, 1);
}

TEST(AsyncSharedTask, AnAwaiterThatGoesAwayDoesNotDisturbTheOthers)
{
    MainLoopPump pump;
    int runs = 0;
    SharedTask<std::string> shared(upload(runs, 5s, false));
    auto staying = pump.start(join(shared));
    {
        // Pumped until it waits on the shared task, then destroyed at the end of the block with
        // the upload still sleeping.
        OwnedRun leaving(join(shared));
        pump.runUntilIdle();
    }
    pump.advance(5s);
    EXPECT_EQ(staying.value(), "recording-1");
}

TEST(AsyncSharedTask, EachAwaiterResumesOnItsOwnContext)
{
    MainLoopPump pump;
    SerialQueue queue("test.joiner");
    int runs = 0;
    SharedTask<std::string> shared(upload(runs, 5s, false));

    auto onQueue = [&]() -> Task<bool> {
        co_await resumeOn(queue);
        const std::string value = co_await shared;
        co_return queue.isCurrent() && value == "recording-1";
    };
    auto onMain = [&]() -> Task<std::thread::id> {
        co_await shared;
        co_return std::this_thread::get_id();
    };
    auto queued = pump.start(onQueue());
    auto local = pump.start(onMain());
    pump.runUntilIdle(); // both start; the first hops to the queue
    // The queue runs in order, so once this barrier has run there, the queue's awaiter is waiting.
    bool queueReached = false;
    // Posting back means the flag is written and read on this thread only, so a plain bool is
    // enough.
    queue.post([&] { post(pump.context(), [&] { queueReached = true; }); });
    ASSERT_TRUE(pump.runUntil([&] { return queueReached; }));
    pump.advance(5s); // the shared task ends on this context
    // One of the two finishes on the queue's thread and must come back, so pumping until idle
    // could stop too early.
    ASSERT_TRUE(pump.runUntil([&] { return queued.done() && local.done(); }));
    EXPECT_TRUE(queued.value());
    EXPECT_EQ(local.value(), std::this_thread::get_id());
}

TEST(AsyncSharedTask, VoidTasksShareCompletion)
{
    MainLoopPump pump;
    int runs = 0;
    auto work = [](int& runs) -> Task<void> {
        co_await sleepFor(1s);
        // Counted after the sleep, so this counts completions.
        ++runs;
    };
    SharedTask<> shared(work(runs));
    auto waitFor = [](SharedTask<> shared) -> Task<void> { co_await shared; };
    auto first = pump.start(waitFor(shared));
    auto second = pump.start(waitFor(shared));
    pump.advance(1s);
    EXPECT_TRUE(first.done() && second.done());
    EXPECT_EQ(runs, 1);
}

} // namespace
} // namespace pellomar
