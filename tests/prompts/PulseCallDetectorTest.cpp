/*
 * Tests how the detector attributes audio processes to call applications, and how it samples,
 * delivers and shuts down. Attribution is checked through a static function on made-up process
 * lineages, without a detector. The other tests hand the detector a fake or blocking process list
 * and a clock that the test moves by hand, then run the main loop until the snapshots arrive.
 * Listing takes place away from the main thread, so these tests wait for a result before they go
 * on.
 */
#include "prompts/PulseCallDetector.h"

#include "support/FakeAudioProcessList.h"
#include "support/MainLoopPump.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace pellomar {
namespace {

using namespace std::chrono_literals;

// Stands for the process id of this application, which the attribution has to leave out together
// with its descendants.
constexpr std::int32_t own = 5000;

ProcessIdentity exe(std::int32_t pid, std::string name, std::optional<std::string> flatpak = std::nullopt)
{
    return {pid, std::move(name), std::move(flatpak)};
}

// Lineages below end at the user's session manager, as real ones do.
const ProcessIdentity session = exe(900, "systemd");

CallActivity zoom(bool on) { return {"us.zoom.xos", "Zoom", on, false}; }
CallActivity chrome(bool on) { return {"com.google.Chrome", "Google Chrome", on, false}; }
CallActivity firefox(bool on) { return {"org.mozilla.firefox", "Firefox", on, false}; }

TEST(PulseCallDetectorTest, AttributesProcessesToApplications)
{
    // Chrome: main process 1000, its zygote 1001, the audio helper 1002.
    const std::vector<ProcessIdentity> chromeHelper{exe(1002, "chrome"), exe(1001, "chrome"), exe(1000, "chrome"), session};
    struct Case {
        const char* name;
        // Each entry is a process id, whether the process captures, and its lineage, which runs
        // from the process itself up through its parents.
        std::vector<AudioProcess> processes;
        std::vector<CallActivity> expected;
    };
    // Several processes of one application merge into one activity, which is in use if one of them
    // captures, whatever their order. The application's own process is skipped even though it is
    // named zoom here, and so is process 5003, which is known as firefox but has pellomar two
    // levels above it.
    const std::vector<Case> cases{
        {"a browser's helper process is reported once, under the browser",
         {{1002, true, chromeHelper}, {1000, false, {exe(1000, "chrome"), session}}}, {chrome(true)}},
        {"a helper of another executable answers to the application above it",
         {{2001, true, {exe(2001, "ZoomWebviewHost"), exe(2000, "zoom"), session}}}, {zoom(true)}},
        {"two processes of one application, the capturing one first",
         {{2000, true, {exe(2000, "zoom"), session}}, {2003, false, {exe(2003, "zoom"), session}}}, {zoom(true)}},
        {"two processes of one application, the capturing one last",
         {{2003, false, {exe(2003, "zoom"), session}}, {2000, true, {exe(2000, "zoom"), session}}}, {zoom(true)}},
        {"a known application that captures nothing",
         {{2000, false, {exe(2000, "zoom"), session}}}, {zoom(false)}},
        {"an unknown application is never reported, even while capturing",
         {{3000, true, {exe(3000, "obs"), session}}, {3001, true, {exe(3001, "pacat"), exe(3000, "obs"), session}}}, {}},
        {"a sandboxed application by its Flatpak id",
         {{4000, true, {exe(4000, "firefox", "org.mozilla.firefox"), exe(3999, "bwrap"), session}}}, {firefox(true)}},
        {"this application and everything it started are skipped",
         {{own, true, {exe(own, "zoom"), session}},
          {5001, true, {exe(5001, "WebKitWebProcess"), exe(own, "pellomar"), session}},
          {5002, true, {exe(5002, "chrome"), exe(own, "pellomar"), session}},
          {5003, true, {exe(5003, "firefox"), exe(5002, "sh"), exe(own, "pellomar"), session}}},
         {}},
        {"a process whose lineage could not be read", {{6000, true, {}}}, {}},
        {"ascending bundle-id order",
         {{2000, true, {exe(2000, "zoom"), session}}, {4000, false, {exe(4000, "firefox-esr"), session}},
          {1000, true, {exe(1000, "chrome"), session}}},
         {chrome(true), firefox(false), zoom(true)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PulseCallDetector::activities(c.processes, own), c.expected);
    }
}

struct Received {
    std::vector<CallActivitySnapshot> snapshots;
    std::vector<std::thread::id> threads;

    // The callback keeps a pointer to this object, so a Received has to be declared before the
    // detector and stay in place until the last delivery.
    CallDetector::Receive callback()
    {
        return [this](const CallActivitySnapshot& s) {
            snapshots.push_back(s);
            threads.push_back(std::this_thread::get_id());
        };
    }
};

const std::vector<AudioProcess> zoomCapturing{{2000, true, {exe(2000, "zoom"), session}}};

TEST(PulseCallDetectorTest, SamplesAtOnceThenEverySecondOnTheMainThread)
{
    MainLoopPump pump;
    auto list = std::make_unique<FakeAudioProcessList>(zoomCapturing);
    // Taken before the list moves into the detector, which owns it from then on; the reference is
    // good only while the list exists.
    FakeAudioProcessList& fake = *list;
    // The list given to the constructor answers the first listing and the queued results the next
    // two. A nullopt is a failed listing and must give an unreliable sample, while an empty vector
    // is a successful one that found nothing.
    fake.enqueue(std::nullopt);
    fake.enqueue(std::vector<AudioProcess>{});
    PulseCallDetector detector(std::move(list), pump.clock());
    Received first;
    Received second;
    detector.start(first.callback());
    // A second start must change nothing: its callback stays unused, and neither listings nor
    // timers double.
    detector.start(second.callback());

    ASSERT_TRUE(pump.runUntil([&] { return first.snapshots.size() == 1; }));
    // 1000 is the reading of the pump's clock before the first advance, so the following samples
    // carry 1001 and 1002.
    EXPECT_EQ(first.snapshots[0], (CallActivitySnapshot{1000, {zoom(true)}, true}));
    pump.advance(1s);
    ASSERT_TRUE(pump.runUntil([&] { return first.snapshots.size() == 2; }));
    EXPECT_EQ(first.snapshots[1], (CallActivitySnapshot{1001, {}, false}));
    pump.advance(1s);
    ASSERT_TRUE(pump.runUntil([&] { return first.snapshots.size() == 3; }));
    EXPECT_EQ(first.snapshots[2], (CallActivitySnapshot{1002, {}, true}));

    EXPECT_EQ(fake.listings(), 3);
    // One timer is left, the one for the next sample.
    EXPECT_EQ(pump.clock().armedTimers(), 1u);
    EXPECT_TRUE(second.snapshots.empty());
    // The callbacks must have run on the thread that pumps the main loop, which is this one.
    for (std::thread::id thread : first.threads)
        EXPECT_EQ(thread, std::this_thread::get_id());
}

TEST(PulseCallDetectorTest, ReleaseStopsSamplingButDeliversWhatWasTaken)
{
    MainLoopPump pump;
    auto list = std::make_unique<FakeAudioProcessList>(zoomCapturing);
    const FakeAudioProcessList& fake = *list;
    // Declared outside the block because the delivery comes after the detector has gone.
    Received received;
    {
        PulseCallDetector detector(std::move(list), pump.clock());
        detector.start(received.callback());
        // Wait until the first sample has been handed to the main context, without running it, so the sample is
        // taken but still undelivered when the detector goes. (The listing alone is not enough: a release between
        // the listing and the hand-over rightly drops the sample.)
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!g_main_context_pending(pump.context()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(g_main_context_pending(pump.context()));
        ASSERT_EQ(fake.listings(), 1);
        EXPECT_TRUE(received.snapshots.empty());
    }
    // Releasing the detector disarms its timer, so advancing the clock below can't start another
    // sample.
    EXPECT_EQ(pump.clock().armedTimers(), 0u);
    // The sample was already queued on the main context and is delivered without the detector.
    ASSERT_TRUE(pump.runUntil([&] { return received.snapshots.size() == 1; }));
    pump.advance(5s);
    EXPECT_EQ(received.snapshots.size(), 1u);
}

// A listing that never returns (a process list stuck on something a local process controls) must not keep
// the application from quitting: releasing the detector does not wait for it.
TEST(PulseCallDetectorTest, ReleaseDoesNotWaitForAStuckSample)
{
    // Shared by the test and the blocked list, whichever lasts longer. The mutex guards the three
    // flags, and each change is announced through the one condition variable.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
        bool destroyed = false;
    };
    struct StuckList final : AudioProcessList {
        std::shared_ptr<Gate> gate;
        ~StuckList() override
        {
            // The lock is released at the end of this body, before the gate member lets go of its
            // share, so the mutex still exists when it is unlocked.
            std::lock_guard lock(gate->mutex);
            gate->destroyed = true;
            gate->changed.notify_all();
        }
        std::optional<std::vector<AudioProcess>> processes() override
        {
            std::unique_lock lock(gate->mutex);
            gate->entered = true;
            gate->changed.notify_all();
            // Waiting gives up the mutex, so the test can read entered and set open while this
            // call is stuck.
            gate->changed.wait(lock, [&] { return gate->open; });
            return std::nullopt;
        }
    };
    MainLoopPump pump;
    auto gate = std::make_shared<Gate>();
    auto list = std::make_unique<StuckList>();
    list->gate = gate;
    auto detector = std::make_unique<PulseCallDetector>(std::move(list), pump.clock());
    Received received;
    detector->start(received.callback());
    {
        std::unique_lock lock(gate->mutex);
        // Without this wait the release could come before the sample had begun, and the test would
        // prove nothing.
        ASSERT_TRUE(gate->changed.wait_for(lock, 10s, [&] { return gate->entered; }));
    }
    // Released on another thread, so that a release that blocks shows up as a timeout here instead
    // of hanging the test.
    auto released = std::async(std::launch::async, [&] { detector.reset(); });
    const bool returned = released.wait_for(10s) == std::future_status::ready;
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true; // lets the sample end, in either case
    }
    gate->changed.notify_all();
    // The gate is open by now, so this ends even if the release did wait for the sample.
    released.wait();
    EXPECT_TRUE(returned) << "releasing the detector waited for the stuck sample";
    {
        // The queue cleans up after itself once the sample ends; the clock it used must outlive that.
        std::unique_lock lock(gate->mutex);
        EXPECT_TRUE(gate->changed.wait_for(lock, 10s, [&] { return gate->destroyed; }));
    }
    // Gives a wrongly queued delivery the chance to run before the check.
    pump.runUntilIdle();
    EXPECT_TRUE(received.snapshots.empty()) << "a sample that ends after the release is not delivered";
}

} // namespace
} // namespace pellomar
