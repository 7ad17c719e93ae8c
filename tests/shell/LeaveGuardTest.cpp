/*
 * Pins down the guard that decides whether closing, reloading, leaving or quitting must ask first.
 * The script text, the prompts and the link decision are compared with literal values. The probe
 * runs on a MainLoopPump whose clock the tests move with advance. The injected Evaluate keeps the
 * probe's completion, or drops it, so a test can play the page by passing a JavaScript value to
 * that completion early, late or not at all. Every path ends in a ProbeOutcome, the value that the
 * prompts and the link decision take as input.
 */
#include "shell/LeaveGuard.h"

#include "support/TestDeployments.h"
#include "base/GObjectRef.h"
#include "base/async/Async.h"
#include "support/MainLoopPump.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <vector>

namespace pellomar {
namespace {

using namespace std::chrono_literals;
using namespace LeaveGuard;

TEST(LeaveGuardScript, JoinsTheOriginBetweenTheFixedPieces)
{
    // The two conditionals separate three cases. A page of another origin or without https gives
    // null. On the right page, a plRecordingGuard that is missing or null gives false, since ==
    // null matches undefined too, and one that is not a function gives null. Read through
    // probeOutcome, false means clear and null means unknown, so a page without the hook does not
    // block, while a foreign page does.
    const std::string head = "typeof location === 'object' && location !== null && location.origin === '";
    const std::string tail = "' && location.protocol === 'https:' ? (window.plRecordingGuard == null ? false : "
                             "(typeof window.plRecordingGuard === 'function' ? window.plRecordingGuard() : null)) : "
                             "null";
    EXPECT_EQ(probeScript(releaseDeployment()), head + "https://pellomar.example" + tail);
    // location.origin includes a port that is not the scheme's default, so the development origin
    // must keep its :8443 for the comparison in the script to succeed.
    EXPECT_EQ(probeScript(devDeployment()), head + "https://localhost:8443" + tail);
}

TEST(LeaveGuardPrompt, WindowActionTextsByteForByte)
{
    // The escapes are the UTF-8 bytes of the dash and the curly apostrophe. A hex escape takes in
    // every hex digit that follows it, so \x99 may stand directly before a t, but a letter from a
    // to f there would need a split literal.
    struct Case {
        Action action;
        ProbeOutcome page;
        const char* message;
        const char* detail;
        const char* confirm;
    };
    // A recording outcome states the loss as fact ("loses it"), an unknown one as a possibility
    // ("could lose it"). Quit has its own test below because its text also depends on the
    // application's recording.
    const Case cases[] = {
        {Action::closeWindow, ProbeOutcome::recording, "Recording in progress \xE2\x80\x94 close anyway?",
         "A meeting recording on this page is still running or not yet uploaded. Closing the window loses it.",
         "Close Window"},
        {Action::closeWindow, ProbeOutcome::unknown, "Recording may be in progress \xE2\x80\x94 close anyway?",
         "Pellomar couldn\xE2\x80\x99t check whether a meeting recording on this page is still running or not yet "
         "uploaded. Closing the window could lose it.",
         "Close Window"},
        {Action::reload, ProbeOutcome::recording, "Recording in progress \xE2\x80\x94 reload anyway?",
         "A meeting recording on this page is still running or not yet uploaded. Reloading loses it.", "Reload"},
        {Action::reload, ProbeOutcome::unknown, "Recording may be in progress \xE2\x80\x94 reload anyway?",
         "Pellomar couldn\xE2\x80\x99t check whether a meeting recording on this page is still running or not yet "
         "uploaded. Reloading could lose it.",
         "Reload"},
        {Action::leavePage, ProbeOutcome::recording, "Recording in progress \xE2\x80\x94 leave this page?",
         "A meeting recording on this page is still running or not yet uploaded. Leaving loses it.", "Leave Page"},
        {Action::leavePage, ProbeOutcome::unknown, "Recording may be in progress \xE2\x80\x94 leave this page?",
         "Pellomar couldn\xE2\x80\x99t check whether a meeting recording on this page is still running or not yet "
         "uploaded. Leaving could lose it.",
         "Leave Page"},
    };
    for (const auto& c : cases) {
        // The application's own recording survives a window action, so both values must lead to
        // the same prompt.
        for (bool appRecording : {false, true}) {
            SCOPED_TRACE(std::string(c.message) + (appRecording ? " (app recording)" : ""));
            // The parentheses around Prompt keep the macro from splitting its braces at the
            // commas.
            EXPECT_EQ(prompt(c.action, c.page, appRecording), (Prompt{c.message, c.detail, c.confirm}));
            // A clear page gives no prompt for a window action, whatever the application does.
            EXPECT_EQ(prompt(c.action, ProbeOutcome::clear, appRecording), std::nullopt);
        }
    }
}

TEST(LeaveGuardPrompt, QuitCollectsTheSentencesInOrder)
{
    // The application's sentence comes before the page's, joined by one space.
    const std::string app = "Pellomar is recording a call. Quitting stops the recording.";
    const std::string page = "A meeting recording in a window is still running or not yet uploaded. Quitting loses it.";
    const std::string unchecked = "Pellomar couldn\xE2\x80\x99t check whether a meeting recording in a window is still "
                                  "running or not yet uploaded. Quitting could lose it.";
    // The milder title is for the case where nothing is certain. With an application recording and
    // an unknown page, the running recording is already a fact, so the title is the definite one
    // although the second sentence still says "could lose it".
    const std::string definite = "Recording in progress \xE2\x80\x94 quit anyway?";
    const std::string maybe = "Recording may be in progress \xE2\x80\x94 quit anyway?";

    struct Case {
        ProbeOutcome page;
        bool appRecording;
        std::optional<Prompt> expected;
    };
    const Case cases[] = {
        {ProbeOutcome::clear, false, std::nullopt},
        {ProbeOutcome::clear, true, Prompt{definite, app, "Quit"}},
        {ProbeOutcome::recording, false, Prompt{definite, page, "Quit"}},
        {ProbeOutcome::unknown, false, Prompt{maybe, unchecked, "Quit"}},
        {ProbeOutcome::recording, true, Prompt{definite, app + " " + page, "Quit"}},
        {ProbeOutcome::unknown, true, Prompt{definite, app + " " + unchecked, "Quit"}},
    };
    for (const auto& c : cases) {
        // The cast prints the outcome as its number.
        SCOPED_TRACE(testing::Message() << "page " << int(c.page) << " app " << c.appRecording);
        EXPECT_EQ(prompt(Action::quit, c.page, c.appRecording), c.expected);
    }
}

TEST(LeaveGuardDecision, OnlyAClearPageLoadsInPlace)
{
    EXPECT_EQ(openLinkDecision(ProbeOutcome::clear, true), OpenLinkDecision::loadInCurrentWindow);
    EXPECT_EQ(openLinkDecision(ProbeOutcome::clear, false), OpenLinkDecision::loadInCurrentWindow);
    // The second argument matters once the page is not clear: true leaves the page alone and opens
    // a new window, false has to ask before leaving. Unknown is handled exactly like recording.
    for (auto outcome : {ProbeOutcome::recording, ProbeOutcome::unknown}) {
        EXPECT_EQ(openLinkDecision(outcome, true), OpenLinkDecision::openInNewWindow);
        EXPECT_EQ(openLinkDecision(outcome, false), OpenLinkDecision::confirmLeavePage);
    }
}

// One for the process: a script context's teardown trips the sanitizers' type checks inside the engine.
JSCContext* scriptContext()
{
    static JSCContext* context = jsc_context_new();
    return context;
}

// Plays the page for the probe. pendingEvaluation stores a script and its completion in the same
// call, so equal indexes belong to the same question as long as a test uses no other evaluation.
// The lambda captures the fixture and must not outlive it.
class LeaveGuardProbe : public testing::Test {
protected:
    GObjectRef<JSCValue> value(const char* script)
    {
        // The evaluation hands over a full reference, hence adopt rather than a further reference.
        // The length -1 means the script ends at its null character.
        return GObjectRef<JSCValue>::adopt(jsc_context_evaluate(scriptContext(), script, -1));
    }

    // An evaluation that waits for the test to answer.
    Evaluate pendingEvaluation()
    {
        return [this](const std::string& script, EvaluateCompletion completion) {
            scripts.push_back(script);
            completions.push_back(std::move(completion));
        };
    }
    void answer(const char* script, std::size_t index = 0)
    {
        // The local owns the value for the length of the call, as the completion receives a bare
        // pointer.
        auto result = value(script);
        // With at(), a probe that has not asked yet shows up as an exception instead of an
        // out-of-range access.
        completions.at(index)(result.get(), nullptr);
    }

    std::vector<std::string> scripts;
    std::vector<EvaluateCompletion> completions;
    MainLoopPump pump;
    DeploymentConfig config = devDeployment();
};

TEST_F(LeaveGuardProbe, OnlyARealBooleanAnswers)
{
    struct Case {
        const char* script;
        ProbeOutcome expected;
    };
    // Several of these are truthy in JavaScript, such as 1, 'true' and even new Boolean(true),
    // which is an object. Converting to boolean would take them for a recording, and would take 0,
    // null and undefined for a clear page, so the type has to be checked first.
    const Case cases[] = {
        {"true", ProbeOutcome::recording}, {"false", ProbeOutcome::clear},
        {"1", ProbeOutcome::unknown},      {"0", ProbeOutcome::unknown},
        {"null", ProbeOutcome::unknown},   {"undefined", ProbeOutcome::unknown},
        {"'true'", ProbeOutcome::unknown}, {"({recording: true})", ProbeOutcome::unknown},
        {"new Boolean(true)", ProbeOutcome::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(probeOutcome(value(c.script).get(), nullptr), c.expected);
    }
    EXPECT_EQ(probeOutcome(nullptr, nullptr), ProbeOutcome::unknown);
    // An error outweighs the value beside it, even true. This GError lives on the stack with a
    // literal as its message, so nothing may free it.
    GError error{g_quark_from_static_string("test"), 1, const_cast<char*>("thrown")};
    EXPECT_EQ(probeOutcome(value("true").get(), &error), ProbeOutcome::unknown);
}

TEST_F(LeaveGuardProbe, AnAnswerBeforeTheTimeOutWinsAndStopsTheTimer)
{
    auto outcome = pump.start(probe(config, pendingEvaluation()));
    pump.runUntilIdle();
    ASSERT_EQ(scripts, std::vector<std::string>{probeScript(config)});
    // The one armed timer is the time-out, running while the page is being asked.
    EXPECT_EQ(pump.clock().armedTimers(), 1u);

    pump.advance(100ms);
    answer("true");
    pump.runUntilIdle();
    ASSERT_TRUE(outcome.done());
    EXPECT_EQ(outcome.value(), ProbeOutcome::recording);
    // Zero shows that the answer disarmed the time-out rather than leaving it to fire later.
    EXPECT_EQ(pump.clock().armedTimers(), 0u);
}

TEST_F(LeaveGuardProbe, TheTimeOutGivesUnknownAndALateAnswerIsIgnored)
{
    const auto start = pump.clock().uptime();
    auto outcome = pump.start(probe(config, pendingEvaluation()));
    // Both sides of the limit are checked: still waiting at 1999 ms, decided at 2000 ms.
    pump.advance(1999ms);
    EXPECT_FALSE(outcome.done());
    pump.advance(1ms);
    ASSERT_TRUE(outcome.done());
    EXPECT_EQ(outcome.value(), ProbeOutcome::unknown);
    EXPECT_EQ(pump.clock().uptime() - start, 2s);

    // The page's answer at 2.5 s finds the probe over; the completion is still safe to call.
    pump.advance(500ms);
    answer("true");
    pump.runUntilIdle();
    EXPECT_EQ(outcome.value(), ProbeOutcome::unknown);
}

// A page that never answers: the engine drops the completion unanswered (the page went away). The probe decides
// unknown once its time-out has passed, or sooner on a cancel, never on what the dropped answer left behind.
TEST_F(LeaveGuardProbe, ACompletionDroppedUnansweredDecidesUnknown)
{
    // The completion parameter has no name and is destroyed when the lambda returns, which is the
    // drop.
    const Evaluate dropping = [this](const std::string& script, EvaluateCompletion) { scripts.push_back(script); };
    auto timedOut = pump.start(probe(config, dropping));
    pump.runUntilIdle();
    ASSERT_EQ(scripts.size(), 1u);
    // The drop by itself does not finish the probe; it still waits out the full two seconds.
    pump.advance(1999ms);
    EXPECT_FALSE(timedOut.done());
    pump.advance(1ms);
    ASSERT_TRUE(timedOut.done());
    EXPECT_EQ(timedOut.value(), ProbeOutcome::unknown);

    CancellationSource cancel;
    auto cancelled = pump.start(probe(config, dropping, cancel.token()));
    // Cancelling at 300 ms, far from the limit, shows that the cancel ended this probe and not the
    // time-out.
    pump.advance(300ms);
    EXPECT_FALSE(cancelled.done());
    cancel.cancel();
    pump.runUntilIdle();
    ASSERT_TRUE(cancelled.done());
    EXPECT_EQ(cancelled.value(), ProbeOutcome::unknown);
    EXPECT_EQ(pump.clock().armedTimers(), 0u);
}

TEST_F(LeaveGuardProbe, CancellationEndsTheWaitAtOnce)
{
    CancellationSource cancel;
    auto outcome = pump.start(probe(config, pendingEvaluation(), cancel.token()));
    pump.advance(300ms);
    cancel.cancel();
    pump.runUntilIdle();
    ASSERT_TRUE(outcome.done());
    EXPECT_EQ(outcome.value(), ProbeOutcome::unknown);
    EXPECT_EQ(pump.clock().armedTimers(), 0u);
    // The stored completion is called after its probe has ended, which must do no harm.
    answer("true"); // late
    pump.runUntilIdle();

    // Already cancelled: the page is not asked at all.
    auto before = pump.start(probe(config, pendingEvaluation(), cancel.token()));
    pump.runUntilIdle();
    EXPECT_EQ(before.value(), ProbeOutcome::unknown);
    // The one script is from the first probe. The token stays cancelled, so the second probe
    // returned before evaluating anything.
    EXPECT_EQ(scripts.size(), 1u);
}

TEST_F(LeaveGuardProbe, AnAnswerOutlivesAProbeThatWasDropped)
{
    {
        // Leaving the scope destroys the run in mid-wait, while its completion stays behind in
        // completions.
        OwnedRun run(probe(config, pendingEvaluation()));
        pump.runUntilIdle();
        EXPECT_FALSE(run.done());
    }
    // Neither the late completion nor the timer finds anything to resume.
    answer("false");
    // Three seconds go past the two-second limit, so a timer left armed would have fired by now.
    pump.advance(3s);
    EXPECT_EQ(pump.clock().armedTimers(), 0u);
}

} // namespace
} // namespace pellomar
