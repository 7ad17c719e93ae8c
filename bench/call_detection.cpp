// Cost of one call-detection sample against a private sound server with 50 streams from 50 processes
// (25 recording from the microphone, 25 playing). Where new pid namespaces can be made, one client in five runs
// in a sandbox of its own and states its id inside it, so the sample looks it up by namespace. The goal is under
// 5 ms of CPU per sample.

#include "platform/PulseAudioProcessList.h"
#include "prompts/PulseCallDetector.h"

#include "../tests/support/PrivatePulseServer.h"

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace pellomar {
namespace {

constexpr int streamCount = 50;

pid_t startClient(PrivatePulseServer& server, int index, bool sandboxes)
{
    const bool recording = index % 2 == 0;
    std::vector<std::string> command{"/usr/bin/pacat", recording ? "--record" : "--playback", "--raw",
                                     recording ? "--device=mic" : "--device=speakers", "--server=" + server.server(),
                                     recording ? "--client-name=rec" : "/dev/zero"};
    if (sandboxes && index % 5 == 4) {
        // Every sandbox's client has the same inner id: each one is told apart by its executable's name.
        const std::filesystem::path copy = server.folder() / ("client-" + std::to_string(index));
        std::error_code ignored;
        std::filesystem::copy_file("/usr/bin/pacat", copy, std::filesystem::copy_options::skip_existing, ignored);
        command[0] = copy.string();
        command.insert(command.begin(), {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child"});
    }
    return server.spawnChild(command);
}

void BM_CallDetectionSample(benchmark::State& state)
{
    PrivatePulseServer server;
    if (!server.running()) {
        state.SkipWithError("pulseaudio did not start");
        return;
    }
    PulseAudioProcessList list(PulseAudioProcessList::Options{server.server(), std::chrono::seconds(2), "/proc"});
    const bool sandboxes = std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") == 0;
    std::vector<pid_t> clients;
    std::optional<std::vector<AudioProcess>> listed;
    // A few clients at a time: a burst of fifty connections overflows the server socket's backlog, and a
    // client that is refused exits. One that exited anyway is started again.
    constexpr int batch = 10;
    while (int(clients.size()) < streamCount) {
        const int target = std::min<int>(int(clients.size()) + batch, streamCount);
        while (int(clients.size()) < target)
            clients.push_back(startClient(server, int(clients.size()), sandboxes));
        for (int attempt = 0; attempt < 200; ++attempt) {
            listed = list.processes();
            if (listed && listed->size() == std::size_t(target))
                break;
            for (std::size_t i = 0; i < clients.size(); ++i) {
                if (clients[i] <= 0 || ::waitpid(clients[i], nullptr, WNOHANG) == clients[i])
                    clients[i] = startClient(server, int(i), sandboxes);
            }
            ::usleep(50'000);
        }
        if (!listed || listed->size() != std::size_t(target))
            break;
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
        state.counters["sandboxed"] = sandboxes ? double(streamCount / 5) : 0;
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
