#include "base/async/Async.h"
#include "support/MainLoopPump.h"
#include "support/ThreadNames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pellomar {
namespace {

using namespace std::chrono_literals;

// Where a piece of code ran, as seen from inside it.
struct Place {
    std::thread::id thread;
    GMainContext* threadDefault;
    bool ownsContext;

    static Place here(GMainContext* context)
    {
        return {std::this_thread::get_id(), g_main_context_get_thread_default(), g_main_context_is_owner(context) != FALSE};
    }
};

// The actor idiom: every public async method hops onto the queue first; callers resume on their own context.
class Tally {
public:
    Tally() : queue_("test.tally") {}

    Task<int> add(int amount)
    {
        co_await resumeOn(queue_);
        inside_ = Place::here(queue_.context());
        const int before = total_;
        co_await sleepFor(0s); // a suspension point: state is re-read after it
        total_ = before + amount;
        co_return total_;
    }

    Task<int> failIfNegative(int amount)
    {
        co_await resumeOn(queue_);
        if (amount < 0)
            throw std::invalid_argument("negative");
        co_return co_await add(amount); // awaited on the queue: comes back to the queue
    }

    const SerialQueue& queue() const { return queue_; }
    Place inside() const { return inside_; }

private:
    SerialQueue queue_;
    int total_ = 0; // touched only on the queue, without a lock
    Place inside_{};
};

TEST(AsyncSerialQueue, HopsOntoTheQueueAndTheCallerResumesOnItsOwnContext)
{
    MainLoopPump pump;
    Tally tally;
    Place after{};
    auto caller = [&]() -> Task<int> {
        const int total = co_await tally.add(3);
        after = Place::here(pump.context());
        co_return total;
    };
    EXPECT_EQ(pump.run(caller()), 3);

    EXPECT_NE(tally.inside().thread, std::this_thread::get_id());
    EXPECT_EQ(tally.inside().threadDefault, tally.queue().context());
    EXPECT_TRUE(tally.inside().ownsContext);

    EXPECT_EQ(after.thread, std::this_thread::get_id());
    EXPECT_EQ(after.threadDefault, pump.context());
    EXPECT_TRUE(after.ownsContext);
}

TEST(AsyncSerialQueue, ExceptionsCrossTheHopAndNestedCallsStayOnTheQueue)
{
    MainLoopPump pump;
    Tally tally;
    EXPECT_THROW(pump.run(tally.failIfNegative(-1)), std::invalid_argument);
    EXPECT_EQ(pump.run(tally.failIfNegative(4)), 4);
    EXPECT_EQ(tally.inside().threadDefault, tally.queue().context());
}

TEST(AsyncSerialQueue, ReturnsThroughTheCallersLoopNotInlineOnTheQueue)
{
    MainLoopPump pump;
    Tally tally;
    auto caller = [&]() -> Task<void> { co_await tally.add(1); };
    // Hold the queue until this thread is done pumping, so the call cannot come back early.
    std::promise<void> gate;
    tally.queue().post([opened = gate.get_future().share()] { opened.wait(); });
    auto started = pump.start(caller());
    pump.runUntilIdle(); // hops away
    gate.set_value();
    // Wait until the queue is past the call: its return is now posted to this context, not yet run.
    std::promise<void> barrier;
    tally.queue().post([&] { barrier.set_value(); });
    barrier.get_future().wait();
    EXPECT_FALSE(started.done());
    pump.runUntilIdle();
    EXPECT_TRUE(started.done());
}

TEST(AsyncSerialQueue, RunsPostedWorkInOrderAndFinishesItBeforeStopping)
{
    std::vector<int> seen;
    {
        SerialQueue queue("test.order");
        for (int i = 0; i < 200; ++i)
            queue.post([&seen, i] { seen.push_back(i); });
    } // joins after running all of it
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(seen[i], i);
}

TEST(AsyncSerialQueue, CanBeDestroyedFromItsOwnThread)
{
    MainLoopPump pump;
    auto queue = std::make_shared<SerialQueue>("test.self");
    GMainContext* home = pump.context();
    bool destroyed = false;
    queue->post([&queue, &destroyed, home] {
        queue.reset(); // the last owner lets go on the queue itself
        post(home, [&destroyed] { destroyed = true; });
    });
    EXPECT_TRUE(pump.runUntil([&] { return destroyed; }));
    EXPECT_EQ(queue, nullptr);
}

TEST(AsyncSerialQueue, RepeatingTimerTicksOnTheClockWithoutBursts)
{
    MainLoopPump pump;
    int ticks = 0;
    RepeatingTimer timer(pump.context(), 1s, [&] { ++ticks; });
    pump.advance(999ms);
    EXPECT_EQ(ticks, 0);
    pump.advance(1ms);
    EXPECT_EQ(ticks, 1);
    pump.advance(2500ms);
    EXPECT_EQ(ticks, 3);

    pump.clock().advance(10s); // a stalled loop: one late tick, not ten
    pump.runUntilIdle();
    EXPECT_EQ(ticks, 4);
    pump.advance(1s);
    EXPECT_EQ(ticks, 5);

    timer.stop();
    pump.advance(5s);
    EXPECT_EQ(ticks, 5);
    EXPECT_EQ(pump.clock().armedTimers(), 0u);
}

TEST(AsyncSerialQueue, RepeatingTimerStoppedFromItsOwnTick)
{
    MainLoopPump pump;
    int ticks = 0;
    RepeatingTimer timer;
    timer = RepeatingTimer(pump.context(), 1s, [&] {
        if (++ticks == 2)
            timer.stop();
    });
    pump.advance(10s);
    EXPECT_EQ(ticks, 2);
}

TEST(AsyncSerialQueue, RepeatingTimerOnAQueueFollowsItsClock)
{
    MainLoopPump pump;
    SerialQueue queue("test.poller", pump.clock());
    std::atomic<int> ticks = 0;
    std::atomic<bool> wrongThread = false;
    GMainContext* home = pump.context();
    int delivered = 0;
    RepeatingTimer timer(queue, 1s, [&] {
        wrongThread = wrongThread || !queue.isCurrent();
        ++ticks;
        post(home, [&delivered] { ++delivered; });
    });
    pump.clock().advance(1s); // wakes the queue's loop
    ASSERT_TRUE(pump.runUntil([&] { return delivered == 1; }));
    pump.clock().advance(1s);
    ASSERT_TRUE(pump.runUntil([&] { return delivered == 2; }));
    timer.stop(); // from another thread: waits for a running tick
    EXPECT_EQ(ticks.load(), 2);
    EXPECT_FALSE(wrongThread);
}

// A timer stopped without waiting, in the middle of a tick on its queue, is let go of by the queue only after
// the tick; its clock may be gone by then (a detector's owner ends while a sample runs) and is told nothing more.
TEST(AsyncSerialQueue, ATimerStoppedDuringATickIsDoneWithItsClock)
{
    struct WatchedClock final : SteppedClock {
        FakeClock inner;
        std::atomic<bool> gone{false};
        mutable std::atomic<int> toldAfterGone{0};

        std::chrono::system_clock::time_point now() const override { return inner.now(); }
        std::chrono::nanoseconds uptime() const override { return inner.uptime(); }
        void timerArmed(const void* timer, std::chrono::nanoseconds deadline, std::function<void()> wake) const override
        {
            if (gone)
                ++toldAfterGone;
            inner.timerArmed(timer, deadline, std::move(wake));
        }
        void timerDisarmed(const void* timer) const override
        {
            if (gone)
                ++toldAfterGone;
            inner.timerDisarmed(timer);
        }
    };
    WatchedClock clock;
    auto queue = std::make_unique<SerialQueue>("test.timer-clock", clock);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ticks = 0;
    RepeatingTimer timer(*queue, 1s, [&] {
        if (++ticks == 1) {
            entered.set_value();
            released.wait();
        }
    });
    clock.inner.advance(1s);
    ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);

    timer.stopWithoutWaiting();
    EXPECT_EQ(clock.inner.armedTimers(), 0u);
    clock.gone = true;
    release.set_value();
    queue.reset(); // its thread ends the tick and lets go of the timer
    EXPECT_EQ(clock.toldAfterGone.load(), 0);
    EXPECT_EQ(clock.inner.armedTimers(), 0u);
    EXPECT_EQ(ticks.load(), 1);
}

// Many tasks hop between queues and the main context at random; each queue keeps an unlocked counter that only
// its own thread may touch. Run under TSan, a hop that runs on the wrong thread or without ordering shows up
// as a race; without it, as a wrong thread or a wrong count.
TEST(AsyncSerialQueue, StressManyTasksHoppingBetweenQueues)
{
    MainLoopPump pump;
    constexpr int queueCount = 4;
    constexpr int taskCount = 200;
    constexpr int hopsPerTask = 25;
    std::vector<std::unique_ptr<SerialQueue>> queues;
    std::vector<int> counters(queueCount, 0);
    for (int i = 0; i < queueCount; ++i)
        queues.push_back(std::make_unique<SerialQueue>("test.stress." + std::to_string(i)));
    std::atomic<int> misplaced = 0;
    const auto mainThread = std::this_thread::get_id();

    auto bump = [&](int q) -> Task<void> {
        co_await resumeOn(*queues[q]);
        if (!queues[q]->isCurrent())
            ++misplaced;
        ++counters[q];
    };
    auto worker = [&](int seed) -> Task<int> {
        std::minstd_rand random(seed);
        int hops = 0;
        int where = -1; // the queue this task is on; -1 for the main context
        for (int h = 0; h < hopsPerTask; ++h) {
            const int q = static_cast<int>(random() % queueCount);
            if (h % 5 == 0) {
                co_await bump(q); // a call that must return to wherever this task was
                if (where < 0 ? std::this_thread::get_id() != mainThread : !queues[where]->isCurrent())
                    ++misplaced;
            } else {
                co_await resumeOn(*queues[q]);
                if (!queues[q]->isCurrent())
                    ++misplaced;
                ++counters[q];
                where = q;
            }
            ++hops;
        }
        co_await resumeOn(pump.context());
        if (std::this_thread::get_id() != mainThread)
            ++misplaced;
        co_return hops;
    };

    int finished = 0;
    int totalHops = 0;
    auto collect = [&](int seed) -> Task<void> {
        totalHops += co_await worker(seed);
        if (std::this_thread::get_id() != mainThread)
            ++misplaced;
        ++finished;
    };
    for (int t = 0; t < taskCount; ++t)
        spawn(collect(t));
    ASSERT_TRUE(pump.runUntil([&] { return finished == taskCount; }, std::chrono::seconds(120)));
    EXPECT_EQ(totalHops, taskCount * hopsPerTask);
    EXPECT_EQ(misplaced.load(), 0);

    // Read each counter on its own queue, then sum here.
    int counted = 0;
    auto readAll = [&]() -> Task<void> {
        for (int q = 0; q < queueCount; ++q) {
            co_await resumeOn(*queues[q]);
            const int value = counters[q];
            co_await resumeOn(pump.context());
            counted += value;
        }
    };
    pump.run(readAll());
    EXPECT_EQ(counted, taskCount * hopsPerTask);
}

TEST(AsyncSerialQueue, TheEntryCheckPassesOnTheQueueAndEndsTheProcessOffIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MainLoopPump pump;
    SerialQueue queue("test.checked");
    auto onQueue = [&queue] {
        queue.requireCurrent();
        return true;
    };
    EXPECT_TRUE(pump.run(runOn(queue, onQueue)));
    // Off the queue: from the test's thread, and from another queue's.
    EXPECT_DEATH(queue.requireCurrent(), "must run on the queue \"test.checked\" and was called off it");
    SerialQueue other("test.other");
    auto onOther = [&queue] {
        queue.requireCurrent();
        return true;
    };
    // The message names the caller's function (a lambda's is "operator()") and its file and line.
    EXPECT_DEATH(pump.run(runOn(other, onOther)),
                 "operator\\(\\) \\(.*AsyncSerialQueueTest.cpp:[0-9]+\\) must run on the queue \"test.checked\"");
}

TEST(AsyncSerialQueue, ThreadsShowTheLastPartOfTheirLabelsWhichMustFitAThreadName)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::multiset<std::string> before = threadNames();
    {
        // Labels alike in their first 15 bytes.
        SerialQueue recorder("app.pellomar.mac.recorder");
        SerialQueue writer("app.pellomar.mac.audio-writer");
        SerialQueue store("app.pellomar.mac.minutes-store");
        MainLoopPump pump;
        auto named = [] { return 0; }; // the threads have named themselves once they have run something
        for (const SerialQueue* queue : {&recorder, &writer, &store})
            pump.run(runOn(*queue, named));
        std::multiset<std::string> added = threadNames();
        for (const std::string& name : before) {
            if (const auto found = added.find(name); found != added.end())
                added.erase(found);
        }
        // GLib may start a helper thread of its own meanwhile.
        for (const char* name : {"audio-writer", "minutes-store", "recorder"})
            EXPECT_EQ(added.count(name), 1u) << name << " in " << ::testing::PrintToString(added);
    }
    EXPECT_DEATH(SerialQueue("app.pellomar.sixteen-bytes-xx"), "must have 1 to 15 bytes");
    EXPECT_DEATH(SerialQueue("app.pellomar."), "must have 1 to 15 bytes");
}

} // namespace
} // namespace pellomar
