/*
 * Runs a CallRecorder through whole recordings against fake audio sources and a fake clock, but
 * with real files whose length is probed afterwards. A fixture test sets up the fakes, calls
 * make(), starts a recording, delivers frames at 24,000 a second and then checks the status, the
 * Minutes snapshot, the state callbacks and the folders. Calls expected to succeed go through
 * run(); those that fail or must wait are begun with pump.start and examined later. Time on the
 * clock and audio in the file are set apart on purpose, so a test can tell which one a duration
 * came from.
 */
#include "recorder/CallRecorderFixture.h"

#include "platform/AacFileEncoder.h"
#include "platform/AudioProbe.h"
#include "recorder/SessionLatch.h"
#include "support/ThreadNames.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

namespace pellomar {
namespace {

using namespace recordertest;
using namespace std::chrono_literals;

// Three latches go through the possible orders. recordTerminal stores the first reason and answers
// whether the session is committed and not yet tearing down, that is, whether the event hits a
// live recording.
TEST(SessionLatch, OrdersEventsAgainstCommitAndTeardown)
{
    // Events before the commit answer false but are kept, so the commit can still see them:
    // "first" stays although "second" follows.
    SessionLatch early;
    EXPECT_FALSE(early.recordTerminal("first"));
    EXPECT_FALSE(early.recordTerminal("second"));
    EXPECT_EQ(early.failureReason(), "first");
    EXPECT_EQ(early.tryCommit(), "first") << "a reason before the commit prevents it";
    EXPECT_FALSE(early.recordTerminal("third")) << "still not committed";

    // Once committed, events answer true, yet the first reason still wins and is what
    // beginTeardown hands over. After that, events answer false and change nothing.
    SessionLatch committed;
    EXPECT_EQ(committed.tryCommit(), std::nullopt);
    EXPECT_TRUE(committed.recordTerminal("device"));
    EXPECT_TRUE(committed.recordTerminal("later")) << "true for every event until the teardown";
    EXPECT_EQ(committed.failureReason(), "device");
    EXPECT_EQ(committed.beginTeardown(), "device");
    EXPECT_FALSE(committed.recordTerminal("after"));
    EXPECT_EQ(committed.failureReason(), "device");

    // Without any event the teardown gets no reason, and one arriving afterwards is dropped, not
    // stored late.
    SessionLatch quiet;
    EXPECT_EQ(quiet.tryCommit(), std::nullopt);
    EXPECT_EQ(quiet.beginTeardown(), std::nullopt);
    EXPECT_FALSE(quiet.recordTerminal("after"));
    EXPECT_EQ(quiet.failureReason(), std::nullopt) << "nothing is stored once tearing down";
}

// The order of precedence is the latched reason, then the caller's, then the byte limit. The
// second row has all three and yields the device change; the third lacks only the latched one and
// yields "App closed."
TEST(CallRecorder, ResolveInterruptionPrefersTheLatchedReason)
{
    using R = CallRecorder::Resolution;
    const std::optional<std::string> none;
    struct Case {
        std::optional<std::string> latched;
        bool callerInterrupted;
        std::optional<std::string> callerReason;
        bool limit;
        R expected;
    } cases[] = {
        {"Audio input device changed.", false, none, false, {true, "Audio input device changed."}},
        {"Audio input device changed.", true, "App closed.", true, {true, "Audio input device changed."}},
        {none, true, "App closed.", true, {true, "App closed."}},
        {none, false, none, true, {true, "Maximum recording file size reached."}},
        {none, false, none, false, {false, none}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CallRecorder::resolveInterruption(c.latched, c.callerInterrupted, c.callerReason, c.limit),
                  c.expected);
}

using CallRecorderTest = RecorderFixture;

// The full life of one plain recording: idle, started, protected while it runs, stopped, read and
// discarded, with the status compared at each step.
TEST_F(CallRecorderTest, PlainRecordingRunsPublishesAndIsReadBackThenDiscarded)
{
    make();
    microphone->setAuthorization("prompt");
    const CallRecorder::Status idle = run(recorder->status());
    EXPECT_FALSE(idle.isRecording);
    EXPECT_EQ(idle.microphonePermission, "prompt");
    EXPECT_TRUE(idle.supportsCallAudio);
    EXPECT_EQ(idle.dictionary().size(), 4u);

    const CallRecorder::Status started = run(recorder->start(Mode::microphone));
    EXPECT_TRUE(started.isRecording);
    // Must hold before the id is dereferenced below.
    ASSERT_TRUE(started.activeRecordingID);
    EXPECT_EQ(started.activeMode, Mode::microphone);
    // Checked right after the start returns, with no further pumping, so the callback has to come
    // before the answer.
    EXPECT_EQ(stateChanges, std::vector<bool>{true}) << "told before the start answered";
    const Uuid id = *started.activeRecordingID;

    // The recording the recorder holds is neither read nor discarded.
    auto chunkWhileRecording = pump.start(recorder->readChunk({id, 0, 100}));
    pump.runUntil([&] { return chunkWhileRecording.done(); });
    EXPECT_EQ(failureOf(chunkWhileRecording), Kind::alreadyRecording);
    auto discardWhileRecording = pump.start(recorder->discard(id));
    pump.runUntil([&] { return discardWhileRecording.done(); });
    EXPECT_EQ(failureOf(discardWhileRecording), Kind::alreadyRecording);

    // Two seconds pass while one second of audio comes: the stop reports the audio, not the time.
    pump.clock().advance(2s);
    ASSERT_TRUE(microphone->line->deliver(24'000));
    const CallRecorder::CompletedRecording done = run(recorder->stop());
    EXPECT_EQ(done.id, id);
    EXPECT_FALSE(done.interrupted);
    EXPECT_EQ(done.interruptionReason, std::nullopt);
    EXPECT_EQ(stateChanges, (std::vector<bool>{true, false}));
    EXPECT_FALSE(microphone->line->running());

    // The published name is derived from the id alone, so the test can compute the path without
    // asking the recorder.
    const fs::path published = recordings / ToolsBridgePolicy::recordingFileName(id);
    ASSERT_EQ(recordingFiles(), std::vector<fs::path>{published}) << "no staging folder left";
    EXPECT_EQ(done.byteSize, static_cast<std::int64_t>(fs::file_size(published)));
    // AAC stores whole packets, so the length may be off by a small fraction of a second. The
    // reported duration, though, must equal the probed one exactly, as both describe the same
    // file.
    EXPECT_NEAR(AudioProbe::system()->playableDuration(published), 1.0, 0.1);
    EXPECT_DOUBLE_EQ(done.durationSeconds, AudioProbe::system()->playableDuration(published));

    const CallRecorder::Status after = run(recorder->status());
    EXPECT_EQ(after.latestRecording, done);
    // More bytes are asked for than one second of audio takes up, so a single chunk reaches the
    // end.
    const CallRecorder::Chunk chunk = run(recorder->readChunk({id, 0, 524'288}));
    EXPECT_EQ(chunk.totalBytes, done.byteSize);
    EXPECT_TRUE(chunk.eof);

    // Allowed now that the recorder no longer holds the recording. It removes the file and the
    // latest entry together, and the id is unknown from then on.
    run(recorder->discard(id));
    EXPECT_TRUE(recordingFiles().empty());
    EXPECT_EQ(run(recorder->status()).latestRecording, std::nullopt);
    auto again = pump.start(recorder->readChunk({id, 0, 10}));
    pump.runUntil([&] { return again.done(); });
    EXPECT_EQ(failureOf(again), Kind::recordingNotFound);
}

// Each refusal must leave the recorder as if the start had never been asked for: no reservation,
// no error, no folder, no capture and no state callback.
TEST_F(CallRecorderTest, StartRefusalsChangeNothing)
{
    make();
    auto idleStop = pump.start(recorder->stop());
    pump.runUntil([&] { return idleStop.done(); });
    EXPECT_EQ(failureOf(idleStop), Kind::notRecording);
    struct Case {
        const char* name;
        // Brings about the one condition that refuses the start. The end of the loop resets all
        // three conditions whatever the row was, so the rows stay independent.
        std::function<void()> arrange;
        Mode mode;
        Kind expected;
    } cases[] = {
        {"call audio unsupported", [&] { systemAudio->supported = false; }, Mode::callAudio,
         Kind::systemAudioRequiresMacOS13},
        {"quit confirmation", [&] { run(recorder->setQuitConfirmationActive(true)); }, Mode::microphone,
         Kind::quitInProgress},
        {"permission denied", [&] { microphone->grants = false; }, Mode::microphone,
         Kind::microphonePermissionDenied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // Passes a take, since only then is there a reservation and possibly a folder that a
        // refusal could leave behind.
        auto start = pump.start(recorder->start(c.mode, newTake()));
        pump.runUntil([&] { return start.done(); });
        EXPECT_EQ(failureOf(start), c.expected);
        const MinutesSnapshot snapshot = run(recorder->minutesSnapshot());
        EXPECT_EQ(snapshot.reservedTake, std::nullopt);
        EXPECT_EQ(run(recorder->status()).lastError, std::nullopt);
        EXPECT_FALSE(run(recorder->isBusyForCallPrompt()));
        EXPECT_TRUE(takeFolders().empty());
        EXPECT_EQ(microphone->starts(), 0);
        systemAudio->supported = true;
        microphone->grants = true;
        run(recorder->setQuitConfirmationActive(false));
    }
    // The unsupported mode and the quit confirmation are checked before the permission, so the
    // user is not prompted for a start that cannot happen.
    EXPECT_EQ(microphone->accessGate.arrivals(), 1) << "only the denied start asked";
    EXPECT_TRUE(stateChanges.empty());

    // A start while one runs is refused and the running one goes on.
    const Uuid id = *run(recorder->start(Mode::microphone)).activeRecordingID;
    auto second = pump.start(recorder->start(Mode::microphone));
    pump.runUntil([&] { return second.done(); });
    EXPECT_EQ(failureOf(second), Kind::alreadyRecording);
    // The refused start carried no id of its own into the status; the first recording's id is
    // still the active one.
    EXPECT_EQ(run(recorder->status()).activeRecordingID, id);
}

// Follows a take from its reservation to the cleared stop event. The snapshot shows a reserved
// take, a running take and a stopped take in separate fields.
TEST_F(CallRecorderTest, MinutesTakeIsSnapshottedStoppedAndReadBack)
{
    make();
    const MinutesTake take = newTake();
    // During the permission request the take is reserved but not yet reported.
    microphone->accessGate.close();
    auto starting = pump.start(recorder->start(Mode::microphone, take));
    ASSERT_TRUE(waitFor(microphone->accessGate));
    // Taken while the start is held at the permission: the state still reads "idle", yet the
    // recorder counts as busy because the take is reserved.
    MinutesSnapshot snapshot = run(recorder->minutesSnapshot());
    EXPECT_EQ(snapshot.take, std::nullopt);
    EXPECT_EQ(snapshot.state, "idle");
    EXPECT_EQ(snapshot.reservedTake, take);
    EXPECT_TRUE(run(recorder->isBusyForCallPrompt()));
    microphone->accessGate.open();
    pump.runUntil([&] { return starting.done(); });
    EXPECT_EQ(starting.value().activeRecordingID, take.id) << "a take records under its own id";

    // Two seconds of audio against three on the clock: the running snapshot reports 3.0 from the
    // clock, while the saved take reports about 2.0 from its file.
    ASSERT_TRUE(microphone->line->deliver(48'000));
    pump.clock().advance(3s);
    snapshot = run(recorder->minutesSnapshot());
    EXPECT_EQ(snapshot.take, take);
    EXPECT_EQ(snapshot.state, "recording");
    EXPECT_DOUBLE_EQ(snapshot.duration, 3.0);

    // An id that is not the running take's is refused and does not stop the take. No id at all, as
    // below, means whichever take is running.
    auto wrong = pump.start(recorder->stopMinutes(Uuid::random()));
    pump.runUntil([&] { return wrong.done(); });
    EXPECT_EQ(failureOf(wrong), Kind::notRecording);
    EXPECT_TRUE(run(recorder->status()).isRecording);

    const MinutesSavedTake saved = run(recorder->stopMinutes(std::nullopt));
    EXPECT_EQ(saved.take, take);
    ASSERT_EQ(saved.segments.size(), 1u);
    EXPECT_TRUE(saved.playable());
    EXPECT_NEAR(saved.duration(), 2.0, 0.1);
    EXPECT_EQ(stateChanges, (std::vector<bool>{true, false}));

    snapshot = run(recorder->minutesSnapshot());
    EXPECT_EQ(snapshot.state, "idle");
    EXPECT_EQ(snapshot.reservedTake, std::nullopt);
    // The stop is kept as an event in the snapshot until clearMinutesEvent is called with that
    // take's id. An ordinary stop has no reason.
    ASSERT_TRUE(snapshot.stopped);
    EXPECT_EQ(snapshot.stopped->reason(), std::nullopt);
    EXPECT_EQ(snapshot.stopped->bytes(), saved.bytes());
    EXPECT_EQ(run(recorder->status()).latestRecording, std::nullopt) << "Minutes stops leave the latest alone";

    run(recorder->clearMinutesEvent(Uuid::random()));
    EXPECT_TRUE(run(recorder->minutesSnapshot()).stopped) << "another take's id clears nothing";
    run(recorder->clearMinutesEvent(take.id));
    EXPECT_FALSE(run(recorder->minutesSnapshot()).stopped);
}

// A start directly followed by a stop, with no frames delivered, leaves a part without audio.
TEST_F(CallRecorderTest, MinutesTakeWithOnlyAnEmptyPartEndsAsEncodeError)
{
    make();
    const MinutesTake take = newTake();
    run(recorder->start(Mode::microphone, take));
    // The call itself succeeds. The failure shows in playable(), in the event's reason and in the
    // last error, so a caller must look there.
    const MinutesSavedTake saved = run(recorder->stopMinutes(take.id));
    EXPECT_FALSE(saved.playable());
    const MinutesSnapshot snapshot = run(recorder->minutesSnapshot());
    ASSERT_TRUE(snapshot.stopped);
    EXPECT_EQ(snapshot.stopped->reason(), "encode_error");
    EXPECT_EQ(run(recorder->status()).lastError, std::string(Failure::sentence(Kind::writeFailed)))
        << "the empty last part is a write error";
    EXPECT_EQ(takeFolders().size(), 1u) << "a Minutes stop never deletes the take";
}

TEST_F(CallRecorderTest, PlainRecordingAtTheByteLimitIsPublishedAsInterruptedWithItsAudio)
{
    // Has to be set before make() and the start, which create the writer. The limit passed in is
    // ignored in favour of a much smaller one, 532,288 bytes, so that the test reaches it with
    // little audio.
    makeWriter = [](const fs::path& file, bool mix, std::int64_t, AudioCaptureWriter::EventHandler onEvent) {
        return AudioCaptureWriter::makeWriter(file, mix, 524'288 + 8'000, std::move(onEvent));
    };
    make();
    run(recorder->start(Mode::microphone));
    // Silence-like tone encodes small; keep delivering until the writer gives up and the recorder finalizes.
    for (int i = 0; i < 400 && run(recorder->isBusyForCallPrompt()); ++i) {
        // One second of audio a round, at most 400 of them. The loop ends early when the recorder
        // is no longer busy; the short sleep gives the writer's thread time to encode.
        microphone->line->deliver(24'000);
        std::this_thread::sleep_for(2ms);
    }
    // The recorder ends the recording on its own, with no stop call whose result could be awaited.
    ASSERT_TRUE(waitUntilIdle());
    const CallRecorder::Status status = run(recorder->status());
    ASSERT_TRUE(status.latestRecording);
    EXPECT_TRUE(status.latestRecording->interrupted);
    // Nothing was latched and no caller interrupted, so the limit's sentence is the one left, as
    // in the fourth row of the ResolveInterruption test.
    EXPECT_EQ(status.latestRecording->interruptionReason, "Maximum recording file size reached.");
    const fs::path published = recordings / ToolsBridgePolicy::recordingFileName(status.latestRecording->id);
    // Reaching the limit must not cost the audio that was already written.
    EXPECT_GT(AudioProbe::system()->playableDuration(published), 1.0);
    EXPECT_EQ(stateChanges, (std::vector<bool>{true, false}));
}

// The real encoder until `failAfter` writes, then a disk error.
struct FailingFile final : AudioCaptureWriter::AudioFile {
    // The real encoder's file, owned here. It must be set before the object is handed over, as
    // every call is passed on to it.
    std::unique_ptr<AudioCaptureWriter::AudioFile> inner;
    // Counts calls of write, not frames.
    int writesLeft = 3;
    AudioCaptureWriter::PCMFormat processingFormat() const override { return inner->processingFormat(); }
    std::int64_t framesPerPacket() const override { return inner->framesPerPacket(); }
    void write(std::span<const float* const> channels, std::int64_t frames) override
    {
        // Tests the old value, then lowers it. From 3, the first three calls pass and the fourth
        // throws; the count then stays below zero, so later calls throw too. From 0, the very
        // first call throws.
        if (writesLeft-- <= 0)
            throw std::runtime_error("disk full");
        inner->write(channels, frames);
    }
    // Closing still works after a failed write, so the part written before the error can be
    // completed.
    void close() override { inner->close(); }
};

// A disk error keeps the audio written before it, published as interrupted with the disk's reason; only a file
// that holds no audio at all is given up.
TEST_F(CallRecorderTest, WriteErrorKeepsWhatWasWrittenAndSaysSo)
{
    // 0 gives a file without any audio, 3 a file with some. These are the two outcomes to tell
    // apart.
    for (const int goodWrites : {0, 3}) {
        SCOPED_TRACE(goodWrites);
        stateChanges.clear();
        // Captured by value because the function is kept in the fixture, beyond the statement that
        // creates it.
        makeWriter = [goodWrites](const fs::path& file, bool mix, std::int64_t maxBytes,
                                  AudioCaptureWriter::EventHandler onEvent) {
            // The opener wraps the default file, so everything but the failing write is what the
            // recorder normally uses.
            const auto opener = [goodWrites](const fs::path& url, const AudioCaptureWriter::Format& format) {
                auto failing = std::make_unique<FailingFile>();
                failing->inner = AudioCaptureWriter::openDefaultPartFile(url, format);
                failing->writesLeft = goodWrites;
                return failing;
            };
            return std::make_shared<AudioCaptureWriter>(file, mix, maxBytes, AudioCaptureWriter::recordingFormat,
                                                        opener, std::move(onEvent));
        };
        make();
        run(recorder->start(Mode::microphone));
        // Deliveries stop as soon as the error has ended the recording. The loop's upper bound is
        // 20 seconds of audio, far beyond the allowed writes.
        for (int i = 0; i < 20 && run(recorder->isBusyForCallPrompt()); ++i) {
            microphone->line->deliver(24'000);
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(waitUntilIdle());
        const CallRecorder::Status status = run(recorder->status());
        // The general sentence is reported, not the exception's own "disk full".
        EXPECT_EQ(status.lastError, "Audio recording couldn’t be saved to disk.");
        EXPECT_EQ(stateChanges, (std::vector<bool>{true, false})) << "false also after a failed end";
        // With nothing written there is nothing to publish: the error remains, but no recording
        // and no file.
        if (goodWrites == 0) {
            EXPECT_EQ(status.latestRecording, std::nullopt);
            EXPECT_TRUE(recordingFiles().empty()) << "neither the published file nor the staging folder";
            continue;
        }
        ASSERT_TRUE(status.latestRecording);
        EXPECT_TRUE(status.latestRecording->interrupted);
        EXPECT_EQ(status.latestRecording->interruptionReason, "Audio recording couldn’t be saved to disk.");
        const fs::path published = recordings / ToolsBridgePolicy::recordingFileName(status.latestRecording->id);
        EXPECT_EQ(recordingFiles(), std::vector<fs::path>{published}) << "published, nothing left staged";
        const double kept = AudioProbe::system()->playableDuration(published);
        // Only a lower bound, enough to prove that the audio before the error survived. The exact
        // length comes from the file on the next line.
        EXPECT_GT(kept, 0.2);
        EXPECT_DOUBLE_EQ(status.latestRecording->durationSeconds, kept) << "the audio kept, not the wall time";
        // The recorder goes first, so that it no longer uses the folder when it is removed.
        recorder.reset();
        fs::remove_all(recordings);
    }
}

// What a process that ended while recording leaves: a file with whole fragments, then a torn one.
void recordUnfinished(const fs::path& file, double seconds, bool close)
{
    auto encoder = AacFileEncoder::open(file, {});
    // 2,400 frames are a tenth of a second and hold 440 / 10 = 44 whole waves, so the repeated
    // block joins up without a jump.
    std::vector<float> tone(2'400);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(i) / 24'000));
    const float* channels[1] = {tone.data()};
    // Ten blocks a second: 7 seconds make 70 blocks, or 168,000 frames.
    for (int block = 0; block < static_cast<int>(seconds * 10); ++block)
        encoder->write(channels, static_cast<std::int64_t>(tone.size()));
    if (close) {
        encoder->close();
        return;
    }
    // Dropped without close(), so the file is never completed, as when a process dies.
    encoder.reset();
    std::ofstream torn(file, std::ios::binary | std::ios::app);
    // The start of a movie fragment whose content never follows, so recovery has to cut it off.
    // The length is given explicitly because the literal contains zero bytes, which would end a C
    // string early.
    torn.write("\0\0\x10\0moof\0\0\0\0", 12);
}

// Builds by hand, before any recorder exists, what a dead process leaves on disk, then checks what
// a launch makes of it, both for a plain recording and for a take in parts.
TEST_F(CallRecorderTest, LaunchRecoversWhatAProcessThatEndedLeftRecording)
{
    // A plain call-audio recording, staged and never finished.
    const RecordingStore store(recordings);
    const Uuid plainID = Uuid::random();
    const RecordingStore::StagedRecording staged = store.createStagedRecording(plainID);
    recordUnfinished(staged.fileURL, 7, false);
    // Written next to the staged file, because the audio alone does not say which mode it was
    // recorded in; recovery reads it back, as the mode check below shows.
    store.noteMode(staged, Mode::callAudio);
    // A take whose second part was being written, and whose third had just been reserved.
    const MinutesTake take = newTake();
    const fs::path first = takes->create(take);
    // The first part is properly closed, so it must come back whole. The second is torn like the
    // plain recording.
    recordUnfinished(first, 3, true);
    const fs::path second = MinutesRecordingStore::reserveSegment(2, first.parent_path());
    recordUnfinished(second, 5, false);
    // Only reserved and never written, so this part holds no audio and must not count as a
    // segment.
    MinutesRecordingStore::reserveSegment(3, first.parent_path());

    make();
    // Finishes the leftover plain recording and offers it as the latest, marked interrupted, just
    // as a shutdown would have done.
    run(recorder->pruneOnLaunch());

    const CallRecorder::Status status = run(recorder->status());
    ASSERT_TRUE(status.latestRecording);
    EXPECT_EQ(status.latestRecording->id, plainID);
    EXPECT_EQ(status.latestRecording->mode, Mode::callAudio);
    EXPECT_TRUE(status.latestRecording->interrupted);
    EXPECT_EQ(status.latestRecording->interruptionReason, "App closed.");
    const fs::path published = recordings / ToolsBridgePolicy::recordingFileName(plainID);
    EXPECT_EQ(recordingFiles(), std::vector<fs::path>{published}) << "published, the staging folder gone";
    // Whole fragments of under two seconds each: at most the last one's audio is lost.
    EXPECT_NEAR(status.latestRecording->durationSeconds, 7 - 1, 1.0);
    EXPECT_DOUBLE_EQ(status.latestRecording->durationSeconds, AudioProbe::system()->playableDuration(published));
    EXPECT_EQ(status.latestRecording->byteSize, static_cast<std::int64_t>(fs::file_size(published)));
    const std::vector<unsigned char> head = run(recorder->readChunk({plainID, 0, 16})).data;
    // An MP4 file begins with a four-byte size and then the type "ftyp", so the recovered file is
    // readable from its first bytes.
    EXPECT_EQ(std::string(head.begin() + 4, head.begin() + 8), "ftyp");

    const MinutesSavedTake saved = takes->recover(take.id, true);
    ASSERT_EQ(saved.segments.size(), 2u) << "the empty third part is gone";
    EXPECT_TRUE(saved.playable());
    // The closed part keeps its three seconds almost exactly, while the torn one may lack up to
    // its last fragment, hence the much wider tolerance below.
    EXPECT_NEAR(saved.segments[0].duration, 3.0, 0.001);
    EXPECT_NEAR(saved.segments[1].duration, 5 - 1, 1.0);
}

// A recording the application finished on its way out (shutdown: a confirmed quit, a session end) is the latest
// recording at every later launch, as the page was told at its stop, until the page reads or discards it; then the
// newest other recording the page has not had comes next.
TEST_F(CallRecorderTest, RecordingsFinishedOnTheWayOutAreOfferedAtLaunchUntilThePageHasThem)
{
    using CompletedRecording = CallRecorder::CompletedRecording;
    // Imitates a restart: the old recorder shuts down and a new one is built over the same
    // folders. Whatever the new one offers can only have come from the disk.
    const auto launchAgain = [this] {
        run(recorder->shutdown());
        make();
        run(recorder->pruneOnLaunch());
        return run(recorder->status()).latestRecording;
    };
    make();
    const Uuid stopped = *run(recorder->start(Mode::microphone)).activeRecordingID;
    microphone->line->deliver(24'000);
    pump.clock().advance(1s);
    run(recorder->stop()); // told to the page, which has not read it
    // Sets the two recordings clearly apart in time, so that the second is the newest and is
    // offered first.
    pump.clock().advance(1min);
    const Uuid closed = *run(recorder->start(Mode::callAudio)).activeRecordingID;
    microphone->line->deliver(24'000);
    systemAudio->line->deliver(24'000);
    pump.clock().advance(2s);
    run(recorder->shutdown());
    const std::optional<CompletedRecording> ended = run(recorder->status()).latestRecording;
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->id, closed);
    EXPECT_EQ(ended->interruptionReason, "App closed.");

    // Twice, because being offered at a launch must not use the offer up.
    for (int launch = 0; launch < 2; ++launch) {
        SCOPED_TRACE(launch);
        const std::optional<CompletedRecording> offered = launchAgain();
        ASSERT_TRUE(offered);
        // Compares the whole dictionary, so the id, mode, duration and reason must all survive the
        // restart.
        EXPECT_EQ(offered->dictionary(), ended->dictionary()) << "as the page would have had it";
    }
    // A read cut short (a quit, a crash or a lost display in the middle of the page's chunked read) leaves the
    // recording offered; a read to its end does not.
    const CallRecorder::Chunk first = run(recorder->readChunk({closed, 0, 4'096}));
    // Makes sure the recording is longer than one chunk; otherwise this read would already have
    // reached the end.
    ASSERT_FALSE(first.eof);
    std::optional<CompletedRecording> offered = launchAgain();
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->id, closed);
    // Reads from offset 0 in steps of 4,096 until a chunk reports the end. That last chunk is what
    // marks the recording as had by the page.
    for (std::int64_t at = 0; !run(recorder->readChunk({closed, at, 4'096})).eof;)
        at += 4'096;
    offered = launchAgain();
    ASSERT_TRUE(offered);
    // With the newer one read, the earlier recording moves up, still uninterrupted and with its
    // own duration.
    EXPECT_EQ(offered->id, stopped);
    EXPECT_FALSE(offered->interrupted);
    EXPECT_NEAR(offered->durationSeconds, 1.0, 0.1);
    run(recorder->discard(stopped));
    EXPECT_EQ(launchAgain(), std::nullopt);
    // One record was settled by reading to the end, the other by discarding; either way nothing is
    // left to offer.
    EXPECT_TRUE(unreadRecords().empty());
    EXPECT_EQ(recordingFiles().size(), 1u) << "the read recording stays until the page discards it";
}

// Publishing links the recording under its name, flushes, then removes its staged name. A process that ends in
// between (its exit's time ran out on a slow disk, a kill, a power cut) leaves both names to the next launch, which
// finishes the publish and offers the recording with the record its stop wrote.
TEST_F(CallRecorderTest, APublishCutShortAfterItsLinkIsFinishedAndOfferedAtTheNextLaunch)
{
    // Makes a finished recording and then puts the staged name back by hand, which gives the state
    // between the link and the removal.
    make();
    const Uuid id = *run(recorder->start(Mode::callAudio)).activeRecordingID;
    microphone->line->deliver(36'000);
    systemAudio->line->deliver(36'000);
    const CallRecorder::CompletedRecording done = run(recorder->stop());
    run(recorder->shutdown());
    const fs::path published = recordings / ToolsBridgePolicy::recordingFileName(id);
    const fs::path staging = recordings / (".tmp-" + id.lowercased());
    fs::create_directory(staging);
    fs::permissions(staging, fs::perms::owner_all, fs::perm_options::replace);
    // A second name for the same file, not a copy: the link count is 2 here and must be 1 again
    // after the launch.
    fs::create_hard_link(published, staging / "recording.m4a");

    // The first launch finishes the publish. The second finds nothing left to finish and must
    // still offer the same recording.
    for (int launch = 0; launch < 2; ++launch) {
        SCOPED_TRACE(launch);
        make();
        run(recorder->pruneOnLaunch());
        const std::optional<CallRecorder::CompletedRecording> offered = run(recorder->status()).latestRecording;
        ASSERT_TRUE(offered);
        // The duration and the missing interruption come from the record written at the stop. A
        // recording rebuilt from the file alone would be marked as interrupted by the
        // application's end.
        EXPECT_EQ(offered->dictionary(), done.dictionary()) << "as the page had it at the stop";
        EXPECT_EQ(recordingFiles(), std::vector<fs::path>{published}) << "the staged name is gone";
        EXPECT_EQ(fs::hard_link_count(published), 1u);
        EXPECT_EQ(unreadRecords().size(), 1u);
        run(recorder->shutdown());
    }
}

// The display gone: the main context never runs again, and the recording is still finished before the exit.
TEST_F(CallRecorderTest, FinishBeforeExitPublishesWithoutTheMainContext)
{
    make();
    const Uuid id = *run(recorder->start(Mode::microphone)).activeRecordingID;
    ASSERT_TRUE(microphone->line->deliver(24'000));
    // Called directly and not through run(), so this thread blocks in it. If finishing needed
    // anything from the main context, it would not be done within the four seconds.
    ASSERT_TRUE(recorder->finishBeforeExit(4s)); // nothing pumps the test's context meanwhile
    const fs::path published = recordings / ToolsBridgePolicy::recordingFileName(id);
    EXPECT_EQ(recordingFiles(), std::vector<fs::path>{published});
    EXPECT_NEAR(AudioProbe::system()->playableDuration(published), 1.0, 0.01);
    // The callback for false needs the main context, which has not run yet. Waiting for it here
    // would block the exit for good.
    EXPECT_EQ(stateChanges, std::vector<bool>{true}) << "the state callback was not waited for";
    const CallRecorder::Status after = run(recorder->status());
    ASSERT_TRUE(after.latestRecording);
    EXPECT_EQ(after.latestRecording->interruptionReason, "App closed.");
    EXPECT_TRUE(recorder->finishBeforeExit(100ms)) << "an idle recorder answers at once";
}

TEST_F(CallRecorderTest, InterruptionsOfOtherRecordingsAreIgnored)
{
    make();
    const Uuid id = *run(recorder->start(Mode::microphone)).activeRecordingID;
    // An interruption names the recording it belongs to. A late one from an earlier recording must
    // not end the current one, nor leave an error.
    run(CallRecorderTestSeam::interrupt(*recorder, Uuid::random(), "Audio input device changed."));
    CallRecorder::Status status = run(recorder->status());
    EXPECT_TRUE(status.isRecording);
    EXPECT_EQ(status.lastError, std::nullopt);

    microphone->line->deliver(12'000);
    // Ends the recording with this reason. The next one names the same id but comes too late to
    // replace the reason or to report false again.
    run(CallRecorderTestSeam::interrupt(*recorder, id, "System audio capture stopped."));
    // A second interruption of the same recording finds it gone.
    run(CallRecorderTestSeam::interrupt(*recorder, id, "Audio input device changed."));
    status = run(recorder->status());
    EXPECT_FALSE(status.isRecording);
    ASSERT_TRUE(status.latestRecording);
    EXPECT_EQ(status.latestRecording->interruptionReason, "System audio capture stopped.");
    EXPECT_EQ(stateChanges, (std::vector<bool>{true, false}));
}

// Lets the device's end and the user's stop compete on two threads. Repeating it gives different
// interleavings a chance, and each must end in one file and one false.
TEST_F(CallRecorderTest, DeviceChangeRacingAStopEndsInOneFinishedRecord)
{
    make();
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        // The recorder is kept for all rounds, so only the callbacks are reset, while the files
        // add up.
        stateChanges.clear();
        const Uuid id = *run(recorder->start(Mode::microphone)).activeRecordingID;
        microphone->line->deliver(4'800);
        std::thread device([&] { microphone->line->end("default source changed"); });
        auto stop = pump.start(recorder->stop());
        // Joined before the results are looked at, so the end of the line has been delivered by
        // then.
        device.join();
        pump.runUntil([&] { return stop.done(); });
        ASSERT_TRUE(waitUntilIdle());
        const CallRecorder::Status status = run(recorder->status());
        ASSERT_TRUE(status.latestRecording);
        EXPECT_EQ(status.latestRecording->id, id);
        // Two outcomes are valid: the stop finished the recording and returns the same record as
        // the status, or the interruption did and the stop finds nothing running.
        if (!stop.error())
            EXPECT_EQ(stop.value(), status.latestRecording);
        else
            EXPECT_EQ(failureOf(stop), Kind::notRecording) << "the interruption finalized first";
        // The device change reached the latch first, so even the user's stop reports it.
        EXPECT_TRUE(status.latestRecording->interrupted);
        EXPECT_EQ(status.latestRecording->interruptionReason, "Audio input device changed.");
        EXPECT_EQ(stateChanges, (std::vector<bool>{true, false}));
        // Round 0 expects one file, round 7 eight. A recording finalized twice or not at all would
        // break the count.
        EXPECT_EQ(recordingFiles().size(), static_cast<std::size_t>(round + 1)) << "one file per recording";
    }
}

TEST_F(CallRecorderTest, MaximumDurationEndsTheRecordingAfterFourHours)
{
    make();
    const auto began = pump.clock().uptime();
    run(recorder->start(Mode::microphone));
    // The limit's timer is armed on the recorder's queue: the steps below pass it only once it is there.
    ASSERT_TRUE(pump.runUntilArmed(began + std::chrono::hours(4)));
    microphone->line->deliver(4'800);
    // One second short of four hours, 14,400 − 1, so the recording must still run. The next second
    // reaches the limit.
    pump.advance(std::chrono::seconds(14'399));
    EXPECT_TRUE(run(recorder->status()).isRecording);
    pump.advance(1s);
    ASSERT_TRUE(waitUntilIdle());
    const CallRecorder::Status status = run(recorder->status());
    ASSERT_TRUE(status.latestRecording);
    EXPECT_TRUE(status.latestRecording->interrupted);
    EXPECT_EQ(status.latestRecording->interruptionReason, "Maximum recording duration reached.");
    // 4,800 frames are 0.2 seconds. The duration is that of the audio, although four hours have
    // passed on the clock.
    EXPECT_NEAR(status.latestRecording->durationSeconds, 0.2, 0.1) << "the audio the file holds";
}

// The recorder's and its writer's threads, as `top -H`, debuggers and sanitizer reports show them.
TEST_F(CallRecorderTest, RecorderAndWriterThreadsHaveNamesOfTheirOwn)
{
    make();
    run(recorder->start(Mode::microphone));
    // A queue's thread names itself once it starts, which the writer's may not have done yet.
    std::multiset<std::string> names = threadNames();
    // Polls for at most 500 × 20 ms, ten seconds. A multiset is used because several threads may
    // share a name.
    for (int tries = 0; tries < 500 && !(names.contains("recorder") && names.contains("audio-writer")); ++tries) {
        std::this_thread::sleep_for(20ms);
        names = threadNames();
    }
    EXPECT_TRUE(names.contains("recorder")) << ::testing::PrintToString(names);
    EXPECT_TRUE(names.contains("audio-writer")) << ::testing::PrintToString(names);
    // Gives the stop some audio to publish, so the test ends with an ordinary recording.
    microphone->line->deliver(24'000);
    pump.clock().advance(1s);
    run(recorder->stop());
}

// All rows use call audio, where the system source starts before the microphone. The first three
// fail at the system source, the last with that source already running and in need of being
// stopped.
TEST_F(CallRecorderTest, CaptureStartFailuresUndoEverything)
{
    struct Case {
        const char* name;
        bool minutes;
        std::function<void()> arrange;
        // A Failure thrown by the source keeps its kind. Any other exception is mapped: to the
        // missing screen recording permission for the system audio, to captureStartFailed for the
        // microphone.
        Kind expected;
        // The exception's own text must not reach the log, so the expected lines carry <private>
        // in its place.
        const char* logged; // nullptr: nothing
    } cases[] = {
        {"take without system audio permission", true, [&] { systemAudio->allowed = false; },
         Kind::screenRecordingPermissionDenied, nullptr},
        {"no output to capture", false,
         [&] { systemAudio->failStarts(std::make_exception_ptr(Failure(Kind::noDisplayAvailable))); },
         Kind::noDisplayAvailable, nullptr},
        {"sound server error", true,
         [&] { systemAudio->failStarts(std::make_exception_ptr(std::runtime_error("connection refused"))); },
         Kind::screenRecordingPermissionDenied, "System audio capture failed to start: <private>"},
        {"microphone cannot start", false,
         [&] { microphone->failStarts(std::make_exception_ptr(std::runtime_error("no input"))); },
         Kind::captureStartFailed, "Microphone engine failed to start: <private>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        microphone = std::make_shared<FakeMicrophoneSource>();
        systemAudio = std::make_shared<FakeSystemAudioSource>();
        make();
        // The lambdas look up the fixture's members when they are called, so they act on the fakes
        // just created for this row.
        c.arrange();
        // Created after make(), and anew for each row, so only what this start logs is counted.
        Log::Capture log;
        auto start = pump.start(recorder->start(Mode::callAudio, c.minutes ? std::optional(newTake()) : std::nullopt));
        pump.runUntil([&] { return start.done(); });
        EXPECT_EQ(failureOf(start), c.expected);
        EXPECT_FALSE(run(recorder->isBusyForCallPrompt()));
        EXPECT_TRUE(recordingFiles().empty());
        EXPECT_TRUE(takeFolders().empty());
        EXPECT_FALSE(systemAudio->line->running()) << "a started system capture is stopped again";
        EXPECT_EQ(log.records().size(), c.logged ? 1u : 0u);
        if (c.logged)
            EXPECT_TRUE(log.contains(c.logged));
        EXPECT_TRUE(stateChanges.empty());
    }
    // After the loop the member is still the last row's fake, the only one whose system capture
    // had started.
    EXPECT_EQ(systemAudio->line->stops(), 1) << "the microphone failed after the system audio had started";
}

TEST_F(CallRecorderTest, MinutesTakeWhileStoppingAndAfterAnInterruption)
{
    make();
    MinutesTake take = newTake();
    // The clock is not advanced before the snapshot below, so its duration of 10.0 can come only
    // from this start time.
    take.startedAt = pump.clock().now() - 10s;
    run(recorder->start(Mode::microphone, take));
    microphone->line->deliver(24'000);
    // No result means that nothing was discarded.
    EXPECT_EQ(run(recorder->discardActiveMinutes(Uuid::random())), std::nullopt);
    EXPECT_TRUE(run(recorder->status()).isRecording) << "another take's id changes nothing";

    // Hold the stop while the microphone stops.
    microphone->stopGate.close();
    auto stop = pump.start(recorder->stopMinutes(std::nullopt));
    ASSERT_TRUE(waitFor(microphone->stopGate));
    const MinutesSnapshot stopping = run(recorder->minutesSnapshot());
    EXPECT_EQ(stopping.state, "stopping");
    EXPECT_EQ(stopping.take, take);
    EXPECT_DOUBLE_EQ(stopping.duration, 10.0) << "counted from the take's start";
    // A recording already being stopped no longer needs protection, but the recorder stays busy
    // until the stop has finished.
    EXPECT_FALSE(run(recorder->hasProtectedRecording()));
    EXPECT_TRUE(run(recorder->isBusyForCallPrompt()));
    // Two requests arrive during the held stop. The second stop is refused at once, while the
    // discard waits and is answered only after the first stop is done.
    auto second = pump.start(recorder->stopMinutes(take.id));
    auto discard = pump.start(recorder->discardActiveMinutes(std::nullopt));
    pump.runUntil([&] { return second.done(); });
    EXPECT_EQ(failureOf(second), Kind::notRecording) << "not stopped twice";
    EXPECT_FALSE(discard.done()) << "waits for the stop";
    microphone->stopGate.open();
    pump.runUntil([&] { return stop.done() && discard.done(); });
    EXPECT_TRUE(stop.value().playable());
    // The answer names the take, but its folder stays, as the count of two at the end shows.
    EXPECT_EQ(discard.value(), take.id);

    // A take ended by its microphone keeps its audio and says it was not resumed.
    const MinutesTake next = newTake();
    run(recorder->start(Mode::microphone, next));
    microphone->line->deliver(24'000);
    microphone->line->end("unplugged");
    ASSERT_TRUE(waitUntilIdle());
    const MinutesSnapshot after = run(recorder->minutesSnapshot());
    ASSERT_TRUE(after.stopped);
    EXPECT_EQ(after.stopped->take(), next);
    // For a take, a lost microphone is reported through the stop event's reason and not through
    // the last error, which stays empty.
    EXPECT_EQ(after.stopped->reason(), "interruption_ended_without_resume");
    EXPECT_GT(after.stopped->duration(), 0.9);
    EXPECT_EQ(run(recorder->status()).lastError, std::nullopt);
    EXPECT_EQ(takeFolders().size(), 2u) << "the recorder never deletes a take";
    // One pair for each take; the refused stop and the waiting discard add no callbacks.
    EXPECT_EQ(stateChanges, (std::vector<bool>{true, false, true, false}));
}

TEST_F(CallRecorderTest, LaunchPruningSparesTheRecordingInHand)
{
    make();
    const Uuid id = *run(recorder->start(Mode::microphone)).activeRecordingID;
    // The staging folder of the running recording. Its name has the same form as the abandoned one
    // below, so only the id tells them apart.
    const fs::path held = recordings / (".tmp-" + id.lowercased());
    const fs::path abandoned = recordings / (".tmp-" + Uuid::random().lowercased());
    const fs::path creating = takesRoot / (".creating-" + Uuid::random().lowercased());
    // Two leftovers that belong to no recording: a staging folder and a take folder whose creation
    // was never completed.
    for (const fs::path& folder : {abandoned, creating}) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    }
    fs::permissions(takesRoot, fs::perms::owner_all, fs::perm_options::replace);
    // A day and an hour later, while the recording still runs.
    pump.clock().setNow(std::chrono::system_clock::now() + 25h);
    run(recorder->pruneOnLaunch());
    EXPECT_TRUE(fs::exists(held));
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_FALSE(fs::exists(creating));
    EXPECT_TRUE(run(recorder->status()).isRecording);
}

} // namespace
} // namespace pellomar
