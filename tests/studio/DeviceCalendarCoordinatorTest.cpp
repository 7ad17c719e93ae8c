// The calendar coordinator with the reader's three functions replaced, on a test loop with a stepped clock.

#include "studio/DeviceCalendarCoordinator.h"

#include "platform/CalendarStore.h"
#include "studio/EventKitCalendarReader.h"
#include "support/MainLoopPump.h"

#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pellomar {
namespace {

using namespace std::chrono_literals;
using Access = DeviceCalendarAccess;
using Kind = DeviceCalendar::Failure::Kind;
using Outcome = DeviceCalendarCoordinator::Outcome;

// A door that blocking reader functions wait at until the test opens it.
class Door {
public:
    void close()
    {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void passThrough()
    {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.wait(lock, [&] { return open_; });
        --waiting_;
    }
    int waiting() const
    {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    int waiting_ = 0;
};

// What the reader's functions see and do; shared with the reader's threads.
struct FakeCalendar {
    std::atomic<Access> status{Access::undetermined};
    Door statusDoor;
    Door fetchDoor;
    std::atomic<int> fetches{0};
    std::atomic<int> prompts{0};
    std::function<void()> promptCompletion; // main thread only
    std::mutex mutex;
    std::vector<std::int64_t> order; // fromMs of each fetch

    std::vector<std::int64_t> fetchOrder()
    {
        std::lock_guard lock(mutex);
        return order;
    }

    // A fetch that blocks at fetchDoor, on the calendar store's workers as the store's own reads do.
    static Task<std::vector<DeviceCalendarOccurrence>> fetch(std::shared_ptr<FakeCalendar> self, std::int64_t fromMs)
    {
        std::function<std::vector<DeviceCalendarOccurrence>()> read = [self, fromMs] {
            ++self->fetches;
            {
                std::lock_guard lock(self->mutex);
                self->order.push_back(fromMs);
            }
            self->fetchDoor.passThrough();
            DeviceCalendarOccurrence occurrence;
            occurrence.id = "event-" + std::to_string(fromMs);
            occurrence.calendar = "Work";
            return std::vector<DeviceCalendarOccurrence>{occurrence};
        };
        Task<std::vector<DeviceCalendarOccurrence>> reading = runBlocking(CalendarStore::workers(), std::move(read));
        co_return co_await std::move(reading);
    }

    std::shared_ptr<EventKitCalendarReader> reader(const std::shared_ptr<FakeCalendar>& self)
    {
        return std::make_shared<EventKitCalendarReader>(
            [self](std::int64_t fromMs, std::int64_t, std::set<std::string>) { return fetch(self, fromMs); },
            [self] {
                self->statusDoor.passThrough();
                return self->status.load();
            },
            [self](std::function<void()> completion) {
                ++self->prompts;
                self->promptCompletion = std::move(completion);
            });
    }

    // The user answers the prompt.
    void answer(Access access)
    {
        status = access;
        std::exchange(promptCompletion, nullptr)();
    }
};

DeviceCalendarRequest request(bool ask, std::int64_t fromMs = DeviceCalendar::earliestMs)
{
    return {fromMs, fromMs + 1000, ask, DeviceCalendar::defaultSkipCalendars()};
}

class DeviceCalendarCoordinatorTest : public ::testing::Test {
protected:
    ~DeviceCalendarCoordinatorTest() override
    {
        // Let blocked reader threads end before the fakes go.
        calendar->statusDoor.open();
        calendar->fetchDoor.open();
        pump.runUntilIdle();
    }

    void makeCoordinator(std::chrono::milliseconds timeout = 110s)
    {
        coordinator = std::make_unique<DeviceCalendarCoordinator>(
            calendar->reader(calendar), static_cast<std::uint64_t>(std::chrono::nanoseconds(timeout).count()));
    }

    // Submits a read and returns its index in `outcomes`.
    std::size_t submit(DeviceCalendarRequest request, std::optional<DeviceCalendarCaller> caller)
    {
        const std::size_t index = outcomes.size();
        outcomes.emplace_back();
        coordinator->submit(std::move(request), caller, [this, index](const Outcome& outcome) {
            outcomes[index].push_back(outcome);
        });
        return index;
    }

    // Runs the loop (reader threads call back into it) until `done`.
    bool until(const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            pump.runUntilIdle();
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // Gives reader threads (real) time to call back, running what they post.
    void settleReads()
    {
        const auto end = std::chrono::steady_clock::now() + 100ms;
        while (std::chrono::steady_clock::now() < end) {
            pump.runUntilIdle();
            std::this_thread::sleep_for(1ms);
        }
    }
    bool ended(std::size_t index) const { return !outcomes[index].empty(); }

    std::optional<Kind> failure(std::size_t index) const
    {
        EXPECT_EQ(outcomes[index].size(), 1u) << "read " << index << " must end exactly once";
        if (outcomes[index].empty())
            return std::nullopt;
        if (const auto* failed = std::get_if<DeviceCalendar::Failure>(&outcomes[index].front()))
            return failed->kind();
        return std::nullopt;
    }
    std::optional<DeviceCalendarCoordinator::Success> success(std::size_t index) const
    {
        EXPECT_EQ(outcomes[index].size(), 1u) << "read " << index << " must end exactly once";
        if (outcomes[index].empty())
            return std::nullopt;
        if (const auto* done = std::get_if<DeviceCalendarCoordinator::Success>(&outcomes[index].front()))
            return *done;
        return std::nullopt;
    }

    MainLoopPump pump;
    std::shared_ptr<FakeCalendar> calendar = std::make_shared<FakeCalendar>();
    std::unique_ptr<DeviceCalendarCoordinator> coordinator;
    std::vector<std::vector<Outcome>> outcomes;
    int views[16] = {};
    DeviceCalendarCaller view(int n) { return DeviceCalendarCaller(&views[n]); }
};

TEST_F(DeviceCalendarCoordinatorTest, RefusesReadsBeyondTheLimitsAtOnce)
{
    makeCoordinator();
    // Every read waits for a prompt that is never answered, so all stay alive.
    for (int i = 0; i < 8; ++i)
        submit(request(true), view(0));
    const std::size_t ninth = submit(request(true), view(0));
    EXPECT_EQ(failure(ninth), Kind::busy); // before submit returned: the loop has not run
    const std::size_t other = submit(request(true), view(1));
    EXPECT_FALSE(ended(other));

    for (int i = 0; i < 23; ++i)
        submit(request(true), view(2 + i / 8));
    const std::size_t thirtyThird = submit(request(true), std::nullopt);
    EXPECT_EQ(failure(thirtyThird), Kind::busy);
    ASSERT_TRUE(until([&] { return calendar->prompts == 1; }));

    // Cancelling one web view frees its places; the others are untouched.
    coordinator->cancel(view(0));
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(failure(i), Kind::cancelled);
    EXPECT_FALSE(ended(other));
    pump.runUntilIdle();
    const std::size_t later = submit(request(true), view(0));
    EXPECT_FALSE(ended(later));

    calendar->answer(Access::denied);
    ASSERT_TRUE(until([&] { return ended(later) && ended(other); }));
    EXPECT_EQ(success(other)->access, Access::denied);
    EXPECT_EQ(success(other)->batch, DeviceCalendarBatch::empty());
    EXPECT_EQ(calendar->prompts, 1);
    EXPECT_EQ(calendar->fetches, 0);
}

TEST_F(DeviceCalendarCoordinatorTest, ANewerReadOfTheSameViewTakesTheQueuedOnesPlace)
{
    calendar->status = Access::granted;
    makeCoordinator();
    calendar->fetchDoor.close();
    const std::int64_t t = DeviceCalendar::earliestMs;
    const std::size_t running = submit(request(false, t), view(1));
    ASSERT_TRUE(until([&] { return calendar->fetchDoor.waiting() == 1; }));

    // A of view 0 queues, then D of view 3 behind it; B and C of view 0 each take the place of the one before.
    const std::size_t a = submit(request(false, t + 1), view(0));
    settleReads();
    const std::size_t d = submit(request(false, t + 4), view(3));
    settleReads();
    const std::size_t b = submit(request(false, t + 2), view(0));
    ASSERT_TRUE(until([&] { return ended(a); }));
    EXPECT_EQ(failure(a), Kind::superseded);
    const std::size_t c = submit(request(false, t + 3), view(0));
    ASSERT_TRUE(until([&] { return ended(b); }));
    EXPECT_EQ(failure(b), Kind::superseded);

    calendar->fetchDoor.open();
    ASSERT_TRUE(until([&] { return ended(running) && ended(c) && ended(d); }));
    for (const std::size_t read : {running, c, d}) {
        ASSERT_TRUE(success(read)) << read;
        EXPECT_EQ(success(read)->access, Access::granted);
        ASSERT_EQ(success(read)->batch.occurrences.size(), 1u);
    }
    EXPECT_EQ(success(c)->batch.occurrences[0].id, "event-" + std::to_string(t + 3));
    // C ran in A's place, before D.
    EXPECT_THAT(calendar->fetchOrder(), ::testing::ElementsAre(t, t + 3, t + 4));
}

TEST_F(DeviceCalendarCoordinatorTest, OnePromptServesEveryReadWaitingForIt)
{
    makeCoordinator();
    const std::size_t first = submit(request(true), view(0));
    const std::size_t second = submit(request(true), view(1));
    const std::size_t quiet = submit(request(false), view(2));
    ASSERT_TRUE(until([&] { return calendar->prompts == 1; }));
    settleReads();
    EXPECT_EQ(calendar->prompts, 1);
    calendar->answer(Access::granted);
    ASSERT_TRUE(until([&] { return ended(first) && ended(second) && ended(quiet); }));
    for (const std::size_t read : {first, second, quiet})
        EXPECT_EQ(success(read)->access, Access::granted) << read;
    EXPECT_EQ(calendar->prompts, 1);
    EXPECT_EQ(calendar->fetches, 3);
}

TEST_F(DeviceCalendarCoordinatorTest, ReadsThatMayNotAskNeverPrompt)
{
    makeCoordinator();
    const std::size_t one = submit(request(false), view(0));
    const std::size_t two = submit(request(false), view(1));
    ASSERT_TRUE(until([&] { return ended(one) && ended(two); }));
    for (const std::size_t read : {one, two}) {
        EXPECT_EQ(success(read)->access, Access::undetermined);
        EXPECT_EQ(success(read)->batch, DeviceCalendarBatch::empty());
    }
    EXPECT_EQ(calendar->prompts, 0);
    EXPECT_EQ(calendar->fetches, 0);
}

TEST_F(DeviceCalendarCoordinatorTest, NoPromptOnceEveryAskingReadIsGone)
{
    makeCoordinator();
    calendar->statusDoor.close();
    const std::size_t asking = submit(request(true), view(0));
    const std::size_t quiet = submit(request(false), view(1));
    // The permission step is reading the access state; the asking view closes meanwhile.
    ASSERT_TRUE(until([&] { return calendar->statusDoor.waiting() == 1; }));
    settleReads();
    coordinator->cancel(view(0));
    EXPECT_EQ(failure(asking), Kind::cancelled);
    calendar->statusDoor.open();
    ASSERT_TRUE(until([&] { return ended(quiet); }));
    EXPECT_EQ(success(quiet)->access, Access::undetermined);
    EXPECT_EQ(calendar->prompts, 0);
}

TEST_F(DeviceCalendarCoordinatorTest, ATimeOutDuringThePromptEndsOnlyThatRead)
{
    makeCoordinator(10ms);
    const std::size_t early = submit(request(true), view(0));
    ASSERT_TRUE(until([&] { return calendar->prompts == 1; }));
    pump.advance(4ms);
    const std::size_t late = submit(request(true), view(1));
    const std::size_t closing = submit(request(true), view(2));
    settleReads();
    pump.advance(6ms);
    EXPECT_EQ(failure(early), Kind::timedOut);
    EXPECT_FALSE(ended(late));

    // Closing a window cancels its read and leaves the others waiting.
    coordinator->cancel(view(2));
    EXPECT_EQ(failure(closing), Kind::cancelled);
    EXPECT_FALSE(ended(late));

    // The prompt's answer still reaches the read that is left.
    calendar->answer(Access::granted);
    ASSERT_TRUE(until([&] { return ended(late); }));
    EXPECT_EQ(success(late)->access, Access::granted);
    pump.advance(20ms); // time-outs of settled reads do nothing more
    EXPECT_EQ(failure(early), Kind::timedOut);
    EXPECT_EQ(success(late)->access, Access::granted);
}

// A read settled while it waits for the permission step has its wait resumed with nothing: its run ends there,
// whatever the step later answers, and the reads still waiting get that answer.
TEST_F(DeviceCalendarCoordinatorTest, AReadDroppedFromThePermissionStepEndsThere)
{
    for (const Access answer : {Access::granted, Access::denied}) {
        SCOPED_TRACE(testing::Message() << "answer " << int(answer));
        calendar = std::make_shared<FakeCalendar>();
        outcomes.clear();
        makeCoordinator();
        const std::size_t asking = submit(request(true), view(0));
        const std::size_t closing = submit(request(true), view(1));
        const std::size_t quiet = submit(request(false), view(2));
        ASSERT_TRUE(until([&] { return calendar->prompts == 1; }));
        coordinator->cancel(view(1));
        EXPECT_EQ(failure(closing), Kind::cancelled);
        pump.runUntilIdle();

        calendar->answer(answer);
        ASSERT_TRUE(until([&] { return ended(asking) && ended(quiet); }));
        for (const std::size_t read : {asking, quiet})
            EXPECT_EQ(success(read)->access, answer) << read;
        EXPECT_EQ(failure(closing), Kind::cancelled);
        EXPECT_EQ(calendar->fetches, answer == Access::granted ? 2 : 0);
        coordinator.reset();
        pump.runUntilIdle();
    }
}

TEST_F(DeviceCalendarCoordinatorTest, AReadTimedOutDuringItsFetchStaysAliveUntilTheFetchEnds)
{
    calendar->status = Access::granted;
    makeCoordinator(10ms);
    calendar->fetchDoor.close();
    const std::size_t fetching = submit(request(false), view(0));
    ASSERT_TRUE(until([&] { return calendar->fetchDoor.waiting() == 1; }));
    pump.advance(10ms);
    EXPECT_EQ(failure(fetching), Kind::timedOut);

    // Seven more of the same view wait for the access state: with the timed-out one, eight are alive.
    calendar->statusDoor.close();
    for (int i = 0; i < 7; ++i)
        submit(request(false), view(0));
    EXPECT_EQ(failure(submit(request(false), view(0))), Kind::busy);

    // Its fetch returns (the batch is dropped): its place is free.
    calendar->fetchDoor.open();
    ASSERT_TRUE(until([&] { return calendar->fetchDoor.waiting() == 0; }));
    settleReads();
    const std::size_t accepted = submit(request(false), view(0));
    EXPECT_FALSE(ended(accepted));
    EXPECT_EQ(outcomes[fetching].size(), 1u);
    calendar->statusDoor.open();
    ASSERT_TRUE(until([&] { return ended(accepted); }));
    EXPECT_EQ(success(accepted)->access, Access::granted);
}

} // namespace
} // namespace pellomar
