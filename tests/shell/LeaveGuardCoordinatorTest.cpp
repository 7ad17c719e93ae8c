/*
 * Runs LeaveGuardCoordinator against fake pages, confirmation sheets and a recorder, on a clock
 * that the tests move by hand. A request probes the page, the answer arrives after a simulated
 * delay, a sheet opens if something may be recording, and the user's answer decides whether the
 * action's callback runs. Results are collected in the fixture's lists of closed windows and quit
 * replies and in the recorder's list of calls. Work advances as the pump runs, so a test starts a
 * step, pumps, and then checks.
 */
#include "shell/LeaveGuardCoordinator.h"

#include "support/TestDeployments.h"
#include "base/GObjectRef.h"
#include "base/async/Async.h"
#include "support/MainLoopPump.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace pellomar {
namespace {

using namespace std::chrono_literals;
using LeaveGuard::Action;
using LeaveGuard::ProbeOutcome;
using LeaveGuard::Prompt;
using Coordinator = LeaveGuardCoordinator;

// Script values for fake page answers. One for the process: a script context's teardown trips the sanitizers'
// type checks inside the engine.
JSCContext* scriptContext()
{
    static JSCContext* context = jsc_context_new();
    return context;
}

// One window's page, asked through the real probe: it answers a Boolean after a delay, or never.
class FakePage {
public:
    // No answer means the page stays silent for good. Even a delay of zero answers from a spawned
    // task, so the result is seen after pumping.
    explicit FakePage(std::optional<bool> answer, std::chrono::nanoseconds after = 0ns) : answer_(answer), after_(after)
    {
    }

    // The returned probe points back to this page, so the page must outlive it. It may be called
    // several times, and the count goes up when a probe begins, so cancelled ones are included.
    Coordinator::Probe probe()
    {
        return [this](CancellationToken token) {
            ++probes;
            // Only the script evaluation is replaced. Time-out, cancellation and the reading of
            // the page's answer are those of the real probe.
            return LeaveGuard::probe(devDeployment(), [this](const std::string&,
                                                                        LeaveGuard::EvaluateCompletion completion) {
                // For a silent page the completion is dropped uncalled, which leaves the probe to
                // end by its time-out or its token.
                if (answer_)
                    spawn(answerLater(*answer_, after_, std::move(completion)));
            }, std::move(token));
        };
    }

    int probes = 0;

private:
    // Static, with its arguments taken by value, so the coroutine frame holds all it needs and
    // does not depend on the page while it sleeps.
    static Task<void> answerLater(bool value, std::chrono::nanoseconds after, LeaveGuard::EvaluateCompletion completion)
    {
        co_await sleepFor(after);
        // The new value arrives with a reference that adopt takes over. The completion borrows the
        // pointer, which is released when this coroutine ends.
        auto result = GObjectRef<JSCValue>::adopt(jsc_value_new_boolean(scriptContext(), value));
        completion(result.get(), nullptr);
    }

    std::optional<bool> answer_;
    std::chrono::nanoseconds after_;
};

// Confirmations as a user sees them: each waits for an answer unless its registered dismissal ends it.
class FakeSheets {
public:
    // Open as long as neither flag is set: the registered dismissal sets one, answerLast the
    // other. Resuming the answer directly leaves both unset, so open() still counts that sheet.
    struct Sheet {
        Prompt prompt;
        std::chrono::nanoseconds shownAt{};
        Continuation<bool> answer;
        bool dismissed = false;
        bool answered = false;
    };

    explicit FakeSheets(MainLoopPump& pump) : pump_(pump) {}

    Coordinator::WindowPresent window()
    {
        return [this](Prompt prompt, Coordinator::RegisterCancel registerCancel) {
            return show(std::move(prompt), std::move(registerCancel));
        };
    }
    // A quit prompt gets no way to register a dismissal, so only an answer ends it. The empty
    // function makes show skip that step.
    Coordinator::QuitPresent quit()
    {
        return [this](Prompt prompt) { return show(std::move(prompt), {}); };
    }

    // The open sheet that was shown last.
    Sheet& last()
    {
        EXPECT_FALSE(sheets.empty());
        return *sheets.back();
    }
    // Marks the sheet before resuming, so open() is already right for code that runs as a result.
    // It then pumps, so callers can check the outcome straight away.
    void answerLast(bool confirmed)
    {
        last().answered = true;
        last().answer.resume(confirmed);
        pump_.runUntilIdle();
    }
    std::size_t open() const
    {
        return std::count_if(sheets.begin(), sheets.end(), [](auto& s) { return !s->dismissed && !s->answered; });
    }

    // Held by shared pointer, so a reference from last() stays valid when another sheet is added,
    // and a dismissal can still reach its sheet after the list is cleared.
    std::vector<std::shared_ptr<Sheet>> sheets;

private:
    // Suspends until the sheet's continuation is resumed, by the user's answer or by the
    // dismissal, and returns that value.
    Task<bool> show(Prompt prompt, Coordinator::RegisterCancel registerCancel)
    {
        auto sheet = std::make_shared<Sheet>();
        sheet->prompt = std::move(prompt);
        sheet->shownAt = pump_.clock().uptime();
        co_return co_await withContinuation<bool>([&](Continuation<bool> answer) {
            // Must be stored before the dismissal is registered, because registering may call it
            // at once and it resumes this continuation.
            sheet->answer = answer;
            if (registerCancel)
                registerCancel([sheet] {
                    sheet->dismissed = true;
                    sheet->answer.resume(false);
                });
            if (!sheet->dismissed) // a dismissal at registration shows nothing
                sheets.push_back(sheet);
        });
    }

    MainLoopPump& pump_;
};

// The recorder's side of a quit, writing down each call.
struct FakeRecorder {
    // Read when the query runs, so a test can set it at any time before that.
    bool appRecording = false;
    std::vector<std::string> calls;

    // The three hooks are matched by position: block or unblock, query, shut down. Each is a
    // coroutine that reads `this` through its closure, so the hooks must stay alive until their
    // tasks finish.
    Coordinator::RecorderHooks hooks()
    {
        return {
            [this](bool blocked) -> Task<void> {
                calls.push_back(blocked ? "block" : "unblock");
                co_return;
            },
            [this]() -> Task<bool> {
                calls.push_back("query");
                co_return appRecording;
            },
            [this]() -> Task<void> {
                calls.push_back("shutdown");
                co_return;
            },
        };
    }
};

class LeaveGuardCoordinatorTest : public testing::Test {
protected:
    // Starts a guarded close of `window` and counts when it proceeds.
    bool requestClose(const Coordinator::WindowID& window, FakePage& page)
    {
        // The result says whether the request was accepted, not whether the window closed; that
        // shows up in `closed`. No known outcome is passed, so the page gets probed.
        return coordinator.requestWindowAction(Action::closeWindow, window, std::nullopt, page.probe(), sheets.window(),
                                               [this, window] { closed.push_back(window); });
    }
    Coordinator::TerminateReply quit(std::vector<Coordinator::Probe> probes)
    {
        // Returns the immediate reply. The final decision comes later through the callback, and a
        // quit refused at once adds nothing to `replies`.
        return coordinator.beginQuit(std::move(probes), recorder.hooks(), sheets.quit(),
                                     [this](bool terminate) { replies.push_back(terminate); });
    }

    // Declared first so that it is destroyed last: the sheets keep a reference to it.
    MainLoopPump pump;
    Coordinator coordinator;
    FakeSheets sheets{pump};
    FakeRecorder recorder;
    std::vector<Coordinator::WindowID> closed;
    std::vector<bool> replies;
};

TEST_F(LeaveGuardCoordinatorTest, WindowActionsProceedOnlyWhenClearOrConfirmed)
{
    struct Case {
        const char* name;
        std::optional<bool> page; // none: never answers
        std::optional<bool> user; // none: no sheet expected
        std::optional<std::string> message;
        bool proceeds;
    };
    // Keep the space after \x94. A hex escape takes in every hex digit that follows, so the "c" of
    // "close" would become part of it.
    const Case cases[] = {
        {"clear page", false, std::nullopt, std::nullopt, true},
        {"recording, confirmed", true, true, "Recording in progress \xE2\x80\x94 close anyway?", true},
        {"recording, cancelled", true, false, "Recording in progress \xE2\x80\x94 close anyway?", false},
        {"silent page, confirmed", std::nullopt, true, "Recording may be in progress \xE2\x80\x94 close anyway?", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        closed.clear();
        sheets.sheets.clear();
        FakePage page(c.page, 100ms);
        ASSERT_TRUE(requestClose("w", page));
        // Long enough for both kinds of page: the answer comes at 100 ms, and a silent page is
        // given up on at 2 s.
        pump.advance(2s);
        EXPECT_EQ(page.probes, 1);
        if (!c.message) {
            EXPECT_TRUE(sheets.sheets.empty());
        } else {
            ASSERT_EQ(sheets.sheets.size(), 1u);
            EXPECT_EQ(sheets.last().prompt.message, *c.message);
            EXPECT_EQ(sheets.last().prompt.confirm, "Close Window");
            EXPECT_TRUE(closed.empty()) << "closed before the user answered";
            sheets.answerLast(*c.user);
        }
        EXPECT_EQ(closed.size(), c.proceeds ? 1u : 0u);
        // The window is free for its next action.
        FakePage clear(false);
        // Accepted only if the previous action has let go of the window, whichever way it ended.
        EXPECT_TRUE(requestClose("w", clear));
        pump.runUntilIdle();
        closed.clear();
    }
}

TEST_F(LeaveGuardCoordinatorTest, OneActionAtATimePerWindow)
{
    // Answers at 500 ms, so window "a" is still being probed at 100 ms, when the next requests
    // arrive.
    FakePage recording(true, 500ms);
    FakePage clear(false);

    // Closing twice quickly: the second is dropped while the first probes.
    ASSERT_TRUE(requestClose("a", recording));
    pump.advance(100ms);
    EXPECT_FALSE(requestClose("a", clear));
    // Neither callback may run, so both report a failure if called.
    EXPECT_FALSE(coordinator.requestReload("a", LeaveGuard::ReloadMode::standard, clear.probe(), sheets.window(),
                                           [] { ADD_FAILURE() << "reloaded"; }, [] { ADD_FAILURE() << "retried"; }));
    // Another window is independent.
    EXPECT_TRUE(requestClose("b", clear));
    // Runs what is ready without moving the clock on to a's answer, so "b" closes while "a" is
    // still waiting.
    pump.runUntilIdle();
    EXPECT_EQ(closed, std::vector<Coordinator::WindowID>{"b"});

    // And dropped again while the first one's sheet is open.
    pump.advance(400ms);
    ASSERT_EQ(sheets.open(), 1u);
    // This form hands back a task instead of a Boolean, so the refusal appears as its value:
    // false, with no probe and no second sheet.
    auto confirmLeave = pump.start(coordinator.confirmWindowAction(Action::leavePage, "a", ProbeOutcome::clear,
                                                                   clear.probe(), sheets.window()));
    pump.runUntilIdle();
    EXPECT_FALSE(confirmLeave.value());
    EXPECT_EQ(clear.probes, 1); // only window b's
    EXPECT_EQ(sheets.sheets.size(), 1u);

    sheets.answerLast(true);
    EXPECT_EQ(closed, (std::vector<Coordinator::WindowID>{"b", "a"}));
}

TEST_F(LeaveGuardCoordinatorTest, AWithdrawnActionNeverProceeds)
{
    // A page answering true after the withdrawal: the probe was cancelled, nothing is asked, nothing happens.
    FakePage late(true, 1s);
    ASSERT_TRUE(requestClose("w", late));
    pump.advance(200ms);
    coordinator.cancelPending("w");
    // Goes past both the page's answer at 1 s and the 2 s time-out, so neither can bring the
    // action back.
    pump.advance(3s);
    EXPECT_TRUE(sheets.sheets.empty());
    EXPECT_TRUE(closed.empty());

    // The user's yes on its way when the window withdraws the action: the yes counts for nothing.
    FakePage recording(true);
    ASSERT_TRUE(requestClose("w", recording));
    pump.runUntilIdle();
    ASSERT_EQ(sheets.open(), 1u);
    // Resumes directly instead of calling answerLast, which would pump and let the close go ahead
    // before it could be withdrawn.
    ASSERT_TRUE(sheets.last().answer.resume(true));
    coordinator.cancelPending("w");
    pump.runUntilIdle();
    EXPECT_TRUE(closed.empty());

    // A confirmation run in the caller's task: withdrawn while its sheet is open, it answers false.
    auto leave = pump.start(
        coordinator.confirmWindowAction(Action::leavePage, "w", ProbeOutcome::unknown, recording.probe(), sheets.window()));
    // The outcome was supplied as unknown, so the sheet opens without a probe and the page's count
    // stays at 1 from the earlier close.
    pump.runUntilIdle();
    ASSERT_EQ(sheets.open(), 1u);
    EXPECT_EQ(sheets.last().prompt.message, "Recording may be in progress \xE2\x80\x94 leave this page?");
    EXPECT_EQ(recording.probes, 1) << "a known outcome is not probed again";
    coordinator.cancelPending("w");
    pump.runUntilIdle();
    EXPECT_FALSE(leave.value());
}

TEST_F(LeaveGuardCoordinatorTest, ReloadRunsTheActionOfItsMode)
{
    FakePage clear(false);
    std::vector<std::string> done;
    // Both callbacks are passed each time, so the list shows that the mode picks one and leaves
    // the other alone.
    auto request = [&](LeaveGuard::ReloadMode mode) {
        return coordinator.requestReload("w", mode, clear.probe(), sheets.window(), [&] { done.push_back("reload"); },
                                         [&] { done.push_back("retry"); });
    };
    ASSERT_TRUE(request(LeaveGuard::ReloadMode::standard));
    // The first reload must finish before the second is requested, since a window takes one action
    // at a time.
    pump.runUntilIdle();
    ASSERT_TRUE(request(LeaveGuard::ReloadMode::offlineRetry));
    pump.runUntilIdle();
    EXPECT_EQ(done, (std::vector<std::string>{"reload", "retry"}));
}

TEST_F(LeaveGuardCoordinatorTest, QuitDismissesAnOpenCloseSheetAndAsksItsOwnQuestion)
{
    FakePage recording(true);
    ASSERT_TRUE(requestClose("w", recording));
    pump.runUntilIdle();
    ASSERT_EQ(sheets.open(), 1u);
    auto& closeSheet = sheets.last();

    EXPECT_EQ(quit({recording.probe()}), Coordinator::TerminateReply::terminateLater);
    EXPECT_TRUE(coordinator.isQuitInProgress());
    // Checked before pumping: the sheet is dismissed within the call that begins the quit.
    EXPECT_TRUE(closeSheet.dismissed);
    pump.runUntilIdle();
    EXPECT_TRUE(closed.empty());
    EXPECT_FALSE(requestClose("w", recording)) << "window actions are refused while quitting";

    ASSERT_EQ(sheets.open(), 1u);
    EXPECT_EQ(sheets.last().prompt,
              (Prompt{"Recording in progress \xE2\x80\x94 quit anyway?",
                      "A meeting recording in a window is still running or not yet uploaded. Quitting loses it.", "Quit"}));
    // The recorder is blocked before it is asked, and shutdown stays off the list until the user
    // confirms.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"block", "query"}));

    // A second quit while the first waits for the user: refused at once, and the first alert stays.
    EXPECT_EQ(quit({}), Coordinator::TerminateReply::terminateCancel);
    pump.runUntilIdle();
    EXPECT_EQ(sheets.open(), 1u);
    EXPECT_TRUE(replies.empty());

    sheets.answerLast(true);
    // One block and one query in all, so the second quit never reached the recorder.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"block", "query", "shutdown"}));
    EXPECT_EQ(replies, std::vector<bool>{true});
    // A confirmed quit stays in progress, which keeps window actions refused while the application
    // ends. A refused one clears this state.
    EXPECT_TRUE(coordinator.isQuitInProgress());
    EXPECT_TRUE(closed.empty());
}

TEST_F(LeaveGuardCoordinatorTest, ARefusedQuitRestoresEverything)
{
    FakePage recording(true, 1s);
    ASSERT_TRUE(requestClose("w", recording)); // still probing when the quit begins
    pump.advance(100ms);
    recorder.appRecording = true;
    // No windows are probed here, so the recorder's answer is the only reason for a prompt, and
    // the detail text differs from the one for a page.
    ASSERT_EQ(quit({}), Coordinator::TerminateReply::terminateLater);
    pump.runUntilIdle();
    EXPECT_EQ(sheets.last().prompt.detail, "Pellomar is recording a call. Quitting stops the recording.");
    sheets.answerLast(false);

    // A refusal ends with unblock in place of shutdown, undoing the first call.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"block", "query", "unblock"}));
    EXPECT_EQ(replies, std::vector<bool>{false});
    EXPECT_FALSE(coordinator.isQuitInProgress());
    // The close that was pending stays withdrawn...
    pump.advance(3s);
    EXPECT_TRUE(closed.empty());
    EXPECT_EQ(sheets.sheets.size(), 1u);
    // ...while new window actions and a fresh quit are accepted again.
    FakePage clear(false);
    EXPECT_TRUE(requestClose("w", clear));
    pump.runUntilIdle();
    EXPECT_EQ(closed, std::vector<Coordinator::WindowID>{"w"});
    recorder.appRecording = false;
    EXPECT_EQ(quit({clear.probe()}), Coordinator::TerminateReply::terminateLater);
    pump.runUntilIdle();
    EXPECT_EQ(replies, (std::vector<bool>{false, true}));
    EXPECT_EQ(sheets.sheets.size(), 1u) << "nothing at risk: no prompt";
}

TEST_F(LeaveGuardCoordinatorTest, OneRecordingPageEndsTheQuitProbeWithoutWaitingForASilentOne)
{
    FakePage silent(std::nullopt);
    FakePage recording(true, 1s);
    const auto start = pump.clock().uptime();
    ASSERT_EQ(quit({silent.probe(), recording.probe()}), Coordinator::TerminateReply::terminateLater);
    // One millisecond short of the recording page's answer, to show that the sheet appears at
    // exactly 1 s and not at the silent page's 2 s.
    pump.advance(999ms);
    EXPECT_TRUE(sheets.sheets.empty());
    pump.advance(1ms);
    ASSERT_EQ(sheets.sheets.size(), 1u);
    EXPECT_EQ(sheets.last().shownAt - start, 1s);
    EXPECT_EQ(sheets.last().prompt.message, "Recording in progress \xE2\x80\x94 quit anyway?");
    // The silent page's probe was cancelled rather than left to time out.
    EXPECT_EQ(pump.clock().armedTimers(), 0u);
    sheets.answerLast(false);
    EXPECT_EQ(replies, std::vector<bool>{false});
}

TEST_F(LeaveGuardCoordinatorTest, CombinedProbe)
{
    FakePage clear(false, 100ms);
    FakePage silent(std::nullopt);
    FakePage recording(true, 300ms);

    // With no windows there is nothing to wait for, and the result is clear.
    EXPECT_EQ(pump.run(Coordinator::probeWindowsConcurrently({})), ProbeOutcome::clear);

    auto clearAndSilent = pump.start(Coordinator::probeWindowsConcurrently({clear.probe(), silent.probe()}));
    // The silent page holds the result back until its time-out at 2 s. Unknown then outweighs the
    // other page's clear.
    pump.advance(1999ms);
    EXPECT_FALSE(clearAndSilent.done());
    pump.advance(1ms);
    EXPECT_EQ(clearAndSilent.value(), ProbeOutcome::unknown);

    auto all = pump.start(Coordinator::probeWindowsConcurrently({clear.probe(), silent.probe(), recording.probe()}));
    // Recording outweighs both other outcomes and settles the result at 300 ms, without the silent
    // page's time-out.
    pump.advance(300ms);
    EXPECT_EQ(all.value(), ProbeOutcome::recording);

    // A cancelled caller stops with what it has.
    CancellationSource cancel;
    auto cancelled = pump.start(Coordinator::probeWindowsConcurrently({clear.probe(), silent.probe()}, cancel.token()));
    // By now the clear page has answered, at 100 ms, and the silent one has not. The cancelled
    // probe adds nothing, so the result is clear and not unknown.
    pump.advance(500ms);
    cancel.cancel();
    pump.runUntilIdle();
    EXPECT_EQ(cancelled.value(), ProbeOutcome::clear);
}

TEST_F(LeaveGuardCoordinatorTest, QuitWithNothingAtRiskTerminatesWithoutAsking)
{
    ASSERT_EQ(quit({}), Coordinator::TerminateReply::terminateLater);
    pump.runUntilIdle();
    EXPECT_TRUE(sheets.sheets.empty());
    // The recorder goes through the full sequence even when no prompt is needed, and the reply
    // still arrives through the callback.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"block", "query", "shutdown"}));
    EXPECT_EQ(replies, std::vector<bool>{true});
}

} // namespace
} // namespace pellomar
