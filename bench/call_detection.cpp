// Cost of one call-detection sample against a private sound server with 50 streams from 50 processes
// (25 recording from the microphone, 25 playing). The goal is under 5 ms of CPU per sample.

#include "platform/PulseAudioProcessList.h"
#include "prompts/PulseCallDetector.h"

#include "../tests/support/PrivatePulseServer.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

namespace pellomar {
namespace {

constexpr int streamCount = 50;

void BM_CallDetectionSample(benchmark::State& state)
{
    PrivatePulseServer server;
    if (!server.running()) {
        state.SkipWithError("pulseaudio did not start");
        return;
    }
    std::vector<pid_t> clients;
    for (int i = 0; i < streamCount; ++i) {
        const bool recording = i % 2 == 0;
        clients.push_back(server.spawnChild({"/usr/bin/pacat", recording ? "--record" : "--playback", "--raw",
                                             recording ? "--device=mic" : "--device=speakers",
                                             "--server=" + server.server(),
                                             recording ? "--client-name=rec" : "/dev/zero"}));
    }
    PulseAudioProcessList list(PulseAudioProcessList::Options{server.server(), std::chrono::seconds(2), "/proc"});
    std::optional<std::vector<AudioProcess>> listed;
    for (int i = 0; i < 200; ++i) {
        listed = list.processes();
        if (listed && listed->size() == std::size_t(streamCount))
            break;
        ::usleep(50'000);
    }
    if (!listed || listed->size() != std::size_t(streamCount)) {
        state.SkipWithError("the streams did not all appear");
    } else {
        for (auto _ : state) {
            std::optional<std::vector<AudioProcess>> processes = list.processes();
            if (!processes) {
                state.SkipWithError("a listing failed");
                break;
            }
            benchmark::DoNotOptimize(PulseCallDetector::activities(*processes, ::getpid()));
        }
        state.counters["processes"] = double(listed->size());
    }
    for (pid_t client : clients) {
        if (client > 0) {
            ::kill(client, SIGKILL);
            ::waitpid(client, nullptr, 0);
        }
    }
}
BENCHMARK(BM_CallDetectionSample)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
} // namespace pellomar
