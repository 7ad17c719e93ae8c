// The call-prompt services over the real Minutes bridge, with owner lookups the test completes by hand.

#include "bridge/ToolsBridgeFixture.h"

#include "base/SettingsStore.h"
#include "vocabulary/MinutesBridgeError.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellomar {
namespace {

using namespace std::chrono_literals;
using Project = ToolsBridgePolicy::CallPromptProject;
using ErrorKind = MinutesBridgeError::Kind;

// The first field is the code that a started take carries as its projectCode; the bridge also
// keeps it as the owner's last project.
const Project harbour{"P-1", "Harbour House"};
const Project mill{"P-2", "Mill Lane"};

// Tests sign a user in with ownerOf, push a project list for that user, then start a recording
// with the owner and session the context held. The cookie store decides when an owner lookup
// returns: with holding set, lookups queue up until the test releases them one by one.
class ToolsBridgeCallPromptTest : public bridgetest::ToolsBridgeFixture {
protected:
    void SetUp() override
    {
        // Two of the base options change before the bridge is made. System audio becomes
        // available, where the base answers false, and the preferences live in this test's own
        // settings file. Consent keeps the base default of yes, so a start is not held up there.
        ToolsBridge::Options options = this->options();
        options.canCaptureSystemAudio = []() -> Task<bool> { co_return true; };
        options.callPromptPreferences = std::make_shared<CallPromptPreferences>(settings);
        make(std::move(options));
        // Counts the notices that a context was withdrawn; the tests compare this number to show
        // that a change is told once and a mere refresh is not told at all.
        bridge->setOnCallPromptInvalidated([this] { ++invalidations; });
    }

    std::string ownerOf(const std::string& user)
    {
        // Holding must be off, because the run below waits for the owner lookup to finish and
        // nobody would release it. The value() call throws if no owner is found, so a failed
        // sign-in ends the test here.
        cookies->holding = false;
        signIn(user);
        return pump.run(bridge->currentCallPromptOwner()).value();
    }
    // Runs to completion, so it too needs holding off. Tests that want a push left waiting start
    // it on the pump themselves.
    void push(std::vector<Project> projects) { pump.run(bridge->setCallPromptContext({true, std::move(projects)})); }
    // Only launches the start: callers let the pump run idle before they read the id or the error.
    // The default app is the one the ignored-app case blocks.
    Started<Uuid> start(const Project& project, const std::string& owner, Uuid session, std::string app = "us.zoom.xos")
    {
        return pump.start(bridge->startRecordingFromCallPrompt(project, owner, session, std::move(app)));
    }
    template <class T>
    static std::optional<ErrorKind> minutesErrorOf(const Started<T>& started)
    {
        // Reading the value rethrows what the task threw. Nothing returned means it succeeded, and
        // an exception of another type passes through and fails the test.
        try {
            started.value();
        } catch (const MinutesBridgeError& error) {
            return error.kind();
        }
        return std::nullopt;
    }

    // The folder belongs to the base class, so it already exists when this member is built.
    SettingsStore settings{folder.path() / "settings.ini"};
    int invalidations = 0;
};

TEST_F(ToolsBridgeCallPromptTest, PushesOvertakenBySignOutOrALaterPush)
{
    const std::string ann = ownerOf("ann");
    push({harbour});
    const Uuid session = bridge->callPromptContext->session;

    // Two quick pushes: the first is dropped when its lookup returns; the session stays, nobody is told.
    cookies->holding = true;
    auto first = pump.start(bridge->setCallPromptContext({true, {mill}}));
    auto second = pump.start(bridge->setCallPromptContext({true, {harbour, mill}}));
    pump.runUntilIdle();
    // Both lookups must be parked before the first is released; otherwise the pushes would simply
    // run in turn and neither would overtake the other.
    ASSERT_EQ(cookies->waiting(), 2u);
    cookies->releaseFirst();
    pump.runUntilIdle();
    EXPECT_TRUE(first.done());
    // The second push is still waiting, so the list from before both of them stands.
    EXPECT_EQ(bridge->callPromptContext->projects, std::vector<Project>{harbour});
    cookies->releaseFirst();
    pump.runUntilIdle();
    // The same owner keeps the same session while the projects change, so offers already made
    // under it stay good.
    EXPECT_EQ(bridge->callPromptContext, (NativeCallPromptContext{session, ann, {harbour, mill}}));
    EXPECT_EQ(invalidations, 0);

    // A push, then the page's sign-out before its lookup returns: dropped, and the old context is gone.
    auto late = pump.start(bridge->setCallPromptContext({true, {mill}}));
    pump.runUntilIdle();
    bridge->clearCallPromptContext(true);
    // Clearing tells the listener at once, without waiting for the lookup that is still parked.
    EXPECT_EQ(invalidations, 1);
    cookies->releaseFirst();
    pump.runUntilIdle();
    EXPECT_TRUE(late.done());
    EXPECT_EQ(bridge->callPromptContext, std::nullopt);
    // The late push neither brings the context back nor sends a second notice.
    EXPECT_EQ(invalidations, 1);
}

TEST_F(ToolsBridgeCallPromptTest, OwnerChangesAndExpiredSignIn)
{
    const std::string ann = ownerOf("ann");
    push({harbour});
    const Uuid session = bridge->callPromptContext->session;
    EXPECT_EQ(invalidations, 0);

    // Another user's push: a new session, told once.
    const std::string bob = ownerOf("bob");
    push({mill});
    // A session belongs to one owner, so a change of user replaces it and offers made under the
    // old one go stale.
    EXPECT_NE(bridge->callPromptContext->session, session);
    EXPECT_EQ(bridge->callPromptContext->owner, bob);
    EXPECT_EQ(invalidations, 1);

    // An offer made to ann can no longer start.
    auto refused = start(harbour, ann, session);
    pump.runUntilIdle();
    // Harbour is missing from bob's list as well, yet the answer is auth and not invalid: the
    // owner counts before the project.
    EXPECT_EQ(minutesErrorOf(refused), ErrorKind::auth);

    // The sign-in lapses: the next read withdraws the context once.
    cookies->set({});
    EXPECT_EQ(pump.run(bridge->currentCallPromptContext()), std::nullopt);
    EXPECT_EQ(invalidations, 2);
    // With the context already gone, another read has nothing to withdraw and must stay silent.
    EXPECT_EQ(pump.run(bridge->currentCallPromptContext()), std::nullopt);
    EXPECT_EQ(invalidations, 2);
    EXPECT_FALSE(bridge->isStartingPageRecording || bridge->isStartingCallPrompt);
}

// The panel's lookups hold the bridge by reference only: a lookup still waiting for the cookie store keeps the
// bridge (and its upload client) alive until it ends, even when its owner lets go meanwhile.
TEST_F(ToolsBridgeCallPromptTest, PendingLookupsKeepTheBridgeAlive)
{
    const std::string ann = ownerOf("ann");
    push({harbour});
    // Set only now, since the sign-in and the push above run to completion and would never finish
    // with lookups held.
    cookies->holding = true;
    auto context = pump.start(bridge->currentCallPromptContext());
    auto owner = pump.start(bridge->currentCallPromptOwner());
    pump.runUntilIdle();
    ASSERT_EQ(cookies->waiting(), 2u);

    const std::weak_ptr<ToolsBridge> weak = bridge;
    bridge.reset();
    // The fixture's pointer is gone, so what keeps the bridge alive is the two lookups.
    EXPECT_FALSE(weak.expired());
    cookies->releaseFirst();
    cookies->releaseFirst();
    pump.runUntilIdle();
    ASSERT_TRUE(context.done() && owner.done());
    ASSERT_TRUE(context.value());
    EXPECT_EQ(context.value()->projects, std::vector<Project>{harbour});
    EXPECT_EQ(owner.value(), ann);
    // Both task handles are still in scope here, so the bridge has to be let go when the lookups
    // end and not when their handles do.
    EXPECT_TRUE(weak.expired());
}

TEST_F(ToolsBridgeCallPromptTest, StartRecordsATakeAndRemembersTheProject)
{
    const std::string ann = ownerOf("ann");
    push({harbour, mill});
    const Uuid session = bridge->callPromptContext->session;
    EXPECT_FALSE(bridge->isCallPromptGateHeld());
    EXPECT_FALSE(pump.run(bridge->isBusyForCallPrompt()));

    auto started = start(mill, ann, session);
    pump.runUntilIdle();
    // The id handed back is the take's own; a later stop has to name it.
    const Uuid id = started.value();
    ASSERT_EQ(recorder->startedTakes.size(), 1u);
    EXPECT_EQ(recorder->startedTakes[0]->id, id);
    EXPECT_EQ(recorder->startedTakes[0]->projectCode, "P-2");
    // Call audio is the mode because SetUp made system audio available.
    EXPECT_EQ(recorder->startedModes, std::vector<ToolsBridgePolicy::RecordingMode>{ToolsBridgePolicy::RecordingMode::callAudio});
    EXPECT_EQ(bridge->callPromptPreferences().value(ann).lastProjectCode, "P-2");
    // Both flags cover the setting up only and are down once the take runs. The busy answer below
    // therefore cannot come from them.
    EXPECT_FALSE(bridge->isStartingPageRecording || bridge->isStartingCallPrompt);
    EXPECT_TRUE(pump.run(bridge->isBusyForCallPrompt()));
    EXPECT_EQ(pump.run(bridge->callPromptMinutesSnapshot()).take->id, id);
}

// Owner, session and app are good in each case, so the arranged condition or the unlisted project
// is what refuses the start. The cases share one bridge, so each must put back what it changed.
TEST_F(ToolsBridgeCallPromptTest, StartRefusalsClearTheFlags)
{
    const std::string ann = ownerOf("ann");
    push({harbour});
    const Uuid session = bridge->callPromptContext->session;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Project project;
        std::string app;
        std::optional<ErrorKind> error;
        std::function<void()> undo;
    };
    const std::vector<Case> cases{
        {"a project the latest push no longer lists", [] {}, mill, "us.zoom.xos", ErrorKind::invalid, [] {}},
        {"prompts off for the owner",
         [&] { bridge->callPromptPreferences().update(ann, [](CallPromptSettings& s) { s.isEnabled = false; }); },
         harbour, "us.zoom.xos", ErrorKind::invalid,
         [&] { bridge->callPromptPreferences().update(ann, [](CallPromptSettings& s) { s.isEnabled = true; }); }},
        {"an ignored app",
         [&] { bridge->callPromptPreferences().update(ann, [](CallPromptSettings& s) { s.ignoredApps = {"us.zoom.xos"}; }); },
         harbour, "us.zoom.xos", ErrorKind::invalid,
         [&] { bridge->callPromptPreferences().update(ann, [](CallPromptSettings& s) { s.ignoredApps.clear(); }); }},
        {"a page or menu start being set up", [&] { bridge->isStartingPageRecording = true; }, harbour, "us.zoom.xos",
         ErrorKind::busy, [] {}},
        {"signing out", [&] { bridge->isSigningOut = true; }, harbour, "us.zoom.xos", ErrorKind::busy,
         [&] { bridge->isSigningOut = false; }},
        {"the recorder is busy", [&] { recorder->statusValue.isRecording = true; }, harbour, "us.zoom.xos",
         ErrorKind::busy, [&] { recorder->statusValue.isRecording = false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto refused = start(c.project, ann, session, c.app);
        pump.runUntilIdle();
        EXPECT_EQ(minutesErrorOf(refused), c.error);
        EXPECT_FALSE(bridge->isStartingCallPrompt);
        // This case raises the flag itself, so it may still be up after the refusal. It is picked
        // out by its text: renaming the case means changing this line too.
        if (std::string(c.name) != "a page or menu start being set up")
            EXPECT_FALSE(bridge->isStartingPageRecording);
        // A flag left up would make the later cases answer busy for the wrong reason.
        bridge->isStartingPageRecording = false;
        c.undo();
    }
    // Refusals come before the recorder is asked to start anything.
    EXPECT_TRUE(recorder->startedModes.empty());

    // A quit refuses with the recorder's failure.
    bridge->isQuitInProgress = [] { return true; };
    auto quitting = start(harbour, ann, session);
    pump.runUntilIdle();
    // This is the recorder's exception type, which minutesErrorOf does not catch, so the throw is
    // checked directly.
    EXPECT_THROW(quitting.value(), CallRecorderRecords::Failure);
    // A project is remembered only when a start succeeds, and none has in this test.
    EXPECT_EQ(bridge->callPromptPreferences().value(ann).lastProjectCode, std::nullopt);
}

TEST_F(ToolsBridgeCallPromptTest, StopGoesAheadForTheRunningTakeAfterTheSignInLapsed)
{
    const std::string ann = ownerOf("ann");
    push({harbour});
    auto started = start(harbour, ann, bridge->callPromptContext->session);
    pump.runUntilIdle();
    const Uuid id = started.value();

    // Another take and nobody signed in: refused without touching the recorder.
    cookies->set({});
    const Uuid other = Uuid::random();
    auto refused = pump.start(bridge->stopRecordingFromCallPrompt(other, ann));
    pump.runUntilIdle();
    // With no one signed in, only the id of the running take lets a stop through; any other needs
    // an owner.
    EXPECT_EQ(minutesErrorOf(refused), ErrorKind::auth);
    EXPECT_TRUE(recorder->stopRequests.empty());

    // The running take: the stop reaches the recorder (whose own answer comes back unchanged).
    auto stopped = pump.start(bridge->stopRecordingFromCallPrompt(id, ann));
    pump.runUntilIdle();
    EXPECT_EQ(recorder->stopRequests, std::vector<std::optional<Uuid>>{id});
    // The scripted recorder answers the stop with a failure. Seeing that same type here shows the
    // bridge does not turn it into an error of its own.
    EXPECT_THROW(stopped.value(), CallRecorderRecords::Failure);
}

TEST_F(ToolsBridgeCallPromptTest, SendNeedsTheSameOwnerAndAValidProject)
{
    const std::string ann = ownerOf("ann");
    const Uuid id = Uuid::random();
    // The owner is right here, so the slash in the code is what stops it, and the answer differs
    // from the owner failures below.
    EXPECT_EQ(pump.run(bridge->sendCallPromptTake(id, ann, "bad/code")), CallPromptDelivery::unsent);
    EXPECT_EQ(pump.run(bridge->sendCallPromptTake(id, "someone-else", "P-1")), CallPromptDelivery::ownerChanged);
    bridge->isSigningOut = true;
    // Even the right owner is refused while a sign-out is under way.
    EXPECT_EQ(pump.run(bridge->sendCallPromptTake(id, ann, "P-1")), CallPromptDelivery::ownerChanged);
    // Lowered again so that the last send fails for the empty cookie store alone.
    bridge->isSigningOut = false;
    cookies->set({});
    EXPECT_EQ(pump.run(bridge->sendCallPromptTake(id, ann, "P-1")), CallPromptDelivery::ownerChanged);
    // None of the four sends got as far as the recorder.
    EXPECT_TRUE(recorder->calls.empty());
}

TEST_F(ToolsBridgeCallPromptTest, MicrophoneSettingsOpenThroughTheWorkspace)
{
    bridge->openCallPromptMicrophoneSettings();
    EXPECT_EQ(workspace.soundSettingsOpened, 1);
}

} // namespace
} // namespace pellomar
