// The take store's reads run on a queue of their own: the main thread answers the page while a listing measures
// parts or a pass reads every take, and what changes meanwhile is not listed or sent as it was.

#include "MinutesBridgeTestFixture.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace pellomar::bridgetest {
namespace {

// Measures every part as 2 s. Once armed, the next measurement wakes the test's loop and waits until the test
// releases it (at most 5 s, so a bridge that measures on the main thread fails the test instead of hanging it).
class GatedProbe final : public AudioProbe {
public:
    explicit GatedProbe(GMainContext* loop) : loop_(loop) {}

    double playableDuration(int) const override
    {
        std::unique_lock lock(mutex_);
        if (armed_) {
            armed_ = false;
            held_ = true;
            heldOn_ = std::this_thread::get_id();
            g_main_context_wakeup(loop_);
            released_.wait_for(lock, 5s, [&] { return !held_; });
            held_ = false;
        }
        return 2;
    }
    using AudioProbe::playableDuration;

    void arm()
    {
        std::lock_guard lock(mutex_);
        armed_ = true;
        heldOn_ = {};
    }
    // The thread the armed measurement was held on; none before it began.
    std::optional<std::thread::id> heldOn() const
    {
        std::lock_guard lock(mutex_);
        return heldOn_ == std::thread::id{} ? std::nullopt : std::optional(heldOn_);
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        armed_ = false;
        held_ = false;
        released_.notify_all();
    }

private:
    GMainContext* loop_;
    mutable std::mutex mutex_;
    mutable std::condition_variable released_;
    mutable bool armed_ = false;
    mutable bool held_ = false;
    mutable std::thread::id heldOn_;
};

class MinutesBridgeStoreReadsTest : public MinutesBridgeTest {
protected:
    MinutesBridgeStoreReadsTest()
    {
        bridge = std::make_shared<MinutesBridge>(recorder, gatedStore, uploader, nullptr, operations());
    }
    ~MinutesBridgeStoreReadsTest() override { probe->release(); }

    // Starts a listing and runs the main loop until it holds in the armed measurement.
    Started<Json> heldListing()
    {
        probe->arm();
        auto listing = begin(Request::withoutPayload(Request::Kind::listUnsent));
        EXPECT_TRUE(pump.runUntil([&] { return probe->heldOn().has_value(); }, 10s));
        return listing;
    }
    Json summaryOf(const MinutesTake& take) const { return gatedStore.recover(take.id).summary(); }

    std::shared_ptr<GatedProbe> probe = std::make_shared<GatedProbe>(pump.context());
    MinutesRecordingStore gatedStore{
        {.applicationSupportDirectory = folder / "data", .audioProbe = probe, .clock = &pump.clock()}};
};

TEST_F(MinutesBridgeStoreReadsTest, ListingMeasuresOffTheMainThreadWhileThePageIsAnswered)
{
    const MinutesTake unsent = storedTake({1, 2});
    auto listing = heldListing();
    ASSERT_TRUE(probe->heldOn());
    EXPECT_NE(*probe->heldOn(), std::this_thread::get_id()) << "measured on the main thread";
    EXPECT_FALSE(listing.done());
    EXPECT_EQ(act(Request::withoutPayload(Request::Kind::status)), MinutesSnapshot{}.value());
    EXPECT_FALSE(listing.done());

    probe->release();
    ASSERT_TRUE(pump.runUntil([&] { return listing.done(); }));
    EXPECT_EQ(listing.value(), Json::array({summaryOf(unsent)}));
    EXPECT_EQ(listing.value()[0]["durationSeconds"], 4.0);
}

// The store's reads take their turn on its queue: a pass started while a listing measures waits for it, and
// the main thread goes on meanwhile; then the pass starts the due take's step.
TEST_F(MinutesBridgeStoreReadsTest, PassReadsTheStoreOnItsQueue)
{
    storedTake({1});
    const MinutesTake due = storedTake({2, 3});
    store.writeProgress(record(10s, Destination::append("note-1")), due.id);

    auto listing = heldListing();
    auto passing = pump.start(bridge->startDueContinuations());
    EXPECT_EQ(act(Request::withoutPayload(Request::Kind::status)), MinutesSnapshot{}.value());
    pump.runUntilIdle();
    EXPECT_FALSE(passing.done());

    probe->release();
    ASSERT_TRUE(pump.runUntil([&] { return listing.done() && passing.done(); }));
    EXPECT_EQ(listing.value().size(), 1u) << "the partly sent take is the background's";
    EXPECT_EQ(pump.run(settle(passing.value())), std::vector<std::optional<Result>>{Result::confirmed("rec-2")});
    EXPECT_FALSE(fs::exists(folderOf(due)));
}

// A handed-back take whose page upload ends while the listing reads is read again: its next part was confirmed,
// so it continues in the background and is no longer the page's to send.
TEST_F(MinutesBridgeStoreReadsTest, TakeSentWhileTheListingReadsIsReadAgain)
{
    const MinutesTake unsent = storedTake({1}); // older: measured after the handed-back take is read
    const MinutesTake handedBack = storedTake({2, 3});
    store.writeProgress(record(60s, Destination::visibleFallback()), handedBack.id);
    routes->scriptUpload(Script::stall());
    auto upload = begin(uploadOf(handedBack));
    ASSERT_TRUE(pump.runUntil([&] { return routes->uploads().size() == 1; }));

    auto listing = heldListing();
    routes->resumeStalled();
    ASSERT_TRUE(pump.runUntil([&] { return upload.done(); }));
    EXPECT_EQ(upload.value(), Result::confirmed("rec-1").value());
    EXPECT_EQ(store.progress(handedBack.id)->destination, Destination::separateMinutes(false));

    probe->release();
    ASSERT_TRUE(pump.runUntil([&] { return listing.done(); }));
    EXPECT_EQ(listing.value(), Json::array({summaryOf(unsent)}));
}

// A sign-out that begins while a listing reads: the listing replies nothing, and the sign-out deletes the take.
TEST_F(MinutesBridgeStoreReadsTest, ListingUnderWayWhenASignOutBeginsListsNothing)
{
    const MinutesTake unsent = storedTake({1});
    auto listing = heldListing();
    auto signOut = begin(Request::withoutPayload(Request::Kind::signOut));
    pump.runUntilIdle();
    probe->release();
    ASSERT_TRUE(pump.runUntil([&] { return listing.done() && signOut.done(); }));
    EXPECT_EQ(listing.value(), Json::array());
    EXPECT_EQ(signOut.value(), Json(nullptr));
    EXPECT_FALSE(fs::exists(folderOf(unsent)));
}

} // namespace
} // namespace pellomar::bridgetest
