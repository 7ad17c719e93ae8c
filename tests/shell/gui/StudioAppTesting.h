#pragma once

// The whole application on the stand-in, for tests that run it as a user would: a fixture that starts the
// stand-in and makes the application and its environment, with fakes for the desktop's services (the recorder's
// sources, call detection, the status area, notifications, the badge, the calendars).

#include "StandIn.h"
#include "WebViewTesting.h"

#include "base/DeploymentConfig.h"
#include "base/SettingsStore.h"
#include "bridge/ToolsBridge.h"
#include "minutes/MinutesRecordingStore.h"
#include "platform/DockBadge.h"
#include "prompts/CallDetector.h"
#include "prompts/CallPromptPreferences.h"
#include "shell/Browser.h"
#include "shell/StudioApp.h"
#include "shell/StudioWindow.h"
#include "support/FakeAudioSources.h"
#include "support/FakeCalendarReader.h"
#include "support/FakeFileMarker.h"
#include "support/FakeNotifier.h"
#include "support/FakePromptView.h"
#include "support/FakeStatusBar.h"
#include "support/FakeWorkspace.h"
#include "support/TemporaryFolder.h"
#include "support/StandInDeployment.h"

#include <gtest/gtest.h>
#include <gtkmm/main.h>
#include <webkit2/webkit2.h>

#include <filesystem>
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

class StudioAppFixture : public testing::Test {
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
        StudioApp::Environment environment;
        environment.dataFolder = folder.path() / "data";
        environment.workspace = &workspace;
        environment.settings = &settings;
        environment.fileMarker = &marker;
        environment.downloadsFolder = [this] { return folder.path() / "Downloads"; };
        environment.microphone = microphone;
        environment.systemAudio = systemAudio;
        environment.recordingsFolder = folder.path() / "Recordings";
        environment.minutesStore = store;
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
    FakeWorkspace workspace;
    SettingsStore settings{""};
    FakeFileMarker marker;
    std::shared_ptr<FakeMicrophoneSource> microphone = std::make_shared<FakeMicrophoneSource>();
    std::shared_ptr<FakeSystemAudioSource> systemAudio = std::make_shared<FakeSystemAudioSource>();
    std::shared_ptr<FakeCallDetector> detector = std::make_shared<FakeCallDetector>();
    FakeStatusBar statusBar;
    FakeNotifier notifier;
    FakeDockBadge badge;
    std::unique_ptr<StandIn> standIn;
    DeploymentConfig config;
    Glib::RefPtr<Gtk::Application> application;
};

} // namespace pellomar::apptest
