#include "base/async/Async.h"
#include "support/MainLoopPump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pellomar {
namespace {

using namespace std::chrono_literals;

// Work that blocks until the test opens the gate, as a call to a server that does not answer.
struct Gate {
    std::promise<void> started;
    std::promise<void> opened;
    std::shared_future<void> waitFor = opened.get_future().share();
    std::atomic<bool> sawCancel{false};
    std::atomic<bool> finished{false};
    std::promise<void> ended;

    // Waits for the work to be under way on its worker (work whose wait ends before that never starts).
    bool waitForStart() { return started.get_future().wait_for(20s) == std::future_status::ready; }
    // Waits for the work to end on its thread (it wakes no loop: its late value goes nowhere).
    bool waitForEnd() { return ended.get_future().wait_for(20s) == std::future_status::ready; }
};

// Work that holds its worker until the gate opens, then notes whether its token was cancelled by then.
auto stalledUntilOpened(std::shared_ptr<Gate> gate)
{
    return [gate](CancellationToken token) {
        gate->started.set_value();
        gate->waitFor.wait();
        gate->sawCancel = token.isCancelled();
        gate->finished = true;
        gate->ended.set_value();
        return 1;
    };
}

// What a co_await of blocking work saw: where the work ran and where the caller came back.
struct Seen {
    std::thread::id workThread;
    bool workOnQueue = false;
    bool backOnCallersContext = false;
};

Task<std::string> awaitWork(std::function<std::string()> work, GMainContext* caller)
{
    std::string value = co_await runBlocking(std::move(work));
    EXPECT_TRUE(g_main_context_is_owner(caller));
    co_return value;
}

TEST(AsyncBlocking, GivesTheWorksValueOrExceptionBackOnTheCallersContext)
{
    MainLoopPump pump;
    auto seen = std::make_shared<Seen>();
    std::function<std::string()> answer = [seen] {
        seen->workThread = std::this_thread::get_id();
        return std::string("walked");
    };
    EXPECT_EQ(pump.run(awaitWork(answer, pump.context())), "walked");
    EXPECT_NE(seen->workThread, std::this_thread::get_id());

    // A throw on the worker is the awaiting coroutine's exception; the process goes on.
    std::function<std::string()> failing = []() -> std::string { throw std::runtime_error("the share went away"); };
    try {
        pump.run(awaitWork(failing, pump.context()));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "the share went away");
    }

    // Work of no value, and work that throws something that is not a std::exception.
    std::atomic<int> ran{0};
    auto counting = [&ran] { ++ran; };
    pump.run(runBlocking(counting));
    EXPECT_EQ(ran.load(), 1);
    auto oddThrow = []() -> int { throw 7; };
    EXPECT_THROW(pump.run(runBlocking(oddThrow)), int);
}

TEST(AsyncBlocking, RunOnAQueueRunsThereInOrderWithWhatWasPosted)
{
    MainLoopPump pump;
    SerialQueue queue("test.blocking");
    auto order = std::make_shared<std::vector<int>>();
    queue.post([order] { order->push_back(1); });
    auto seen = std::make_shared<Seen>();
    auto read = [order, seen, &queue] {
        seen->workOnQueue = queue.isCurrent();
        order->push_back(2);
        return order->size();
    };
    EXPECT_EQ(pump.run(runOn(queue, read)), 2u);
    EXPECT_TRUE(seen->workOnQueue);

    auto failing = []() -> int { throw std::out_of_range("no such take"); };
    EXPECT_THROW(pump.run(runOn(queue, failing)), std::out_of_range);
}

TEST(AsyncBlocking, CancellingEndsTheWaitAndTellsTheWork)
{
    MainLoopPump pump;
    auto gate = std::make_shared<Gate>();
    auto stalled = stalledUntilOpened(gate);
    CancellationSource source;
    WaitLimits limits{source.token(), std::nullopt};
    auto waiting = pump.start(runBlocking(stalled, limits));
    pump.runUntilIdle();
    ASSERT_TRUE(gate->waitForStart());
    EXPECT_FALSE(waiting.done());

    source.cancel();
    ASSERT_TRUE(pump.runUntil([&] { return waiting.done(); }));
    EXPECT_THROW(waiting.value(), CancelledError);
    EXPECT_FALSE(gate->finished); // the wait ended, not the work

    // The work runs on to its end, its token cancelled, and its late value goes nowhere.
    gate->opened.set_value();
    ASSERT_TRUE(gate->waitForEnd());
    EXPECT_TRUE(gate->sawCancel);
    pump.runUntilIdle();

    // Already cancelled: the work never starts.
    std::atomic<bool> started{false};
    auto noted = [&started] { started = true; };
    EXPECT_THROW(pump.run(runBlocking(noted, limits)), CancelledError);
    EXPECT_FALSE(started);
}

TEST(AsyncBlocking, ALimitEndsTheWaitOnTheCallersClock)
{
    MainLoopPump pump;
    auto gate = std::make_shared<Gate>();
    auto stalled = stalledUntilOpened(gate);
    WaitLimits limits{{}, 5s};
    auto waiting = pump.start(runBlocking(stalled, limits));
    pump.runUntilIdle();
    ASSERT_TRUE(gate->waitForStart());
    pump.advance(5s - 1ns);
    EXPECT_FALSE(waiting.done());
    pump.advance(1ns);
    ASSERT_TRUE(pump.runUntil([&] { return waiting.done(); }));
    EXPECT_THROW(waiting.value(), TimedOutError);

    gate->opened.set_value();
    ASSERT_TRUE(gate->waitForEnd());
    EXPECT_TRUE(gate->sawCancel);

    // Work done within its limit gives its value, and leaves no timer behind.
    auto quick = [] { return 2; };
    EXPECT_EQ(pump.run(runBlocking(quick, limits)), 2);
    pump.runUntilIdle();
    EXPECT_EQ(pump.clock().armedTimers(), 0u);
}

// The threads of this process named `name`, as the kernel lists them (workers name themselves after their kind;
// the sanitizers and GLib start threads of their own).
std::size_t threadsNamed(const std::string& name)
{
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            ++count;
    }
    return count;
}

// Checks of a file server whose mount has stalled: each blocks its worker until the mount comes back.
struct StalledMount {
    std::mutex mutex;
    std::condition_variable changed;
    bool back = false;
    int started = 0;
    int ended = 0;

    std::function<int(CancellationToken)> check()
    {
        return [this](CancellationToken) {
            std::unique_lock lock(mutex);
            ++started;
            changed.notify_all();
            changed.wait(lock, [this] { return back; });
            ++ended;
            changed.notify_all();
            return 1;
        };
    }
    bool waitUntil(const std::function<bool()>& condition)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, condition);
    }
    void comeBack()
    {
        std::lock_guard lock(mutex);
        back = true;
        changed.notify_all();
    }
};

// Checks stuck at once hold no more than their set's size of threads; the rest wait for one of its workers, while
// short work on the shared workers, and work of another kind, goes on. Once the mount is back, each check whose
// caller still waits gives its value; those whose caller gave up at its limit and had not started by then never
// run.
TEST(AsyncBlocking, StuckWorkOfOneKindHoldsOnlyItsOwnWorkers)
{
    BlockingWorkers checks("stuck-checks", 4);
    const int size = static_cast<int>(checks.size());
    const int calls = 3 * size;
    const int patient = size / 2; // waiting with no limit; the others give up after 5 s
    MainLoopPump pump;
    auto mount = std::make_shared<StalledMount>();
    std::vector<Started<int>> waits;
    for (int i = 0; i < calls; ++i) {
        WaitLimits limits{{}, i < patient ? std::nullopt : std::optional<std::chrono::nanoseconds>(5s)};
        waits.push_back(pump.start(runBlocking(checks, mount->check(), limits)));
    }
    pump.runUntilIdle();
    ASSERT_TRUE(mount->waitUntil([&] { return mount->started == size; }));
    EXPECT_EQ(threadsNamed("stuck-checks"), checks.size());

    // Neither a burst of short work nor another kind's work waits for them.
    std::vector<Started<int>> quick;
    for (int i = 0; i < 2 * size; ++i)
        quick.push_back(pump.start(runBlocking([i] { return i; })));
    BlockingWorkers other("other-kind", 1);
    quick.push_back(pump.start(runBlocking(other, [] { return 2 * 4; })));
    ASSERT_TRUE(pump.runUntil([&] {
        return std::all_of(quick.begin(), quick.end(), [](const Started<int>& q) { return q.done(); });
    }));
    for (int i = 0; i < 2 * size; ++i)
        EXPECT_EQ(quick[i].value(), i);
    EXPECT_EQ(quick.back().value(), 8);

    pump.advance(5s);
    for (int i = patient; i < calls; ++i) {
        ASSERT_TRUE(pump.runUntil([&] { return waits[i].done(); }));
        EXPECT_THROW(waits[i].value(), TimedOutError);
    }
    EXPECT_EQ(mount->started, size);

    mount->comeBack();
    for (int i = 0; i < patient; ++i) {
        ASSERT_TRUE(pump.runUntil([&] { return waits[i].done(); }));
        EXPECT_EQ(waits[i].value(), 1);
    }
    // The patient ones ran (in order, so all of them among the first to start) and the given-up ones that had a
    // worker ran to their end; the rest never started.
    EXPECT_TRUE(mount->waitUntil([&] { return mount->ended == size; }));
    EXPECT_LE(threadsNamed("stuck-checks"), checks.size());
}

Task<int> seven()
{
    co_return 7;
}

// A worker that waited for a task of its own would wait for workers it may be holding itself.
TEST(AsyncBlocking, BlockOnRefusesToRunOnAWorker)
{
    MainLoopPump pump;
    auto nested = [] { return blockOn(seven()); };
    EXPECT_THROW(pump.run(runBlocking(nested)), std::logic_error);
    BlockingWorkers kind("nested-check", 1);
    EXPECT_THROW(pump.run(runBlocking(kind, nested)), std::logic_error);
    int value = 0;
    std::thread([&value] { value = blockOn(seven()); }).join(); // a thread without a loop of its own
    EXPECT_EQ(value, 7);
}

} // namespace
} // namespace pellomar
