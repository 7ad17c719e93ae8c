// The calendar reader's steps run off the caller's context: a failure there comes back as an answer to the page's
// read, and the application goes on.

#include "studio/EventKitCalendarReader.h"

#include "support/MainLoopPump.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace pellomar {
namespace {

TEST(EventKitCalendarReader, AFailingReadOffTheMainThreadGivesNothingReadAndTheApplicationGoesOn)
{
    MainLoopPump pump;
    std::thread::id statusThread;
    EventKitCalendarReader failing(
        [](std::int64_t, std::int64_t, std::set<std::string>) -> Task<std::vector<DeviceCalendarOccurrence>> {
            throw std::runtime_error("calendar server went away");
            co_return {};
        },
        [&statusThread]() -> DeviceCalendarAccess {
            statusThread = std::this_thread::get_id();
            throw std::runtime_error("settings unreadable");
        },
        [](std::function<void()> done) { done(); });

    EXPECT_EQ(pump.run(failing.events(0, 86'400'000, {})), DeviceCalendarBatch::empty());
    EXPECT_EQ(pump.run(failing.access()), DeviceCalendarAccess::restricted);
    EXPECT_NE(statusThread, std::this_thread::get_id());

    // A read that works still does, after the failures.
    EventKitCalendarReader working(
        [](std::int64_t, std::int64_t, std::set<std::string>) -> Task<std::vector<DeviceCalendarOccurrence>> {
            co_return std::vector<DeviceCalendarOccurrence>{
                {"id-1", "Site visit", false, CalendarTime{}, CalendarTime{}, "Work"}};
        },
        [] { return DeviceCalendarAccess::granted; }, [](std::function<void()> done) { done(); });
    EXPECT_EQ(pump.run(working.access()), DeviceCalendarAccess::granted);
    const DeviceCalendarBatch batch = pump.run(working.events(0, 86'400'000, {}));
    ASSERT_EQ(batch.occurrences.size(), 1u);
    EXPECT_EQ(batch.occurrences[0].title, "Site visit");
}

} // namespace
} // namespace pellomar
