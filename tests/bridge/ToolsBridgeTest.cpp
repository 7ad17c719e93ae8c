#include "bridge/ToolsBridgeFixture.h"

#include "base/async/Errors.h"
#include "vocabulary/MinutesBridgeError.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellomar {
namespace {

using Mode = ToolsBridgePolicy::RecordingMode;
using RecorderFailure = CallRecorderRecords::Failure;

constexpr const char* frameRefused = "This frame cannot use Pellomar’s Mac tools.";
constexpr const char* notConfirmed = "Recording was not started at the Mac.";

using bridgetest::message;
using bridgetest::testDeployment;

class ToolsBridgeTest : public bridgetest::ToolsBridgeFixture {};

TEST_F(ToolsBridgeTest, FrameGateRefusesAtOnceAndRunsNothing)
{
    make();
    struct Case {
        const char* name;
        bool isMainFrame;
        std::string url;
        std::string protocol;
        std::string host;
        int port;
    };
    const std::string home = config.homePage();
    const Case cases[] = {
        {"sub-frame", false, home, "https", "localhost", 8443},
        {"another origin", true, "https://example.com/", "https", "example.com", 0},
        {"the application host on another port", true, "https://localhost:8444/", "https", "localhost", 8444},
        {"security origin on another port", true, home, "https", "localhost", 8444},
        {"security origin with the default port", true, home, "https", "localhost", 0},
        {"plain http", true, "http://localhost:8443/", "http", "localhost", 8443},
        {"security protocol in capitals", true, home, "HTTPS", "localhost", 8443},
        {"security host in capitals", true, home, "https", "LOCALHOST", 8443},
        {"no frame URL", true, "", "https", "localhost", 8443},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = send(message("recordingStatus"), c.isMainFrame, c.url, c.protocol, c.host, c.port);
        // Answered synchronously, before any task could run.
        EXPECT_EQ(answer->calls, 1);
        EXPECT_EQ(answer->error, frameRefused);
    }
    pump.runUntilIdle();
    EXPECT_TRUE(recorder->calls.empty());
    EXPECT_EQ(updateChecks, 0);
}

TEST_F(ToolsBridgeTest, FrameGateOnTheStandardPortTakesZeroAndFourFourThree)
{
    make(testDeployment(443));
    for (int port : {0, 443}) {
        auto answer = send(message("status"), true, "https://localhost/x", "https", "localhost", port);
        pump.runUntilIdle();
        EXPECT_EQ(answer->value, (Json{{"version", "2.3.4"}})) << port;
    }
    auto refused = send(message("status"), true, "https://localhost/x", "https", "localhost", 8443);
    EXPECT_EQ(refused->error, frameRefused);
}

TEST_F(ToolsBridgeTest, ShapeAndPayloadRefusalsComeBeforeAnythingRuns)
{
    make();
    struct Case {
        Json body;
        const char* text;
    };
    const Case cases[] = {
        {Json("status"), "Invalid Mac tools request."},
        {Json{{"action", "status"}}, "Invalid Mac tools request."},
        {Json{{"action", "status"}, {"payload", Json::array()}}, "Invalid Mac tools request."},
        {Json{{"action", "Status"}, {"payload", Json::object()}}, "Invalid Mac tools request."},
        {message("startRecording", {{"mode", nullptr}}), "Invalid Mac tools request."},
        {message("startRecording", {{"mode", "CallAudio"}}), "Invalid Mac tools request."},
        {message("discardRecording", {{"recordingId", "{0B9C5A0E-3C9E-4E55-9D7B-1D2C3B4A5F60}"}}),
         "Invalid Mac tools request."},
        {message("readRecordingChunk",
                 {{"recordingId", "0b9c5a0e-3c9e-4e55-9d7b-1d2c3b4a5f60"}, {"offset", 0.0}, {"length", 0.0}}),
         "Invalid Mac tools request."},
        {message("setBadge"), "Invalid badge count."},
        {message("notify", {{"title", ""}}), "Invalid notification request."},
        {message("openWindow", {{"path", ""}}), "Invalid studio path."},
        {message("deviceCalendarEvents", {{"from", "soon"}}), "Invalid calendar request."},
        {message("minutesStart"), "invalid_request"},
        {message("minutesStatus", {{"extra", true}}), "invalid_request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        auto answer = send(c.body);
        EXPECT_EQ(answer->calls, 1);
        EXPECT_EQ(answer->error, c.text);
    }
    pump.runUntilIdle();
    EXPECT_TRUE(recorder->calls.empty());
}

TEST_F(ToolsBridgeTest, ToolRepliesKeyForKey)
{
    recorder->statusValue.microphonePermission = "granted";
    recorder->finished.id = *Uuid::parse("0B9C5A0E-3C9E-4E55-9D7B-1D2C3B4A5F60");
    recorder->finished.durationSeconds = 12.5;
    recorder->finished.byteSize = 4096;
    recorder->chunk = {{0x00, 0x01, 0x02, 0xff}, 40, 44, true};
    make();

    EXPECT_EQ(run(message("status"))->value, (Json{{"version", "2.3.4"}}));
    EXPECT_EQ(run(message("checkForUpdates"))->value, (Json{{"started", true}}));
    EXPECT_EQ(updateChecks, 1);
    EXPECT_EQ(run(message("recordingStatus"))->value, recorder->statusValue.dictionary());
    EXPECT_EQ(run(message("stopRecording"))->value, recorder->finished.dictionary());
    EXPECT_EQ(run(message("discardRecording", {{"recordingId", "0B9C5A0E-3C9E-4E55-9D7B-1d2c3b4a5f60"}}))->value,
              (Json{{"discarded", true}}));
    ASSERT_EQ(recorder->discarded.size(), 1u);
    EXPECT_EQ(recorder->discarded[0], recorder->finished.id);

    auto chunk = run(message("readRecordingChunk", {{"recordingId", "0B9C5A0E-3C9E-4E55-9D7B-1D2C3B4A5F60"},
                                                    {"offset", 40.0},
                                                    {"length", 524288.0}}));
    EXPECT_EQ(chunk->value, (Json{{"recordingId", "0b9c5a0e-3c9e-4e55-9d7b-1d2c3b4a5f60"},
                                  {"offset", 40},
                                  {"totalBytes", 44},
                                  {"eof", true},
                                  {"base64", "AAEC/w=="}}));
    ASSERT_EQ(recorder->chunkRequests.size(), 1u);
    EXPECT_EQ(recorder->chunkRequests[0].length, 524288);
}

TEST_F(ToolsBridgeTest, WindowBadgeAndNotificationCallbacksAreOptional)
{
    shortVersion.reset();
    make();
    EXPECT_EQ(run(message("status"))->value, (Json{{"version", ""}}));
    // Before the application has set its callbacks.
    EXPECT_EQ(run(message("setBadge", {{"count", nullptr}}))->value, (Json{{"count", 0}}));
    EXPECT_EQ(run(message("openWindow"))->value, (Json{{"opened", true}}));
    EXPECT_EQ(run(message("notify", {{"title", "Hi"}}))->value, (Json{{"delivered", false}}));

    std::vector<int> badges;
    std::vector<std::string> windows;
    std::vector<std::string> titles;
    bridge->onSetBadge = [&](int count) { badges.push_back(count); };
    bridge->onOpenWindow = [&](const Url& url) { windows.push_back(url.text()); };
    bridge->onNotify = [&](ToolsBridgePolicy::NotificationSpec spec) -> Task<bool> {
        titles.push_back(spec.title);
        co_return true;
    };
    EXPECT_EQ(run(message("setBadge", {{"count", 7.0}}))->value, (Json{{"count", 7}}));
    EXPECT_EQ(run(message("openWindow", {{"path", "/projects/P-1"}}))->value, (Json{{"opened", true}}));
    EXPECT_EQ(run(message("notify", {{"title", "  Done  "}}))->value, (Json{{"delivered", true}}));
    EXPECT_EQ(badges, std::vector<int>{7});
    EXPECT_EQ(windows, std::vector<std::string>{config.origin() + "/projects/P-1"});
    EXPECT_EQ(titles, std::vector<std::string>{"Done"});

    bridge->onNotify = [](ToolsBridgePolicy::NotificationSpec) -> Task<bool> {
        throw std::runtime_error("notification service gone");
        co_return true;
    };
    EXPECT_EQ(run(message("notify", {{"title", "Hi"}}))->error, "The Mac tools request couldn’t be completed.");
}

TEST_F(ToolsBridgeTest, CalleeFailuresBecomeOneTextEach)
{
    make();
    struct Case {
        std::exception_ptr failure;
        std::string text;
    };
    const Case cases[] = {
        {std::make_exception_ptr(RecorderFailure(RecorderFailure::Kind::notRecording)),
         std::string(RecorderFailure::sentence(RecorderFailure::Kind::notRecording))},
        {std::make_exception_ptr(MinutesBridgeError(MinutesBridgeError::Kind::busy)), "busy"},
        {std::make_exception_ptr(ToolsBridge::Failure(ToolsBridge::Failure::Kind::cannotLaunch)),
         "PL Zidodedudu couldn’t be opened."},
        {std::make_exception_ptr(std::runtime_error("disk on fire")), "The Mac tools request couldn’t be completed."},
        {std::make_exception_ptr(CancelledError()), "The Mac tools request couldn’t be completed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        recorder->failure = c.failure;
        for (const char* action : {"stopRecording", "startRecording"}) {
            auto answer = run(message(action));
            EXPECT_FALSE(answer->value);
            EXPECT_EQ(answer->error, c.text) << action;
        }
    }
}

TEST_F(ToolsBridgeTest, AnswersOnlyAfterTheCalleeHasFinished)
{
    Gate gate;
    gate.close();
    recorder->hold = &gate;
    make();
    auto first = send(message("recordingStatus"));
    auto second = send(message("stopRecording"));
    pump.runUntilIdle();
    EXPECT_FALSE(first->answered());
    EXPECT_FALSE(second->answered());
    gate.open();
    pump.runUntilIdle();
    EXPECT_EQ(first->calls, 1);
    EXPECT_EQ(second->calls, 1);
    EXPECT_TRUE(first->value);
    EXPECT_TRUE(second->value);
}

TEST_F(ToolsBridgeTest, PageStartAsksForConsentThenStartsTheRecorder)
{
    make();
    auto answer = run(message("startRecording", {{"mode", "callAudio"}}));
    EXPECT_EQ(consentAsked, std::vector<Mode>{Mode::callAudio});
    ASSERT_EQ(recorder->startedModes, std::vector<Mode>{Mode::callAudio});
    EXPECT_FALSE(recorder->startedTakes[0]);
    ASSERT_TRUE(answer->value);
    EXPECT_EQ((*answer->value)["isRecording"], true);
    EXPECT_FALSE(bridge->isStartingPageRecording);
}

TEST_F(ToolsBridgeTest, DeclinedConsentHoldsPageStartsOffForThirtySeconds)
{
    consent = false;
    make();
    EXPECT_EQ(run(message("startRecording"))->error, notConfirmed);
    EXPECT_EQ(bridge->pageRecordingCooldownUntil, 1030);
    EXPECT_EQ(consentAsked.size(), 1u);

    uptime = 1010; // refused without asking
    EXPECT_EQ(run(message("startRecording"))->error, notConfirmed);
    EXPECT_EQ(consentAsked.size(), 1u);

    uptime = 1030; // the cool-down has lapsed at its exact end
    consent = true;
    EXPECT_TRUE(run(message("startRecording"))->value);
    EXPECT_EQ(consentAsked.size(), 2u);
    EXPECT_EQ(recorder->startedModes, std::vector<Mode>{Mode::microphone});
}

TEST_F(ToolsBridgeTest, PageStartGates)
{
    Gate gate;
    gate.close();
    consentGate = &gate;
    make();

    // A second start while the first waits for consent is refused at once.
    auto first = send(message("startRecording"));
    pump.runUntilIdle();
    EXPECT_TRUE(bridge->isStartingPageRecording);
    EXPECT_EQ(run(message("startRecording"))->error, notConfirmed);
    // A quit that begins while consent is asked refuses the approved start.
    bool quitting = true;
    bridge->isQuitInProgress = [&] { return quitting; };
    gate.open();
    pump.runUntilIdle();
    EXPECT_EQ(first->error, notConfirmed);
    EXPECT_FALSE(bridge->isStartingPageRecording);
    EXPECT_FALSE(bridge->pageRecordingCooldownUntil);
    EXPECT_TRUE(recorder->startedModes.empty());

    // While quitting nothing is asked.
    EXPECT_EQ(run(message("startRecording"))->error, notConfirmed);
    EXPECT_EQ(consentAsked.size(), 1u);
    quitting = false;

    bridge->isStartingCallPrompt = true;
    EXPECT_EQ(run(message("startRecording"))->error, "busy");
    bridge->isStartingCallPrompt = false;

    int invalidations = 0;
    bridge->setOnCallPromptInvalidated([&] { ++invalidations; });
    EXPECT_TRUE(run(message("startRecording"))->value);
    EXPECT_EQ(invalidations, 1);
}

TEST_F(ToolsBridgeTest, WithoutConsentAnswerOrWindowNothingStarts)
{
    consent.reset();
    make();
    EXPECT_EQ(run(message("startRecording"))->error, notConfirmed);
    // Unavailable is no decline: no cool-down.
    EXPECT_FALSE(bridge->pageRecordingCooldownUntil);
    EXPECT_TRUE(recorder->startedModes.empty());
}

TEST_F(ToolsBridgeTest, FailureSentences)
{
    using Kind = ToolsBridge::Failure::Kind;
    EXPECT_STREQ(ToolsBridge::Failure(Kind::elevationsMissing).what(), "Install PL Zidodedudu in Applications first.");
    EXPECT_STREQ(ToolsBridge::Failure(Kind::cannotLaunch).what(), "PL Zidodedudu couldn’t be opened.");
    EXPECT_STREQ(ToolsBridge::Failure(Kind::cannotOpenFolder).what(), "The Pellomar Tools folder couldn’t be opened.");
    EXPECT_STREQ(ToolsBridge::Failure(Kind::installBusy).what(),
                 "Open the Pellomar window and close any existing dialog before installing.");
    EXPECT_STREQ(ToolsBridge::Failure(Kind::recordingNotConfirmed).what(), "Recording was not started at the Mac.");
}

} // namespace
} // namespace pellomar

namespace pellomar {
namespace {

TEST_F(ToolsBridgeTest, FileServerRowsAnswerOnceWithTheShareOrItsSentence)
{
    DeploymentConfig deployment = testDeployment();
    deployment.fileServerPort = 9; // nothing listens there: the probe is refused at once
    make(deployment);

    auto status = send(message("serverStatus"));
    ASSERT_TRUE(pump.runUntil([&] { return status->calls > 0; }));
    pump.runUntilIdle();
    EXPECT_EQ(status->calls, 1);
    EXPECT_EQ(status->value,
              (Json{{"mounted", false}, {"reachable", false}, {"host", "127.0.0.1"}, {"share", "Data"}}));

    // A path the file-server rule refuses never reaches the share.
    auto refused = run(message("revealProjectFolder", {{"path", "../etc"}}));
    EXPECT_EQ(refused->error, "That project folder path isn’t valid.");
    auto unreachable = send(message("revealProjectFolder", {{"path", "Projects/P-1"}}));
    ASSERT_TRUE(pump.runUntil([&] { return unreachable->calls > 0; }));
    pump.runUntilIdle();
    EXPECT_EQ(unreachable->calls, 1);
    EXPECT_EQ(unreachable->error, "The studio file server isn’t reachable on this network.");
    EXPECT_EQ(mounter->callCount(), 0u);
    EXPECT_TRUE(workspace.selected.empty());
}

TEST_F(ToolsBridgeTest, CalendarReadsAnswerOnceThroughTheCoordinator)
{
    calendar->batch.occurrences.push_back(DeviceCalendarOccurrence{
        "e1", "Review", false, SystemTime(std::chrono::seconds(1'767'268'800)),
        SystemTime(std::chrono::seconds(1'767'272'400)), "Work"});
    make();
    const Json request = {{"fromMs", 1'767'225'600'000.0}, {"toMs", 1'767'312'000'000.0}, {"ask", false}};
    auto read = send(message("deviceCalendarEvents", request));
    ASSERT_TRUE(pump.runUntil([&] { return read->calls > 0; }));
    pump.runUntilIdle();
    EXPECT_EQ(read->calls, 1);
    ASSERT_TRUE(read->value) << read->error.value_or("");
    EXPECT_EQ((*read->value)["access"], "granted");
    ASSERT_EQ((*read->value)["events"].size(), 1u);
    EXPECT_EQ((*read->value)["events"][0]["title"], "Review");
    EXPECT_EQ((*read->value)["truncated"], false);

    // Closing the page ends its waiting reads, each answered once, as cancelled.
    auto answers = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < 2; ++i)
        bridge->handleMessage(message("deviceCalendarEvents", request), true, Url::parse(config.homePage()), "https",
                              config.appHost, config.appPort, this,
                              [answers](std::optional<Json> value, std::optional<std::string> error) {
                                  answers->push_back(error.value_or(value ? "value" : "nothing"));
                              });
    bridge->cancelDeviceCalendarReads(this);
    ASSERT_TRUE(pump.runUntil([&] { return answers->size() == 2; }));
    pump.runUntilIdle();
    EXPECT_EQ(*answers, (std::vector<std::string>{"Calendar request was cancelled.", "Calendar request was cancelled."}));
}

} // namespace
} // namespace pellomar
