#include "StandIn.h"
#include "StudioAppTesting.h"
#include "WebViewTesting.h"

#include "base/DeploymentConfig.h"
#include "base/SettingsStore.h"
#include "bridge/ToolsBridge.h"
#include "prompts/CallDetector.h"
#include "prompts/CallPromptPreferences.h"
#include "shell/Browser.h"
#include "shell/LeaveGuard.h"
#include "shell/Menus.h"
#include "shell/StudioApp.h"
#include "shell/StudioWindow.h"
#include "support/AudioCheck.h"
#include "support/FakeAudioSources.h"
#include "support/FakeCalendarReader.h"
#include "support/FakeFileMarker.h"
#include "support/FakeNotifier.h"
#include "support/FakePromptView.h"
#include "support/FakeStatusBar.h"
#include "support/FakeWorkspace.h"
#include "support/SessionManagerServer.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <gtkmm/main.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pellomar {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace webtesting;
using namespace apptest;
using audiocheck::waitFor;

class SessionLogoutTest : public apptest::StudioAppFixture {
protected:
    SessionLogoutTest() : StudioAppFixture("pellomar-logout") {}

    void SetUp() override
    {
        // The session manager is there before the application registers, as in a desktop session.
        ASSERT_TRUE(session.waitForName());
        StudioAppFixture::SetUp();
    }

    void TearDown() override
    {
        // A confirmation the session's end left open outlives its application; the next test starts without it.
        for (auto* dialog : shownDialogs())
            gtk_widget_destroy(dialog);
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        // The application goes before the session manager it registered with.
        application.reset();
    }

    // Launched, registered with the session and recording from the microphone, with sound already taken.
    std::vector<std::function<bool()>> launchAndRecord(StudioApp& studio)
    {
        return {
            [&] { return homeLoaded(studio) && registered(); },
            [&] {
                application->activate_action(Menus::Action::startMicRecordingFromMenu);
                return true;
            },
            [&] { return studio.isRecording() && microphone->line->deliver(24'000); },
        };
    }

    // Whether the application has registered with the session (the accessibility bus's launcher may too).
    bool registered() const
    {
        for (const auto& client : session.clients())
            if (client.appID == application->get_id())
                return true;
        return false;
    }

    SessionManagerServer session;
};

// The logout's query ends an application with nothing at risk at once; the session is held (Inhibit) before the
// toolkit answers the query and released again, so the logout is never held up.
TEST_F(SessionLogoutTest, LogoutWithNothingAtRiskEndsTheApplicationWithoutHoldingTheSession)
{
    StudioApp studio(application, config, environment());
    std::vector<std::function<bool()>> run = {
        [&] { return homeLoaded(studio) && registered(); },
        [&] {
            session.beginLogout();
            return true;
        },
        // The run ends by itself.
        [] { return false; },
    };
    EXPECT_EQ(runSteps(application, run), 2u);

    const std::string app = session.clientSender(application->get_id());
    ASSERT_TRUE(waitFor([&] { return session.events(app).size() >= 5; }));
    EXPECT_EQ(session.events(app), (SessionManagerServer::Events{"RegisterClient", "> QueryEndSession", "Inhibit",
                                                                  "EndSessionResponse(true)", "Uninhibit"}));
    ASSERT_EQ(session.inhibitors().size(), 1u);
    EXPECT_EQ(session.inhibitors()[0].appID, application->get_id());
    EXPECT_EQ(session.inhibitors()[0].flags, SessionManagerServer::inhibitLogout);
    EXPECT_TRUE(session.activeInhibitors().empty());
}

// A recording holds the logout while the user decides: refusing lets the session go and keeps recording; a
// second logout confirmed quits with the recording finished.
TEST_F(SessionLogoutTest, LogoutWhileRecordingHoldsTheSessionUntilTheUserAnswersAndQuitsOnlyOnConfirm)
{
    StudioApp studio(application, config, environment());
    std::string app;
    SessionManagerServer::Events whileAsked;
    bool recordingAfterRefusal = false;
    auto run = launchAndRecord(studio);
    // The confirmation is up, the session held once more and the toolkit's answer to the query in.
    auto asked = [&](std::size_t logouts) {
        const auto events = session.events(app);
        return shownDialogs().size() == 1 && session.activeInhibitors().size() == 1 &&
               session.inhibitors().size() == logouts &&
               std::size_t(std::count(events.begin(), events.end(), "EndSessionResponse(true)")) == logouts;
    };
    std::vector<std::function<bool()>> rest = {
        [&] {
            app = session.clientSender(application->get_id());
            session.beginLogout();
            return true;
        },
        [&] {
            if (!asked(1))
                return false;
            whileAsked = session.events(app);
            gtk_dialog_response(GTK_DIALOG(shownDialogs().front()), GTK_RESPONSE_CANCEL);
            return true;
        },
        [&] {
            return shownDialogs().empty() && !studio.leaveGuard().isQuitInProgress() &&
                   session.activeInhibitors().empty();
        },
        after(300ms,
              [&] {
                  recordingAfterRefusal = studio.isRecording();
                  microphone->line->deliver(24'000);
                  session.beginLogout();
              }),
        [&] {
            if (!asked(2))
                return false;
            gtk_dialog_response(GTK_DIALOG(shownDialogs().front()), LeaveGuard::confirmResponse);
            return true;
        },
    };
    run.insert(run.end(), rest.begin(), rest.end());
    EXPECT_EQ(runSteps(application, run), run.size());

    const SessionManagerServer::Events expected = {"RegisterClient", "> QueryEndSession", "Inhibit",
                                                   "EndSessionResponse(true)"};
    EXPECT_EQ(whileAsked, expected) << "the session is held before the toolkit answers its query";
    EXPECT_TRUE(recordingAfterRefusal);
    const auto inhibitors = session.inhibitors();
    ASSERT_EQ(inhibitors.size(), 2u);
    for (const auto& inhibitor : inhibitors) {
        EXPECT_EQ(inhibitor.appID, application->get_id());
        EXPECT_EQ(inhibitor.flags, SessionManagerServer::inhibitLogout);
    }
    EXPECT_TRUE(waitFor([&] { return session.activeInhibitors().empty(); }));
    EXPECT_FALSE(studio.isRecording());
    ASSERT_EQ(recordings().size(), 1u);
    EXPECT_GT(audiocheck::seconds(audiocheck::decode(recordings().front())), 1.5)
        << "both seconds of sound, in a finished file";
}

// A session manager that goes ahead anyway (the user chose to log out from its own dialog) ends the
// application through the toolkit without asking it: the recording is finished all the same.
class SessionEndTest : public SessionLogoutTest, public testing::WithParamInterface<const char*> {};

TEST_P(SessionEndTest, SessionEndingPastAnOpenConfirmationStillFinishesTheRecording)
{
    const std::string signal = GetParam();
    StudioApp studio(application, config, environment());
    auto run = launchAndRecord(studio);
    run.push_back([&] {
        session.beginLogout();
        return true;
    });
    run.push_back([&] {
        if (shownDialogs().size() != 1 || session.activeInhibitors().size() != 1)
            return false;
        signal == "Stop" ? session.stop() : session.endSession();
        return true;
    });
    run.push_back([] { return false; }); // the toolkit ends the run
    EXPECT_EQ(runSteps(application, run), run.size() - 1);

    const std::string app = session.clientSender(application->get_id());
    ASSERT_TRUE(waitFor([&] { return session.activeInhibitors().empty(); }));
    const auto events = session.events(app);
    EXPECT_NE(std::find(events.begin(), events.end(), "> " + signal), events.end());
    EXPECT_EQ(std::count(events.begin(), events.end(), "EndSessionResponse(false)"), 0);
    EXPECT_FALSE(studio.isRecording());
    ASSERT_EQ(recordings().size(), 1u);
    EXPECT_GT(audiocheck::seconds(audiocheck::decode(recordings().front())), 0.5) << "a finished file";
}

INSTANTIATE_TEST_SUITE_P(EndSessionOrStop, SessionEndTest, testing::Values("EndSession", "Stop"));

} // namespace
} // namespace pellomar
