// The page's Minutes actions, their busy rules and how they interleave with uploads, and the call-prompt send.

#include "MinutesBridgeTestFixture.h"

#include "base/async/Continuation.h"
#include "base/async/Errors.h"
#include "support/FakeAudioSources.h"
#include "support/StoreTestFiles.h"

namespace pellomar::bridgetest {
namespace {

using Mode = ToolsBridgePolicy::RecordingMode;

// A start operation the test releases by hand, as a consent sheet would be answered.
struct StartGate {
    // Set when gatedStart suspends, not when the gate is made, so a test has to pump until idle
    // before resuming it. Each new start overwrites it, which lets one gate serve several starts
    // one after another but not two waiting together.
    Continuation<bool> answer;
    // Counted on entry, before the wait for an answer, so a start that is still pending or later
    // declined counts too.
    int runs = 0;
};

// Runs in three steps: count the run, suspend until the test answers, then make the take and hand
// it to the recorder. The shared pointers are taken by value so that the coroutine frame keeps the
// gate and the recorder alive while it is suspended.
Task<MinutesBridge::Status> gatedStart(std::shared_ptr<StartGate> gate, std::shared_ptr<FakeRecording> recorder,
                                       Mode mode, MinutesBridge::MakeTake make)
{
    ++gate->runs;
    // GCC 12 destroys a lambda temporary of a co_await expression twice: it must own nothing.
    StartGate* held = gate.get();
    // The raw pointer stays valid across the suspension because the gate parameter lives in this
    // coroutine's frame.
    const bool approved = co_await withContinuation<bool>([held](Continuation<bool> c) { held->answer = c; });
    if (!approved)
        throw std::runtime_error("Recording was not started at the Mac.");
    // Reached only after approval. Calling make before the answer would create a take even for a
    // declined start.
    MinutesTake take = co_await make();
    co_return co_await recorder->start(mode, take);
}

// Passing std::nullopt sends a request with no meeting date, while calling it with no argument
// uses the fixed one.
Request startRequest(std::optional<std::string> date = "2024-07-01")
{
    return Request::start({"A1", std::nullopt, std::move(date)});
}

TEST_F(MinutesBridgeTest, SecondStartWhileOneIsStartingIsBusy)
{
    auto gate = std::make_shared<StartGate>();
    const MinutesBridge::StartOperation start = [gate, r = recorder](Mode mode, MinutesBridge::MakeTake make) {
        return gatedStart(gate, r, mode, std::move(make));
    };
    // Started without waiting for its result, since it cannot finish until the gate is answered.
    // Pumping until idle then brings it to the suspension point.
    auto first = begin(startRequest(), start);
    pump.runUntilIdle();
    ASSERT_EQ(gate->runs, 1);
    EXPECT_TRUE(bridge->hasStartInProgress());
    // The same operation is passed again, so the run count staying at 1 shows the refusal came
    // before the operation was called.
    EXPECT_EQ(refusal(startRequest(), start), ErrorKind::busy);
    EXPECT_EQ(gate->runs, 1);

    gate->answer.resume(true);
    ASSERT_TRUE(pump.runUntil([&] { return first.done(); }));
    ASSERT_EQ(recorder->starts.size(), 1u);
    const auto& [mode, take] = recorder->starts[0];
    EXPECT_EQ(mode, Mode::microphone);
    EXPECT_EQ(take.owner, ownerOf("alice"));
    // The page's reply is the identity of the very take the recorder was given, not a separately
    // built value.
    EXPECT_EQ(first.value(), take.identity());
    EXPECT_EQ(first.value()["meetingDate"], "2024-07-01");
    EXPECT_TRUE(fs::exists(folderOf(take)));
    EXPECT_FALSE(bridge->hasStartInProgress());

    // Once it has ended, declined this time, a start is accepted again, and call audio follows the test.
    recorder->snapshot = MinutesSnapshot{};
    callAudio = true;
    auto declined = begin(startRequest(), start);
    pump.runUntilIdle();
    gate->answer.resume(false);
    ASSERT_TRUE(pump.runUntil([&] { return declined.done(); }));
    EXPECT_THROW(declined.value(), std::runtime_error);
    EXPECT_EQ(recorder->starts.size(), 1u) << "a declined start makes no take";
    EXPECT_FALSE(bridge->hasStartInProgress());

    // Follows the declined start to show that a failure also ends the busy state, and leaves out
    // the date.
    auto accepted = begin(startRequest(std::nullopt), start);
    pump.runUntilIdle();
    gate->answer.resume(true);
    ASSERT_TRUE(pump.runUntil([&] { return accepted.done(); }));
    ASSERT_EQ(recorder->starts.size(), 2u);
    EXPECT_EQ(recorder->starts[1].first, Mode::callAudio);
    EXPECT_EQ(accepted.value()["localId"], recorder->starts[1].second.localId());
}

// The same sequence as gatedStart without the wait, for tests where the answer does not matter.
Task<MinutesBridge::Status> approvedStart(std::shared_ptr<FakeRecording> recorder, Mode mode, MinutesBridge::MakeTake make)
{
    MinutesTake take = co_await make();
    co_return co_await recorder->start(mode, take);
}

// Call audio needs a source that exists, is supported and is allowed. With a supported source that
// is not allowed, for example, the recorder must be started with the microphone instead.
TEST_F(MinutesBridgeTest, CallAudioExactlyWhenTheSystemAudioPreflightPasses)
{
    struct Case {
        // When source is false the bridge gets a null pointer, so the other two flags have no
        // effect in that case.
        bool source, supported, allowed;
        Mode expected;
    };
    const MinutesBridge::StartOperation start = [r = recorder](Mode mode, MinutesBridge::MakeTake make) {
        return approvedStart(r, mode, std::move(make));
    };
    for (const Case c : {Case{true, true, true, Mode::callAudio}, Case{true, true, false, Mode::microphone},
                         Case{true, false, true, Mode::microphone}, Case{false, false, false, Mode::microphone}}) {
        auto source = std::make_shared<FakeSystemAudioSource>();
        source->supported = c.supported;
        source->allowed = c.allowed;
        auto ops = operations();
        ops.canCaptureSystemAudio = {}; // the default: the source's preflight
        // The source and the operations are constructor arguments, so each case needs a bridge of
        // its own.
        bridge = std::make_shared<MinutesBridge>(recorder, store, uploader, c.source ? source : nullptr, ops);
        recorder->snapshot = MinutesSnapshot{};
        act(startRequest(), start);
        EXPECT_EQ(recorder->starts.back().first, c.expected) << c.source << c.supported << c.allowed;
    }
}

TEST_F(MinutesBridgeTest, StartsThatMakeNoTakeOrHaveNoOwnerFail)
{
    int runs = 0;
    // A start operation that answers normally but never calls make. The bridge must turn this into
    // an invalid error rather than pass the empty status on.
    const MinutesBridge::StartOperation withoutTake = [&runs](Mode, MinutesBridge::MakeTake) -> Task<MinutesBridge::Status> {
        ++runs;
        // The outer lambda is a plain function that counts and returns a task. The inner coroutine
        // captures nothing, so its frame does not depend on a lambda object that may already be
        // gone.
        return [](Mode) -> Task<MinutesBridge::Status> { co_return MinutesBridge::Status{}; }(Mode::microphone);
    };
    EXPECT_EQ(refusal(startRequest(), withoutTake), ErrorKind::invalid);
    EXPECT_EQ(runs, 1);
    // With no cookies there is no owner, and the same request now fails with auth instead of
    // invalid.
    cookies->set({});
    EXPECT_EQ(refusal(startRequest(), withoutTake), ErrorKind::auth);
    EXPECT_EQ(runs, 1) << "refused before the start operation runs";
    EXPECT_EQ(refusal(Request::callPromptContext({true, {}})), ErrorKind::invalid);
}

// Sets up four stored takes, one stalled upload and one start waiting at its gate, then signs out.
// Of alice's takes, the one with a default progress record survives, while the one handed back to
// the page and the one being uploaded are deleted.
TEST_F(MinutesBridgeTest, SignOutCancelsWorkDeletesVisibleTakesAndKeepsContinuingOnes)
{
    const MinutesTake continuing = storedTake({2, 3});
    store.writeProgress(record(600s), continuing.id);
    const MinutesTake handedBack = storedTake({2, 3});
    store.writeProgress(record(600s, Destination::visibleFallback()), handedBack.id);
    const MinutesTake bobs = storedTake({1}, "bob");
    const MinutesTake uploading = storedTake({1, 2});

    routes->scriptUpload(Script::stall());
    auto upload = begin(uploadOf(uploading));
    // The sign-out must meet an upload that has reached the server, so wait for the request to
    // arrive first.
    ASSERT_TRUE(pump.runUntil([&] { return routes->uploads().size() == 1; }));
    auto gate = std::make_shared<StartGate>();
    auto start = begin(startRequest(), [gate, r = recorder](Mode mode, MinutesBridge::MakeTake make) {
        return gatedStart(gate, r, mode, std::move(make));
    });
    pump.runUntilIdle();
    ASSERT_EQ(gate->runs, 1);

    auto signOut = begin(Request::withoutPayload(Request::Kind::signOut));
    auto status = begin(Request::withoutPayload(Request::Kind::status)); // runs while the sign-out waits
    ASSERT_TRUE(pump.runUntil([&] { return signOut.done() && upload.done() && status.done(); }));
    EXPECT_EQ(signOut.value(), Json(nullptr));
    EXPECT_THROW(upload.value(), CancelledError);
    try {
        status.value();
        ADD_FAILURE() << "status answered during the sign-out";
    } catch (const MinutesBridgeError& error) {
        EXPECT_EQ(error.kind(), ErrorKind::busy);
    }
    // The approval arrives after the sign-out has finished. The start must still end as cancelled
    // and not begin recording for an owner who has left.
    gate->answer.resume(true);
    ASSERT_TRUE(pump.runUntil([&] { return start.done(); }));
    EXPECT_THROW(start.value(), CancelledError);

    EXPECT_TRUE(fs::exists(folderOf(continuing)));
    EXPECT_TRUE(fs::exists(folderOf(bobs)));
    EXPECT_FALSE(fs::exists(folderOf(handedBack)));
    EXPECT_FALSE(fs::exists(folderOf(uploading)));
    // A sign-out clears events without naming a take, whereas a discard passes the id of its take.
    EXPECT_EQ(recorder->clearedEvents.back(), std::nullopt);
    EXPECT_EQ(act(Request::withoutPayload(Request::Kind::status)), MinutesSnapshot{}.value()) << "busy no more";
}

TEST_F(MinutesBridgeTest, CallPromptSendJoinsTheRunningPageUpload)
{
    const MinutesTake take = storedTake({1});
    routes->scriptUpload(Script::stall());
    auto page = begin(uploadOf(take));
    ASSERT_TRUE(pump.runUntil([&] { return routes->uploads().size() == 1; }));

    // While it runs, the take can be neither discarded nor sent a second time.
    EXPECT_EQ(refusal(Request::discard(take.id)), ErrorKind::busy);
    EXPECT_EQ(refusal(uploadOf(take)), ErrorKind::busy);
    // Started rather than run to completion, because it waits on the stalled upload that this test
    // releases further down.
    auto prompt = pump.start(bridge->sendForCallPrompt(take.id, endpoint()));
    // The send reads the take on the store's queue before it joins the upload: release the upload only once
    // that read has been answered, or the send would find the take gone.
    waitForStoreReads();
    EXPECT_FALSE(prompt.done());

    routes->resumeStalled();
    ASSERT_TRUE(pump.runUntil([&] { return page.done() && prompt.done(); }));
    EXPECT_EQ(page.value(), Result::confirmed("rec-1").value());
    EXPECT_EQ(prompt.value(), CallPromptDelivery::sent);
    // Still one request after both callers have finished, which shows that the prompt shared the
    // page's upload instead of sending the take again.
    EXPECT_EQ(routes->uploads().size(), 1u);
    EXPECT_FALSE(fs::exists(folderOf(take)));

    // The page's watch reports the send for a minute.
    const Json uploaded = Json::array({Json{{"type", "uploaded"}, {"localId", take.localId()}}});
    const auto watch = [&] { return act(Request::withoutPayload(Request::Kind::watch)); };
    EXPECT_EQ(watch(), uploaded);
    pump.clock().advance(59s);
    EXPECT_EQ(watch(), uploaded);
    // Checked at 59 seconds, while the event is still live, so the empty list is due to the change
    // of owner and not to expiry.
    signIn("bob");
    EXPECT_EQ(watch(), Json::array());
    signIn("alice");
    // 59 s + 1 s makes exactly 60 s, and at that point the event is already gone.
    pump.clock().advance(1s);
    EXPECT_EQ(watch(), Json::array());
}

TEST_F(MinutesBridgeTest, CallPromptDeliveries)
{
    struct Case {
        const char* what;
        // Part numbers; a negative one stores that part empty, so {1, -2, 3} has nothing in part
        // 2.
        std::vector<std::int64_t> parts;
        std::optional<Script> reply;
        CallPromptDelivery expected;
    };
    const Case cases[] = {
        {"three parts", {1, 2, 3}, std::nullopt, CallPromptDelivery::partlySent},
        {"part 2 empty", {1, -2, 3}, std::nullopt, CallPromptDelivery::partlyNeedsSend},
        {"refused", {1}, Script::respond(StandIn::Reply::json(503, "{}")), CallPromptDelivery::unsent},
    };
    // Kept across the cases on purpose. The refused case expects the watch to go on naming the
    // take sent before it, so it cannot come first: there would be no id to compare with.
    std::optional<Uuid> lastSent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MinutesTake take = storedTake(c.parts);
        if (c.reply)
            routes->scriptUpload(*c.reply);
        EXPECT_EQ(pump.run(bridge->sendForCallPrompt(take.id, endpoint())), c.expected);
        if (c.expected != CallPromptDelivery::unsent)
            lastSent = take.id;
        // The watch names the last confirmed send only.
        const Json events = act(Request::withoutPayload(Request::Kind::watch));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]["localId"], lastSent->lowercased());
    }
    // An id that is not in the store counts as handled already, not as a failure.
    EXPECT_EQ(pump.run(bridge->sendForCallPrompt(Uuid::random(), endpoint())), CallPromptDelivery::alreadyHandled);
    // The take belongs to B2 but the endpoint is for A1, so it must stay unsent.
    const MinutesTake other = storedTake({1}, "alice", "B2");
    EXPECT_EQ(pump.run(bridge->sendForCallPrompt(other.id, endpoint("A1"))), CallPromptDelivery::unsent);
}

TEST_F(MinutesBridgeTest, StatusStopPermissionAndSettings)
{
    const MinutesTake take = storedTake({1});
    recorder->snapshot = MinutesSnapshot(take, "recording", 12, 4'000, take, std::nullopt);
    EXPECT_EQ(act(Request::withoutPayload(Request::Kind::status)), recorder->snapshot.value());

    try {
        // Nothing has been put in recorder->stopped yet. The recorder's own failure type reaches
        // the caller here, not a MinutesBridgeError.
        act(Request::withoutPayload(Request::Kind::stop));
        ADD_FAILURE() << "stopped with nothing recording";
    } catch (const CallRecorderRecords::Failure& failure) {
        EXPECT_EQ(failure.kind(), CallRecorderRecords::Failure::Kind::notRecording);
    }
    recorder->stopped = store.recover(take.id);
    EXPECT_EQ(act(Request::withoutPayload(Request::Kind::stop)), recorder->stopped->stopResult());

    // Five recorder statuses become three replies: restricted is reported as denied, and both
    // prompt and unknown as undetermined.
    const std::pair<const char*, const char*> permissions[] = {
        {"granted", "granted"}, {"denied", "denied"}, {"restricted", "denied"}, {"prompt", "undetermined"}, {"unknown", "undetermined"}};
    for (const auto& [status, reply] : permissions) {
        recorder->nextStatus.microphonePermission = status;
        EXPECT_EQ(act(Request::withoutPayload(Request::Kind::permission)), Json(reply)) << status;
    }
    EXPECT_EQ(act(Request::withoutPayload(Request::Kind::openMicrophoneSettings)), Json(nullptr));
    EXPECT_EQ(settingsOpened, 1);
}

TEST_F(MinutesBridgeTest, UnsentListRows)
{
    // The order of creation matters, since the list is expected newest first: unreadable, then
    // handedBack, then older.
    const MinutesTake older = storedTake({1, 2});
    const MinutesTake handedBack = storedTake({2, 3});
    store.writeProgress(record(60s, Destination::visibleFallback()), handedBack.id);
    const MinutesTake unreadable = storedTake({2});
    // A lone brace is not valid JSON, so the progress of this take cannot be read.
    writeFile(folderOf(unreadable) / "upload-progress.json", "{");
    const MinutesTake held = storedTake({1});
    // The recorder is idle yet still names this take, and that is what keeps it off the list.
    recorder->snapshot = MinutesSnapshot(std::nullopt, "idle", 0, 0, held, std::nullopt);
    storedTake({1}, "bob");

    // A take with unreadable progress is still listed, with zero length and size and marked not
    // playable, so that the page can offer to discard it.
    Json discardOnly = unreadable.details();
    discardOnly["durationSeconds"] = 0.0;
    discardOnly["totalBytes"] = 0;
    discardOnly["playable"] = false;
    Json fallback = handedBack.details();
    fallback["durationSeconds"] = 6.0;
    fallback["totalBytes"] = 8'000;
    // Newest first; the held take and the other owner's are not listed.
    EXPECT_EQ(listUnsent(), Json::array({discardOnly, fallback, store.recover(older.id).summary()}));

    EXPECT_EQ(act(Request::discard(unreadable.id)), Json(nullptr));
    EXPECT_FALSE(fs::exists(folderOf(unreadable)));
    // Without an owner the list is empty rather than an error, unlike a start, which is refused
    // with auth.
    cookies->set({});
    EXPECT_EQ(listUnsent(), Json::array());
}

TEST_F(MinutesBridgeTest, DiscardEndsTheRecordingOfItsTake)
{
    const MinutesTake recording = storedTake({1});
    // The snapshot names the take as recording, as reserved and as stopped, so the discard has to
    // clear the recorder's state as well as the folder.
    recorder->snapshot = MinutesSnapshot(recording, "recording", 3, 100, recording,
                                         MinutesStopped(recording, 100, 3, std::nullopt));
    EXPECT_EQ(act(Request::discard(recording.id)), Json(nullptr));
    EXPECT_FALSE(fs::exists(folderOf(recording)));
    EXPECT_EQ(recorder->discards.back(), recording.id);
    EXPECT_EQ(recorder->clearedEvents.back(), recording.id);
    EXPECT_FALSE(recorder->snapshot.reservedTake);

    // Nothing by that id: nothing deleted, null.
    EXPECT_EQ(act(Request::discard(Uuid::random())), Json(nullptr));
}

} // namespace
} // namespace pellomar::bridgetest
