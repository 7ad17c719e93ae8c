// One Minutes part posted over loopback HTTPS to the stand-in web application: throughput, and the client's
// peak resident memory above idle. The stand-in runs in a child process, so the memory measured is the
// client's alone. Goal: the same memory above idle whatever the part's size (the body is streamed from the file).
// Goal: * peak_above_idle_MB < 16

#include "MinutesRoutes.h"
#include "StandIn.h"
#include "StandInProcess.h"
#include "base/async/Task.h"
#include "minutes/MinutesUpload.h"

#include "../tests/support/FakeCookieSource.h"

#include <benchmark/benchmark.h>

#include <glib.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pellomar {
namespace {

namespace fs = std::filesystem;

using bench::resetPeak;
using bench::statusKB;
using ServerProcess = bench::StandInProcess;

// Started at the first use, before this process runs any GLib thread, so that the fork is clean; stopped at exit.
ServerProcess& sharedServer()
{
    static ServerProcess server;
    return server;
}

// Runs a task on `context` until it ends.
template <class T>
T runOn(GMainContext* context, Task<T> task)
{
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    auto drive = [](Task<T> task, std::optional<T>& value, std::exception_ptr& error, bool& done) -> detail::Detached {
        try {
            value.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    drive(std::move(task), value, error, done).startOn(context);
    while (!done)
        g_main_context_iteration(context, TRUE);
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

MinutesUpload::Segment writePart(const fs::path& path, std::int64_t bytes)
{
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 2654435761u >> 24);
    for (std::int64_t left = bytes; left > 0; left -= static_cast<std::int64_t>(block.size()))
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(left, block.size())));
    return MinutesUpload::Segment{path, 1, bytes, 600};
}

void removeReceivedParts(const fs::path& folder)
{
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored))
        fs::remove(entry.path(), ignored);
}

void BM_MinutesPartUpload(benchmark::State& state)
{
    const std::int64_t size = state.range(0);
    ServerProcess& server = sharedServer();
    if (!server.running()) {
        state.SkipWithError("the stand-in did not start");
        return;
    }
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    {
        DeploymentConfig config;
        config.appHost = "localhost";
        config.appPort = server.port();
        config.devCertificatePath = server.certificate();

        const auto now = std::chrono::system_clock::now();
        const auto exp = std::chrono::duration_cast<std::chrono::seconds>((now + std::chrono::hours(1)).time_since_epoch()).count();
        const HttpCookie cookie{std::string(MinutesRoutes::cookieName), MinutesRoutes::accessToken("https://gateway.test", "bench", exp),
                                "localhost", "/", std::nullopt, true, true};
        const auto owner = MinutesUpload::ownerFor({cookie}, now);
        MinutesUpload upload(config, std::make_shared<FakeCookieSource>(std::vector<HttpCookie>{cookie}));
        const auto endpoint = *ToolsBridgePolicy::minutesEndpoint(
            config, config.origin() + "/api/projects/BENCH/minutes/recordings?title=Benchmark");
        MinutesTake take(Uuid::random(), Uuid::random().lowercased(), "BENCH", std::nullopt, "2024-07-01", now, *owner);

        // Warm up (TLS and HTTP code paged in, first allocations made), then take idle as it is now.
        const auto small = writePart(server.folder() / "warmup.m4a", 1'000'000);
        if (!runOn(context, upload.sendFirst(small, take, endpoint)).isConfirmed()) {
            state.SkipWithError("the warm-up upload was not confirmed");
        } else {
            const auto part = writePart(server.folder() / "part.m4a", size);
            ::malloc_trim(0);
            const long idle = statusKB("VmRSS");
            const bool peakReset = resetPeak();
            long peak = 0;
            for (auto _ : state) {
                auto result = runOn(context, upload.sendFirst(part, take, endpoint));
                if (!result.isConfirmed()) {
                    state.SkipWithError("an upload was not confirmed");
                    break;
                }
                peak = std::max(peak, peakReset ? statusKB("VmHWM") : statusKB("VmRSS"));
                state.PauseTiming();
                removeReceivedParts(server.parts());
                state.ResumeTiming();
            }
            state.SetBytesProcessed(state.iterations() * size);
            const double aboveIdleMB = static_cast<double>(peak - idle) / 1024.0;
            state.counters["peak_above_idle_MB"] = aboveIdleMB;
            state.counters["idle_MB"] = static_cast<double>(idle) / 1024.0;
        }
    }
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

BENCHMARK(BM_MinutesPartUpload)
    ->Arg(5'000'000)
    ->Arg(50'000'000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
} // namespace pellomar
