// Cost of one call-detection sample against a private sound server.
//
// BM_CallDetectionSample: 50 streams from 50 processes (25 recording from the microphone, 25 playing). Where new
// pid namespaces can be made, one client in five runs in a sandbox of its own and states its id inside it, so the
// sample looks it up by namespace.
//
// BM_CallDetectionSampleAmongIdleProcesses: 2,000 idle processes of this user beside one stream that can never be
// confirmed: twin sandboxes whose clients have the same inner id and executable (or, where sandboxes cannot be
// made, a client that states another executable). Every sample meets it again.
//
// Goal: * cpu_time < 5 ms

#include "platform/PulseAudioProcessList.h"
#include "prompts/PulseCallDetector.h"

#include "../tests/support/PrivatePulseServer.h"

#include <benchmark/benchmark.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace pellomar {
namespace {

constexpr int streamCount = 50;

// Whether new pid namespaces can be made here.
bool sandboxesWork()
{
    return std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") == 0;
}

void stopProcesses(const std::vector<pid_t>& pids)
{
    for (pid_t pid : pids)
        if (pid > 0)
            ::kill(pid, SIGKILL);
    for (pid_t pid : pids)
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
}

// Samples as the detector does while the benchmark runs. With `noneConfirmed`, a sample that attributes a stream
// is an error.
void takeSamples(benchmark::State& state, PulseAudioProcessList& list, bool noneConfirmed)
{
    for (auto _ : state) {
        std::optional<std::vector<AudioProcess>> processes = list.processes();
        if (!processes) {
            state.SkipWithError("a listing failed");
            break;
        }
        if (noneConfirmed && !processes->empty()) {
            state.SkipWithError("an unconfirmable stream was attributed");
            break;
        }
        benchmark::DoNotOptimize(PulseCallDetector::activities(*processes, ::getpid()));
    }
}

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
    const bool sandboxes = sandboxesWork();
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
        takeSamples(state, list, false);
        state.counters["processes"] = double(listed->size());
        state.counters["sandboxed"] = sandboxes ? double(streamCount / 5) : 0;
    }
    stopProcesses(clients);
}
BENCHMARK(BM_CallDetectionSample)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Idle children that wait for their end; they die with this process if it dies first.
std::vector<pid_t> startIdleProcesses(int count)
{
    std::vector<pid_t> idle;
    const pid_t parent = ::getpid();
    for (int i = 0; i < count; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(0);
            for (;;)
                ::pause();
        }
        if (child > 0)
            idle.push_back(child);
    }
    return idle;
}

void BM_CallDetectionSampleAmongIdleProcesses(benchmark::State& state)
{
    constexpr int idleCount = 2'000;
    PrivatePulseServer server;
    if (!server.running()) {
        state.SkipWithError("pulseaudio did not start");
        return;
    }
    PulseAudioProcessList list(PulseAudioProcessList::Options{server.server(), std::chrono::seconds(2), "/proc"});
    const std::vector<pid_t> idle = startIdleProcesses(idleCount);
    const bool sandboxes = sandboxesWork();
    std::vector<pid_t> clients;
    std::vector<std::vector<std::string>> commands;
    if (sandboxes) {
        // Both clients are their sandbox's first process, running executables of one name.
        for (int i = 0; i < 2; ++i) {
            const std::filesystem::path folder = server.folder() / ("twin-" + std::to_string(i));
            std::filesystem::create_directories(folder);
            std::error_code ignored;
            std::filesystem::copy_file("/usr/bin/pacat", folder / "twin", ignored);
            commands.push_back({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                                (folder / "twin").string(), "--record", "--raw", "--device=mic",
                                "--server=" + server.server(), "--client-name=twin"});
        }
    } else {
        commands.push_back({"/usr/bin/pacat", "--record", "--raw", "--device=mic", "--server=" + server.server(),
                            "--property=application.process.binary=elsewhere"});
    }
    for (const auto& command : commands)
        clients.push_back(server.spawnChild(command));

    // The streams are there once the server lists them (beside the one that feeds the microphone); none of
    // them is confirmed.
    const auto clientStreams = [&] {
        int count = 0;
        const std::string command = "/usr/bin/pactl --server=" + server.server() + " list short source-outputs";
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, pipe))
                count += std::string_view(line).find("protocol-native") != std::string_view::npos;
            ::pclose(pipe);
        }
        return count;
    };
    bool appeared = false;
    for (int attempt = 0; attempt < 200 && !appeared; ++attempt) {
        appeared = clientStreams() == int(commands.size());
        if (!appeared)
            ::usleep(50'000);
    }
    if (!appeared || int(idle.size()) != idleCount) {
        state.SkipWithError("the processes or streams did not all appear");
    } else {
        takeSamples(state, list, true);
        state.counters["idle"] = double(idle.size());
        state.counters["twins"] = sandboxes ? 1 : 0;
    }
    stopProcesses(clients);
    stopProcesses(idle);
}
BENCHMARK(BM_CallDetectionSampleAmongIdleProcesses)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
} // namespace pellomar
