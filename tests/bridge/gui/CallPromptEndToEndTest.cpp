// The whole call prompt with real parts: a call application capturing from a private sound server is offered
// in the panel, Record starts a Minutes take on the sound server's sources for the project the signed-in
// stand-in page pushed, and Stop sends it to the stand-in's upload route.

#include "prompts/CallPromptBar.h"
#include "prompts/PromptPanel.h"
#include "prompts/PulseCallDetector.h"

#include "MinutesRoutes.h"
#include "base/SettingsStore.h"
#include "bridge/ToolsBridge.h"
#include "platform/CookieSourceWebKit.h"
#include "platform/PulseAudioProcessList.h"
#include "platform/WebsiteDataStore.h"
#include "recorder/CallRecorder.h"
#include "recorder/PulseMicrophoneSource.h"
#include "recorder/PulseSystemAudioSource.h"
#include "support/AudioCheck.h"
#include "support/FakeWorkspace.h"
#include "support/PageTesting.h"
#include "support/PrivatePulseServer.h"
#include "support/TemporaryFolder.h"
#include "support/StandInDeployment.h"

#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pellomar {
namespace {

namespace fs = std::filesystem;
using namespace pagetest;
using namespace std::chrono_literals;
using Mode = ToolsBridgePolicy::RecordingMode;

// Runs a task on the main context until it ends; none when it failed or did not end in time.
template <class T>
std::optional<T> awaitOnMain(Task<T> task, std::chrono::milliseconds limit = 30s)
{
    auto outcome = std::make_shared<std::optional<T>>();
    auto done = std::make_shared<bool>(false);
    auto drive = [](Task<T> task, std::shared_ptr<std::optional<T>> outcome, std::shared_ptr<bool> done) -> Task<void> {
        try {
            outcome->emplace(co_await std::move(task));
        } catch (...) {
        }
        *done = true;
    };
    spawn(drive(std::move(task), outcome, done), "test wait");
    if (!pumpUntil([&] { return *done; }, limit))
        return std::nullopt;
    return *outcome;
}

std::map<std::string, std::string> queryItems(const std::string& query)
{
    std::map<std::string, std::string> items;
    std::size_t start = 0;
    while (start <= query.size()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string item = query.substr(start, end - start);
        const std::size_t equals = item.find('=');
        items[item.substr(0, equals)] = equals == std::string::npos ? "" : item.substr(equals + 1);
        start = end + 1;
    }
    return items;
}

// The whole screen into the build folder, for a person to look at afterwards.
void screenshot(const std::string& name)
{
    const fs::path folder = fs::read_symlink("/proc/self/exe").parent_path() / "artifacts";
    fs::create_directories(folder);
    pumpFor(300ms);
    const fs::path file = folder / name;
    EXPECT_EQ(std::system(("import -window root '" + file.string() + "'").c_str()), 0) << file;
}

std::string labelText(PromptPanel& panel, PromptRole role)
{
    return panel.shownText(role);
}

TEST(CallPromptEndToEndTest, DetectedCallIsRecordedAndSentToTheStandIn)
{
    Gtk::Main::init_gtkmm_internals();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
    TemporaryFolder folder{"pellomar-prompt-e2e"};

    // The sound server: the "mic" source carries a 440 Hz sine; its sinks are kept awake so both sources deliver
    // from the start.
    PrivatePulseServer server;
    ASSERT_TRUE(server.running()) << "pulseaudio did not start; see " << server.folder() / "daemon.log";
    PulseSinkWaker awake(server.server(), {"speakers.monitor", "mic"});
    ASSERT_TRUE(awake.ready());

    // The stand-in with its Minutes routes, and the application's website data store trusting it.
    StandIn::Options standInOptions;
    standInOptions.dataFolder = folder.path() / "standin";
    StandIn standIn(standInOptions);
    standIn.start(0);
    MinutesRoutes routes(standIn, folder.path() / "parts");
    DeploymentConfig config = standInDeployment(standIn);
    WebsiteDataStore store(config, folder.path() / "data");

    // The real recorder on the sound server's microphone and output, under the real bridge.
    const fs::path takes = folder.path() / "MinutesRecordings";
    auto connection = std::make_shared<PulseConnection>(PulseConnection::Options{server.server()});
    auto systemAudio = std::make_shared<PulseSystemAudioSource>(connection);
    CallRecorder::Options recorderOptions;
    recorderOptions.directory = folder.path() / "Recordings";
    recorderOptions.minutesStore =
        std::make_shared<const MinutesRecordingStore>(MinutesRecordingStore::Options{.root = takes});
    recorderOptions.microphone = std::make_shared<PulseMicrophoneSource>(connection);
    recorderOptions.systemAudio = systemAudio;
    auto recorder = CallRecorder::create(std::move(recorderOptions));
    SettingsStore settings(folder.path() / "settings.ini");
    ToolsBridge::Options bridgeOptions;
    bridgeOptions.checkForUpdates = [] { return false; };
    bridgeOptions.callRecorder = recorder;
    bridgeOptions.minutesUploader =
        std::make_shared<MinutesUpload>(config, std::make_shared<WebKitCookieSource>(store.dataManager()));
    bridgeOptions.canCaptureSystemAudio = [systemAudio] { return systemAudio->preflight(); };
    FakeWorkspace workspace;
    bridgeOptions.workspace = &workspace;
    bridgeOptions.callPromptPreferences = std::make_shared<CallPromptPreferences>(settings);
    auto bridge = ToolsBridge::create(config, std::move(bridgeOptions));

    // The page: the gateway signs the developer in and sends the view to the home page, which pushes its
    // projects through the page's Minutes recorder.
    auto page = std::make_unique<PageView>(store.context());
    bridge->registerOn(page->view.get());
    ASSERT_TRUE(page->load(standIn.origin() + std::string(MinutesRoutes::loginPath)));
    ASSERT_EQ(std::string(webkit_web_view_get_uri(page->view.get())), standIn.origin() + "/");
    const Json pushed = page->run("return await window.plMinutesRecorder.setCallPromptContext({enabled: true,"
                                  " projects: [{code: 'P-1', name: 'Harbour House'}, {code: 'P-2', name: 'Mill Lane'}]});");
    ASSERT_FALSE(pushed.contains("error")) << pushed.dump();
    const std::optional<std::string> owner = awaitOnMain(bridge->currentCallPromptOwner()).value_or(std::nullopt);
    ASSERT_TRUE(owner) << "the gateway's cookie names nobody";
    ASSERT_TRUE(bridge->callPromptContext);
    EXPECT_EQ(bridge->callPromptContext->owner, *owner);

    // The panel's controller on the real detector.
    PromptPanel* panel = nullptr;
    auto bar = std::make_unique<CallPromptBar>(*bridge, [] {}, [](const Url&) {}, config, [&panel] {
        auto made = std::make_unique<PromptPanel>();
        panel = made.get();
        return made;
    });
    auto detector = std::make_unique<PulseCallDetector>(
        std::make_unique<PulseAudioProcessList>(PulseAudioProcessList::Options{server.server()}));
    bar->connect(*detector);

    // A call application starts capturing: the recorder tool under the name of a known call application.
    const fs::path bin = folder.path() / "bin";
    fs::create_directories(bin);
    fs::copy_file("/usr/bin/pacat", bin / "zoom");
    ASSERT_GT(server.spawnDetached({(bin / "zoom").string(), "--record", "--raw", "--device=mic",
                                    "--server=" + server.server(), "--property=application.name=Meeting"}),
              0);

    // The offer: shown, for the page's first project, and Record armed after its second.
    ASSERT_TRUE(pumpUntil([&] { return panel && panel->get_mapped(); }, 30s)) << "no offer for the call";
    ASSERT_TRUE(std::holds_alternative<CallPromptBar::Asking>(bar->presentation()));
    const auto& offer = std::get<CallPromptBar::Asking>(bar->presentation()).offer;
    EXPECT_EQ(offer.activity.bundleID, "us.zoom.xos");
    EXPECT_EQ(offer.context.owner, *owner);
    EXPECT_EQ(labelText(*panel, PromptRole::title), "Record this call?");
    EXPECT_EQ(labelText(*panel, PromptRole::secondary), "Zoom \u00B7 goes to Minutes");
    auto* record = dynamic_cast<Gtk::Button*>(panel->widget(PromptRole::record));
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return record->get_sensitive(); }, 10s));
    screenshot("call-prompt-offer.png");

    // Record: a real Minutes take for P-1, recording call audio.
    record->clicked();
    ASSERT_TRUE(pumpUntil([&] { return std::holds_alternative<CallPromptBar::Showing>(bar->presentation()); }, 30s))
        << "the take did not start; presentation " << bar->presentation().index();
    const CallPromptBar::Recording recording = std::get<CallPromptBar::Showing>(bar->presentation()).recording;
    EXPECT_EQ(recording.owner, *owner);
    EXPECT_EQ(recording.project, (ToolsBridgePolicy::CallPromptProject{"P-1", "Harbour House"}));
    const auto status = awaitOnMain(recorder->status());
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->isRecording);
    EXPECT_EQ(status->activeMode, Mode::callAudio);
    const auto snapshot = awaitOnMain(bridge->callPromptMinutesSnapshot());
    ASSERT_TRUE(snapshot && snapshot->take);
    EXPECT_EQ(snapshot->take->id, recording.id);
    EXPECT_EQ(snapshot->state, "recording");
    const MinutesTake take = *snapshot->take;
    EXPECT_EQ(take.projectCode, "P-1");
    EXPECT_EQ(take.owner, *owner);
    const fs::path takeFolder = takes / take.localId();
    EXPECT_TRUE(fs::is_directory(takeFolder)) << takeFolder;

    // The pill counts the take's seconds.
    ASSERT_TRUE(pumpUntil([&] {
        const std::string text = labelText(*panel, PromptRole::timeLabel);
        return text.starts_with("\u25CF Recording \u00B7 Harbour House \u00B7 00:0") && !text.ends_with("00:00");
    }, 20s)) << labelText(*panel, PromptRole::timeLabel);
    pumpFor(1500ms);
    screenshot("call-prompt-recording.png");

    // Stop: the take is sent to the stand-in and the panel says so.
    auto* stop = dynamic_cast<Gtk::Button*>(panel->widget(PromptRole::stop));
    ASSERT_NE(stop, nullptr);
    stop->clicked();
    const std::string sentLine = "Sent to Harbour House. The notes will appear in Minutes.";
    ASSERT_TRUE(pumpUntil([&] {
        return std::holds_alternative<CallPromptBar::Saved>(bar->presentation()) &&
               labelText(*panel, PromptRole::message) == sentLine;
    }, 60s)) << labelText(*panel, PromptRole::message);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(std::get<CallPromptBar::Saved>(bar->presentation()).recording, recording);
    screenshot("call-prompt-sent.png");

    // What the stand-in holds: one whole part of the take, its query naming the take, with the microphone's tone.
    const auto uploads = routes.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const MinutesRoutes::Received& part = uploads[0];
    EXPECT_EQ(part.method, "POST");
    EXPECT_EQ(part.path, "/api/projects/P-1/minutes/recordings");
    EXPECT_TRUE(part.complete);
    EXPECT_TRUE(part.finished);
    const auto header = [&part](std::string_view name) -> std::string {
        for (const auto& [key, value] : part.headers)
            if (g_ascii_strcasecmp(key.c_str(), std::string(name).c_str()) == 0)
                return value;
        return {};
    };
    EXPECT_EQ(header("Origin"), config.origin());
    EXPECT_TRUE(header("Cookie").starts_with(std::string(MinutesRoutes::cookieName) + "=")) << header("Cookie");
    const auto query = queryItems(part.query);
    EXPECT_EQ(query.size(), 5u) << part.query;
    EXPECT_EQ(query.at("name"), "meeting-" + take.meetingDate + ".m4a");
    EXPECT_EQ(query.at("noteDate"), take.meetingDate);
    EXPECT_EQ(query.at("clientRecordingId"), take.clientRecordingId);
    EXPECT_EQ(query.at("bytes"), std::to_string(part.bodyBytes));
    const int duration = std::stoi(query.at("duration"));
    EXPECT_GE(duration, 2);
    EXPECT_LE(duration, 30);
    ASSERT_TRUE(fs::exists(part.file));
    EXPECT_EQ(fs::file_size(part.file), part.bodyBytes);
    EXPECT_NEAR(audiocheck::probeRecordingFormat(part.file), duration, 1.0);
    const std::vector<float> samples = audiocheck::decode(part.file);
    EXPECT_GT(audiocheck::meanAmplitude(samples, 440, 0.5, 1.0), 0.1) << "the microphone's tone";

    // Sent and gone: the take's folder is removed and the recorder is idle.
    EXPECT_FALSE(fs::exists(takeFolder));
    const auto after = awaitOnMain(bridge->callPromptMinutesSnapshot());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->take, std::nullopt);
    const auto idle = awaitOnMain(recorder->status());
    ASSERT_TRUE(idle);
    EXPECT_FALSE(idle->isRecording);

    bar.reset();
    detector.reset();
    page.reset();
    awaitOnMain([](std::shared_ptr<CallRecorder> recorder) -> Task<bool> {
        co_await recorder->shutdown();
        co_return true;
    }(recorder));
    bridge.reset();
    pumpFor(100ms);
}

} // namespace
} // namespace pellomar
