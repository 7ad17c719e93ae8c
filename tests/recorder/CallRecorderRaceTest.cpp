// Whatever acts on the recorder while a start waits: each of the start's checks meets a cancel, a shutdown, a
// discard of the take, a quit confirmation or a terminal event of the capture, and the start either gives up
// leaving nothing behind or, where nothing cancels it, goes on to record. Also shutdown in every state.

#include "recorder/CallRecorderFixture.h"

#include <gtest/gtest.h>

#include <variant>

namespace pellomar {
namespace {

using namespace recordertest;
using namespace std::chrono_literals;

// Where a start is held while something else acts. The first four values each map to a gate of a
// fake or of the hook; commit has none and goes through a test seam instead.
enum class At { permission, hook, systemStart, microphoneStart, commit };
enum class Act { cancel, shutdown, discard, quit, terminal };

// The start ended as a cancellation, not as a failure with a Kind. A Kind in the Outcome variant
// means the start failed with exactly that kind.
struct Cancelled {};
// Nothing stopped the start, so it must end up recording.
struct Records {};
using Outcome = std::variant<Kind, Cancelled, Records>;

// One row: who acts, at which wait, and how the start must end. lastError is compared only when
// the start gives up, because the Records branch moves on to the next round before that check.
struct RaceCase {
    At at;
    Act act;
    Outcome outcome;
    std::optional<std::string> lastError;
};

std::string name(At at)
{
    // Indexed by the enum's value, so the order must match At, and a new enumerator needs its name
    // at the same position.
    const char* names[] = {"permission", "hook", "system audio start", "microphone start", "commit"};
    return names[static_cast<int>(at)];
}
std::string name(Act act)
{
    const char* names[] = {"cancel", "shutdown", "discard", "quit", "terminal"};
    return names[static_cast<int>(act)];
}

// Both strings are copied into raceCases while the file's globals are initialized, which runs from
// top to bottom, so they have to stay above the table.
const std::optional<std::string> none;
const std::string systemStopped = "System audio capture stopped.";

// A terminal event has rows only from systemStart on, since before that no capture has been
// started that could end. Each row runs as a plain recording and as a take, except the discard
// rows, which need a take.
const RaceCase raceCases[] = {
    // While the permission is asked: whoever acted owns the state.
    {At::permission, Act::cancel, Cancelled{}, none},
    {At::permission, Act::shutdown, Kind::captureStartFailed, none},
    {At::permission, Act::discard, Kind::captureStartFailed, none},
    {At::permission, Act::quit, Kind::quitInProgress, none},
    // After the before-capture hook.
    {At::hook, Act::cancel, Kind::captureStartFailed, none},
    {At::hook, Act::shutdown, Kind::captureStartFailed, none},
    {At::hook, Act::discard, Kind::captureStartFailed, none},
    {At::hook, Act::quit, Records{}, none},
    // Before the microphone starts: a latched reason becomes the last error.
    {At::systemStart, Act::cancel, Kind::captureStartFailed, none},
    {At::systemStart, Act::shutdown, Kind::captureStartFailed, "App closed."},
    {At::systemStart, Act::discard, Kind::captureStartFailed, none},
    {At::systemStart, Act::quit, Records{}, none},
    {At::systemStart, Act::terminal, Kind::captureStartFailed, systemStopped},
    // After the microphone started: the last error is left alone.
    {At::microphoneStart, Act::cancel, Kind::captureStartFailed, none},
    {At::microphoneStart, Act::shutdown, Kind::captureStartFailed, none},
    {At::microphoneStart, Act::discard, Kind::captureStartFailed, none},
    {At::microphoneStart, Act::quit, Records{}, none},
    {At::microphoneStart, Act::terminal, Kind::captureStartFailed, none},
    // Between the last check and the commit only the capture threads can act.
    {At::commit, Act::terminal, Kind::captureStartFailed, "Audio input device changed."},
};

using CallRecorderRace = RecorderFixture;

TEST_F(CallRecorderRace, EveryCheckOfTheStartMeetsEveryInterference)
{
    for (const RaceCase& c : raceCases) {
        for (const bool minutes : {false, true}) {
            if (c.act == Act::discard && !minutes)
                continue; // only a take is discarded
            SCOPED_TRACE(name(c.at) + " / " + name(c.act) + (minutes ? " / Minutes" : " / plain"));
            // New fakes for each round, so that a line ended or a stop counted in the previous row
            // cannot influence this one.
            microphone = std::make_shared<FakeMicrophoneSource>();
            systemAudio = std::make_shared<FakeSystemAudioSource>();
            stateChanges.clear();
            useHook = c.at == At::hook;
            hook.open();
            for (const fs::path& left : takeFolders()) // a take that recorded in an earlier round
                fs::remove_all(left);
            make();

            // Stays null for commit. There the start is not held: the seam's callback ends the
            // microphone itself, at the moment just before the commit.
            Gate* gate = nullptr;
            switch (c.at) {
            case At::permission: gate = &microphone->accessGate; break;
            case At::hook: gate = &hook; break;
            case At::systemStart: gate = &systemAudio->startGate; break;
            case At::microphoneStart: gate = &microphone->startGate; break;
            case At::commit:
                // The callback holds its own pointer to this round's microphone. Its text "gone"
                // is not what gets reported: the row expects the recorder's own sentence about a
                // changed input device.
                CallRecorderTestSeam::beforeCommit(*recorder, [mic = microphone] { mic->line->end("gone"); });
                break;
            }
            // Closed before the start is issued, so the start cannot slip past the point under
            // test.
            if (gate)
                gate->close();

            // Only call audio starts the system source, so only that mode reaches the systemStart
            // gate; the other points are reached with the microphone alone.
            const Mode mode = c.at == At::systemStart ? Mode::callAudio : Mode::microphone;
            const MinutesTake take = newTake();
            CancellationSource cancel;
            // Started without waiting for its end. Running it to completion here would hang,
            // because the closed gate holds it until the code below has acted.
            auto started = pump.start(recorder->start(mode, minutes ? std::optional(take) : std::nullopt, cancel.token()));
            std::optional<Started<void>> shutdown;
            std::optional<Started<std::optional<Uuid>>> discard;
            if (gate) {
                // Acting before the start has arrived at the gate would exercise an earlier check
                // than the row names.
                ASSERT_TRUE(waitFor(*gate));
                switch (c.act) {
                case Act::cancel: cancel.cancel(); break;
                // Shutdown and discard may themselves wait for the held start, so they are only
                // begun here and collected after the gate opens. The quit confirmation does not
                // wait and is run to its end.
                case Act::shutdown: shutdown = pump.start(recorder->shutdown()); break;
                case Act::discard: discard = pump.start(recorder->discardActiveMinutes(take.id)); break;
                case Act::quit: run(recorder->setQuitConfirmationActive(true)); break;
                case Act::terminal:
                    (c.at == At::systemStart ? systemAudio->line : microphone->line)->end(systemStopped);
                    break;
                }
                run(recorder->status()); // the injected operation has run up to its first wait
                gate->open();
            }
            // An operation that this row did not begin counts as done.
            ASSERT_TRUE(pump.runUntil([&] {
                return started.done() && (!shutdown || shutdown->done()) && (!discard || discard->done());
            }));
            if (discard)
                EXPECT_EQ(discard->value(), take.id) << "answered once the recorder was idle";

            if (std::holds_alternative<Records>(c.outcome)) {
                EXPECT_TRUE(started.value().isRecording);
                // Exactly one change: the recorder is told to be recording once, with no false
                // before it.
                EXPECT_EQ(stateChanges, std::vector<bool>{true});
                EXPECT_TRUE(run(recorder->hasProtectedRecording()));
                // No audio was delivered, so this shutdown leaves no plain recording behind to
                // upset the next row's check for files. A take does leave its folder, which the
                // top of the next round removes.
                run(recorder->shutdown());
                continue;
            }
            // Only a cancel during the permission request ends as a cancellation. From the hook
            // on, the same cancel shows up as captureStartFailed.
            if (std::holds_alternative<Cancelled>(c.outcome))
                EXPECT_TRUE(endedCancelled(started));
            else
                EXPECT_EQ(failureOf(started), std::get<Kind>(c.outcome));
            const CallRecorder::Status status = run(recorder->status());
            EXPECT_FALSE(run(recorder->isBusyForCallPrompt()));
            EXPECT_FALSE(status.isRecording);
            EXPECT_EQ(status.lastError, c.lastError);
            // A take is reserved before the permission is asked, so each way of giving up has to
            // release it again.
            EXPECT_EQ(run(recorder->minutesSnapshot()).reservedTake, std::nullopt);
            EXPECT_TRUE(recordingFiles().empty()) << "no staged or published file";
            EXPECT_TRUE(takeFolders().empty()) << "no take folder";
            // Counts only true, because an abandoned start may still report false, as the {false}
            // rows of the shutdown test below show.
            EXPECT_EQ(std::count(stateChanges.begin(), stateChanges.end(), true), 0) << "never told it recorded";
            EXPECT_FALSE(microphone->line->running()) << "no capture left running";
            EXPECT_FALSE(systemAudio->line->running()) << "no capture left running";
        }
    }
}

// The recorder's situation at the moment shutdown is called; the test brings it about with gates.
enum class State { idle, requestingPermission, starting, recording, stopping };

TEST_F(CallRecorderRace, ShutdownReturnsFromEveryStateAndRefusesLaterStarts)
{
    const struct {
        State state;
        // The exact state callbacks from make() to the end of the shutdown. An abandoned start
        // reports false without an earlier true, and an idle recorder reports nothing.
        std::vector<bool> changes;
    } cases[] = {
        {State::idle, {}},
        {State::requestingPermission, {false}},
        {State::starting, {false}},
        {State::recording, {true, false}},
        {State::stopping, {true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        microphone = std::make_shared<FakeMicrophoneSource>();
        stateChanges.clear();
        useHook = c.state == State::starting;
        hook.open();
        make();

        Gate* held = nullptr;
        std::optional<Started<CallRecorder::Status>> start;
        std::optional<Started<CallRecorder::CompletedRecording>> stop;
        switch (c.state) {
        case State::idle: break;
        case State::requestingPermission: held = &microphone->accessGate; break;
        case State::starting: held = &hook; break;
        case State::recording:
        case State::stopping:
            run(recorder->start(Mode::microphone));
            // 4,800 frames are 0.2 seconds at 24,000 a second, enough for the shutdown or the stop
            // to have something to publish.
            microphone->line->deliver(4'800);
            break;
        }
        // Set only for the two states in the middle of a start; recording and stopping have
        // already completed theirs above.
        if (held) {
            held->close();
            start = pump.start(recorder->start(Mode::microphone));
            ASSERT_TRUE(waitFor(*held));
        }
        // Needs a running recording first, then holds its stop at the point where the microphone
        // is being stopped.
        if (c.state == State::stopping) {
            held = &microphone->stopGate;
            held->close();
            stop = pump.start(recorder->stop());
            ASSERT_TRUE(waitFor(*held));
        }

        auto shutdown = pump.start(recorder->shutdown());
        // A round trip through the recorder, so the shutdown has run up to its first wait before
        // the gate is opened.
        run(recorder->status());
        // The permission gate is still closed here. Shutdown must not depend on an answer that
        // might never come, whereas the other held states are let go first.
        if (c.state == State::requestingPermission)
            EXPECT_TRUE(pump.runUntil([&] { return shutdown.done(); })) << "idle at once, without the answer";
        if (held)
            held->open();
        ASSERT_TRUE(pump.runUntil([&] { return shutdown.done() && (!start || start->done()) && (!stop || stop->done()); }));
        if (start)
            EXPECT_EQ(failureOf(*start), Kind::captureStartFailed);
        if (stop)
            EXPECT_FALSE(stop->value().interrupted) << "the stop that was under way finished it";
        EXPECT_EQ(stateChanges, c.changes);
        const CallRecorder::Status status = run(recorder->status());
        EXPECT_FALSE(status.isRecording);
        // Here the shutdown itself ends the recording and marks it interrupted. In the stopping
        // state the user's stop keeps ownership, and its result is not interrupted.
        if (c.state == State::recording) {
            ASSERT_TRUE(status.latestRecording);
            EXPECT_TRUE(status.latestRecording->interrupted);
            EXPECT_EQ(status.latestRecording->interruptionReason, "App closed.");
        }

        // Shutdown is final for this recorder: a later start fails and leaves the last error as it
        // was.
        auto after = pump.start(recorder->start(Mode::microphone));
        pump.runUntil([&] { return after.done(); });
        EXPECT_EQ(failureOf(after), Kind::captureStartFailed);
        EXPECT_EQ(run(recorder->status()).lastError, status.lastError) << "the refusal changed nothing";
    }
}

// Moves fake time from one armed timer to the next (a few seconds ahead at most) until `done`; the fake seconds
// that took. The recorder's queue arms its timers on its own thread, so each step waits for it in real time.
double stepUntil(MainLoopPump& pump, const std::function<bool()>& done)
{
    FakeClock& clock = pump.clock();
    const auto start = clock.uptime();
    // Two bounds against a hang: 20,000 rounds of at least a millisecond of real time, and 60 fake
    // seconds.
    for (int round = 0; round < 20'000 && !done() && clock.uptime() - start < 60s; ++round) {
        const auto next = clock.nextDeadlineAfter(clock.uptime());
        // Jumps only to timers at most six seconds ahead. That takes in the five-second stop
        // limits but not the four-hour recording limit, which would otherwise end the recording
        // for the wrong reason. With no near timer the clock stands still and the loop just waits.
        if (next && *next - clock.uptime() <= 6s)
            clock.advanceTo(*next);
        std::this_thread::sleep_for(1ms);
        pump.runUntilIdle();
    }
    return std::chrono::duration<double>(clock.uptime() - start).count();
}

TEST_F(CallRecorderRace, ShutdownIsBoundedWhenTheSoundServerNeverAnswers)
{
    make();
    run(recorder->start(Mode::callAudio));
    microphone->line->deliver(4'800);
    systemAudio->line->deliver(4'800);
    // With both gates closed neither source ever confirms its stop, so only the recorder's own
    // time limits can end the shutdown.
    microphone->stopGate.close();
    systemAudio->stopGate.close();
    auto shutdown = pump.start(recorder->shutdown());
    const double seconds = stepUntil(pump, [&] { return shutdown.done(); });
    ASSERT_TRUE(shutdown.done());
    // The two waits follow each other, 5 + 5 = 10; waiting for both at once would give 5. Exact
    // equality works because the clock jumps from deadline to deadline.
    EXPECT_DOUBLE_EQ(seconds, 10.0) << "five seconds for each of the two sources";
    const CallRecorder::Status status = run(recorder->status());
    ASSERT_TRUE(status.latestRecording) << "what was captured is still published";
    EXPECT_EQ(status.latestRecording->interruptionReason, "App closed.");
    EXPECT_EQ(stateChanges, (std::vector<bool>{true, false}));

    // A start whose microphone never answers gives up as well.
    microphone->stopGate.open();
    systemAudio->stopGate.open();
    microphone = std::make_shared<FakeMicrophoneSource>();
    make();
    microphone->startGate.close();
    auto start = pump.start(recorder->start(Mode::microphone));
    ASSERT_TRUE(waitFor(microphone->startGate));
    auto second = pump.start(recorder->shutdown());
    // One source only, so one limit of five seconds.
    EXPECT_DOUBLE_EQ(stepUntil(pump, [&] { return second.done(); }), 5.0);
    ASSERT_TRUE(start.done());
    EXPECT_EQ(failureOf(start), Kind::captureStartFailed);
    EXPECT_EQ(recordingFiles().size(), 1u) << "the first recording only, no staging folder";
    // The microphone that answers late is stopped at once.
    microphone->startGate.open();
    // The late answer is handled on another thread, so this polls for up to 400 × 5 ms, two
    // seconds of real time.
    for (int i = 0; i < 400 && microphone->line->stops() == 0; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(microphone->line->stops(), 1);
    EXPECT_FALSE(microphone->line->running());
}

} // namespace
} // namespace pellomar
