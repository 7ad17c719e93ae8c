// The take store's hot paths: listing the takes for the page (every part measured as audio), and replacing a
// progress record durably, where the two flushes to the disk are expected to dominate.

#include "base/PrivateFiles.h"
#include "stores/MinutesRecordingStore.h"

#include "../tests/platform/AudioProbeFixture.h"
#include "../tests/support/TemporaryFolder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>

namespace pellomar {
namespace {

namespace fs = std::filesystem;

// A store of `count` takes, each with one one-second part of real audio.
struct FilledStore {
    explicit FilledStore(int count)
    {
        fs::create_directory(folder.path() / "root");
        fs::permissions(folder.path() / "root", fs::perms(0700));
        audiofixture::writeAacFile(folder.path() / "one-second.m4a");
        std::ifstream in(folder.path() / "one-second.m4a", std::ios::binary);
        const std::string audio((std::istreambuf_iterator<char>(in)), {});
        const auto start = std::chrono::system_clock::now();
        for (int i = 0; i < count; ++i) {
            const MinutesTake take({"PRJ", std::nullopt, std::nullopt}, "owner", start + std::chrono::seconds(i));
            const fs::path first = store.create(take);
            std::ofstream(first, std::ios::binary) << audio;
            ids.push_back(take.id);
        }
    }
    TemporaryFolder folder{"take-store-bench"};
    MinutesRecordingStore store{{.root = folder.path() / "root"}};
    std::vector<Uuid> ids;
};

FilledStore& thousandTakes()
{
    static FilledStore filled(1'000);
    return filled;
}

MinutesUploadProgress record(std::int64_t confirmedThrough)
{
    MinutesUploadProgress progress;
    progress.firstRecordingID = "rec_0123456789";
    progress.title = "Weekly site meeting";
    progress.uploadedAt = std::chrono::system_clock::now();
    progress.lastPart = 40;
    progress.duration = 14'000;
    progress.largestPartBytes = 49'000'000;
    progress.confirmedThrough = confirmedThrough;
    progress.destination = MinutesUploadProgress::Destination::append("note_42");
    return progress;
}

void BM_ListThousandTakes(benchmark::State& state)
{
    FilledStore& filled = thousandTakes();
    for (auto _ : state) {
        const std::vector<MinutesSavedTake> listed = filled.store.listExcluding();
        if (listed.size() != filled.ids.size())
            state.SkipWithError("takes went missing");
        benchmark::DoNotOptimize(listed.data());
    }
    state.counters["takes"] = static_cast<double>(filled.ids.size());
}
BENCHMARK(BM_ListThousandTakes)->Unit(benchmark::kMillisecond);

// The same walk without decoding audio: what the measuring costs on top.
void BM_ManifestsThousandTakes(benchmark::State& state)
{
    FilledStore& filled = thousandTakes();
    for (auto _ : state)
        benchmark::DoNotOptimize(filled.store.manifests().size());
}
BENCHMARK(BM_ManifestsThousandTakes)->Unit(benchmark::kMillisecond);

// Measuring one part as audio: what each part of each take costs a listing.
void BM_MeasureOnePart(benchmark::State& state)
{
    FilledStore& filled = thousandTakes();
    const fs::path part = filled.folder.path() / "one-second.m4a";
    const std::shared_ptr<const AudioProbe> probe = AudioProbe::system();
    for (auto _ : state) {
        if (probe->playableDuration(part) != 1.0)
            state.SkipWithError("the part did not measure one second");
    }
}
BENCHMARK(BM_MeasureOnePart)->Unit(benchmark::kMicrosecond);

void BM_WriteProgress(benchmark::State& state)
{
    FilledStore filled(1);
    std::int64_t confirmed = 1;
    for (auto _ : state) {
        filled.store.writeProgress(record(confirmed), filled.ids[0]);
        confirmed = confirmed % 38 + 1;
    }
}
BENCHMARK(BM_WriteProgress)->Unit(benchmark::kMicrosecond);

void BM_ReadProgress(benchmark::State& state)
{
    FilledStore filled(1);
    filled.store.writeProgress(record(1), filled.ids[0]);
    for (auto _ : state)
        benchmark::DoNotOptimize(filled.store.progress(filled.ids[0]));
}
BENCHMARK(BM_ReadProgress)->Unit(benchmark::kMicrosecond);

// The two flushes alone (the file, then its folder), for comparison with BM_WriteProgress.
void BM_TwoFlushes(benchmark::State& state)
{
    TemporaryFolder folder{"take-store-bench"};
    const UniqueFd directory = openDirectoryPath(folder.path().string());
    const UniqueFd file = createFileExclusive(directory.get(), "f");
    for (auto _ : state) {
        writeAll(file.get(), "x");
        fullSync(file.get());
        fullSync(directory.get());
    }
}
BENCHMARK(BM_TwoFlushes)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace pellomar
