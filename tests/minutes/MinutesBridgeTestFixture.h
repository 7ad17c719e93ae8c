#pragma once

// The Minutes bridge against the stand-in web application: the real upload client (its certificate trusted for
// the stand-in's host only), a real take store in a temporary folder, a scripted recorder, a signed-in owner in a
// fake cookie store, and the test's clock for every time the bridge compares. Takes are made from three small
// real parts that the capture writer cut at its byte limit.

#include "MinutesRoutes.h"
#include "StandIn.h"
#include "base/async/Async.h"
#include "minutes/MinutesBridge.h"
#include "recorder/AudioCaptureWriter.h"
#include "support/FakeCookieSource.h"
#include "support/FakeRecording.h"
#include "support/MainLoopPump.h"
#include "support/TemporaryFolder.h"
#include "vocabulary/MinutesBridgeError.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

namespace pellomar::bridgetest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Result = MinutesUploadResult;
using Progress = MinutesUploadProgress;
using Destination = MinutesUploadProgress::Destination;
using Script = MinutesRoutes::Script;
using Request = ToolsBridgePolicy::MinutesRequest;
using ErrorKind = MinutesBridgeError::Kind;

// The application id whose folder under the test's data folder holds the take store.
inline constexpr const char* takeStoreApplicationID = "app.pellomar.mac.MinutesTest";

inline std::string segmentName(std::int64_t number)
{
    char name[32];
    std::snprintf(name, sizeof name, "segment-%08lld.m4a", static_cast<long long>(number));
    return name;
}

// Awaits each task, keeping its result or none when it threw.
inline Task<std::vector<std::optional<Result>>> settle(std::vector<SharedTask<Result>> tasks)
{
    std::vector<std::optional<Result>> results;
    for (const auto& task : tasks) {
        try {
            results.emplace_back(co_await task);
        } catch (...) {
            results.emplace_back();
        }
    }
    co_return results;
}

// One pass of the background loop, and then each step it started, run to its end.
inline Task<std::vector<std::optional<Result>>> passAndSettle(std::shared_ptr<MinutesBridge> bridge)
{
    Task<std::vector<SharedTask<Result>>> pass = bridge->startDueContinuations();
    std::vector<SharedTask<Result>> started = co_await std::move(pass);
    Task<std::vector<std::optional<Result>>> settling = settle(std::move(started));
    co_return co_await std::move(settling);
}

class MinutesBridgeTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        shared = new TemporaryFolder("pellomar-bridge-suite");
        writeTemplateParts(*shared / "parts");
    }
    static void TearDownTestSuite()
    {
        delete shared;
        shared = nullptr;
    }

    // Three parts of a take, cut by the writer at a small byte limit: each a few seconds of real AAC.
    static void writeTemplateParts(const fs::path& folder)
    {
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all);
        const fs::path first = MinutesRecordingStore::reserveSegment(1, folder);
        auto writer = std::make_shared<AudioCaptureWriter>(first, false, 524'288 + 8'000, AudioCaptureWriter::recordingFormat,
                                                           &AudioCaptureWriter::openDefaultPartFile, [](auto) {});
        writer->enableMinutesRollover();
        std::mt19937 random(7);
        std::uniform_real_distribution<float> noise(-0.8f, 0.8f);
        int extra = -1;
        for (int block = 0; block < 2'000 && extra != 0; ++block) {
            std::vector<float> samples(2'048);
            for (float& sample : samples)
                sample = noise(random);
            const float* channels[1] = {samples.data()};
            writer->appendMicrophone({channels, 2'048}, 100.0 + block * 2'048.0 / 24'000);
            writer->enableMinutesRollover(); // waits for the writer's queue
            if (extra < 0 && fs::exists(folder / segmentName(3)))
                extra = 5;
            else if (extra > 0)
                --extra;
        }
        const auto finished = writer->finish();
        if (finished.writeError || fs::exists(folder / segmentName(4)))
            throw std::runtime_error("the writer did not cut three parts");
    }
    static fs::path templatePart(std::int64_t number) { return *shared / "parts" / segmentName((number - 1) % 3 + 1); }

    MinutesBridgeTest()
    {
        fs::create_directory(folder / "data");
        standIn = std::make_unique<StandIn>(StandIn::Options{*shared / "cert", "localhost", StandIn::defaultPagesFolder()});
        standIn->start(0);
        routes = std::make_unique<MinutesRoutes>(*standIn, folder / "received");
        config.appHost = "localhost";
        config.appPort = standIn->port();
        config.devCertificatePath = standIn->certificatePath();
        signIn("alice");
        uploader = std::make_shared<MinutesUpload>(config, cookies, MinutesUpload::Options{}, pump.clock());
        bridge = std::make_shared<MinutesBridge>(recorder, store, uploader, nullptr, operations());
    }
    ~MinutesBridgeTest() override
    {
        bridge.reset();
        pump.runUntilIdle();
        routes.reset();
        standIn.reset();
    }

    MinutesBridge::Operations operations()
    {
        MinutesBridge::Operations ops;
        ops.canCaptureSystemAudio = [this]() -> Task<bool> { return answer(callAudio); };
        ops.openSettings = [this] { ++settingsOpened; };
        ops.clock = &pump.clock();
        return ops;
    }
    static Task<bool> answer(bool value) { co_return value; }

    // The gateway's token stays valid for a month of the test's clock.
    std::string token(const std::string& user)
    {
        return testcookies::token("https://gateway.test", user, pump.clock().now() + 24h * 30);
    }
    void signIn(const std::string& user) { cookies->set({testcookies::authorization("localhost", token(user))}); }
    std::string ownerOf(const std::string& user)
    {
        return *MinutesUpload::ownerFor({testcookies::authorization("localhost", token(user))}, pump.clock().now());
    }

    // A stopped take in the store with the given parts (a number below 0 gives that part with no bytes).
    MinutesTake storedTake(std::vector<std::int64_t> parts = {1}, const std::string& user = "alice",
                           std::string project = "A1")
    {
        MinutesTake take(ToolsBridgePolicy::MinutesStart{std::move(project), std::nullopt, "2024-07-01"}, ownerOf(user),
                         pump.clock().now() + std::chrono::seconds(++takes));
        fs::remove(store.create(take));
        for (const std::int64_t part : parts) {
            const fs::path file = folderOf(take) / segmentName(std::abs(part));
            if (part > 0)
                fs::copy_file(templatePart(part), file);
            else
                std::fclose(std::fopen(file.c_str(), "wb"));
            ::chmod(file.c_str(), 0600);
        }
        return take;
    }
    fs::path folderOf(const MinutesTake& take) const
    {
        return folder / "data" / takeStoreApplicationID / "MinutesRecordings" / take.localId();
    }
    std::vector<std::int64_t> partsOf(const MinutesTake& take) const
    {
        std::vector<std::int64_t> numbers;
        for (const auto& segment : store.recover(take.id, false).segments)
            numbers.push_back(segment.number);
        return numbers;
    }
    // A record as the first part's confirmation leaves it, `age` ago.
    Progress record(std::chrono::seconds age, Destination destination = Destination::awaitingNote(), std::int64_t lastPart = 3)
    {
        Progress progress;
        progress.firstRecordingID = "rec-1";
        progress.uploadedAt = pump.clock().now() - age;
        progress.lastPart = lastPart;
        progress.duration = 6;
        progress.largestPartBytes = 8'000;
        progress.destination = std::move(destination);
        return progress;
    }

    ToolsBridgePolicy::MinutesEndpoint endpoint(const std::string& project = "A1", const std::string& query = "")
    {
        return *ToolsBridgePolicy::minutesEndpoint(config, standIn->origin() + "/api/projects/" + project + "/minutes/recordings" + query);
    }
    Request uploadOf(const MinutesTake& take, const std::string& query = "") { return Request::upload(take.id, endpoint(take.projectCode, query)); }

    static MinutesBridge::StartOperation noStart()
    {
        return [](ToolsBridgePolicy::RecordingMode, MinutesBridge::MakeTake) -> Task<MinutesBridge::Status> {
            throw std::logic_error("this action starts nothing");
        };
    }
    Started<Json> begin(Request request, MinutesBridge::StartOperation start = noStart())
    {
        return pump.start(bridge->perform(std::move(request), std::move(start)));
    }
    Json act(Request request, MinutesBridge::StartOperation start = noStart())
    {
        return pump.run(bridge->perform(std::move(request), std::move(start)));
    }
    // The error code an action fails with; fails the test when it succeeds or fails otherwise.
    std::optional<ErrorKind> refusal(Request request, MinutesBridge::StartOperation start = noStart())
    {
        try {
            const Json reply = act(std::move(request), std::move(start));
            ADD_FAILURE() << "replied " << reply.dump();
        } catch (const MinutesBridgeError& error) {
            return error.kind();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "failed with " << error.what();
        }
        return std::nullopt;
    }
    Json listUnsent() { return act(Request::withoutPayload(Request::Kind::listUnsent)); }
    // Returns once every store read the bridge has asked for so far has been answered and its caller has run
    // on: the reads run one at a time in order on the store's queue, and answer on the loop in that order, so
    // a listing asked now is answered after them.
    void waitForStoreReads()
    {
        pump.runUntilIdle();
        listUnsent();
        pump.runUntilIdle();
    }
    // One pass of the background loop, run to its end.
    std::vector<std::optional<Result>> pass() { return pump.run(passAndSettle(bridge)); }

    static inline TemporaryFolder* shared = nullptr;
    MainLoopPump pump;
    TemporaryFolder folder{"pellomar-bridge"};
    std::unique_ptr<StandIn> standIn;
    std::unique_ptr<MinutesRoutes> routes;
    DeploymentConfig config;
    std::shared_ptr<FakeCookieSource> cookies = std::make_shared<FakeCookieSource>();
    MinutesRecordingStore store{{.applicationSupportDirectory = folder / "data", .applicationID = takeStoreApplicationID, .clock = &pump.clock()}};
    std::shared_ptr<FakeRecording> recorder = std::make_shared<FakeRecording>(&store);
    std::shared_ptr<MinutesUpload> uploader;
    std::shared_ptr<MinutesBridge> bridge;
    bool callAudio = false;
    int settingsOpened = 0;
    int takes = 0;
};

} // namespace pellomar::bridgetest
