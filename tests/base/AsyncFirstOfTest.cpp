#include "base/async/Async.h"
#include "support/MainLoopPump.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pellomar {
namespace {

using namespace std::chrono_literals;

// A task that ends when the test answers it, or throws when the test fails it.
struct Pending {
    Continuation<int> answer;
    bool started = false;
};

Task<int> answered(std::shared_ptr<Pending> pending)
{
    pending->started = true;
    co_return co_await withContinuation<int>([&](Continuation<int> c) { pending->answer = std::move(c); });
}

// What one race shows besides its outcome: whether the task was told to stop, and what came late.
struct Watch {
    CancellationSource stop;
    std::vector<int> late;

    FirstOfOptions<int> options(CancellationToken token = {})
    {
        return {std::move(token), stop, [this](int value) { late.push_back(value); }};
    }
};

TEST(AsyncFirstOf, TheFirstOfTaskLimitAndCancelEndsTheWait)
{
    enum class First { task, taskThrows, limit, cancel };
    struct Case {
        const char* name;
        First first;
    };
    const std::vector<Case> cases{
        {"the task ends first: its value, and its limit leaves no timer", First::task},
        {"the task fails first: its exception", First::taskThrows},
        {"the limit passes first: none, the task is told to stop and runs on", First::limit},
        {"a cancel comes first: CancelledError, the task is told to stop and runs on", First::cancel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MainLoopPump pump;
        auto pending = std::make_shared<Pending>();
        Watch watch;
        CancellationSource cancel;
        auto waiting = pump.start(firstOf(answered(pending), 2s, watch.options(cancel.token())));
        pump.runUntilIdle();
        ASSERT_TRUE(pending->started);
        pump.advance(2s - 1ns);
        EXPECT_FALSE(waiting.done());

        switch (c.first) {
        case First::task:
            pending->answer.resume(7);
            break;
        case First::taskThrows:
            pending->answer.resumeThrowing(std::make_exception_ptr(std::runtime_error("no answer")));
            break;
        case First::limit:
            pump.advance(1ns);
            break;
        case First::cancel:
            // From another thread, as a cancel of a caller's task may come.
            std::thread([&] { cancel.cancel(); }).join();
            break;
        }
        ASSERT_TRUE(pump.runUntil([&] { return waiting.done(); }));
        switch (c.first) {
        case First::task:
            EXPECT_EQ(waiting.value(), std::optional<int>(7));
            EXPECT_FALSE(watch.stop.isCancelled());
            break;
        case First::taskThrows:
            EXPECT_THROW(waiting.value(), std::runtime_error);
            EXPECT_FALSE(watch.stop.isCancelled());
            break;
        case First::limit:
            EXPECT_EQ(waiting.value(), std::nullopt);
            EXPECT_TRUE(watch.stop.isCancelled());
            break;
        case First::cancel:
            EXPECT_THROW(waiting.value(), CancelledError);
            EXPECT_TRUE(watch.stop.isCancelled());
            break;
        }
        EXPECT_EQ(pump.clock().armedTimers(), 0u);

        // Whatever the task gives after being given up goes to `late`; an answer to an ended wait changes nothing.
        pending->answer.resume(8);
        pump.runUntilIdle();
        const bool givenUp = c.first == First::limit || c.first == First::cancel;
        EXPECT_EQ(watch.late, givenUp ? std::vector<int>{8} : std::vector<int>{});
    }
}

TEST(AsyncFirstOf, AnEndedTokenOrADroppedWaitTellsTheTaskToStop)
{
    MainLoopPump pump;
    {
        // Cancelled before: the task never starts.
        auto pending = std::make_shared<Pending>();
        CancellationSource cancel;
        cancel.cancel();
        EXPECT_THROW(pump.run(firstOf(answered(pending), 1s, {cancel.token(), std::nullopt, {}})), CancelledError);
        EXPECT_FALSE(pending->started);
    }
    {
        // The owner drops the waiting task: the race's timer goes and the task is told to stop.
        auto pending = std::make_shared<Pending>();
        Watch watch;
        auto owned = std::make_unique<OwnedRun>(firstOf(answered(pending), 1s, watch.options()));
        pump.runUntilIdle();
        EXPECT_EQ(pump.clock().armedTimers(), 1u);
        owned.reset();
        pump.runUntilIdle();
        EXPECT_TRUE(watch.stop.isCancelled());
        EXPECT_EQ(pump.clock().armedTimers(), 0u);
        pending->answer.resume(3);
        pump.runUntilIdle();
        EXPECT_EQ(watch.late, std::vector<int>{3});
    }
    {
        // No limit and a void task: it ends when the task does, with std::monostate.
        auto pending = std::make_shared<Pending>();
        auto ignoring = [](std::shared_ptr<Pending> p) -> Task<void> { co_await answered(std::move(p)); };
        auto waiting = pump.start(firstOf(ignoring(pending), std::nullopt));
        pump.advance(1h);
        EXPECT_FALSE(waiting.done());
        pending->answer.resume(1);
        ASSERT_TRUE(pump.runUntil([&] { return waiting.done(); }));
        EXPECT_TRUE(waiting.value().has_value());
    }
}

} // namespace
} // namespace pellomar
