#pragma once

// The whole application on the stand-in, for tests that run it as a user would: a fixture that starts the
// stand-in and makes the application and its environment, with fakes for the desktop's services (the recorder's
// sources, call detection, the status area, notifications, the badge, the calendars). A child program that runs
// the application in a process of its own makes the same environment, and drives the page the same way.

#include "MinutesRoutes.h"
#include "StandIn.h"
#include "WebViewTesting.h"

#include "base/DeploymentConfig.h"
#include "base/Json.h"
#include "base/SettingsStore.h"
#include "bridge/RecordingConsentSheet.h"
#include "bridge/ToolsBridge.h"
#include "platform/DockBadge.h"
#include "platform/WindowSheet.h"
#include "prompts/CallDetector.h"
#include "prompts/CallPromptPreferences.h"
#include "shell/Browser.h"
#include "shell/StudioApp.h"
#include "shell/StudioWindow.h"
#include "stores/MinutesRecordingStore.h"
#include "support/FakeAudioSources.h"
#include "support/FakeCalendarReader.h"
#include "support/FakeFileMarker.h"
#include "support/FakeNotifier.h"
#include "support/FakePromptView.h"
#include "support/FakeStatusBar.h"
#include "support/FakeWorkspace.h"
#include "support/PrivatePulseServer.h"
#include "support/TemporaryFolder.h"
#include "support/StandInDeployment.h"

#include <gtest/gtest.h>
#include <gtkmm/main.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellomar::apptest {

// Keeps the receiver it was started with; delivers nothing by itself.
class FakeCallDetector final : public CallDetector {
public:
    void start(Receive receive) override
    {
        if (!this->receive)
            this->receive = std::move(receive);
    }
    Receive receive;
};

class FakeDockBadge final : public DockBadge {
public:
    void setLabel(const std::optional<std::string>& label) override { labels.push_back(label); }
    std::vector<std::optional<std::string>> labels;
};

// Top-level dialogs on screen now.
inline std::vector<GtkWidget*> shownDialogs()
{
    std::vector<GtkWidget*> found;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next)
        if (GTK_IS_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            found.push_back(GTK_WIDGET(item->data));
    g_list_free(toplevels);
    return found;
}

// The page of the application's first window, driven as the web application's own script drives it: promises
// started without waiting and read once settled, and the consent sheet answered by its Record button.
// A call on a private sound server as the real recorder hears it: the server's microphone and the far side
// (1000 Hz) on the default output, whose monitor is the call's sound; the sinks kept awake. The application finds
// the server through PULSE_SERVER.
inline testing::AssertionResult playCall(const PrivatePulseServer& pulse, std::unique_ptr<PulseSinkWaker>& awake,
                                         std::unique_ptr<PulseTonePlayer>& farSide)
{
    if (!pulse.running())
        return testing::AssertionFailure() << "pulseaudio did not start; see " << pulse.folder() / "daemon.log";
    g_setenv("PULSE_SERVER", pulse.server().c_str(), TRUE);
    awake = std::make_unique<PulseSinkWaker>(pulse.server(), std::vector<std::string>{"speakers.monitor", "mic"});
    if (!awake->ready())
        return testing::AssertionFailure() << "the sound server's sinks did not wake";
    // Written a second ahead: these tests need the call to sound on, not to the millisecond.
    farSide = std::make_unique<PulseTonePlayer>(pulse.server(), "speakers", 1000, 0.5, std::chrono::seconds(1));
    if (!farSide->ready())
        return testing::AssertionFailure() << "the far side of the call did not start playing";
    farSide->startAt(PulseTonePlayer::hostNow());
    return testing::AssertionSuccess();
}

class StudioPage {
public:
    StudioPage(StudioApp& app, DeploymentConfig config) : app_(app), config_(std::move(config)) {}

    WebKitWebView* view() const { return app_.windows().front()->browser().view(); }
    GtkWidget* sheet() const
    {
        if (app_.windows().empty())
            return nullptr;
        return GTK_WIDGET(WindowSheet::attachedSheet(GTK_WINDOW(app_.windows().front()->window().gobj())));
    }
    // Presses the sheet's Record button once it takes presses (it holds them off for a moment).
    bool approve() const
    {
        GtkWidget* button =
            sheet() ? gtk_dialog_get_widget_for_response(GTK_DIALOG(sheet()), RecordingConsentSheet::recordResponse)
                    : nullptr;
        if (!button || !gtk_widget_get_sensitive(button))
            return false;
        gtk_button_clicked(GTK_BUTTON(button));
        return true;
    }
    // Starts a promise of the page (`window.plMinutesRecorder.start()`, say); settled(key) says whether it has
    // settled, into outcomes[key]: {"value": ...} or {"error": message, "code": code}.
    void call(const std::string& key, const std::string& promise) const
    {
        const std::string slot = "window.outcomes['" + key + "']";
        webtesting::evaluateString(view(), "window.outcomes = window.outcomes || {}; delete " + slot + "; " + promise +
                                               ".then(v => { " + slot +
                                               " = JSON.stringify({value: v === undefined ? null : v}); },"
                                               " e => { " + slot + " = JSON.stringify({error: String(e && e.message),"
                                               " code: (e && e.code) || null}); }); 'called'");
    }
    bool settled(const std::string& key)
    {
        const auto text = webtesting::evaluateString(view(), "(window.outcomes || {})['" + key + "'] || ''");
        if (!text || text->empty())
            return false;
        outcomes[key] = json::parse(*text, 1 << 20).value.value_or(Json());
        return true;
    }
    // Steps for runSteps: the first window's home page has loaded, then the user signs in through the access
    // gateway, which sets its cookie and goes back home, where the page's recorder is.
    std::vector<std::function<bool()>> signIn()
    {
        return {
            [this] {
                if (app_.windows().size() != 1)
                    return false;
                if (!loads_)
                    loads_ = std::make_unique<webtesting::LoadWatcher>(view());
                if (webkit_web_view_is_loading(view()) || webtesting::currentURI(view()) != config_.homePage() ||
                    webtesting::evaluateString(view(), "document.readyState") != "complete")
                    return false;
                loadsBeforeSignIn_ = loads_->finishedURIs.size();
                app_.openInStudio(config_.origin() + std::string(MinutesRoutes::loginPath));
                return true;
            },
            [this] {
                return loads_->finishedURIs.size() > loadsBeforeSignIn_ && !webkit_web_view_is_loading(view()) &&
                       webtesting::currentURI(view()) == config_.homePage() &&
                       webtesting::evaluateString(view(), "typeof window.plMinutesRecorder") == "object";
            },
        };
    }

    std::map<std::string, Json> outcomes;

private:
    StudioApp& app_;
    DeploymentConfig config_;
    std::unique_ptr<webtesting::LoadWatcher> loads_;
    std::size_t loadsBeforeSignIn_ = 0;
};

// The desktop's services as the tests fake them, and the application's environment with them: its folders under
// one folder of the test's, the take store given, and the recorder's sources given (none: the sound server's).
struct FakeDesktop {
    StudioApp::Environment environment(const std::filesystem::path& folder,
                                       std::shared_ptr<const MinutesRecordingStore> minutesStore,
                                       std::shared_ptr<MicrophoneSource> microphone,
                                       std::shared_ptr<SystemAudioSource> systemAudio)
    {
        StudioApp::Environment environment;
        environment.dataFolder = folder / "data";
        environment.workspace = &workspace;
        environment.settings = &settings;
        environment.fileMarker = &marker;
        environment.downloadsFolder = [folder] { return folder / "Downloads"; };
        environment.microphone = std::move(microphone);
        environment.systemAudio = std::move(systemAudio);
        environment.recordingsFolder = folder / "Recordings";
        environment.minutesStore = std::move(minutesStore);
        environment.bridgeOptions = [this](ToolsBridge::Options& options) {
            options.deviceCalendar = std::make_shared<FakeCalendarReader>();
            options.callPromptPreferences = std::make_shared<CallPromptPreferences>(settings);
        };
        environment.callDetector = detector;
        environment.statusBar = &statusBar;
        environment.notifier = &notifier;
        environment.dockBadge = &badge;
        environment.promptView = [] { return std::unique_ptr<PromptView>(std::make_unique<FakePromptView>()); };
        return environment;
    }

    FakeWorkspace workspace;
    SettingsStore settings{""};
    FakeFileMarker marker;
    std::shared_ptr<FakeCallDetector> detector = std::make_shared<FakeCallDetector>();
    FakeStatusBar statusBar;
    FakeNotifier notifier;
    FakeDockBadge badge;
};

class StudioAppFixture : public testing::Test, protected FakeDesktop {
protected:
    explicit StudioAppFixture(const std::string& folderName = "pellomar-app") : folder(folderName) {}

    static void SetUpTestSuite()
    {
        Gtk::Main::init_gtkmm_internals();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
    }

    void SetUp() override
    {
        standIn = startStandIn(folder.path() / "standin");
        config = standInDeployment(*standIn);
        config.updatePublicKey.clear(); // no update key in this build
        application = Gtk::Application::create(webtesting::testApplicationID(), Gio::APPLICATION_NON_UNIQUE);
    }

    // Without `microphone` and `systemAudio` the recorder takes the sound server's.
    StudioApp::Environment environment()
    {
        return FakeDesktop::environment(folder.path(), store, microphone, systemAudio);
    }

    // The application shows `windows` windows and the last one has loaded the home page.
    bool homeLoaded(StudioApp& studio, std::size_t windows = 1)
    {
        return studio.windows().size() == windows && webtesting::requestsFor(*standIn, "/").size() >= windows &&
               !webkit_web_view_is_loading(studio.windows().back()->browser().view());
    }

    // The finished recordings in the recordings folder.
    std::vector<std::filesystem::path> recordings() const
    {
        std::vector<std::filesystem::path> found;
        if (std::filesystem::exists(folder.path() / "Recordings"))
            for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path() / "Recordings"))
                if (entry.is_regular_file() && entry.path().extension() == ".m4a")
                    found.push_back(entry.path());
        return found;
    }

    TemporaryFolder folder;
    std::shared_ptr<const MinutesRecordingStore> store = std::make_shared<const MinutesRecordingStore>(
        MinutesRecordingStore::Options{.root = folder.path() / "MinutesRecordings"});
    std::shared_ptr<FakeMicrophoneSource> microphone = std::make_shared<FakeMicrophoneSource>();
    std::shared_ptr<FakeSystemAudioSource> systemAudio = std::make_shared<FakeSystemAudioSource>();
    std::unique_ptr<StandIn> standIn;
    DeploymentConfig config;
    Glib::RefPtr<Gtk::Application> application;
};

// The application on a private sound server with a call on it (see playCall), and the stand-in with its Minutes
// routes.
class LiveCallFixture : public StudioAppFixture {
protected:
    explicit LiveCallFixture(const std::string& folderName) : StudioAppFixture(folderName)
    {
        // No sources given: the recorder takes the sound server's input and output's monitor.
        microphone = nullptr;
        systemAudio = nullptr;
    }

    void SetUp() override
    {
        // The application's sound-server connection is made on first use, from the environment.
        ASSERT_TRUE(playCall(pulse, awake, farSide));
        StudioAppFixture::SetUp();
        routes = std::make_unique<MinutesRoutes>(*standIn, folder.path() / "received");
    }

    void TearDown() override
    {
        // The application and the stand-in go before the sound server.
        application.reset();
        routes.reset();
        standIn.reset();
    }

    PrivatePulseServer pulse;
    std::unique_ptr<PulseSinkWaker> awake;
    std::unique_ptr<PulseTonePlayer> farSide;
    std::unique_ptr<MinutesRoutes> routes;
};

} // namespace pellomar::apptest
