// One Minutes part posted over loopback HTTPS to the stand-in web application: throughput, and the client's
// peak resident memory above idle. The stand-in runs in a child process, so the memory measured is the
// client's alone. Goal: the same memory above idle whatever the part's size (the body is streamed from the file).
// Goal: * peak_above_idle_MB < 16
// The same part posted by the curl command line on the same route (directly, through nginx over HTTP/2 and over
// HTTP/1.1), streamed from the file with the same headers: the client's wall time over the command line's, the better of a
// few runs each (the command line's includes its start).
// Goal: BM_MinutesPartAgainstCurlCommandLine vs_curl_cli <= 1.05

#include "MinutesRoutes.h"
#include "StandIn.h"
#include "StandInProcess.h"
#include "base/async/Task.h"
#include "minutes/MinutesUpload.h"

#include "../tests/support/FakeCookieSource.h"
#include "../tests/support/NginxFront.h"

#include <benchmark/benchmark.h>

#include <glib.h>

#include <chrono>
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
    // These three locals are the channel between the coroutine and the loop below. They live in
    // this frame, so runOn must not return before the coroutine has made its last write to them.
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    // The lambda captures nothing: the task is moved into the coroutine's own frame, and the
    // results go out through references to the locals above.
    auto drive = [](Task<T> task, std::optional<T>& value, std::exception_ptr& error, bool& done) -> detail::Detached {
        // An exception must not leave the coroutine, or done would stay false and the loop would
        // wait for ever. It is kept here and thrown again in the caller's frame.
        try {
            value.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        // Reached after a value and after an exception alike, and set last, so that the loop finds
        // one of the two filled in.
        done = true;
    };
    drive(std::move(task), value, error, done).startOn(context);
    // TRUE makes an iteration block until a source is ready, so waiting burns no processor time.
    // The task's completions have to arrive on this context for the loop to end.
    while (!done)
        g_main_context_iteration(context, TRUE);
    if (error)
        std::rethrow_exception(error);
    // With no error the value is present. Moving it out lets T be a type that cannot be copied.
    return std::move(*value);
}

// Writes a file of exactly `bytes` bytes and describes it as a segment. The stream is a local, so
// it is flushed and closed before the caller can use the path.
MinutesUpload::Segment writePart(const fs::path& path, std::int64_t bytes)
{
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    // The product is taken before the shift, and the cast keeps the low eight bits: i = 1 gives
    // 158, and i = 2 gives 316, cut to 60. The content thus varies from byte to byte instead of
    // being one long run.
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 2654435761u >> 24);
    // The last write is cut to what is left. For 5,000,000 bytes, four full blocks write 4,194,304
    // and the fifth writes 805,696; `left` then falls below zero, which ends the loop.
    for (std::int64_t left = bytes; left > 0; left -= static_cast<std::int64_t>(block.size()))
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(left, block.size())));
    return MinutesUpload::Segment{path, 1, bytes, 600};
}

// Clears what the uploads left behind, so that repeated 50 MB parts do not pile up on the disk. A
// folder that cannot be opened gives an empty loop, and a file that cannot be removed is passed
// over.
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
    // Created after the early return above, which therefore has nothing to release. As the
    // thread's default context it receives the completions of GLib operations started on this
    // thread, and runOn iterates it.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    {
        DeploymentConfig config;
        config.appHost = "localhost";
        config.appPort = server.port();
        config.devCertificatePath = server.certificate();

        // One reading of the clock serves the token's expiry, the owner lookup and the take, so
        // the three agree.
        const auto now = std::chrono::system_clock::now();
        const auto exp = std::chrono::duration_cast<std::chrono::seconds>((now + std::chrono::hours(1)).time_since_epoch()).count();
        const HttpCookie cookie{std::string(MinutesRoutes::cookieName), MinutesRoutes::accessToken("https://gateway.test", "bench", exp),
                                "localhost", "/", std::nullopt, true, true};
        // The owner comes from the same cookie that the upload is given through its cookie source,
        // so the take belongs to the session that sends it.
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
            // Written before idle is read, so that making the file does not count towards the
            // upload's memory.
            const auto part = writePart(server.folder() / "part.m4a", size);
            ::malloc_trim(0);
            // Read after malloc_trim has handed free heap pages back to the system. Memory left
            // over from the warm-up would otherwise raise idle and make the upload's share look
            // smaller.
            const long idle = statusKB("VmRSS");
            // VmHWM is a high-water mark that would still include the warm-up and earlier
            // benchmarks. If it cannot be reset, VmRSS is read after each upload instead, which
            // can miss a peak reached during one.
            const bool peakReset = resetPeak();
            long peak = 0;
            for (auto _ : state) {
                auto result = runOn(context, upload.sendFirst(part, take, endpoint));
                if (!result.isConfirmed()) {
                    state.SkipWithError("an upload was not confirmed");
                    break;
                }
                peak = std::max(peak, peakReset ? statusKB("VmHWM") : statusKB("VmRSS"));
                // Deleting the received file is kept out of the measured time, and so out of the
                // throughput.
                state.PauseTiming();
                removeReceivedParts(server.parts());
                state.ResumeTiming();
            }
            state.SetBytesProcessed(state.iterations() * size);
            // Both readings are in kB: 8,192 kB above idle is reported as 8, and the goal of 16
            // lies at 16,384 kB.
            const double aboveIdleMB = static_cast<double>(peak - idle) / 1024.0;
            state.counters["peak_above_idle_MB"] = aboveIdleMB;
            state.counters["idle_MB"] = static_cast<double>(idle) / 1024.0;
        }
    }
    // The block above has ended, so the upload and its helpers are destroyed. What they left ready
    // on the context is dispatched here without blocking, before the context is popped and
    // released.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

// Seconds the curl command line takes to post `part` to `url` as the client does, or a negative number when it fails.
double curlCommandLine(const fs::path& part, const std::string& url, const fs::path& certificate, const std::string& cookie,
                       const std::string& origin)
{
    // -T streams the file but implies PUT, hence -X POST. --fail turns an HTTP error status into a
    // non-zero exit, without which a refused upload would count as a fast one.
    const std::string command = "curl -sS -o /dev/null --fail --cacert '" + certificate.string() +
                                "' -H 'Accept: application/json' -H 'Cookie: " + cookie + "' -H 'Origin: " + origin +
                                "' -H 'Content-Type: audio/mp4' -H 'Expect: 100-continue' -X POST -T '" +
                                part.string() + "' '" + url + "'";
    const auto started = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Any status but zero, including a shell that could not run curl, becomes -1, which the caller
    // tells apart from a time by its sign.
    return status == 0 ? took : -1;
}

// Arg: 0 directly to the stand-in, 1 through nginx over HTTP/2, 2 through nginx over HTTP/1.1.
void BM_MinutesPartAgainstCurlCommandLine(benchmark::State& state)
{
    constexpr std::int64_t size = 50'000'000;
    constexpr int runs = 3;
    ServerProcess& server = sharedServer();
    // nginx is required for the direct route too, so the three routes are either all measured or
    // all skipped.
    if (!server.running() || std::system("curl --version > /dev/null 2>&1") != 0 || !NginxFront::binary()) {
        state.SkipWithError("the stand-in, curl or nginx is missing");
        return;
    }
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    {
        const int route = static_cast<int>(state.range(0));
        // Stays null for the direct route. Declared before the upload, it is destroyed after it,
        // so the front outlives the client that talks to it.
        std::unique_ptr<NginxFront> nginx;
        if (route > 0)
            nginx = std::make_unique<NginxFront>(NginxFront::Options{.folder = server.folder() / ("nginx-" + std::to_string(route)),
                                                                     .certificate = server.certificate(),
                                                                     .key = server.certificate().parent_path() / "key.pem",
                                                                     .backendPort = server.port(),
                                                                     .http2 = route == 1});
        DeploymentConfig config;
        config.appHost = "localhost";
        // The port decides the route: origin() feeds both the client's endpoint and curl's URL, so
        // both take the same way.
        config.appPort = nginx ? nginx->port() : server.port();
        config.devCertificatePath = server.certificate();
        const auto now = std::chrono::system_clock::now();
        const auto exp = std::chrono::duration_cast<std::chrono::seconds>((now + std::chrono::hours(1)).time_since_epoch()).count();
        const HttpCookie cookie{std::string(MinutesRoutes::cookieName), MinutesRoutes::accessToken("https://gateway.test", "bench", exp),
                                "localhost", "/", std::nullopt, true, true};
        const auto owner = MinutesUpload::ownerFor({cookie}, now);
        MinutesUpload upload(config, std::make_shared<FakeCookieSource>(std::vector<HttpCookie>{cookie}));
        const auto endpoint = *ToolsBridgePolicy::minutesEndpoint(config, config.origin() + "/api/projects/BENCH/minutes/recordings");
        MinutesTake take(Uuid::random(), Uuid::random().lowercased(), "BENCH", std::nullopt, "2024-07-01", now, *owner);
        const auto part = writePart(server.folder() / "against-curl.m4a", size);
        // Spelled out by hand to match the client's request: bytes is the size of the file just
        // written, duration is the 600 that writePart puts in the segment, and the date and
        // clientRecordingId are the take's.
        const std::string url = config.origin() + "/api/projects/BENCH/minutes/recordings?name=meeting-2024-07-01.m4a&bytes=" +
                                std::to_string(size) + "&duration=600&noteDate=2024-07-01&clientRecordingId=" + take.clientRecordingId;
        const std::string cookieHeader = cookie.name + "=" + cookie.value;

        for (auto _ : state) {
            // Start values far above any real run, so the first result replaces them.
            double ours = 1e9, theirs = 1e9;
            // The two clients take turns, so a slow spell of the machine tends to touch both.
            // Keeping the least of three drops runs disturbed by other work.
            for (int i = 0; i < runs; ++i) {
                const auto started = std::chrono::steady_clock::now();
                const bool confirmed = runOn(context, upload.sendFirst(part, take, endpoint)).isConfirmed();
                ours = std::min(ours, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
                const double cli = curlCommandLine(part.url, url, server.certificate(), cookieHeader, config.origin());
                if (!confirmed || cli < 0) {
                    state.SkipWithError("an upload failed");
                    break;
                }
                theirs = std::min(theirs, cli);
                state.PauseTiming();
                removeReceivedParts(server.parts());
                state.ResumeTiming();
            }
            // The counters rest on the clocks read above, not on the benchmark's own time, which
            // sums both clients' runs. A best of 2.1 s against 2.0 s gives 1.05, just within the
            // goal.
            state.counters["client_s"] = ours;
            state.counters["curl_cli_s"] = theirs;
            state.counters["vs_curl_cli"] = ours / theirs;
        }
    }
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

// One iteration is enough, as it holds its own three runs and a further one would overwrite the
// counters. Real time is used because curl and the server work in other processes.
BENCHMARK(BM_MinutesPartAgainstCurlCommandLine)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two sizes a factor of ten apart show whether memory above idle grows with the part.
BENCHMARK(BM_MinutesPartUpload)
    ->Arg(5'000'000)
    ->Arg(50'000'000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
} // namespace pellomar
