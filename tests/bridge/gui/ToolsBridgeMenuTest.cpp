// The menus' recording and studio actions, and how their failures reach the user.

#include "bridge/ToolsBridge.h"

#include "base/ApplicationIdentity.h"
#include "base/async/Continuation.h"
#include "base/async/Spawn.h"
#include "platform/WindowSheet.h"
#include "studio/ExtensionInstallCommand.h"
#include "studio/ServerShare.h"
#include "support/FakeCookieSource.h"
#include "support/FakeShareMounter.h"
#include "support/FakeStudioMountTable.h"
#include "support/FakeWorkspace.h"
#include "support/ScriptedToolsBridgeRecording.h"
#include "support/TemporaryFolder.h"
#include "support/MainContextWait.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pellomar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Mode = ToolsBridgePolicy::RecordingMode;

std::string textOf(GtkWidget* dialog)
{
    gchar* value = nullptr;
    g_object_get(dialog, "text", &value, nullptr);
    std::string text = value ? value : "";
    g_free(value);
    return text;
}

// Message dialogs on screen without a parent: the application-modal alerts.
std::vector<GtkWidget*> modalAlerts()
{
    std::vector<GtkWidget*> found;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next)
        if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))
            && !gtk_window_get_transient_for(GTK_WINDOW(item->data)))
            found.push_back(GTK_WIDGET(item->data));
    g_list_free(toplevels);
    return found;
}

class ToolsBridgeMenuTest : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run"; }

    void SetUp() override
    {
        ::setenv("XDG_DATA_HOME", (folder.path() / "share").c_str(), 1);
        config.applicationID = applicationID();
        config.appHost = "localhost";
        config.appPort = 8443;
        config.fileServerAddress = "127.0.0.1";
        ToolsBridge::Options options;
        options.checkForUpdates = [] { return true; };
        options.callRecorder = recorder;
        options.minutesUploader = std::make_shared<MinutesUpload>(config, std::make_shared<FakeCookieSource>());
        options.minutesStore = MinutesRecordingStore(MinutesRecordingStore::Options{.root = folder.path() / "Minutes"});
        options.canCaptureSystemAudio = []() -> Task<bool> { co_return false; };
        options.workspace = workspace.get();
        bridge = ToolsBridge::create(config, std::move(options));
        bridge->setOnCallPromptInvalidated([this] { ++invalidations; });
        window = GTK_WINDOW(g_object_ref(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
        gtk_window_set_default_size(window, 800, 600);
        gtk_widget_show_all(GTK_WIDGET(window));
        ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
        bridge->activeWindow = [this] { return window; };
    }

    void TearDown() override
    {
        for (GtkWidget* alert : modalAlerts())
            gtk_widget_destroy(alert);
        gtk_widget_destroy(GTK_WIDGET(window));
        g_object_unref(window);
        bridge.reset();
        pumpFor(20ms);
        ::unsetenv("XDG_DATA_HOME");
    }

    GtkWidget* sheet() const { return GTK_WIDGET(WindowSheet::attachedSheet(window)); }

    // One page message; its answer as {"value": ...} or {"error": ...}.
    Json page(const std::string& action)
    {
        Json answer;
        bridge->handleMessage(Json{{"action", action}, {"payload", Json::object()}}, true, Url::parse(config.homePage()),
                              "https", config.appHost, config.appPort, nullptr,
                              [&](std::optional<Json> value, std::optional<std::string> error) {
                                  answer = value ? Json{{"value", *value}} : Json{{"error", *error}};
                              });
        EXPECT_TRUE(pumpUntil([&] { return !answer.is_null(); }));
        return answer;
    }

    TemporaryFolder folder{"pellomar-bridge-menus"};
    DeploymentConfig config;
    std::shared_ptr<ScriptedToolsBridgeRecording> recorder = std::make_shared<ScriptedToolsBridgeRecording>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<ToolsBridge> bridge;
    GtkWindow* window = nullptr;
    int invalidations = 0;
};

TEST_F(ToolsBridgeMenuTest, MenuStartsShareTheGateAndShowTheirFailures)
{
    // A start withdraws an open offer and records the microphone mixed with the call's sound.
    bridge->startCallRecordingFromMenu();
    ASSERT_TRUE(pumpUntil([&] { return !recorder->startedModes.empty(); }));
    EXPECT_EQ(recorder->startedModes, std::vector<Mode>{Mode::callAudio});
    EXPECT_EQ(invalidations, 1);
    EXPECT_FALSE(bridge->isStartingPageRecording);

    // While a page start waits at its consent sheet, a menu start is refused; the window shows that sheet, so
    // the failure comes as an application-modal alert.
    spawn([](std::shared_ptr<ToolsBridge> bridge) -> Task<void> {
        co_await bridge->startRecordingFromPage(Mode::microphone, {});
    }(bridge));
    ASSERT_TRUE(pumpUntil([&] { return sheet() != nullptr; }));
    bridge->startMicRecordingFromMenu();
    ASSERT_TRUE(pumpUntil([&] { return modalAlerts().size() == 1; }));
    EXPECT_EQ(textOf(modalAlerts()[0]), "A recording is already in progress.");
    EXPECT_EQ(recorder->startedModes.size(), 1u);
    gtk_dialog_response(GTK_DIALOG(sheet()), 1002);
    gtk_dialog_response(GTK_DIALOG(modalAlerts()[0]), GTK_RESPONSE_OK);
    EXPECT_TRUE(pumpUntil([&] { return sheet() == nullptr && modalAlerts().empty(); }));

    // During a quit a start does nothing visible; a stop still runs and reports, here as a sheet.
    bridge->isQuitInProgress = [] { return true; };
    bridge->startMicRecordingFromMenu();
    pumpFor(100ms); // no sheet may come meanwhile
    EXPECT_EQ(sheet(), nullptr);
    EXPECT_EQ(recorder->startedModes.size(), 1u);
    recorder->failure = std::make_exception_ptr(CallRecorderRecords::Failure(CallRecorderRecords::Failure::Kind::notRecording));
    bridge->stopRecordingFromMenu();
    ASSERT_TRUE(pumpUntil([&] { return sheet() != nullptr; }));
    EXPECT_EQ(textOf(sheet()), "No recording is currently in progress.");
}

TEST_F(ToolsBridgeMenuTest, StudioActionsForThePageAndTheMenus)
{
    // The Tools folder: made, then opened by the file manager.
    EXPECT_EQ(page("openToolsFolder"), (Json{{"value", {{"opened", true}}}}));
    EXPECT_EQ(workspace->openedURLs,
              std::vector<std::string>{"file://" + (folder.path() / "share" / "Pellomar" / "Tools").string()});
    EXPECT_TRUE(fs::is_directory(folder.path() / "share" / "Pellomar" / "Tools"));
    workspace->opens = false;
    EXPECT_EQ(page("openToolsFolder"), (Json{{"error", "The Pellomar Tools folder couldn’t be opened."}}));

    // No elevations tool: the page gets the sentence, the menu shows it on the window.
    bridge->applicationsFolders = ToolsBridgePolicy::ApplicationsFolders{folder.path() / "Applications",
                                                                         folder.path() / "home" / "Applications"};
    EXPECT_EQ(page("launchElevations"), (Json{{"error", "Install PL Zidodedudu in Applications first."}}));
    bridge->openElevationsFromMenu();
    ASSERT_TRUE(pumpUntil([&] { return sheet() != nullptr; }));
    EXPECT_EQ(textOf(sheet()), "Install PL Zidodedudu in Applications first.");

    // A tool that passes the look but that the system will not start is reported as not opened.
    const fs::path tool = folder.path() / "Applications" / "PL Zidodedudu.AppImage";
    fs::create_directories(tool.parent_path());
    std::ofstream(tool, std::ios::binary) << std::string("\x7f" "ELF\x02\x01\x01\x00" "AI\x02", 11) << "\nexit 0\n";
    fs::permissions(tool, fs::perms(0755));
    EXPECT_EQ(page("launchElevations"), (Json{{"error", "PL Zidodedudu couldn’t be opened."}}));
    fs::remove(tool);

    // The window now shows a sheet: the install command is refused at its gate, and its failure is shown as an
    // application-modal alert.
    EXPECT_EQ(page("installSketchUpPlugin"),
              (Json{{"error", "Open the Pellomar window and close any existing dialog before installing."}}));
    bridge->installExtensionFromMenu();
    ASSERT_TRUE(pumpUntil([&] { return modalAlerts().size() == 1; }));
    EXPECT_EQ(textOf(modalAlerts()[0]), "Open the Pellomar window and close any existing dialog before installing.");
    EXPECT_FALSE(bridge->isInstalling);

    // The file server's actions: nothing answers on this address, and a path the page may not name.
    const Json status = page("serverStatus");
    EXPECT_EQ(status, (Json{{"value", {{"mounted", false}, {"reachable", false}, {"host", "127.0.0.1"}, {"share", "Data"}}}}));
    std::optional<std::string> refused;
    bridge->handleMessage(Json{{"action", "revealProjectFolder"}, {"payload", {{"path", "../etc"}}}}, true,
                          Url::parse(config.homePage()), "https", config.appHost, config.appPort, nullptr,
                          [&](std::optional<Json>, std::optional<std::string> error) { refused = error; });
    ASSERT_TRUE(pumpUntil([&] { return refused.has_value(); }));
    EXPECT_EQ(refused, "That project folder path isn’t valid.");
    EXPECT_TRUE(workspace->revealed.empty());

    // The menu's server command shows the same failure as the page's connect, here as an alert.
    const Json connect = page("connectServer");
    ASSERT_TRUE(connect.contains("error")) << connect.dump();
    bridge->openServerFromMenu();
    ASSERT_TRUE(pumpUntil([&] { return modalAlerts().size() == 2; }, 30s));
    EXPECT_EQ(textOf(modalAlerts()[1]), connect["error"].get<std::string>());
    EXPECT_TRUE(workspace->revealed.empty());
}

// The menu's file-server command ends as the page's reveal does: the verified share is handed to the file
// manager, and a file manager that does not take it is reported.
TEST_F(ToolsBridgeMenuTest, TheMenuShowsTheShareThroughTheFileManagerAndReportsARefusal)
{
    // The server's port answers, and the share is mounted already.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    ::listen(listener, 8);
    config.fileServerPort = ntohs(address.sin_port);
    const std::string mountPoint = (folder.path() / "share").string();
    const std::string authority = "member@127.0.0.1:" + std::to_string(config.fileServerPort);
    auto mounts = std::make_shared<FakeStudioMountTable>();
    mounts->entries = {{mountPoint, "//" + authority + "/Data", "smbfs", 0, 61}};
    mounts->information[mountPoint] = Json{{"MountedWithAuthenticationInfo", true},
                                           {"MountedByUser", "member"},
                                           {"MountedURL", "smb://" + authority + "/Data"}};
    ToolsBridge::Options options;
    options.checkForUpdates = [] { return true; };
    options.callRecorder = recorder;
    options.minutesUploader = std::make_shared<MinutesUpload>(config, std::make_shared<FakeCookieSource>());
    options.minutesStore = MinutesRecordingStore(MinutesRecordingStore::Options{.root = folder.path() / "Minutes"});
    options.canCaptureSystemAudio = []() -> Task<bool> { co_return false; };
    options.workspace = workspace.get();
    options.serverShare =
        std::make_shared<ServerShare>(config, mounts, std::make_shared<FakeShareMounter>());
    bridge = ToolsBridge::create(config, std::move(options));
    bridge->activeWindow = [this] { return window; };

    bridge->openServerFromMenu();
    ASSERT_TRUE(pumpUntil([&] { return !workspace->selected.empty(); }));
    EXPECT_EQ(workspace->selected, std::vector<fs::path>{mountPoint});
    pumpFor(100ms); // no sheet may come meanwhile
    EXPECT_EQ(sheet(), nullptr);

    workspace->selects = false;
    bridge->openServerFromMenu();
    ASSERT_TRUE(pumpUntil([&] { return sheet() != nullptr; }));
    EXPECT_EQ(textOf(sheet()), "Couldn’t open the folder in the file manager.");
    EXPECT_EQ(workspace->selected.size(), 2u);
    EXPECT_TRUE(workspace->revealed.empty());
    ::close(listener);
}

TEST_F(ToolsBridgeMenuTest, NothingIsShownWhileTheInstallerRuns)
{
    // The install command holds the window with its chooser; errors meanwhile are dropped.
    struct HeldDialogs final : ExtensionInstallDialogs {
        Continuation<std::optional<fs::path>> chooser;
        Task<std::optional<fs::path>> chooseArchive(GtkWindow*) override
        {
            co_return co_await withContinuation<std::optional<fs::path>>(
                [this](Continuation<std::optional<fs::path>> c) { chooser = std::move(c); });
        }
        Task<std::optional<std::size_t>> chooseVersion(GtkWindow*, std::string, std::vector<std::string>) override
        {
            co_return std::nullopt;
        }
        Task<void> showInstalled(GtkWindow*) override { co_return; }
    };
    auto dialogs = std::make_shared<HeldDialogs>();
    bridge->installDialogs = dialogs;
    fs::create_directories(folder.path() / "share" / "SketchUp 2024" / "SketchUp" / "Plugins");
    Json answer;
    bridge->handleMessage(Json{{"action", "installSketchUpPlugin"}, {"payload", Json::object()}}, true,
                          Url::parse(config.homePage()), "https", config.appHost, config.appPort, nullptr,
                          [&](std::optional<Json> value, std::optional<std::string> error) {
                              answer = value ? Json{{"value", *value}} : Json{{"error", *error}};
                          });
    ASSERT_TRUE(pumpUntil([&] { return static_cast<bool>(dialogs->chooser); }));
    EXPECT_TRUE(bridge->isInstalling);
    // With no usable window, an error during the install is dropped rather than shown as a modal alert.
    bridge->activeWindow = [] { return static_cast<GtkWindow*>(nullptr); };
    bridge->openElevationsFromMenu();
    pumpFor(200ms); // no alert may come meanwhile
    EXPECT_TRUE(modalAlerts().empty());
    EXPECT_EQ(sheet(), nullptr);

    dialogs->chooser.resume(std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return !answer.is_null(); }));
    EXPECT_EQ(answer, (Json{{"value", {{"installed", false}}}}));
    EXPECT_FALSE(bridge->isInstalling);
}

} // namespace
} // namespace pellomar
