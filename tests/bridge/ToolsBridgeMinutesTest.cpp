// The Minutes road through the real Minutes bridge, with a scripted recorder and a signed-in owner.

#include "bridge/ToolsBridgeFixture.h"

#include "base/async/Errors.h"
#include "minutes/MinutesBridge.h"
#include "support/FakeAudioSources.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellomar {
namespace {

using namespace std::chrono_literals;
using Mode = ToolsBridgePolicy::RecordingMode;
using RecorderFailure = CallRecorderRecords::Failure;

using bridgetest::message;

class ToolsBridgeMinutesTest : public bridgetest::ToolsBridgeFixture {
protected:
    void SetUp() override { make(); }
};

TEST_F(ToolsBridgeMinutesTest, ActionsAnswerWithTheMinutesBridgesReply)
{
    EXPECT_EQ(run(message("minutesStatus"))->value->at("localId"), nullptr);
    EXPECT_EQ(run(message("minutesListUnsent"))->value, Json::array());
    EXPECT_EQ(run(message("minutesWatch"))->value, Json::array());
    EXPECT_EQ(run(message("minutesOpenMicrophoneSettings"))->value, Json(nullptr));
    EXPECT_EQ(workspace.soundSettingsOpened, 1);
    // The recorder's other failures are not the page's business.
    EXPECT_EQ(run(message("minutesStop"))->error, "The Minutes recorder action could not be completed.");
    // Nobody signed in.
    EXPECT_EQ(run(message("minutesStart", {{"projectCode", "P-1"}}))->error, "auth_required");
    EXPECT_TRUE(recorder->startedModes.empty());
}

TEST_F(ToolsBridgeMinutesTest, PageStartPassesConsentAndStartsATake)
{
    signIn("ann");
    int invalidations = 0;
    bridge->setOnCallPromptInvalidated([&] { ++invalidations; });
    auto started = run(message("minutesStart", {{"projectCode", "P-1"}, {"meetingDate", "2026-03-04"}}));
    ASSERT_TRUE(started->value) << started->error.value_or("");
    EXPECT_EQ((*started->value)["meetingDate"], "2026-03-04");
    ASSERT_EQ(recorder->startedTakes.size(), 1u);
    ASSERT_TRUE(recorder->startedTakes[0]);
    EXPECT_EQ(recorder->startedTakes[0]->projectCode, "P-1");
    EXPECT_EQ((*started->value)["localId"], recorder->startedTakes[0]->id.lowercased());
    EXPECT_EQ(recorder->startedModes, std::vector<Mode>{Mode::microphone});
    EXPECT_GE(invalidations, 1);
}

TEST_F(ToolsBridgeMinutesTest, StartRefusals)
{
    signIn("ann");
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string text;
    };
    const Case cases[] = {
        {"declined", [&] { consent = false; }, "Recording was not started at the Mac."},
        {"prompt-panel start running", [&] { bridge->isStartingCallPrompt = true; }, "busy"},
        {"microphone refused",
         [&] { recorder->failure = std::make_exception_ptr(RecorderFailure(RecorderFailure::Kind::microphonePermissionDenied)); },
         "microphone_denied"},
        {"already recording",
         [&] { recorder->failure = std::make_exception_ptr(RecorderFailure(RecorderFailure::Kind::alreadyRecording)); },
         "The Minutes recorder action could not be completed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        consent = true;
        bridge->isStartingCallPrompt = false;
        bridge->pageRecordingCooldownUntil.reset();
        recorder->failure = nullptr;
        c.arrange();
        EXPECT_EQ(run(message("minutesStart", {{"projectCode", "P-1"}}))->error, c.text);
    }
    EXPECT_TRUE(recorder->startedTakes.empty());
}

TEST_F(ToolsBridgeMinutesTest, SignOutCancelsAWaitingStartAndASecondSignOutIsBusy)
{
    signIn("ann");
    Gate consentHeld;
    consentHeld.close();
    consentGate = &consentHeld;
    Gate recorderHeld;

    auto start = send(message("minutesStart", {{"projectCode", "P-1"}}));
    pump.runUntilIdle();
    EXPECT_EQ(start->calls, 0);

    recorderHeld.close();
    recorder->hold = &recorderHeld;
    auto first = send(message("minutesSignOut"));
    pump.runUntilIdle();
    EXPECT_TRUE(bridge->isSigningOut);
    auto second = run(message("minutesSignOut"));
    EXPECT_EQ(second->error, "busy");

    recorder->hold = nullptr;
    recorderHeld.open();
    consentHeld.open();
    pump.runUntil([&] { return first->calls > 0 && start->calls > 0; });
    pump.runUntilIdle();
    EXPECT_EQ(first->calls, 1);
    EXPECT_EQ(first->value, Json(nullptr)) << first->error.value_or("");
    EXPECT_EQ(start->error, "bridge_changed");
    EXPECT_FALSE(bridge->isSigningOut);
    EXPECT_TRUE(recorder->startedTakes.empty());
}

TEST_F(ToolsBridgeMinutesTest, CallPromptContextIsKeptForTheSignedInOwner)
{
    const Json context = {{"enabled", true}, {"projects", {{{"code", "P-1"}, {"name", "Library"}}}}};
    // Nobody signed in: nothing kept.
    EXPECT_EQ(run(message("minutesCallPromptContext", context))->value, Json(nullptr));
    EXPECT_FALSE(bridge->callPromptContext);

    signIn("ann");
    EXPECT_EQ(run(message("minutesCallPromptContext", context))->value, Json(nullptr));
    ASSERT_TRUE(bridge->callPromptContext);
    const auto session = bridge->callPromptContext->session;
    ASSERT_EQ(bridge->callPromptContext->projects.size(), 1u);
    EXPECT_EQ(bridge->callPromptContext->projects[0].name, "Library");

    int invalidations = 0;
    bridge->setOnCallPromptInvalidated([&] { ++invalidations; });
    // The same owner keeps the session and tells nobody.
    EXPECT_EQ(run(message("minutesCallPromptContext", {{"enabled", true}, {"projects", Json::array()}}))->value,
              Json(nullptr));
    EXPECT_EQ(bridge->callPromptContext->session, session);
    EXPECT_EQ(invalidations, 0);
    // Another owner: a new session, and the panel withdraws its offer.
    signIn("bob");
    run(message("minutesCallPromptContext", context));
    EXPECT_NE(bridge->callPromptContext->session, session);
    EXPECT_EQ(invalidations, 1);
    // The sign-out withdraws it.
    EXPECT_EQ(run(message("minutesSignOut"))->value, Json(nullptr));
    EXPECT_FALSE(bridge->callPromptContext);
    EXPECT_EQ(invalidations, 2);
}

} // namespace
} // namespace pellomar
