// One pass of the Minutes background continuation over a store of 1,000 takes of which none is due: every
// manifest and progress record is read, no audio is measured and nothing is started.

#include "minutes/MinutesBridge.h"

#include "../tests/support/FakeCookieSource.h"
#include "../tests/support/FakeRecording.h"
#include "../tests/support/TemporaryFolder.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>

namespace pellomar {
namespace {

namespace fs = std::filesystem;
using Destination = MinutesUploadProgress::Destination;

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
    NothingDue()
    {
        fs::create_directory(folder.path() / "root");
        fs::permissions(folder.path() / "root", fs::perms(0700));
        const auto now = std::chrono::system_clock::now();
        for (int i = 0; i < 1'000; ++i) {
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

void BM_ContinuationPassOverThousandTakesNotDue(benchmark::State& state)
{
    NothingDue takes;
    DeploymentConfig config;
    auto uploader = std::make_shared<MinutesUpload>(config, std::make_shared<FakeCookieSource>());
    auto bridge = std::make_shared<MinutesBridge>(std::make_shared<FakeRecording>(), takes.store, uploader, nullptr);
    for (auto _ : state) {
        const auto started = bridge->startDueContinuations();
        if (!started.empty()) {
            state.SkipWithError("a take that is not due was started");
            break;
        }
    }
    if (takes.probe->measured != 0)
        state.SkipWithError("audio was measured");
    state.counters["takes"] = 1'000;
}
BENCHMARK(BM_ContinuationPassOverThousandTakesNotDue)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace pellomar
