#include "StandIn.h"
#include "StudioAppTesting.h"
#include "WebViewTesting.h"

#include "base/DeploymentConfig.h"
#include "base/SettingsStore.h"
#include "base/async/Spawn.h"
#include "bridge/ToolsBridge.h"
#include "prompts/CallDetector.h"
#include "prompts/CallPromptPreferences.h"
#include "recorder/CallRecorder.h"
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

// Whether the one inhibitor held is the recording's, taken after a refused quit.
bool heldForRecording(const std::vector<SessionManagerServer::Inhibitor>& active)
{
    return active.size() == 1 && active[0].flags == SessionManagerServer::inhibitLogout &&
           active[0].reason.find("recording is in progress") != std::string::npos;
}

// Cancel in the quit question means the user stays: the logout stays held, for the recording, as long as it
// runs, and the hold goes when it stops. The new hold is taken before the question's goes, so the session
// manager never sees the logout free.
TEST_F(SessionLogoutTest, CancelKeepsTheLogoutHeldUntilTheRecordingStops)
{
    StudioApp studio(application, config, environment());
    std::string app;
    bool heldLater = false;
    bool recordingLater = false;
    SessionManagerServer::Events beforeStop;
    auto run = launchAndRecord(studio);
    std::vector<std::function<bool()>> rest = {
        [&] {
            app = session.clientSender(application->get_id());
            session.beginLogout();
            return true;
        },
        [&] {
            if (shownDialogs().size() != 1 || session.activeInhibitors().size() != 1)
                return false;
            gtk_dialog_response(GTK_DIALOG(shownDialogs().front()), GTK_RESPONSE_CANCEL);
            return true;
        },
        [&] {
            return shownDialogs().empty() && !studio.leaveGuard().isQuitInProgress() &&
                   heldForRecording(session.activeInhibitors());
        },
        // Nothing in the application ends the hold by time: a long wait only has to see it still there.
        after(10s,
              [&] {
                  heldLater = heldForRecording(session.activeInhibitors());
                  recordingLater = studio.isRecording();
                  beforeStop = session.events(app);
              }),
        [&] { return microphone->line->deliver(24'000); },
        [&] {
            application->activate_action(Menus::Action::stopRecordingFromMenu);
            return true;
        },
        [&] { return !studio.isRecording() && session.activeInhibitors().empty(); },
        [&] {
            application->activate_action("quit"); // nothing at risk now: quits at once
            return true;
        },
    };
    run.insert(run.end(), rest.begin(), rest.end());
    EXPECT_EQ(runSteps(application, run, 90s), run.size());

    EXPECT_TRUE(heldLater) << "the logout is still held 10 s after Cancel";
    EXPECT_TRUE(recordingLater);
    EXPECT_EQ(beforeStop, (SessionManagerServer::Events{"RegisterClient", "> QueryEndSession", "Inhibit",
                                                        "EndSessionResponse(true)", "Inhibit", "Uninhibit"}))
        << "the recording's hold is taken before the question's goes";
    const auto inhibitors = session.inhibitors();
    ASSERT_EQ(inhibitors.size(), 2u);
    EXPECT_EQ(inhibitors[1].appID, application->get_id());
    EXPECT_TRUE(std::all_of(inhibitors.begin(), inhibitors.end(), [](const auto& i) { return i.released; }));
    ASSERT_EQ(recordings().size(), 1u);
    EXPECT_GT(audiocheck::seconds(audiocheck::decode(recordings().front())), 1.5)
        << "the sound from before and after the logout, in a finished file";
}

// After a Cancel the held logout comes again and the user quits: the hold goes with the application, and the
// recording is finished and offered as the latest one at the next start.
TEST_F(SessionLogoutTest, QuitAnywayReleasesTheHeldLogoutAndKeepsTheRecordingForTheNextStart)
{
    SessionManagerServer::Events whileAsked;
    bool heldAfterCancel = false;
    {
        StudioApp studio(application, config, environment());
        std::string app;
        auto run = launchAndRecord(studio);
        // The confirmation is up, the session held and the toolkit's answer to the query in.
        auto asked = [&](std::size_t logouts) {
            const auto events = session.events(app);
            return shownDialogs().size() == 1 && session.activeInhibitors().size() == 1 &&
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
                if (!shownDialogs().empty() || studio.leaveGuard().isQuitInProgress())
                    return false;
                heldAfterCancel = heldForRecording(session.activeInhibitors());
                return microphone->line->deliver(24'000);
            },
            [&] {
                session.beginLogout();
                return true;
            },
            [&] {
                if (!asked(2))
                    return false;
                gtk_dialog_response(GTK_DIALOG(shownDialogs().front()), LeaveGuard::confirmResponse);
                return true;
            },
        };
        run.insert(run.end(), rest.begin(), rest.end());
        EXPECT_EQ(runSteps(application, run), run.size());
        EXPECT_FALSE(studio.isRecording());
    }

    EXPECT_EQ(whileAsked, (SessionManagerServer::Events{"RegisterClient", "> QueryEndSession", "Inhibit",
                                                        "EndSessionResponse(true)"}))
        << "the session is held before the toolkit answers its query";
    EXPECT_TRUE(heldAfterCancel);
    EXPECT_TRUE(waitFor([&] { return session.activeInhibitors().empty(); }));
    EXPECT_EQ(session.inhibitors().size(), 2u) << "the second question is asked under the recording's hold";
    ASSERT_EQ(recordings().size(), 1u);
    const fs::path kept = recordings().front();
    EXPECT_GT(audiocheck::seconds(audiocheck::decode(kept)), 1.5) << "both seconds of sound, in a finished file";

    // The next start offers it.
    auto again = Gtk::Application::create(testApplicationID(), Gio::APPLICATION_NON_UNIQUE);
    StudioApp relaunched(again, config, environment());
    std::optional<CallRecorderRecords::Status> status;
    bool asking = false;
    auto ask = [](std::shared_ptr<CallRecorder> recorder, std::optional<CallRecorderRecords::Status>& out,
                  bool& asking) -> Task<void> {
        out = co_await recorder->status();
        asking = false;
    };
    std::vector<std::function<bool()>> next = {
        [&] { return homeLoaded(relaunched); },
        // The launch's pass that finds it runs beside the page's load.
        [&] {
            if (status && status->latestRecording)
                return true;
            if (!asking) {
                asking = true;
                spawn(ask(relaunched.callRecorder(), status, asking), "read the recorder's status");
            }
            return false;
        },
        [&] {
            again->activate_action("quit");
            return true;
        },
    };
    EXPECT_EQ(runSteps(again, next), next.size());
    ASSERT_TRUE(status && status->latestRecording);
    EXPECT_EQ(status->latestRecording->id.lowercased() + ".m4a", kept.filename().string());
    EXPECT_TRUE(status->latestRecording->interrupted);
    EXPECT_EQ(status->latestRecording->interruptionReason, "App closed.");
}

// A session manager that goes ahead anyway (the user chose to log out from its own dialog, with the question
// still open or after a Cancel left the logout held) ends the application through the toolkit without asking
// it: the recording is finished all the same.
struct SessionEnd {
    const char* name;
    const char* signal;
    bool cancelledFirst;
};

void PrintTo(const SessionEnd& end, std::ostream* out)
{
    *out << end.name;
}

class SessionEndTest : public SessionLogoutTest, public testing::WithParamInterface<SessionEnd> {};

TEST_P(SessionEndTest, SessionEndingPastTheQuestionStillFinishesTheRecording)
{
    const std::string signal = GetParam().signal;
    StudioApp studio(application, config, environment());
    auto run = launchAndRecord(studio);
    run.push_back([&] {
        session.beginLogout();
        return true;
    });
    run.push_back([&] { return shownDialogs().size() == 1 && session.activeInhibitors().size() == 1; });
    if (GetParam().cancelledFirst) {
        run.push_back([&] {
            gtk_dialog_response(GTK_DIALOG(shownDialogs().front()), GTK_RESPONSE_CANCEL);
            return true;
        });
        run.push_back([&] { return shownDialogs().empty() && heldForRecording(session.activeInhibitors()); });
    }
    run.push_back([&] {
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

INSTANTIATE_TEST_SUITE_P(EndSessionOrStop, SessionEndTest,
                         testing::Values(SessionEnd{"EndSession", "EndSession", false},
                                         SessionEnd{"Stop", "Stop", false},
                                         SessionEnd{"EndSessionAfterCancel", "EndSession", true}),
                         testing::PrintToStringParamName());

} // namespace
} // namespace pellomar
