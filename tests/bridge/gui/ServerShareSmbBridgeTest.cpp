// The bridge's page actions on the file-server share against a real SMB server (ServerShareSmbFixture.h).

#include "bridge/ToolsBridge.h"

#include "base/ApplicationIdentity.h"
#include "studio/gui/ServerShareSmbFixture.h"
#include "support/FakeCookieSource.h"
#include "support/FakeWorkspace.h"
#include "support/LoopGapMeter.h"
#include "support/ScriptedToolsBridgeRecording.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>

namespace pellomar {
namespace {

using namespace std::chrono_literals;

// A server that stalls holds neither the application's main thread nor the share's queue: the reveal waits on
// its own, for a bounded time, while the window's loop turns and the page's status answers within its probe.
TEST_F(ServerShareSmbTest, ARevealOnAStalledServerHoldsNeitherTheMainThreadNorTheStatus)
{
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (the gui tests run under Xvfb)";
    prompt = std::make_shared<ScriptedSharePasswordPrompt>(
        std::vector<std::optional<Answer>>{Answer{"studio", password, false}});
    DeploymentConfig config;
    config.applicationID = applicationID();
    config.appHost = "localhost";
    config.appPort = 8443;
    config.fileServerAddress = "127.0.0.1";
    config.fileServerPort = session->smbPort();
    auto share = std::make_shared<ServerShare>(
        config, mountTable(), std::make_shared<GioShareMounter>(prompt, "studio", pump.context()));
    const ServerShare::ResolvedFolder resolved = finish(share->resolveProjectFolder("Projects/P100")).value();

    FakeWorkspace workspace;
    ToolsBridge::Options options;
    options.checkForUpdates = [] { return true; };
    options.callRecorder = std::make_shared<ScriptedToolsBridgeRecording>();
    options.minutesUploader = std::make_shared<MinutesUpload>(config, std::make_shared<FakeCookieSource>());
    options.minutesStore = MinutesRecordingStore(MinutesRecordingStore::Options{.root = session->folder() / "Minutes"});
    options.canCaptureSystemAudio = []() -> Task<bool> { co_return false; };
    options.serverShare = share;
    options.workspace = &workspace;
    auto bridge = ToolsBridge::create(config, std::move(options));
    const auto send = [&](const char* action, Json payload, std::optional<Json>& answer) {
        bridge->handleMessage(Json{{"action", action}, {"payload", std::move(payload)}}, true,
                              Url::parse(config.homePage()), "https", config.appHost, config.appPort, nullptr,
                              [&answer](std::optional<Json> value, std::optional<std::string> error) {
                                  answer = value ? Json{{"value", *value}} : Json{{"error", *error}};
                              });
    };
    using Clock = std::chrono::steady_clock;
    const LoopGapMeter beat(pump.context());

    session->holdSamba(true);
    std::optional<Json> revealed;
    const auto revealStart = Clock::now();
    send("revealProjectFolder", Json{{"path", "Projects/P100"}}, revealed);
    pump.runUntil([&] { return Clock::now() - revealStart > 500ms; });
    std::optional<Json> status;
    const auto statusStart = Clock::now();
    send("serverStatus", Json::object(), status);
    ASSERT_TRUE(pump.runUntil([&] { return status.has_value(); }, 30s));
    EXPECT_LT(Clock::now() - statusStart, ServerShare::probeTimeout + 800ms);
    EXPECT_EQ((*status)["value"]["mounted"], true) << status->dump();
    EXPECT_FALSE(revealed) << "the stalled server answered after all";

    ASSERT_TRUE(pump.runUntil([&] { return revealed.has_value(); }, 60s));
    EXPECT_EQ(*revealed, (Json{{"error", "That project folder wasn’t found on the studio file server."}}));
    EXPECT_LT(Clock::now() - revealStart, ServerShare::folderCheckTimeout + 2s);
    EXPECT_TRUE(workspace.selected.empty());

    // The last check of a folder resolved before the stall gives up just as well.
    const auto checkStart = Clock::now();
    auto verified = pump.start(share->verifyBeforeFinderHandoff(resolved));
    ASSERT_TRUE(pump.runUntil([&] { return verified.done(); }, 30s));
    EXPECT_EQ(verified.value(), std::nullopt);
    EXPECT_LT(Clock::now() - checkStart, ServerShare::folderCheckTimeout + 2s);
    EXPECT_LT(beat.longest(), 500ms);

    session->holdSamba(false);
}

} // namespace
} // namespace pellomar
