// Takes sent end to end: the page's upload of part 1, the background continuation of the rest, and what
// refusals leave behind.

#include "MinutesBridgeTestFixture.h"

#include "support/StoreTestFiles.h"

#include <algorithm>

namespace pellomar::bridgetest {
namespace {

std::string queryOf(const MinutesRoutes::Received& received) { return received.query; }

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// With no part left to continue, the confirmation removes the whole folder and clears the take's
// stop event, and no progress record is needed.
TEST_F(MinutesBridgeTest, OnePartTakeIsSentAndItsFolderRemoved)
{
    const MinutesTake take = storedTake({1});
    const Json reply = act(uploadOf(take));
    EXPECT_EQ(reply, (Json{{"ok", true}, {"recording", Json{{"id", "rec-1"}}}}));
    EXPECT_FALSE(fs::exists(folderOf(take)));
    EXPECT_EQ(recorder->clearedEvents, std::vector<std::optional<Uuid>>{take.id});
    const auto uploads = routes->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    // The byte count shows that the whole part reached the server, which the confirmation alone
    // would not.
    EXPECT_EQ(uploads[0].bodyBytes, fs::file_size(templatePart(1)));
    // The take is gone: a second send finds nothing.
    try {
        act(uploadOf(take));
        ADD_FAILURE() << "a removed take was sent again";
    } catch (const CallRecorderRecords::Failure& failure) {
        EXPECT_EQ(failure.kind(), CallRecorderRecords::Failure::Kind::recordingNotFound);
    }
}

// Part 1 goes by the page's request, and its confirmation writes the record that hands the rest to
// the background. Parts 2 and 3 then wait until a poll of rec-1 names the note they are appended
// to.
TEST_F(MinutesBridgeTest, ThreePartTakeWaitsForItsNoteThenAppendsTheRest)
{
    const MinutesTake take = storedTake({1, 2, 3});
    EXPECT_EQ(act(uploadOf(take, "?title=Weekly")), (Json{{"ok", true}, {"recording", Json{{"id", "rec-1"}}}}));
    // Set before the first pass, because an unset recording would be answered with note-1 and the
    // take would not wait.
    routes->setRecording({"A1", "rec-1", std::nullopt, "processing"});

    const auto progress = store.progress(take.id);
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->firstRecordingID, "rec-1");
    EXPECT_EQ(progress->title, "Weekly");
    // The moment of part 1's confirmation is the start from which the poll interval and the day's
    // limit are counted.
    EXPECT_EQ(progress->uploadedAt, pump.clock().now());
    EXPECT_EQ(progress->lastPart, 3);
    EXPECT_EQ(progress->confirmedThrough, 1);
    EXPECT_EQ(progress->destination, Destination::awaitingNote());
    EXPECT_FALSE(progress->postRetry);
    // Part 1 is deleted once the record says it is confirmed, so the parts on disk start at
    // confirmedThrough + 1.
    EXPECT_EQ(partsOf(take), (std::vector<std::int64_t>{2, 3}));
    // It belongs to the background now: the page can neither send nor discard it, nor see it.
    EXPECT_EQ(refusal(uploadOf(take)), ErrorKind::busy);
    EXPECT_EQ(refusal(Request::discard(take.id)), ErrorKind::busy);
    EXPECT_EQ(listUnsent(), Json::array());

    // A step that polls and finds no note ends with the network result, although the server did
    // answer; here it means "try again later".
    EXPECT_EQ(pass(), std::vector<std::optional<Result>>{Result::network()}); // waiting
    pump.clock().advance(59s);
    EXPECT_TRUE(pass().empty()) << "polled again within 60 s";
    pump.clock().advance(1s);
    EXPECT_EQ(pass(), std::vector<std::optional<Result>>{Result::network()}); // waiting again
    // The whole record is compared, so a poll may leave neither a back-off nor a time of its own
    // in it.
    EXPECT_EQ(store.progress(take.id), progress) << "waiting changes nothing";

    routes->setRecording({"A1", "rec-1", "note-1", "done"});
    pump.clock().advance(60s);
    // One step polls, then sends both remaining parts, and its result is that of the last one:
    // parts 2 and 3 are the second and third upload requests, hence rec-3.
    EXPECT_EQ(pass(), std::vector<std::optional<Result>>{Result::confirmed("rec-3")});
    EXPECT_FALSE(fs::exists(folderOf(take)));
    // Two polls without a note and one with it; the pass at 59 s made none.
    EXPECT_EQ(routes->polls().size(), 3u);

    const auto uploads = routes->uploads();
    ASSERT_EQ(uploads.size(), 3u);
    for (int part : {2, 3}) {
        // Parts go in order, one request each, so part 2 is at index 1 and part 3 at index 2.
        const auto& received = uploads[part - 1];
        EXPECT_TRUE(contains(queryOf(received), "clientRecordingId=" + take.clientRecordingId + "-p" + std::to_string(part) +
                                                     "&noteId=note-1"))
            << received.query;
        EXPECT_EQ(received.bodyBytes, fs::file_size(templatePart(part)));
    }
}

// Counts before it waits, so the test can tell that the loop has finished a pass and gone to
// sleep. The counter is taken as a shared pointer by value: the coroutine's frame keeps it alive
// while it is suspended, even after the bridge is gone.
Task<void> countedSleep(std::shared_ptr<int> sleeps, std::chrono::nanoseconds duration, CancellationToken token)
{
    ++*sleeps;
    co_await sleepFor(duration, std::move(token));
}

// Runs the real loop instead of single passes, with its sleep counted. The record is 300 s old,
// inside the first fifteen minutes, so each minute's pass also finds a poll due.
TEST_F(MinutesBridgeTest, LoopPassesAtLaunchThenEveryMinuteWhileTheBridgeLives)
{
    auto sleeps = std::make_shared<int>(0);
    auto ops = operations();
    ops.sleep = [sleeps](std::chrono::nanoseconds duration, CancellationToken token) {
        return countedSleep(sleeps, duration, std::move(token));
    };
    // The operations are handed over at construction, so the counted sleep needs a new bridge in
    // place of the fixture's.
    bridge = std::make_shared<MinutesBridge>(recorder, store, uploader, nullptr, ops);
    const MinutesTake take = storedTake({2, 3});
    store.writeProgress(record(300s), take.id);
    routes->setRecording({"A1", "rec-1", std::nullopt, "processing"});
    const auto polled = [&](std::size_t count) {
        // Waits for the newest poll to be finished and not just received; otherwise the clock
        // could move while the step is still under way.
        return pump.runUntil([&] { auto polls = routes->polls(); return polls.size() == count && polls.back().finished; });
    };

    bridge->resumeContinuations();
    // A second loop would show as a second sleep after the first pass.
    bridge->resumeContinuations(); // one loop only
    ASSERT_TRUE(polled(1));
    pump.runUntilIdle();
    EXPECT_EQ(*sleeps, 1);
    // Moves time through the pump, as there is a sleeping loop to wake; the tests that call `pass`
    // themselves need only set the clock on.
    pump.advance(60s);
    ASSERT_TRUE(polled(2));
    pump.runUntilIdle();
    EXPECT_EQ(*sleeps, 2);

    // Ten more minutes bring no sleep and no poll, so the loop neither keeps the bridge alive nor
    // outlives it.
    bridge.reset();
    pump.advance(600s);
    EXPECT_EQ(*sleeps, 2);
    EXPECT_EQ(routes->polls().size(), 2u);
}

// The interval is chosen by the record's age at the time of the poll. At 899 s the take is still
// under fifteen minutes, so the next poll comes 60 s later even though the 900 s mark passes in
// between; at 959 s it is over, so the following one comes at 1259 s.
TEST_F(MinutesBridgeTest, PollsComeEveryMinuteForFifteenMinutesThenEveryFive)
{
    const MinutesTake take = storedTake({2, 3});
    store.writeProgress(record(899s), take.id);
    routes->setRecording({"A1", "rec-1", std::nullopt, "processing"});
    struct Step {
        std::chrono::seconds advance;
        std::size_t steps;
    };
    // At 899 s a poll and the next in 60 s; at 959 s a poll and the next in 300 s.
    for (const Step step : {Step{0s, 1}, Step{59s, 0}, Step{1s, 1}, Step{299s, 0}, Step{1s, 1}, Step{299s, 0}}) {
        pump.clock().advance(step.advance);
        EXPECT_EQ(pass().size(), step.steps) << step.advance.count();
    }
    EXPECT_EQ(routes->polls().size(), 3u);
}

// After part 1 the next number would be 2, which does not exist, so the take cannot continue by
// itself although part 3 is on disk. Skipping to part 3 would hide the missing audio; it is handed
// back with the file kept instead.
TEST_F(MinutesBridgeTest, GapInThePartNumbersIsTheEnd)
{
    const MinutesTake take = storedTake({1, 3});
    EXPECT_TRUE(act(uploadOf(take))["ok"].get<bool>());
    const auto progress = store.progress(take.id);
    ASSERT_TRUE(progress);
    // lastPart is the highest number found, not the number of parts: two files here, and still 3.
    EXPECT_EQ(progress->lastPart, 3);
    EXPECT_EQ(progress->destination, Destination::visibleFallback());

    // Handed back at once: listed, never due in the background, and the page's send finds nothing to send.
    const Json rows = listUnsent();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["localId"], take.localId());
    EXPECT_EQ(rows[0]["totalBytes"], progress->largestPartBytes);
    EXPECT_TRUE(pass().empty());
    // The send looks for part confirmedThrough + 1 = 2, finds none and replies without a request.
    EXPECT_EQ(act(uploadOf(take)), Result::noAudio().value());
    EXPECT_EQ(routes->uploads().size(), 1u) << "part 3 is never sent";
    EXPECT_EQ(partsOf(take), std::vector<std::int64_t>{3});
}

// A note that is gone must not block the take: the same step sends part 2 again as minutes of its
// own and keeps to that for part 3, with no back-off in between.
TEST_F(MinutesBridgeTest, AppendRefusedWith404GoesOnAsSeparateMinutes)
{
    const MinutesTake take = storedTake({1, 2, 3});
    ASSERT_TRUE(act(uploadOf(take, "?title=Weekly"))["ok"].get<bool>());
    routes->scriptUpload(Script::respond(StandIn::Reply::json(404, R"({"error":"no such note"})")));

    EXPECT_EQ(pass(), std::vector<std::optional<Result>>{Result::confirmed("rec-4")}); // the fourth request
    EXPECT_FALSE(fs::exists(folderOf(take)));
    const auto uploads = routes->uploads();
    ASSERT_EQ(uploads.size(), 4u);
    const std::string id = take.clientRecordingId;
    EXPECT_TRUE(contains(uploads[1].query, "clientRecordingId=" + id + "-p2&noteId=note-1")) << uploads[1].query;
    EXPECT_TRUE(contains(uploads[2].query, "title=Weekly%20%28part%202%29&")) << uploads[2].query;
    // The separate send has a client recording id ending in -own, so the server cannot take it for
    // the append it refused a moment before.
    EXPECT_TRUE(contains(uploads[2].query, "clientRecordingId=" + id + "-p2-own")) << uploads[2].query;
    EXPECT_TRUE(contains(uploads[3].query, "clientRecordingId=" + id + "-p3-own")) << uploads[3].query;
}

// Each failure in a row doubles the wait, from 60 s up to a limit of 3600 s: after 1920 s it would
// be 3840 s, so the limit applies. A confirmed part starts the series again.
TEST_F(MinutesBridgeTest, ServerFailuresBackOffUpToAnHourThenSucceed)
{
    const MinutesTake take = storedTake({1, 2, 3});
    ASSERT_TRUE(act(uploadOf(take))["ok"].get<bool>());
    const auto unavailable = Script::respond(StandIn::Reply::json(503, "{}"));
    for (int i = 0; i < 7; ++i)
        routes->scriptUpload(unavailable);
    routes->scriptUpload(Script::respond(StandIn::Reply::json(201, R"({"recording":{"id":"rec-2"}})")));
    routes->scriptUpload(unavailable);

    const Result refused = Result::failed("server", 503, "The recording was not confirmed. Try again.");
    for (const double delay : {60, 120, 240, 480, 960, 1'920, 3'600}) {
        const auto attemptAt = pump.clock().now();
        ASSERT_EQ(pass(), std::vector<std::optional<Result>>{refused}) << delay;
        const auto progress = store.progress(take.id);
        ASSERT_TRUE(progress && progress->postRetry);
        // The clock stands still during a pass, so the end of the back-off can be compared exactly
        // with the time taken before it.
        EXPECT_EQ(progress->postRetry->notBefore, attemptAt + std::chrono::seconds(static_cast<int>(delay))) << delay;
        EXPECT_EQ(progress->confirmedThrough, 1);
        pump.clock().advance(std::chrono::seconds(static_cast<int>(delay)) - 1s);
        // One second before the end no step is started at all, so this pass uses up none of the
        // scripted replies.
        EXPECT_TRUE(pass().empty()) << "retried before " << delay << " s";
        pump.clock().advance(1s);
    }
    // The eighth try of part 2 is confirmed; part 3's refusal then starts the back-off at a minute again.
    const auto attemptAt = pump.clock().now();
    EXPECT_EQ(pass(), std::vector<std::optional<Result>>{refused});
    auto progress = store.progress(take.id);
    ASSERT_TRUE(progress && progress->postRetry);
    EXPECT_EQ(progress->confirmedThrough, 2);
    // Part 2 had failed seven times; without the reset at its confirmation part 3 would wait an
    // hour instead of a minute.
    EXPECT_EQ(progress->postRetry->delayIndex, 0);
    EXPECT_EQ(progress->postRetry->notBefore, attemptAt + 60s);
    EXPECT_EQ(partsOf(take), std::vector<std::int64_t>{3});

    pump.clock().advance(60s);
    EXPECT_EQ(pass(), std::vector<std::optional<Result>>{Result::confirmed("rec-11")}); // the eleventh request
    EXPECT_FALSE(fs::exists(folderOf(take)));
    // One for part 1, seven refused and one confirmed for part 2, one refused and one confirmed
    // for part 3.
    EXPECT_EQ(routes->uploads().size(), 11u);
}

// A wall clock set back does not add the lost time to a back-off or a poll interval: each waits no longer than
// its own delay from the first pass that sees the clock.
TEST_F(MinutesBridgeTest, ClockSetBackDelaysRetriesAndPollsByNoMoreThanTheirOwnDelay)
{
    const MinutesTake refused = storedTake({2, 3});
    store.writeProgress(record(10s, Destination::append("note-1")), refused.id);
    const MinutesTake waiting = storedTake({2, 3});
    Progress awaiting = record(10s);
    awaiting.firstRecordingID = "rec-w";
    store.writeProgress(awaiting, waiting.id);
    routes->setRecording({"A1", "rec-w", std::nullopt, "processing"});
    routes->scriptUpload(Script::respond(StandIn::Reply::json(503, "{}")));
    ASSERT_EQ(pass().size(), 2u); // a refusal backs off 60 s; a poll waits 60 s

    // Compared with the stored times alone, both waits would now last two hours and a minute.
    pump.clock().setNow(pump.clock().now() - 2h);
    // This pass is the first to see the earlier clock, so the 60 s of both takes are counted from
    // here.
    EXPECT_TRUE(pass().empty());
    pump.clock().advance(59s);
    EXPECT_TRUE(pass().empty()) << "retried before its back-off";
    pump.clock().advance(1s);
    // Both come due together: one sends parts 2 and 3 and its folder goes, the other makes its
    // second poll.
    EXPECT_EQ(pass().size(), 2u);
    EXPECT_FALSE(fs::exists(folderOf(refused)));
    EXPECT_EQ(routes->polls().size(), 2u);
}

// A 401 or 429 can pass without the take being changed, so it keeps its destination and backs off.
// After a 403 or 400 trying again would not help, so the take goes to the page, with no back-off
// left in its record.
TEST_F(MinutesBridgeTest, RefusalsThatTheOwnerMustActOnHandTheTakeBack)
{
    struct Case {
        int status;
        bool handedBack;
    };
    for (const Case c : {Case{401, false}, Case{429, false}, Case{403, true}, Case{400, true}}) {
        SCOPED_TRACE(c.status);
        const MinutesTake take = storedTake({2, 3});
        store.writeProgress(record(10s, Destination::append("note-1")), take.id);
        routes->scriptUpload(Script::respond(StandIn::Reply::json(c.status, "{}")));
        const auto results = pass();
        ASSERT_EQ(results.size(), 1u);
        ASSERT_TRUE(results[0] && !results[0]->isConfirmed());
        EXPECT_EQ(results[0]->failure().status, c.status);

        const auto progress = store.progress(take.id);
        ASSERT_TRUE(progress);
        EXPECT_EQ(progress->destination, c.handedBack ? Destination::visibleFallback() : Destination::append("note-1"));
        EXPECT_EQ(progress->postRetry.has_value(), !c.handedBack);
        const Json rows = listUnsent();
        // A take that is backing off still belongs to the background and is not listed.
        EXPECT_EQ(rows.size(), c.handedBack ? 1u : 0u);
        // Removed so that the next case's pass has one step and its listing counts one take.
        store.discard(take.id);
    }
}

// Both takes are alice's while bob is signed in. The owner is compared before anything is sent,
// for uploads, polls, listings and discards alike.
TEST_F(MinutesBridgeTest, AnotherOwnersTakeIsNeverSent)
{
    const MinutesTake fresh = storedTake({1, 2});
    const MinutesTake continuing = storedTake({2, 3});
    store.writeProgress(record(10s, Destination::append("note-1")), continuing.id);
    const auto before = store.progress(continuing.id);
    signIn("bob");

    EXPECT_EQ(act(uploadOf(fresh)), Result::auth().value());
    EXPECT_EQ(act(uploadOf(continuing)), Result::auth().value());
    // One result for two takes: the fresh one has no progress record, so a pass leaves it alone,
    // and the continuing one's step ends at the owner check.
    EXPECT_EQ(pass(), std::vector<std::optional<Result>>{Result::auth()});
    EXPECT_EQ(listUnsent(), Json::array());
    EXPECT_EQ(refusal(Request::discard(fresh.id)), ErrorKind::auth);
    EXPECT_TRUE(routes->uploads().empty());
    EXPECT_TRUE(routes->polls().empty());
    // The refusal is not counted as a failed try: the record gets no back-off, so the take can go
    // on once its owner is signed in again.
    EXPECT_EQ(store.progress(continuing.id), before);
    EXPECT_EQ(partsOf(fresh), (std::vector<std::int64_t>{1, 2}));
}

// The limit is 86 400 s after part 1 was confirmed. One second earlier a poll without a note still
// leaves the take waiting; at the limit the same answer hands it back.
TEST_F(MinutesBridgeTest, DayWithoutANoteHandsTheTakeBackToThePage)
{
    const MinutesTake take = storedTake({1, 2, 3});
    ASSERT_TRUE(act(uploadOf(take, "?title=Weekly"))["ok"].get<bool>());
    routes->setRecording({"A1", "rec-1", std::nullopt, "processing"});

    // Polls every five minutes for a day, all waiting, change nothing.
    EXPECT_EQ(pass().size(), 1u);
    pump.clock().advance(86'399s);
    EXPECT_EQ(pass(), std::vector<std::optional<Result>>{Result::network()});
    EXPECT_EQ(store.progress(take.id)->destination, Destination::awaitingNote());
    EXPECT_EQ(listUnsent(), Json::array());

    pump.clock().advance(1s);
    // The last poll was one second ago, yet the take is due: a full day overrides the five-minute
    // interval, and the note gets one last chance before the take is handed back.
    EXPECT_EQ(pass(), std::vector<std::optional<Result>>{Result::network()});
    EXPECT_EQ(store.progress(take.id)->destination, Destination::visibleFallback());
    const Json rows = listUnsent();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["localId"], take.localId());
    pump.clock().advance(60s);
    EXPECT_TRUE(pass().empty()) << "a handed-back take is the page's";

    // The page's send goes as separate minutes; the rest then continues in the background.
    EXPECT_EQ(act(uploadOf(take)), Result::confirmed("rec-2").value());
    auto progress = store.progress(take.id);
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->destination, Destination::separateMinutes(false));
    EXPECT_EQ(progress->confirmedThrough, 2);
    EXPECT_TRUE(contains(routes->uploads().back().query, "-p2-own")) << routes->uploads().back().query;
    EXPECT_EQ(pass(), std::vector<std::optional<Result>>{Result::confirmed("rec-3")});
    EXPECT_FALSE(fs::exists(folderOf(take)));
    // Three polls before the hand-back and none after it, since separate minutes need no note.
    EXPECT_EQ(routes->polls().size(), 3u);
}

// The id has spaces around it. Accepting it would leave a take whose record could not be written,
// so the reply counts as a failure in spite of its 201: parts, stop event and place in the listing
// stay as they were.
TEST_F(MinutesBridgeTest, ConfirmationWhoseIdTheRecordCannotHoldCountsAsUnconfirmed)
{
    const MinutesTake take = storedTake({1, 2});
    routes->scriptUpload(Script::respond(StandIn::Reply::json(201, R"({"recording":{"id":" 42 "}})")));
    // The reply's own status reaches the page.
    EXPECT_EQ(act(uploadOf(take)), (Json{{"ok", false}, {"reason", "server"}, {"status", 201},
                                         {"message", "The recording was not confirmed. Try again."}}));
    EXPECT_FALSE(store.progress(take.id));
    EXPECT_EQ(partsOf(take), (std::vector<std::int64_t>{1, 2}));
    EXPECT_TRUE(recorder->clearedEvents.empty());
    EXPECT_EQ(listUnsent().size(), 1u);

    // The next send is confirmed with a usable id and the take moves on.
    EXPECT_EQ(act(uploadOf(take)), Result::confirmed("rec-2").value());
    ASSERT_TRUE(store.progress(take.id));
    EXPECT_EQ(store.progress(take.id)->firstRecordingID, "rec-2");
    EXPECT_EQ(partsOf(take), std::vector<std::int64_t>{2});
}

// The checks that need no server come first, and each refused take stays on disk. A take still
// being recorded and a project that does not match fail the action; missing audio and a file over
// the limit are replies to the page.
TEST_F(MinutesBridgeTest, PageUploadsThatAreRefusedBeforeAnyRequest)
{
    const MinutesTake recording = storedTake({1});
    recorder->snapshot = MinutesSnapshot(recording, "recording", 3, 100, recording, std::nullopt);
    EXPECT_EQ(refusal(uploadOf(recording)), ErrorKind::busy);

    // The take belongs to B2 and the address names A1; sending it would put the recording into the
    // wrong project.
    const MinutesTake other = storedTake({1}, "alice", "B2");
    EXPECT_EQ(refusal(Request::upload(other.id, endpoint("A1"))), ErrorKind::invalid);

    // Part 1 has no bytes. Part 2 is not sent in its place, because parts go in order.
    const MinutesTake silent = storedTake({-1, 2});
    EXPECT_EQ(act(uploadOf(silent)), Result::noAudio().value());
    const MinutesTake oversized = storedTake({});
    // A sparse file has the size of one byte over the limit without that much being written to the
    // disk.
    writeSparseFile(folderOf(oversized) / segmentName(1), ToolsBridgePolicy::maxRecordingFileBytes + 1);
    EXPECT_EQ(act(uploadOf(oversized)), Result::tooLarge().value());
    EXPECT_TRUE(routes->uploads().empty());
    EXPECT_TRUE(fs::exists(folderOf(silent)));
    EXPECT_TRUE(fs::exists(folderOf(oversized)));
}

// The server has the audio, but the store cannot note it down. The files are the only trace of
// that state, so they stay, and the reply says that the take was not removed.
TEST_F(MinutesBridgeTest, ConfirmedPartThatTheStoreCannotRecordIsNotRemoved)
{
    MinutesRecordingStore::Options options{.applicationSupportDirectory = folder / "data", .applicationID = takeStoreApplicationID, .clock = &pump.clock()};
    // commitProgress fails for a take with parts left, moveConfirmed for one whose last part was
    // confirmed; the two takes below go through one each.
    options.commitProgress = [](const fs::path&, const fs::path&) { throw std::runtime_error("disk full"); };
    options.moveConfirmed = [](const fs::path&, const fs::path&) { throw std::runtime_error("disk full"); };
    // The bridge gets a store that fails, over the same folder; the fixture's own store still
    // reads what is left there.
    bridge = std::make_shared<MinutesBridge>(recorder, MinutesRecordingStore(options), uploader, nullptr, operations());

    // A take of several parts: no record, so part 1 stays to be sent again.
    const MinutesTake several = storedTake({1, 2});
    EXPECT_EQ(act(uploadOf(several)), Result::notRemoved().value());
    EXPECT_FALSE(store.progress(several.id));
    EXPECT_EQ(partsOf(several), (std::vector<std::int64_t>{1, 2}));
    // A take of one part stays, and its stop event with it.
    const MinutesTake one = storedTake({1});
    EXPECT_EQ(act(uploadOf(one)), Result::notRemoved().value());
    EXPECT_EQ(partsOf(one), std::vector<std::int64_t>{1});
    EXPECT_TRUE(recorder->clearedEvents.empty());
    // Both requests did reach the server, so the failures come after the confirmation.
    EXPECT_EQ(routes->uploads().size(), 2u);
}

// The process ends after the server confirmed a part and before its progress record was written (here the
// record's commit fails, which leaves the same files behind): the part goes again, and the server, which knows
// its client recording id, keeps one recording of it.
TEST_F(MinutesBridgeTest, PartSentAgainAfterItsRecordWasLostLeavesOneRecording)
{
    auto loseNextRecord = std::make_shared<bool>(false);
    MinutesRecordingStore::Options options{.applicationSupportDirectory = folder / "data", .applicationID = takeStoreApplicationID, .clock = &pump.clock()};
    options.commitProgress = [loseNextRecord](const fs::path& from, const fs::path& to) {
        // The exchange reads the flag and clears it at once, so exactly one commit fails and the
        // retry's records are written.
        if (std::exchange(*loseNextRecord, false))
            throw std::runtime_error("ended before the record was written");
        fs::rename(from, to);
    };
    bridge = std::make_shared<MinutesBridge>(recorder, MinutesRecordingStore(options), uploader, nullptr, operations());
    const MinutesTake take = storedTake({2, 3});
    // Written through the fixture's store, which has the usual commit, and before the flag is set,
    // so the lost record is the one for part 2.
    store.writeProgress(record(10s, Destination::append("note-1")), take.id);

    *loseNextRecord = true;
    // The step stops at part 2. Going on to part 3 without a record would leave the store unable
    // to tell which parts the server has.
    EXPECT_EQ(pass(), std::vector<std::optional<Result>>{Result::notRemoved()});
    EXPECT_EQ(store.progress(take.id)->confirmedThrough, 1);
    // Runs at the same clock time, so a lost record brings no back-off. Part 2 goes again as the
    // second request and part 3 as the third, hence rec-3.
    EXPECT_EQ(pass(), std::vector<std::optional<Result>>{Result::confirmed("rec-3")});
    EXPECT_FALSE(fs::exists(folderOf(take)));

    EXPECT_EQ(routes->uploads().size(), 3u);
    const auto recordings = routes->recordings();
    ASSERT_EQ(recordings.size(), 2u) << "part 2 was recorded twice";
    // The recording keeps the id from the first request; the repeated one added nothing.
    EXPECT_EQ(recordings[0].id, "rec-1");
    EXPECT_EQ(recordings[0].clientRecordingID, take.clientRecordingId + "-p2");
    EXPECT_EQ(recordings[1].clientRecordingID, take.clientRecordingId + "-p3");
}

// Hundreds of takes that waited a day for their notes: a listing polls only a few of them; one pass polls all the
// others, never more than a few at a time, each next one as soon as one before it has ended.
TEST_F(MinutesBridgeTest, FewStepsRunAtOnceAndTheNextStartsAsOneEnds)
{
    // Well above twice the cap, so steps are still waiting after the listing's and the first
    // pass's are used up.
    constexpr std::size_t takeCount = 300;
    constexpr std::size_t cap = MinutesBridge::maxStepsInFlight;
    routes->setRecording({"A1", "rec-1", std::nullopt, "processing"});
    std::vector<MinutesTake> takes;
    for (std::size_t i = 0; i < takeCount; ++i) {
        // No parts are needed: at 25 h without a note a step polls and hands the take back without
        // sending.
        takes.push_back(storedTake({}));
        store.writeProgress(record(25h), takes.back().id);
    }
    // Each poll still finds no note, so the take is handed back to the page.
    EXPECT_EQ(listUnsent().size(), cap);
    EXPECT_EQ(routes->polls().size(), cap);

    // The first steps' polls get no answer until the test lets them go on.
    for (std::size_t i = 0; i < cap; ++i)
        routes->scriptPoll(Script::stall());
    auto first = pump.run(bridge->startDueContinuations());
    // The pass returns the steps it could start, not all that are due. The rest are started later
    // without another pass.
    EXPECT_EQ(first.size(), cap);
    ASSERT_TRUE(pump.runUntil([&] { return routes->polls().size() == 2 * cap; }));
    pump.runUntilIdle();
    EXPECT_EQ(routes->polls().size(), 2 * cap) << "started more while the first ones run";
    // With every place taken a second pass starts nothing, and it does not start a running take
    // twice.
    EXPECT_TRUE(pump.run(bridge->startDueContinuations()).empty());

    routes->resumeStalled();
    const auto allPolled = [&] {
        const auto polls = routes->polls();
        return polls.size() == takeCount && std::all_of(polls.begin(), polls.end(), [](const auto& poll) { return poll.finished; });
    };
    ASSERT_TRUE(pump.runUntil(allPolled, 120s)) << routes->polls().size() << " polls";
    // A poll is finished at the server before its step has written the record, so the records need
    // a wait of their own.
    ASSERT_TRUE(pump.runUntil([&] {
        return std::all_of(takes.begin(), takes.end(), [&](const MinutesTake& take) { return store.progress(take.id)->destination == Destination::visibleFallback(); });
    }));
    EXPECT_LE(routes->peakOpenExchanges(), cap);
    // Now every take is handed back, so one listing shows them all, the cap notwithstanding.
    EXPECT_EQ(listUnsent().size(), takeCount);
}

// After a day a listing polls before it decides. No note hands the take to the page and lists it;
// a note that came late makes it an append, which the background will send, so it is not shown.
TEST_F(MinutesBridgeTest, ListingPollsATakeThatWaitedADayAndListsItOnlyWhenHandedBack)
{
    struct Case {
        std::optional<std::string> note;
        Destination after;
        std::size_t listed;
    };
    for (const Case& c : {Case{std::nullopt, Destination::visibleFallback(), 1}, Case{"note_1", Destination::append("note_1"), 0}}) {
        const MinutesTake take = storedTake({2, 3});
        store.writeProgress(record(25h), take.id);
        routes->setRecording({"A1", "rec-1", c.note, c.note ? "done" : "processing"});
        EXPECT_EQ(listUnsent().size(), c.listed);
        EXPECT_EQ(store.progress(take.id)->destination, c.after);
        // Keeps the first case's handed-back take out of the second case's listing, which expects
        // no rows.
        store.discard(take.id);
    }
    EXPECT_EQ(routes->polls().size(), 2u);
    EXPECT_TRUE(routes->uploads().empty()) << "a listing sends nothing";
}

} // namespace
} // namespace pellomar::bridgetest
