#pragma once

// The bridge under test with a test double for every peer it reaches: a scripted recorder, the fake mount table,
// share mounter, workspace and calendar, a cookie store the test fills, takes in the test's own folder and the
// pump's clock. Tests change what they need through options() before make().

#include "base/ApplicationIdentity.h"
#include "bridge/ToolsBridge.h"

#include "studio/ServerShare.h"
#include "support/FakeCalendarReader.h"
#include "support/FakeCookieSource.h"
#include "support/FakeShareMounter.h"
#include "support/FakeStudioMountTable.h"
#include "support/FakeWorkspace.h"
#include "support/MainLoopPump.h"
#include "support/ScriptedToolsBridgeRecording.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellomar::bridgetest {

// What the page got for one message. The handler fails the test when it is called a second time.
struct Answer {
    int calls = 0;
    std::optional<Json> value;
    std::optional<std::string> error;

    bool answered() const { return calls > 0; }
};

inline DeploymentConfig testDeployment(int port = 8443)
{
    DeploymentConfig config;
    config.applicationID = applicationID(); // the test program's own settings for what the bridge keeps there
    config.appHost = "localhost";
    config.appPort = port;
    config.fileServerAddress = "127.0.0.1";
    return config;
}

inline Json message(const std::string& action, Json payload = Json::object())
{
    return Json{{"action", action}, {"payload", std::move(payload)}};
}

class ToolsBridgeFixture : public testing::Test {
protected:
    using Mode = ToolsBridgePolicy::RecordingMode;

    // The options of the bridge under `config`.
    ToolsBridge::Options options()
    {
        ToolsBridge::Options options;
        options.checkForUpdates = [this] {
            ++updateChecks;
            return true;
        };
        options.callRecorder = recorder;
        options.serverShare = std::make_shared<ServerShare>(config, mountTable, mounter, pump.clock());
        options.workspace = &workspace;
        options.deviceCalendar = calendar;
        options.minutesUploader = std::make_shared<MinutesUpload>(config, cookies, MinutesUpload::Options{}, pump.clock());
        options.minutesStore = MinutesRecordingStore(MinutesRecordingStore::Options{.root = folder / "MinutesRecordings"});
        options.canCaptureSystemAudio = []() -> Task<bool> { co_return false; };
        options.clock = &pump.clock();
        options.recordingUptime = [this] { return uptime; };
        if (consent)
            options.confirmRecording = [this](Mode mode) -> Task<bool> {
                consentAsked.push_back(mode);
                if (consentGate)
                    co_await consentGate->pass();
                co_return *consent;
            };
        options.shortVersion = shortVersion;
        return options;
    }

    void make(ToolsBridge::Options options) { bridge = ToolsBridge::create(config, std::move(options)); }
    void make(DeploymentConfig deployment = testDeployment())
    {
        config = std::move(deployment);
        make(options());
    }

    // Puts an access-gateway token for `user`, valid for a month, in the cookie store.
    void signIn(const std::string& user)
    {
        using namespace std::chrono_literals;
        cookies->set({testcookies::authorization(
            "localhost", testcookies::token("https://gateway.test", user, pump.clock().now() + 24h * 30))});
    }

    // Sends one message from the main frame of the application's page unless told otherwise.
    std::shared_ptr<Answer> send(const Json& body, bool isMainFrame = true, std::optional<std::string> url = {},
                                 std::string protocol = "https", std::optional<std::string> host = {},
                                 std::optional<int> port = {})
    {
        if (!bridge)
            make();
        auto answer = std::make_shared<Answer>();
        const auto frameURL = Url::parse(url.value_or(config.homePage()));
        bridge->handleMessage(body, isMainFrame, frameURL, protocol, host.value_or(config.appHost),
                              port.value_or(config.appPort), nullptr,
                              [answer](std::optional<Json> value, std::optional<std::string> error) {
                                  if (++answer->calls > 1) {
                                      ADD_FAILURE() << "answered twice";
                                      return;
                                  }
                                  EXPECT_NE(value.has_value(), error.has_value()) << "a value or a text, not both";
                                  answer->value = std::move(value);
                                  answer->error = std::move(error);
                              });
        return answer;
    }

    // Sends one message and waits for its answer: some actions answer from another thread (the take store's
    // queue), so the wait is on real events.
    std::shared_ptr<Answer> run(const Json& body)
    {
        auto answer = send(body);
        pump.runUntil([&] { return answer->answered(); });
        pump.runUntilIdle();
        EXPECT_EQ(answer->calls, 1) << body.dump();
        return answer;
    }

    MainLoopPump pump;
    TemporaryFolder folder{"pellomar-bridge"};
    DeploymentConfig config = testDeployment();
    std::shared_ptr<ScriptedToolsBridgeRecording> recorder = std::make_shared<ScriptedToolsBridgeRecording>();
    std::shared_ptr<FakeCookieSource> cookies = std::make_shared<FakeCookieSource>();
    std::shared_ptr<FakeStudioMountTable> mountTable = std::make_shared<FakeStudioMountTable>();
    std::shared_ptr<FakeShareMounter> mounter = std::make_shared<FakeShareMounter>();
    FakeWorkspace workspace;
    std::shared_ptr<FakeCalendarReader> calendar = std::make_shared<FakeCalendarReader>();
    std::shared_ptr<ToolsBridge> bridge;
    int updateChecks = 0;
    double uptime = 1000;
    std::optional<bool> consent = true; // none: the consent sheet's default
    Gate* consentGate = nullptr;
    std::vector<Mode> consentAsked;
    std::optional<std::string> shortVersion = std::string("2.3.4");
};

} // namespace pellomar::bridgetest
