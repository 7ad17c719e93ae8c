/*
 * Drives a CallPromptBar through a call's life: offer, start, recording, stop, delivery, failure
 * and dismissal. Detector snapshots and button presses go in; the checks read the bar's
 * presentation, the fake view's content and the requests the fake services logged. Time moves when
 * a test advances the pump's clock, and asynchronous work finishes when the pump runs until idle,
 * so the order of advance, press and pump is part of each test. Holding a service call freezes the
 * bar in the middle of a step, which lets a test change the owner, press again or destroy the bar
 * before the answer arrives.
 */
#include "prompts/CallPromptBar.h"

#include "vocabulary/CallRecorderRecords.h"
#include "vocabulary/MinutesBridgeError.h"
#include "support/FakeCallPromptServices.h"
#include "support/FakePromptView.h"
#include "support/MainLoopPump.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pellomar {
namespace {

using namespace std::chrono_literals;
using Call = FakeCallPromptServices::Call;
using Project = ToolsBridgePolicy::CallPromptProject;

// The order and spelling matter. Harbour comes first and is the default choice, "p-" matches two
// codes, "l" matches Mill Lane alone, and "o" matches Harbour House and Orchard Court but not Mill
// Lane.
const Project harbour{"P-1", "Harbour House"};
const Project mill{"P-2", "Mill Lane"};
const Project orchard{"Q-7", "Orchard Court"};

CallActivity zoom(bool capturing = true) { return {"us.zoom.xos", "Zoom", capturing, false}; }

// The host ends up in the Minutes address that the Open Minutes scenario expects; port 443 does
// not appear in it.
DeploymentConfig deployment()
{
    DeploymentConfig config;
    config.appHost = "pellomar.example";
    config.appPort = 443;
    return config;
}

// Members are destroyed in reverse order, so the bar goes before the services, the pump and the
// variables its callbacks write to. Keep it declared last.
struct PromptFixture {
    MainLoopPump pump;
    FakeCallPromptServices tools;
    // Null until the bar asks the factory for a view. The bar receives ownership, so this pointer
    // must not be used after bar.reset().
    FakePromptView* view = nullptr;
    int studioOpened = 0;
    std::vector<std::string> minutesOpened;
    std::unique_ptr<CallPromptBar> bar;

    PromptFixture()
    {
        // Set before the bar exists; scenarios change this context in place to imitate a new
        // session or an empty project list.
        tools.context = NativeCallPromptContext{Uuid::random(), "owner-a", {harbour, mill, orchard}};
        bar = std::make_unique<CallPromptBar>(
            tools, [this] { ++studioOpened; }, [this](const Url& url) { minutesOpened.push_back(url.text()); },
            deployment(), [this] {
                auto made = std::make_unique<FakePromptView>();
                // Remember the raw pointer before ownership moves out with the return.
                view = made.get();
                return made;
            });
    }

    // Snapshot times come from the pump's clock, in seconds, so two samples without an advance
    // between them carry the same time.
    double now() { return std::chrono::duration<double>(pump.clock().uptime()).count(); }
    // With capturing false the call is still listed, merely not capturing. An empty list is a
    // different input, used by the first scenario.
    CallActivitySnapshot snapshot(bool capturing) { return {now(), {zoom(capturing)}, true}; }
    // One detector sample now, carried through.
    void sample(bool capturing = true)
    {
        bar->receive(snapshot(capturing));
        // Lets this sample's update finish; a snapshot arriving while an update waits would be
        // merged with later ones.
        pump.runUntilIdle();
    }
    // A second later, the next sample.
    void tick(bool capturing = true)
    {
        pump.advance(1s);
        sample(capturing);
    }
    // Two capturing samples one second apart bring up the offer. The assertion returns from this
    // helper alone, so a caller carries on after a failure.
    void offer()
    {
        sample();
        tick();
        ASSERT_TRUE(is<CallPromptBar::Asking>());
    }
    // Waits out the second during which Record is disabled, then presses it. The resulting state
    // is left unchecked because it varies: Showing normally, Starting while the start call is
    // held, Failed when a start error is set.
    void record()
    {
        offer();
        pump.advance(1s);
        bar->recordPressed();
        pump.runUntilIdle();
    }
    // Recording, with the recorder running the take.
    void recording()
    {
        record();
        ASSERT_TRUE(is<CallPromptBar::Showing>());
        // The recorder's state is filled in after the start because take() reads the id the start
        // left in startedTake. Without a running, stopped or reserved take the next tick would
        // hide the pill.
        tools.minutes.take = take();
        tools.minutes.state = "recording";
        tools.minutes.reservedTake = take();
    }
    // Fixed to Harbour's code and owner-a, so it fits takes started with the default project and
    // owner.
    MinutesTake take() { return MinutesTake(tools.startedTake, "c", harbour.code, std::nullopt, "2024-01-01", {}, "owner-a"); }
    // Imitates the recorder ending the take by itself: nothing is added to tools.stops, and the
    // bar learns of it at its next update.
    void recorderStopped()
    {
        tools.minutes.stopped = MinutesStopped(take(), 1000, 60, std::nullopt);
        tools.minutes.take.reset();
        tools.minutes.reservedTake.reset();
        tools.minutes.state = "idle";
    }

    template <class T>
    bool is() const
    {
        // The presentation is a variant; this asks which alternative it holds.
        return std::holds_alternative<T>(bar->presentation());
    }
    // Gives an empty string before a view exists, so a text check fails instead of crashing.
    // Direct uses of view->find(...)-> have no such guard and need both the view and the role to
    // be present.
    std::string text(PromptRole role) const { return view ? view->text(role) : std::string(); }
    bool shown() const { return view && view->visible; }
};

// A detector that hands out whatever the test sends.
struct FakeDetector final : CallDetector {
    // Kept by the detector, so a test can still call it after the bar has been destroyed.
    Receive receive;
    void start(Receive given) override { receive = std::move(given); }
};

// One table row. The name also becomes the test's name once other characters turn into
// underscores, so names must stay distinct after that change.
struct Scenario {
    const char* name;
    std::function<void(PromptFixture&)> run;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the object's
// raw bytes.
void PrintTo(const Scenario& scenario, std::ostream* out)
{
    *out << scenario.name;
}

const Scenario scenarios[] = {
    {"snapshots during one update collapse into the last", [](PromptFixture& f) {
         // The first update stops at the busy check, so the next three snapshots arrive while it
         // is still waiting.
         f.tools.hold(Call::busy);
         f.bar->receive({f.now(), {zoom()}, true});
         f.pump.runUntilIdle();
         // Three more while that update waits: two without the call would reset its count if they were polled.
         f.bar->receive({f.now() + 0.3, {}, true});
         f.bar->receive({f.now() + 0.6, {}, true});
         // One second after the first snapshot and again with the call, so these two alone are
         // enough for an offer.
         f.bar->receive({f.now() + 1, {zoom()}, true});
         f.tools.open(Call::busy);
         f.pump.runUntilIdle();
         // One check for the first snapshot and one for the last; the two in between never get
         // their own.
         EXPECT_EQ(f.tools.calls(Call::busy), 2);
         EXPECT_TRUE(f.is<CallPromptBar::Asking>());
     }},
    {"a connected detector's snapshots reach the panel until it is gone", [](PromptFixture& f) {
         FakeDetector detector;
         f.bar->connect(detector);
         detector.receive(f.snapshot(true));
         f.pump.runUntilIdle();
         f.pump.advance(1s);
         detector.receive(f.snapshot(true));
         f.pump.runUntilIdle();
         EXPECT_TRUE(f.is<CallPromptBar::Asking>());
         // The count is taken before the bar goes, so the comparison shows whether the late
         // snapshot started another update.
         const int updates = f.tools.calls(Call::busy);
         f.bar.reset();
         // The detector still holds the callback, which must do nothing now that its bar is gone.
         detector.receive(f.snapshot(true));
         f.pump.runUntilIdle();
         EXPECT_EQ(f.tools.calls(Call::busy), updates);
     }},
    {"the offer shows its texts and starts on the first project", [](PromptFixture& f) {
         f.offer();
         // Row 0 starts with the title, row 1 with the app line and row 2 with the advice to tell
         // the others. The two lines without a role check are reached by position below.
         EXPECT_EQ(f.view->content.rows.size(), 3u);
         EXPECT_EQ(f.text(PromptRole::title), "Record this call?");
         EXPECT_EQ(f.text(PromptRole::close), "\u2715");
         EXPECT_EQ(f.view->find(PromptRole::close)->accessibilityLabel, "Not now");
         EXPECT_EQ(f.text(PromptRole::project), "Harbour House");
         EXPECT_EQ(f.view->find(PromptRole::project)->accessibilityLabel, "Choose project, Harbour House");
         EXPECT_EQ(f.text(PromptRole::options), "\u25BE");
         EXPECT_EQ(f.view->find(PromptRole::options)->accessibilityLabel, "Call recording prompt options");
         EXPECT_EQ(f.view->content.rows[1][0].text, "Zoom \u00B7 goes to Minutes");
         EXPECT_EQ(f.view->content.rows[2][0].text, "Tell everyone on the call you're recording.");
         EXPECT_EQ(f.text(PromptRole::copyNotice), "Copy notice");
     }},
    {"the offer starts on the owner's last project", [](PromptFixture& f) {
         // Stored before the offer, because the starting project is chosen when the offer is made.
         f.tools.preferences.update("owner-a", [](CallPromptSettings& s) { s.lastProjectCode = "Q-7"; });
         f.offer();
         EXPECT_EQ(f.text(PromptRole::project), "Orchard Court");
         EXPECT_EQ(f.bar->selectedProject(), orchard);
     }},
    {"a last project missing from the list falls back to the first", [](PromptFixture& f) {
         f.tools.preferences.update("owner-a", [](CallPromptSettings& s) { s.lastProjectCode = "GONE"; });
         f.offer();
         EXPECT_EQ(f.text(PromptRole::project), "Harbour House");
     }},
    {"no context or no projects: no offer", [](PromptFixture& f) {
         // The context itself stays and just its list is emptied. Three capturing samples follow,
         // one more than an offer needs, so staying hidden is not a matter of being too early.
         f.tools.context->projects.clear();
         f.sample();
         f.tick();
         f.tick();
         EXPECT_TRUE(f.is<CallPromptBar::Hidden>());
         EXPECT_FALSE(f.shown());
     }},
    {"Record is armed after one second and not before", [](PromptFixture& f) {
         f.offer();
         EXPECT_FALSE(f.view->find(PromptRole::record)->enabled);
         f.pump.advance(500ms);
         // Half a second in, the press must be dropped, not remembered: no start is logged now,
         // and exactly one is logged after the later press.
         f.bar->recordPressed();
         f.pump.runUntilIdle();
         EXPECT_TRUE(f.is<CallPromptBar::Asking>());
         EXPECT_TRUE(f.tools.starts.empty());
         EXPECT_FALSE(f.view->find(PromptRole::record)->enabled);
         f.pump.advance(500ms);
         // No sample came in between, so the button is enabled by the passing of time and not by a
         // detector update.
         EXPECT_TRUE(f.view->find(PromptRole::record)->enabled);
         f.bar->recordPressed();
         f.pump.runUntilIdle();
         ASSERT_EQ(f.tools.starts.size(), 1u);
         EXPECT_EQ(f.tools.starts[0].project, harbour);
         EXPECT_EQ(f.tools.starts[0].offeredTo, "owner-a");
         // The start carries the owner and session the offer was made for, along with the project
         // and app.
         EXPECT_EQ(f.tools.starts[0].session, f.tools.context->session);
         EXPECT_EQ(f.tools.starts[0].app, "us.zoom.xos");
         EXPECT_TRUE(f.is<CallPromptBar::Showing>());
         EXPECT_EQ(f.text(PromptRole::timeLabel), "\u25CF Recording \u00B7 Harbour House \u00B7 00:00");
         EXPECT_EQ(f.view->find(PromptRole::stop)->accessibilityLabel, "Stop recording");
         EXPECT_EQ(f.view->find(PromptRole::close)->accessibilityLabel, "Hide recording pill");
     }},
    {"a context swap withdraws the offer; the call is offered again when it comes back", [](PromptFixture& f) {
         f.offer();
         // Owner and projects are unchanged; a new session id alone is enough to withdraw the
         // offer.
         f.tools.context->session = Uuid::random();
         f.tick();
         EXPECT_TRUE(f.is<CallPromptBar::Hidden>());
         EXPECT_FALSE(f.shown());
         // Six quiet samples end the call, so the two capturing samples after them count as a new
         // one.
         for (int i = 0; i < 6; ++i)
             f.tick(false);
         f.tick();
         f.tick();
         EXPECT_TRUE(f.is<CallPromptBar::Asking>());
     }},
    {"the close button declines: the same call is not offered again, also after a drop-out; the next one is",
     [](PromptFixture& f) {
         f.offer();
         f.bar->closePressed();
         // Checked without running the pump: closing takes effect inside the press.
         EXPECT_TRUE(f.is<CallPromptBar::Hidden>());
         // Four quiet samples are a drop-out within the same call, so the refusal still holds when
         // sound returns. The six further down end the call, and the refusal with it.
         for (int i = 0; i < 4; ++i)
             f.tick(false);
         f.tick();
         f.tick();
         EXPECT_TRUE(f.is<CallPromptBar::Hidden>());
         for (int i = 0; i < 6; ++i)
             f.tick(false);
         f.tick();
         f.tick();
         EXPECT_TRUE(f.is<CallPromptBar::Asking>());
     }},
    {"an unanswered offer hides after 120 s and counts as declined", [](PromptFixture& f) {
         f.offer();
         // 119 s and then 1 s, with no samples in between, pins the limit at 120 s and shows that
         // a timer enforces it.
         f.pump.advance(119s);
         EXPECT_TRUE(f.is<CallPromptBar::Asking>());
         f.pump.advance(1s);
         EXPECT_TRUE(f.is<CallPromptBar::Hidden>());
         // The state machine must drop the question too; hiding the view alone would leave the two
         // out of step.
         EXPECT_FALSE(f.bar->machine().asking());
     }},
    {"the bridge's invalidation withdraws an offer but leaves a recording", [](PromptFixture& f) {
         f.offer();
         // Takes effect at once, without a sample or a pump run.
         f.tools.invalidated();
         EXPECT_TRUE(f.is<CallPromptBar::Hidden>());
         f.tick(false);
         // The withdrawn call has to end before the two capturing samples can bring a fresh offer,
         // which is then recorded for the second half.
         for (int i = 0; i < 6; ++i)
             f.tick(false);
         f.tick();
         f.tick();
         f.pump.advance(1s);
         f.bar->recordPressed();
         f.pump.runUntilIdle();
         ASSERT_TRUE(f.is<CallPromptBar::Showing>());
         f.tools.invalidated();
         EXPECT_TRUE(f.is<CallPromptBar::Showing>());
     }},
    {"an owner change while starting hides the panel and the take goes on", [](PromptFixture& f) {
         // Keeps the bar in Starting, so the owner can change between the request and its answer.
         f.tools.hold(Call::start);
         f.record();
         EXPECT_TRUE(f.is<CallPromptBar::Starting>());
         EXPECT_EQ(f.text(PromptRole::starting), "Starting\u2026");
         f.tools.owner = "owner-b";
         f.tools.open(Call::start);
         f.pump.runUntilIdle();
         EXPECT_TRUE(f.is<CallPromptBar::Hidden>());
         EXPECT_FALSE(f.shown());
         // The take was started for the earlier owner and is left running. The panel lets go of it
         // without a stop, and the machine no longer holds a recorded call.
         EXPECT_TRUE(f.tools.stops.empty());
         EXPECT_FALSE(f.bar->machine().recordedCall());
     }},
    {"the owner signing out hides the pill; the recording goes on", [](PromptFixture& f) {
         f.recording();
         // An empty owner means signed out. The bar notices at its next update, hence the tick.
         f.tools.owner.reset();
         f.tick();
         EXPECT_TRUE(f.is<CallPromptBar::Hidden>());
         EXPECT_TRUE(f.tools.stops.empty());
     }},
    {"a take neither running, stopped nor reserved hides the pill; a reserved one keeps it", [](PromptFixture& f) {
         // Uses record() and not recording(), so no take is reported as running and the
         // reservation alone decides whether the pill stays.
         f.record();
         f.tools.minutes.reservedTake = f.take();
         f.tick();
         EXPECT_TRUE(f.is<CallPromptBar::Showing>());
         f.tools.minutes.reservedTake.reset();
         f.tick();
         EXPECT_TRUE(f.is<CallPromptBar::Hidden>());
     }},
    {"a double Stop stops once and Stop stays disabled on a re-render", [](PromptFixture& f) {
         f.recording();
         // With the stop still unanswered, the second press arrives while the first is in
         // progress.
         f.tools.hold(Call::stop);
         f.tools.hold(Call::send);
         f.bar->stopPressed();
         f.bar->stopPressed();
         f.pump.runUntilIdle();
         EXPECT_EQ(f.tools.stops.size(), 1u);
         EXPECT_FALSE(f.view->find(PromptRole::stop)->enabled);
         // Called here to make the bar render again. Stop must still be disabled, because the
         // first stop has not been answered.
         f.bar->keepRecording();
         EXPECT_FALSE(f.view->find(PromptRole::stop)->enabled);
         f.tools.open(Call::stop);
         f.pump.runUntilIdle();
         EXPECT_EQ(f.text(PromptRole::message), "Sending to Harbour House\u2026");
         EXPECT_EQ(f.view->find(PromptRole::close)->accessibilityLabel, "Dismiss saved message");
         // Twice the 30 s after which a final message hides.
         f.pump.advance(60s);
         EXPECT_TRUE(f.shown()); // "Sending…" does not hide by itself
         f.tools.open(Call::send);
         f.pump.runUntilIdle();
         ASSERT_EQ(f.tools.sends.size(), 1u);
         EXPECT_EQ(f.tools.sends[0].projectCode, "P-1");
         // The send names the project and owner of the take.
         EXPECT_EQ(f.tools.sends[0].owner, "owner-a");
         EXPECT_EQ(f.text(PromptRole::message), "Sent to Harbour House. The notes will appear in Minutes.");
         // The 30 s count from the final message; the minute spent on "Sending…" does not use them
         // up.
         f.pump.advance(30s);
         EXPECT_FALSE(f.shown());
     }},
    {"a take stopped by the recorder shows saved-only and is not sent", [](PromptFixture& f) {
         f.recording();
         // No Stop was pressed in the panel, so the take counts as stopped elsewhere: it is
         // reported as saved and the user is left to send it.
         f.recorderStopped();
         f.tick();
         EXPECT_EQ(f.text(PromptRole::message), "Saved to Harbour House. Send it from Minutes.");
         EXPECT_TRUE(f.tools.sends.empty());
         EXPECT_FALSE(f.bar->machine().recordedCall());
         // 29 s and then 1 s pins the message's life at 30 s.
         f.pump.advance(29s);
         EXPECT_TRUE(f.shown());
         f.pump.advance(1s);
         EXPECT_FALSE(f.shown());
     }},
    {"the panel's own stop is not mistaken for a stop elsewhere", [](PromptFixture& f) {
         f.recording();
         f.tools.hold(Call::stop);
         f.tools.hold(Call::send);
         f.bar->stopPressed();
         // The recorder reports the take as stopped before the panel's own stop call has answered.
         // The tick must not turn this into the saved-only message, which would also skip the
         // send.
         f.recorderStopped();
         f.tick();
         EXPECT_TRUE(f.is<CallPromptBar::Showing>());
         f.tools.open(Call::stop);
         f.pump.runUntilIdle();
         EXPECT_EQ(f.text(PromptRole::message), "Sending to Harbour House\u2026");
         // Just past 30 s: had the saved-only path run as well, its timer would have hidden the
         // message by now.
         f.pump.advance(31s);
         EXPECT_EQ(f.text(PromptRole::message), "Sending to Harbour House\u2026");
     }},
    {"a stop refused for sign-in hides; another stop error re-enables Stop", [](PromptFixture& f) {
         f.recording();
         // The recoverable error comes first, since the refusal for sign-in hides the panel and
         // leaves no button to look at.
         f.tools.stopError = std::make_exception_ptr(CallRecorderRecords::Failure(CallRecorderRecords::Failure::Kind::writeFailed));
         f.bar->stopPressed();
         f.pump.runUntilIdle();
         EXPECT_TRUE(f.is<CallPromptBar::Showing>());
         EXPECT_TRUE(f.view->find(PromptRole::stop)->enabled);
         EXPECT_EQ(f.view->find(PromptRole::stop)->tooltip, "Couldn't stop recording");
         f.tools.stopError = std::make_exception_ptr(MinutesBridgeError(MinutesBridgeError::Kind::auth));
         f.bar->stopPressed();
         f.pump.runUntilIdle();
         // Both presses reached the services, so the first failure must have cleared the mark that
         // makes repeated presses do nothing.
         EXPECT_EQ(f.tools.stops.size(), 2u);
         EXPECT_TRUE(f.is<CallPromptBar::Hidden>());
         EXPECT_TRUE(f.tools.sends.empty());
     }},
    {"a dismissed sending message still sends, and its outcome stays hidden", [](PromptFixture& f) {
         f.recording();
         f.tools.hold(Call::send);
         f.bar->stopPressed();
         f.pump.runUntilIdle();
         // Closing hides the message, not the work behind it: the send in progress still
         // completes.
         f.bar->closePressed();
         f.tools.open(Call::send);
         f.pump.runUntilIdle();
         EXPECT_EQ(f.tools.sends.size(), 1u);
         // The outcome arrives after the dismissal and must not bring the panel back.
         EXPECT_FALSE(f.shown());
     }},
    {"the call ending asks whether to stop; Keep recording takes the question away", [](PromptFixture& f) {
         f.recording();
         // The call ends while the recorder still reports a running take, so the pill stays and
         // gains a question instead of stopping by itself.
         for (int i = 0; i < 6; ++i)
             f.tick(false);
         EXPECT_EQ(f.text(PromptRole::callEndedQuestion), "The call ended. Stop recording?");
         EXPECT_EQ(f.text(PromptRole::keepRecording), "Keep recording");
         f.bar->keepRecording();
         // find() gives null for a role missing from the content, so the question is really
         // removed and not just emptied.
         EXPECT_EQ(f.view->find(PromptRole::callEndedQuestion), nullptr);
         EXPECT_TRUE(f.is<CallPromptBar::Showing>());
     }},
    {"Open Minutes opens the project's Minutes tab for the same owner only", [](PromptFixture& f) {
         f.recording();
         f.recorderStopped();
         f.tick();
         // The saved take belongs to owner-a. The owner is compared at each press, and a refused
         // press must leave enough behind for the later one to work.
         f.tools.owner = "owner-b";
         f.bar->openSavedMinutes();
         f.pump.runUntilIdle();
         EXPECT_TRUE(f.minutesOpened.empty());
         f.tools.owner = "owner-a";
         f.bar->openSavedMinutes();
         f.pump.runUntilIdle();
         EXPECT_EQ(f.minutesOpened, std::vector<std::string>{"https://pellomar.example/projects/P-1?tab=minutes"});
         EXPECT_FALSE(f.shown());
     }},
    {"Copy notice pressed twice keeps Copied until two seconds after the second press", [](PromptFixture& f) {
         f.offer();
         f.bar->copyNotice();
         EXPECT_EQ(f.view->clipboard, std::vector<std::string>{"This call is being recorded for meeting notes"});
         EXPECT_EQ(f.text(PromptRole::copyNotice), "Copied");
         // Presses at 0 s and 1.5 s, checks at 3.0 s and 3.5 s. The first press would have
         // restored the label at 2.0 s, so the second must replace that timer; its own two seconds
         // end at 3.5 s.
         f.pump.advance(1500ms);
         f.bar->copyNotice();
         f.pump.advance(1500ms);
         EXPECT_EQ(f.text(PromptRole::copyNotice), "Copied");
         f.pump.advance(500ms);
         EXPECT_EQ(f.text(PromptRole::copyNotice), "Copy notice");
         // When the clipboard refuses the text, the label must not claim "Copied".
         f.view->clipboardWorks = false;
         f.bar->copyNotice();
         EXPECT_EQ(f.text(PromptRole::copyNotice), "Copy notice");
     }},
    {"the options store the app or prompts off only for the same owner", [](PromptFixture& f) {
         f.offer();
         f.bar->showOptions();
         EXPECT_EQ(f.view->optionsShown, 1);
         f.bar->ignoreApp();
         f.pump.runUntilIdle();
         EXPECT_FALSE(f.shown());
         EXPECT_EQ(f.tools.preferences.value("owner-a").ignoredApps, std::set<std::string>{"us.zoom.xos"});
         // Declined calls stay quiet for 30 s after they end; then the same app is offered again.
         f.tools.preferences.update("owner-a", [](CallPromptSettings& s) { s.ignoredApps.clear(); });
         for (int i = 0; i < 31; ++i)
             f.tick(false);
         f.tick();
         f.tick();
         ASSERT_TRUE(f.is<CallPromptBar::Asking>());
         // The offer was made to owner-a. Switching prompts off under another owner hides the
         // panel but must not change owner-a's settings.
         f.tools.owner = "owner-b";
         f.bar->disablePrompts();
         f.pump.runUntilIdle();
         EXPECT_FALSE(f.shown());
         EXPECT_TRUE(f.tools.preferences.value("owner-a").isEnabled);
     }},
    {"the picker filters by code or name and keeps the keyboard rules", [](PromptFixture& f) {
         f.offer();
         f.bar->togglePicker();
         ASSERT_TRUE(f.view->pickerOpen);
         EXPECT_EQ(f.view->rows, (std::vector<std::string>{"P-1 \u00B7 Harbour House", "P-2 \u00B7 Mill Lane",
                                                          "Q-7 \u00B7 Orchard Court"}));
         EXPECT_EQ(f.view->selected, 0u);
         // type() replaces the whole search text. Surrounding spaces and the newline are trimmed
         // and case is ignored, so "p-" finds P-1 and P-2 by code.
         f.view->type("  p-  \n");
         EXPECT_EQ(f.view->rows.size(), 2u);
         f.view->type("ORCH");
         EXPECT_EQ(f.view->rows, std::vector<std::string>{"Q-7 \u00B7 Orchard Court"});
         EXPECT_EQ(f.view->selected, 0u);
         f.view->type("l");
         EXPECT_EQ(f.view->rows, (std::vector<std::string>{"P-2 \u00B7 Mill Lane"}));
         f.view->type("zzz");
         EXPECT_TRUE(f.view->rows.empty());
         // The selection is optional and must be empty when there are no rows, so no index can
         // point past the list.
         EXPECT_FALSE(f.view->selected);
         // True means the command was consumed. With an empty list Down and Return are still
         // consumed but move no focus and choose nothing; other commands return false.
         EXPECT_TRUE(f.view->events.searchCommand(SearchCommand::moveDown));
         EXPECT_FALSE(f.view->listFocused);
         EXPECT_TRUE(f.view->events.searchCommand(SearchCommand::insertNewline));
         EXPECT_TRUE(f.view->pickerOpen); // nothing to choose
         EXPECT_FALSE(f.view->events.searchCommand(SearchCommand::other));
         f.view->type("mill");
         EXPECT_TRUE(f.view->events.searchCommand(SearchCommand::moveDown));
         EXPECT_TRUE(f.view->listFocused);
         f.view->events.action(PromptAction::chooseProject);
         EXPECT_FALSE(f.view->pickerOpen);
         EXPECT_EQ(f.text(PromptRole::project), "Mill Lane");
         EXPECT_EQ(f.view->find(PromptRole::project)->accessibilityLabel, "Choose project, Mill Lane");
         // Reopened, the chosen project stays selected while it matches; Escape changes nothing.
         f.bar->togglePicker();
         // The index refers to the rows on view: Mill Lane is second in the full list.
         EXPECT_EQ(f.view->selected, 1u);
         // "o" filters Mill Lane out, so the highlight falls to row 0, Harbour House. That is only
         // a highlight: Escape leaves Mill Lane as the chosen project.
         f.view->type("o");
         EXPECT_EQ(f.view->rows.size(), 2u);
         EXPECT_EQ(f.view->selected, 0u);
         EXPECT_TRUE(f.view->events.searchCommand(SearchCommand::cancelOperation));
         EXPECT_FALSE(f.view->pickerOpen);
         EXPECT_EQ(f.bar->selectedProject(), mill);
         // Choosing in the picker does not store a last project; at this point no recording has
         // started.
         EXPECT_FALSE(f.tools.preferences.value("owner-a").lastProjectCode);
         f.pump.advance(1s);
         f.bar->recordPressed();
         f.pump.runUntilIdle();
         ASSERT_EQ(f.tools.starts.size(), 1u);
         EXPECT_EQ(f.tools.starts[0].project, mill);
     }},
};

class CallPromptBarScenario : public testing::TestWithParam<Scenario> {};

TEST_P(CallPromptBarScenario, Runs)
{
    // Each scenario gets its own fixture, so clock, preferences and request logs never carry over
    // between rows.
    PromptFixture fixture;
    GetParam().run(fixture);
}

INSTANTIATE_TEST_SUITE_P(Table, CallPromptBarScenario, testing::ValuesIn(scenarios),
                         [](const testing::TestParamInfo<Scenario>& info) {
                             std::string name;
                             for (char c : std::string(info.param.name))
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// The panel's owner may drop it (and with it the services) while a call to them waits: what resumes afterwards
// asks them nothing more.
TEST(CallPromptBarLifetime, APanelGoneDuringAWaitAsksItsServicesNothingMore)
{
    // Each case names the call to hold and the steps that bring the bar to wait on it.
    const std::tuple<const char*, Call, std::function<void(PromptFixture&)>> cases[] = {
        {"an update at the busy check", Call::busy, [](PromptFixture& f) { f.sample(); }},
        {"the pill's update at the recorder", Call::minutes, [](PromptFixture& f) {
             f.recording();
             f.tick();
         }},
        {"a take starting", Call::start, [](PromptFixture& f) { f.record(); }},
        {"a take being sent", Call::send, [](PromptFixture& f) {
             f.recording();
             f.bar->stopPressed();
             f.pump.runUntilIdle();
         }},
    };
    const Call kinds[] = {Call::busy, Call::context, Call::owner, Call::minutes, Call::start, Call::stop, Call::send};
    for (const auto& [name, held, wait] : cases) {
        SCOPED_TRACE(name);
        PromptFixture f;
        f.tools.hold(held);
        wait(f);
        // Without exactly one call waiting, the bar would not be suspended where the case says,
        // and unchanged counts would prove nothing.
        ASSERT_EQ(f.tools.waiting(held), 1u);
        // Counted once the bar is already waiting, so a difference later comes from code that
        // resumed after the reset.
        std::map<Call, int> before;
        for (Call kind : kinds)
            before[kind] = f.tools.calls(kind);
        // The order is the point: drop the bar first, then answer the call. The fake services stay
        // alive in the fixture so that their counts can still be read.
        f.bar.reset();
        f.tools.open(held);
        f.pump.runUntilIdle();
        for (Call kind : kinds)
            EXPECT_EQ(f.tools.calls(kind), before[kind]) << "call kind " << static_cast<int>(kind);
    }
}

TEST(CallPromptBarDelivery, EachOutcomeHasItsMessageOrHides)
{
    // A null message means the panel hides instead of reporting the outcome.
    const std::pair<CallPromptDelivery, const char*> cases[] = {
        {CallPromptDelivery::sent, "Sent to Harbour House. The notes will appear in Minutes."},
        {CallPromptDelivery::partlySent, "Sent the first part to Harbour House. The rest follows in the background."},
        {CallPromptDelivery::partlyNeedsSend, "Sent the first part to Harbour House. Send the rest from Minutes."},
        {CallPromptDelivery::unsent, "Saved to Harbour House. Send it from Minutes."},
        {CallPromptDelivery::alreadyHandled, nullptr},
        {CallPromptDelivery::ownerChanged, nullptr},
    };
    for (const auto& [delivery, message] : cases) {
        PromptFixture f;
        f.recording();
        // Set before the stop, because the send follows from it in the same pump run.
        f.tools.delivery = delivery;
        f.bar->stopPressed();
        f.pump.runUntilIdle();
        if (message) {
            EXPECT_EQ(f.text(PromptRole::message), message);
            EXPECT_EQ(f.text(PromptRole::openMinutes), "Open Minutes");
        } else {
            EXPECT_FALSE(f.shown()) << static_cast<int>(delivery);
        }
    }
    // The owner gone by the time the send answers: hidden whatever the outcome.
    PromptFixture f;
    f.recording();
    f.tools.hold(Call::send);
    f.bar->stopPressed();
    f.pump.runUntilIdle();
    f.tools.owner = "owner-b";
    f.tools.open(Call::send);
    f.pump.runUntilIdle();
    EXPECT_FALSE(f.shown());
}

TEST(CallPromptBarFailure, StartErrorsShowTheirLineAndButton)
{
    using Failure = CallRecorderRecords::Failure;
    // The optional role is the extra button the failure row must offer. Two error types share the
    // "already starting" line, and an exception of an unrelated type falls back to the general
    // one.
    const std::tuple<std::exception_ptr, const char*, std::optional<PromptRole>> cases[] = {
        {std::make_exception_ptr(MinutesBridgeError(MinutesBridgeError::Kind::auth)), "Sign in to Pellomar first", PromptRole::openApp},
        {std::make_exception_ptr(Failure(Failure::Kind::microphonePermissionDenied)), "Microphone access is off", PromptRole::openSettings},
        {std::make_exception_ptr(MinutesBridgeError(MinutesBridgeError::Kind::busy)), "Another recording is starting", std::nullopt},
        {std::make_exception_ptr(Failure(Failure::Kind::alreadyRecording)), "Another recording is starting", std::nullopt},
        {std::make_exception_ptr(MinutesBridgeError(MinutesBridgeError::Kind::invalid)), "Couldn't start recording", std::nullopt},
        {std::make_exception_ptr(std::runtime_error("x")), "Couldn't start recording", std::nullopt},
    };
    for (const auto& [error, line, button] : cases) {
        PromptFixture f;
        f.tools.startError = error;
        f.record();
        EXPECT_TRUE(f.is<CallPromptBar::Failed>());
        EXPECT_EQ(f.text(PromptRole::failureLine), line);
        EXPECT_EQ(f.view->find(PromptRole::close)->accessibilityLabel, "Dismiss recording error");
        // The row holds the line and the close button, which makes two items, or three with the
        // extra button.
        EXPECT_EQ(f.view->content.rows[0].size(), button ? 3u : 2u) << line;
        if (button) {
            // Used for the settings case too, since hiding is what is checked here; that case's
            // own button is pressed after the loop.
            f.bar->openApp(); // either button hides first
            EXPECT_FALSE(f.shown());
            continue;
        }
        // Failures without an extra button go away by themselves after 30 s.
        f.pump.advance(30s);
        EXPECT_FALSE(f.shown()) << line;
    }
    PromptFixture f;
    f.tools.startError = std::make_exception_ptr(Failure(Failure::Kind::microphonePermissionDenied));
    f.record();
    f.bar->openSettings();
    EXPECT_EQ(f.tools.microphoneSettingsOpened, 1);
    EXPECT_FALSE(f.shown());
}

TEST(CallPromptBarElapsed, TheTimeLabelClampsAndReadsAloud)
{
    // 725 s is 12 × 60 + 5. Minutes do not roll over into hours, and 14,401 s shows as 240:00, so
    // the time is capped at four hours. Values that are not finite or are negative become zero,
    // infinity included, and fractions are cut off, not rounded.
    const std::tuple<double, const char*, const char*> cases[] = {
        {725, "12:05", "12 minutes 5 seconds"},
        {14'401, "240:00", "240 minutes 0 seconds"},
        {std::numeric_limits<double>::quiet_NaN(), "00:00", "0 minutes 0 seconds"},
        {std::numeric_limits<double>::infinity(), "00:00", "0 minutes 0 seconds"},
        {-3, "00:00", "0 minutes 0 seconds"},
        {59.99, "00:59", "0 minutes 59 seconds"},
    };
    for (const auto& [seconds, clock, spoken] : cases) {
        PromptFixture f;
        f.recording();
        f.tools.minutes.duration = seconds;
        // The label takes the recorder's duration during an update, so the new value needs a
        // sample to show.
        f.tick();
        EXPECT_EQ(f.text(PromptRole::timeLabel), std::string("\u25CF Recording \u00B7 Harbour House \u00B7 ") + clock);
        EXPECT_EQ(f.view->find(PromptRole::timeLabel)->accessibilityLabel,
                  std::string("Recording to Harbour House, ") + spoken);
    }
}

// Names are shown whole up to 80 UTF-16 units, else cut after whole clusters with "…"; a single cluster past
// the limit is shown by its first character.
TEST(CallPromptBarElapsed, LongNamesAreShownCutAfterWholeClusters)
{
    const std::string eighty(80, 'x');
    // Three UTF-16 units but five bytes in UTF-8, since each combining accent takes two bytes. The
    // limit counts units while substr below counts bytes.
    const std::string marked = "e" + std::string("\u0301\u0301"); // one cluster, three units
    std::string clusters;
    for (int i = 0; i < 30; ++i)
        clusters += marked; // 90 units
    std::string oneCluster = "a";
    for (int i = 0; i < 100; ++i)
        oneCluster += "\u0301";
    // Exactly 80 units stay whole. Each building emoji is two units, so 70 + 5 × 2 reaches 80 and
    // the sixth is cut. Of the marked letters 26 × 3 = 78 fit, while a 27th would make 81. The
    // ellipsis comes on top of the limit.
    const std::pair<std::string, std::string> cases[] = {
        {"Harbour House", "Harbour House"},
        {eighty, eighty},
        {eighty + "y", eighty + "\u2026"},
        {std::string(70, 'x') + "\U0001F3D7\U0001F3D7\U0001F3D7\U0001F3D7\U0001F3D7\U0001F3D7",
         std::string(70, 'x') + "\U0001F3D7\U0001F3D7\U0001F3D7\U0001F3D7\U0001F3D7\u2026"}, // pairs stay whole
        {clusters, clusters.substr(0, 26 * marked.size()) + "\u2026"},
        {oneCluster, "a\u2026"},
    };
    for (const auto& [name, shown] : cases)
        EXPECT_EQ(CallPromptBar::shownName(name), shown) << name;
}

} // namespace
} // namespace pellomar
