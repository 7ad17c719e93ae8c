// The take store's reads run on a queue of their own: the main thread answers the page while a listing measures
// parts or a pass reads every take, and what changes meanwhile is not listed or sent as it was.

#include "MinutesBridgeTestFixture.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pellomar::bridgetest {
namespace {

// Measures every part as 2 s. Once armed (for every take, or for the parts of one take's folder), the next such
// measurement wakes the test's loop and waits, holding the store's queue, until the test releases it (at most
// 10 s, so a bridge that measures on the main thread fails the test instead of hanging it).
class GatedProbe final : public AudioProbe {
public:
    explicit GatedProbe(GMainContext* loop) : loop_(loop) {}

    double playableDuration(int fd) const override
    {
        std::unique_lock lock(mutex_);
        if (armed_ && (!folder_ || inFolder(fd, *folder_))) {
            armed_ = false;
            held_ = true;
            ++holds_;
            heldOn_ = std::this_thread::get_id();
            g_main_context_wakeup(loop_);
            released_.wait_for(lock, 10s, [&] { return !held_; });
            held_ = false;
        }
        return 2;
    }
    using AudioProbe::playableDuration;

    void arm(std::optional<fs::path> folder = std::nullopt)
    {
        std::lock_guard lock(mutex_);
        armed_ = true;
        folder_ = folder ? std::optional(fs::weakly_canonical(*folder)) : std::nullopt;
        heldOn_ = {};
    }
    void disarm()
    {
        std::lock_guard lock(mutex_);
        armed_ = false;
    }
    // The thread the last held measurement was held on; none before one began.
    std::optional<std::thread::id> heldOn() const
    {
        std::lock_guard lock(mutex_);
        return heldOn_ == std::thread::id{} ? std::nullopt : std::optional(heldOn_);
    }
    // Measurements held so far, the one held now included.
    int holds() const
    {
        std::lock_guard lock(mutex_);
        return holds_;
    }
    // Lets the held measurement go on; an armed gate stays armed.
    void release()
    {
        std::lock_guard lock(mutex_);
        held_ = false;
        released_.notify_all();
    }

private:
    static bool inFolder(int fd, const fs::path& folder)
    {
        std::error_code error;
        const fs::path file = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
        return !error && file.parent_path() == folder;
    }

    GMainContext* loop_;
    mutable std::mutex mutex_;
    mutable std::condition_variable released_;
    mutable bool armed_ = false;
    mutable bool held_ = false;
    mutable int holds_ = 0;
    mutable std::optional<fs::path> folder_;
    mutable std::thread::id heldOn_;
};

class MinutesBridgeStoreReadsTest : public MinutesBridgeTest {
protected:
    MinutesBridgeStoreReadsTest()
    {
        bridge = std::make_shared<MinutesBridge>(recorder, gatedStore, uploader, nullptr, operations());
    }
    ~MinutesBridgeStoreReadsTest() override
    {
        probe->disarm();
        probe->release();
    }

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
        {.applicationSupportDirectory = folder / "data", .applicationID = takeStoreApplicationID, .audioProbe = probe, .clock = &pump.clock()}};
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

// A step that ends while a pass that read its take before waits for another read. The pass read the record as it
// was while the step ran; the step it starts reads the take again and finds it no longer due. So a take is never
// handed back with an old confirmedThrough (part 2 already on the server and gone from the disk), and no part goes
// again inside its back-off. The reads are held by the test, at the parts of takes of its own.
TEST_F(MinutesBridgeStoreReadsTest, StepEndingWhileAPassWaitsLeavesNoStepOnItsOldRecord)
{
    const MinutesTake unsent = storedTake({1}); // measured by a listing that holds the queue
    struct Case {
        const char* what;
        std::vector<std::int64_t> parts; // the victim's; a number below 0 is an empty part
        std::optional<StandIn::Reply> part2Answer;
        std::int64_t confirmedThrough;
        Destination destination;
        bool backsOff;
    };
    const Case cases[] = {
        {"part 2 confirmed, part 3 unplayable", {2, -3}, std::nullopt, 2, Destination::visibleFallback(), false},
        {"part 2 refused with 503", {2, 3}, StandIn::Reply::json(503, "{}"), 1, Destination::append("note-1"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto sentOf = [&](const MinutesTake& take, std::int64_t part) {
            const std::string id = "clientRecordingId=" + take.clientRecordingId + "-p" + std::to_string(part);
            return [id](const MinutesRoutes::Received& received) { return received.query.find(id) != std::string::npos; };
        };
        const auto uploadsOf = [&](const MinutesTake& take, std::int64_t part) {
            const auto uploads = routes->uploads();
            return std::count_if(uploads.begin(), uploads.end(), sentOf(take, part));
        };
        const auto stalledAtTheServer = [&](const MinutesTake& take) {
            const auto uploads = routes->uploads();
            return std::any_of(uploads.begin(), uploads.end(), [&](const auto& received) {
                return sentOf(take, 2)(received) && received.bodyBytes > 0;
            });
        };

        // The victim's step sends part 2, and the server holds it.
        const MinutesTake victim = storedTake(c.parts);
        store.writeProgress(record(60s, Destination::append("note-1"), 3), victim.id);
        routes->scriptUpload(Script::stallAfter(1, c.part2Answer));
        auto passA = pump.run(bridge->startDueContinuations());
        ASSERT_EQ(passA.size(), 1u);
        ASSERT_TRUE(pump.runUntil([&] { return stalledAtTheServer(victim); }));

        // Two more steps, held at the server too: one will be refused, one will send part 3 after part 2.
        const MinutesTake refused = storedTake({2, 3});
        store.writeProgress(record(60s, Destination::append("note-1"), 3), refused.id);
        routes->scriptUpload(Script::stallAfter(1, StandIn::Reply::json(503, "{}")));
        auto passA2 = pump.run(bridge->startDueContinuations());
        ASSERT_EQ(passA2.size(), 1u);
        ASSERT_TRUE(pump.runUntil([&] { return stalledAtTheServer(refused); }));
        const MinutesTake blocker = storedTake({2, 3});
        store.writeProgress(record(60s, Destination::append("note-1"), 3), blocker.id);
        routes->scriptUpload(Script::stallAfter(1));
        auto passA3 = pump.run(bridge->startDueContinuations());
        ASSERT_EQ(passA3.size(), 1u);
        ASSERT_TRUE(pump.runUntil([&] { return stalledAtTheServer(blocker); }));

        // A listing holds the store's queue; the next pass reads behind it, while the victim's step still runs.
        const int holds = probe->holds();
        probe->arm(folderOf(unsent));
        auto listing = begin(Request::withoutPayload(Request::Kind::listUnsent));
        ASSERT_TRUE(pump.runUntil([&] { return probe->holds() == holds + 1; }));
        auto passB = pump.start(bridge->startDueContinuations());
        pump.runUntilIdle();

        // One step ends meanwhile, so the pass reads that take again; the blocker's next read will hold the queue.
        routes->resumeStalled(sentOf(refused, 2));
        ASSERT_TRUE(pump.runUntil([&] { return store.progress(refused.id)->postRetry.has_value(); }));
        probe->arm(folderOf(blocker));
        routes->resumeStalled(sentOf(blocker, 2));
        ASSERT_TRUE(pump.runUntil([&] { return store.progress(blocker.id)->confirmedThrough == 2; }));
        probe->release();
        ASSERT_TRUE(pump.runUntil([&] { return probe->holds() == holds + 2; }));
        pump.runUntilIdle();
        EXPECT_FALSE(passB.done());

        // The victim's step ends while the pass waits for that read.
        routes->resumeStalled(sentOf(victim, 2));
        ASSERT_TRUE(pump.runUntil([&] {
            const auto progress = store.progress(victim.id);
            return progress->confirmedThrough == 2 || progress->postRetry;
        }));
        const auto answeredAt = pump.clock().now();
        probe->release();
        ASSERT_TRUE(pump.runUntil([&] { return passB.done() && listing.done(); }));
        pump.run(settle(passB.value()));
        pump.run(settle(passA3));
        pump.run(settle(passA2));
        pump.run(settle(passA));

        const auto progress = store.progress(victim.id);
        ASSERT_TRUE(progress);
        EXPECT_EQ(progress->confirmedThrough, c.confirmedThrough);
        EXPECT_EQ(progress->destination, c.destination);
        EXPECT_EQ(progress->postRetry.has_value(), c.backsOff);
        if (c.backsOff) {
            EXPECT_EQ(progress->postRetry->notBefore, answeredAt + 60s);
        }
        EXPECT_EQ(uploadsOf(victim, 2), 1) << "part 2 went again";
        EXPECT_EQ(uploadsOf(victim, 3), 0);
        EXPECT_FALSE(fs::exists(folderOf(blocker)));
    }
}

} // namespace
} // namespace pellomar::bridgetest
