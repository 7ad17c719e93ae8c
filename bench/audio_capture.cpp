// CPU cost of a call recording's capture: both sound-server sources of a private server (a 440 Hz microphone, a
// 1 kHz tone on the output) feeding the capture writer for 60 s. "cpu_percent" is the CPU time of the whole
// process (every thread: the sound-server loop, the writer's queue, encoding) as a percentage of one core over
// the wall time.
// Goal: * cpu_percent < 2

#include "base/async/Spawn.h"
#include "recorder/PulseMicrophoneSource.h"
#include "recorder/PulseSystemAudioSource.h"
#include "recorder/AudioCaptureWriter.h"

#include "../tests/support/PrivatePulseServer.h"
#include "../tests/support/TemporaryFolder.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

namespace pellomar {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds recording{60};

// User plus system time of all threads, exited ones included, so the difference between two calls
// is what the whole process spent in between.
double processCPUSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs `task` on this thread's context until it ends.
template <class T>
T runToEnd(GMainContext* context, Task<T> task)
{
    // Optional, so `T` needs no default constructor; it stays empty when the task throws.
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    // The coroutine refers to this frame's locals through the lambda's captures, so this function
    // must not return before `done` is set.
    auto driver = [&]() -> Task<void> {
        try {
            result.emplace(co_await std::move(task));
        } catch (...) {
            // Kept for the caller's side of the loop: the exception is rethrown from this
            // function, and `done` still gets set, without which the loop below would never end.
            error = std::current_exception();
        }
        done = true;
    };
    spawn(driver());
    // TRUE makes each iteration sleep until there is something to dispatch, so waiting adds next
    // to no CPU time to the measurement.
    while (!done)
        g_main_context_iteration(context, TRUE);
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

void BM_CallAudioCapture(benchmark::State& state)
{
    PrivatePulseServer server;
    if (!server.running() || !server.pactl({"load-module", "module-sine", "sink=speakers", "frequency=1000"})) {
        state.SkipWithError("pulseaudio did not start");
        // Leaves before the context is created and pushed, so there is nothing to undo here.
        return;
    }
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    TemporaryFolder folder{"pellomar-bench-capture"};
    for (auto _ : state) {
        auto connection = std::make_shared<PulseConnection>(PulseConnection::Options{server.server()});
        PulseMicrophoneSource microphone(connection);
        PulseSystemAudioSource systemAudio(connection);
        // Atomic because the callbacks count while this thread sleeps; both sources add to
        // `frames`.
        std::atomic<std::int64_t> frames{0};
        std::atomic<int> systemBlocks{0};
        std::atomic<int> microphoneBlocks{0};

        const auto wallStart = std::chrono::steady_clock::now();
        // Taken before the writer exists, so opening the file and starting the sources count
        // towards the cost, as stopping and finishing do.
        const double cpuStart = processCPUSeconds();
        auto writer = AudioCaptureWriter::makeWriter(folder.path() / "call.m4a", true, 50'000'000, {});
        auto system = runToEnd(context, systemAudio.start(
                                            [&](std::span<const float> left, std::span<const float> right, double t) {
                                                frames += std::int64_t(left.size());
                                                ++systemBlocks;
                                                writer->appendSystemAudio(left, right, t);
                                            },
                                            [](std::string) {}));
        auto mic = runToEnd(context, microphone.start(
                                         [&](std::span<const float> left, std::span<const float> right, double t) {
                                             frames += std::int64_t(left.size());
                                             ++microphoneBlocks;
                                             // Planar audio: one pointer per channel, with the
                                             // left block's length as the frame count for both.
                                             const float* channels[] = {left.data(), right.data()};
                                             writer->appendMicrophone({channels, std::uint32_t(left.size())}, t);
                                         },
                                         [](std::string) {}));
        // Blocks this thread without iterating `context`; the capture has to run on other threads
        // meanwhile.
        std::this_thread::sleep_for(recording);
        // The lambda's temporary lives to the end of this statement, which covers the coroutine's
        // whole run. It returns a bool because `runToEnd` stores a value, and an optional cannot
        // hold void.
        runToEnd(context, [&]() -> Task<bool> {
            co_await mic->stop();
            co_await system->stop();
            co_return true;
        }());
        // Comes after both stops, since the sources' callbacks append to this writer.
        const bool written = !writer->finish().writeError;
        const double cpu = processCPUSeconds() - cpuStart;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        // At least 50 s from each source on average: 2 * 50 * 24,000 = 2,400,000 frames. One
        // source alone delivers about 1,440,000 in 60 s and fails.
        if (!written || frames < 2 * (recording - 10s).count() * 24'000) {
            state.SkipWithError("the capture did not record both sources");
            break;
        }
        state.SetIterationTime(wall);
        state.counters["cpu_percent"] = 100 * cpu / wall;
        // Halved because `frames` sums both sources: 2,880,000 frames give 60 s.
        state.counters["captured_s"] = double(frames) / 2 / 24'000;
        // Each block wakes the sound-server thread once: the fragment size the server settled on.
        state.counters["microphone_blocks_per_s"] = double(microphoneBlocks) / wall;
        state.counters["system_blocks_per_s"] = double(systemBlocks) / wall;
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}
// One iteration, as each lasts over a minute; the reported time is the wall time set by hand in
// the loop.
BENCHMARK(BM_CallAudioCapture)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
} // namespace pellomar
