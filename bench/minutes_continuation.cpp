// The Minutes bridge's walks of the take store, and how long each holds the main thread: one pass of the
// background continuation over 1,000 and 10,000 stored takes of which none is due (every manifest and progress
// record is read, no audio is measured, nothing is started), and the page's list of 1,000 unsent takes (every
// part measured). The store's reads run on a queue of their own; "mainThreadLongestMs" is the longest single
// turn of the main loop while the work runs, which is what a window waits for before it can redraw.

#include "minutes/MinutesBridge.h"

#include "../tests/platform/AudioProbeFixture.h"
#include "../tests/support/FakeCookieSource.h"
#include "../tests/support/FakeRecording.h"
#include "../tests/support/TemporaryFolder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>

namespace pellomar {
namespace {

namespace fs = std::filesystem;
using Destination = MinutesUploadProgress::Destination;
using Request = ToolsBridgePolicy::MinutesRequest;

// Counts every measurement; a pass over takes that are not due must make none.
class CountingProbe final : public AudioProbe {
public:
    double playableDuration(int) const override
    {
        ++measured;
        return 1;
    }
    using AudioProbe::playableDuration;
    mutable std::atomic<int> measured{0};
};

struct NothingDue {
    explicit NothingDue(int count)
    {
        fs::create_directory(folder.path() / "root");
        fs::permissions(folder.path() / "root", fs::perms(0700));
        const auto now = std::chrono::system_clock::now();
        for (int i = 0; i < count; ++i) {
            const MinutesTake take({"PRJ", std::nullopt, std::nullopt}, "owner", now + std::chrono::seconds(i));
            std::ofstream(store.create(take), std::ios::binary) << std::string(4'096, 'a');
            MinutesRecordingStore::reserveSegment(2, folder.path() / "root" / take.localId());
            MinutesUploadProgress progress;
            progress.firstRecordingID = "rec_" + std::to_string(i);
            progress.title = "Weekly site meeting";
            progress.uploadedAt = now - std::chrono::minutes(5);
            progress.lastPart = 2;
            progress.duration = 3'600;
            progress.largestPartBytes = 4'096;
            switch (i % 3) {
            case 0: // backing off after a refusal
                progress.destination = Destination::append("note_" + std::to_string(i));
                progress.postRetry = MinutesUploadProgress::PostRetry::after(std::nullopt, now + std::chrono::hours(1));
                store.writeProgress(progress, take.id);
                break;
            case 1: // handed back to the page
                progress.destination = Destination::visibleFallback();
                store.writeProgress(progress, take.id);
                break;
            default: // never sent: the page's
                break;
            }
        }
        probe->measured = 0;
    }

    TemporaryFolder folder{"continuation-bench"};
    std::shared_ptr<CountingProbe> probe = std::make_shared<CountingProbe>();
    MinutesRecordingStore store{{.root = folder.path() / "root", .audioProbe = probe}};
};

template <class T>
Task<void> keep(Task<T> task, std::optional<T>* out)
{
    *out = co_await std::move(task);
}

// Runs `task` on the main context to its end and gives its value; `longest` becomes the longest turn of the loop
// meanwhile, in milliseconds.
template <class T>
T runOnMainLoop(Task<T> task, double& longest)
{
    std::optional<T> value;
    const SharedTask<void> running(keep(std::move(task), &value));
    GMainContext* context = g_main_context_default();
    longest = 0;
    while (!running.isDone()) {
        const auto start = std::chrono::steady_clock::now();
        g_main_context_iteration(context, FALSE);
        longest = std::max(longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return std::move(*value);
}

void BM_ContinuationPassOverTakesNotDue(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    NothingDue takes(count);
    DeploymentConfig config;
    auto uploader = std::make_shared<MinutesUpload>(config, std::make_shared<FakeCookieSource>());
    auto bridge = std::make_shared<MinutesBridge>(std::make_shared<FakeRecording>(), takes.store, uploader, nullptr);
    double worst = 0;
    for (auto _ : state) {
        double longest = 0;
        const auto started = runOnMainLoop(bridge->startDueContinuations(), longest);
        worst = std::max(worst, longest);
        if (!started.empty()) {
            state.SkipWithError("a take that is not due was started");
            break;
        }
    }
    if (takes.probe->measured != 0)
        state.SkipWithError("audio was measured");
    state.counters["takes"] = count;
    state.counters["mainThreadLongestMs"] = worst;
}
BENCHMARK(BM_ContinuationPassOverTakesNotDue)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// 1,000 unsent takes of the signed-in owner, each with one one-second part of real audio.
struct UnsentTakes {
    UnsentTakes()
    {
        config.appHost = "localhost";
        const auto now = std::chrono::system_clock::now();
        const HttpCookie signedIn = testcookies::authorization(
            "localhost", testcookies::token("https://gateway.test", "alice", now + std::chrono::hours(24)));
        cookies->set({signedIn});
        const std::string owner = *MinutesUpload::ownerFor({signedIn}, now);
        fs::create_directory(folder.path() / "root");
        fs::permissions(folder.path() / "root", fs::perms(0700));
        audiofixture::writeAacFile(folder.path() / "one-second.m4a");
        std::ifstream in(folder.path() / "one-second.m4a", std::ios::binary);
        const std::string audio((std::istreambuf_iterator<char>(in)), {});
        for (int i = 0; i < 1'000; ++i) {
            const MinutesTake take({"PRJ", std::nullopt, std::nullopt}, owner, now + std::chrono::seconds(i));
            std::ofstream(store.create(take), std::ios::binary) << audio;
        }
    }

    TemporaryFolder folder{"unsent-bench"};
    DeploymentConfig config;
    std::shared_ptr<FakeCookieSource> cookies = std::make_shared<FakeCookieSource>();
    MinutesRecordingStore store{{.root = folder.path() / "root"}};
};

MinutesBridge::StartOperation noStart()
{
    return [](ToolsBridgePolicy::RecordingMode, MinutesBridge::MakeTake) -> Task<MinutesBridge::Status> {
        throw std::logic_error("the listing starts nothing");
    };
}

void BM_ListThousandUnsentTakes(benchmark::State& state)
{
    UnsentTakes takes;
    auto uploader = std::make_shared<MinutesUpload>(takes.config, takes.cookies);
    auto bridge = std::make_shared<MinutesBridge>(std::make_shared<FakeRecording>(), takes.store, uploader, nullptr);
    double worst = 0;
    for (auto _ : state) {
        double longest = 0;
        const Json rows = runOnMainLoop(bridge->perform(Request::withoutPayload(Request::Kind::listUnsent), noStart()), longest);
        worst = std::max(worst, longest);
        if (rows.size() != 1'000 || rows[0]["durationSeconds"] != 1.0) {
            state.SkipWithError("takes went missing or were not measured");
            break;
        }
    }
    state.counters["takes"] = 1'000;
    state.counters["mainThreadLongestMs"] = worst;
}
BENCHMARK(BM_ListThousandUnsentTakes)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace pellomar
