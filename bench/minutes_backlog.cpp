// A backlog drained by the Minutes bridge's background continuation: 2,000 takes due at once, each with its next
// part to append to its note, sent to the stand-in web application (in a child process) by the loop as the
// application runs it. Measures how long until every take is sent; the most part POSTs and project polls the
// stand-in saw open at once and the most sockets the client held (at most four steps may be in flight); and the
// client's peak resident memory and open descriptors meanwhile.
// Goal: * drain_s < 600
// Goal: * server_peak_open_exchanges <= 4

#include "MinutesRoutes.h"
#include "StandInProcess.h"
#include "minutes/MinutesBridge.h"

#include "../tests/platform/AudioProbeFixture.h"
#include "../tests/support/FakeCookieSource.h"
#include "../tests/support/FakeRecording.h"
#include "../tests/support/TemporaryFolder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <malloc.h>
#include <string>

namespace pellomar {
namespace {

namespace fs = std::filesystem;
using Destination = MinutesUploadProgress::Destination;

// Before this process runs any GLib thread, so that the fork is clean.
bench::StandInProcess& server()
{
    static bench::StandInProcess process;
    return process;
}
[[maybe_unused]] const bool serverStarted = server().running();

// Takes of the signed-in owner whose part 1 is on the server and whose note is known: every one is due, with
// part 2 (one second of real audio) to send.
struct Backlog {
    Backlog(int count, const std::string& owner)
    {
        fs::create_directory(folder.path() / "root");
        fs::permissions(folder.path() / "root", fs::perms(0700));
        const fs::path audio = folder.path() / "one-second.m4a";
        audiofixture::writeAacFile(audio);
        const auto now = std::chrono::system_clock::now();
        for (int i = 0; i < count; ++i) {
            const MinutesTake take({"PRJ", std::nullopt, "2024-07-01"}, owner, now + std::chrono::seconds(i));
            fs::remove(store.create(take));
            const fs::path part = MinutesRecordingStore::reserveSegment(2, folder.path() / "root" / take.localId());
            fs::copy_file(audio, part, fs::copy_options::overwrite_existing);
            fs::permissions(part, fs::perms::owner_read | fs::perms::owner_write);
            MinutesUploadProgress progress;
            progress.firstRecordingID = "rec_" + std::to_string(i);
            progress.uploadedAt = now - std::chrono::minutes(5);
            progress.lastPart = 2;
            progress.duration = 2;
            progress.largestPartBytes = static_cast<std::int64_t>(fs::file_size(audio));
            progress.destination = Destination::append("note_" + std::to_string(i));
            store.writeProgress(progress, take.id);
        }
    }

    std::size_t left() const
    {
        std::error_code error;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder.path() / "root", error), {}));
    }

    TemporaryFolder folder{"backlog-bench"};
    MinutesRecordingStore store{{.root = folder.path() / "root"}};
};

void BM_ContinuationDrainsABacklog(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    if (!server().running()) {
        state.SkipWithError("the stand-in did not start");
        return;
    }
    DeploymentConfig config;
    config.appHost = "localhost";
    config.appPort = server().port();
    config.devCertificatePath = server().certificate();
    const auto now = std::chrono::system_clock::now();
    const auto expires =
        std::chrono::duration_cast<std::chrono::seconds>((now + std::chrono::hours(24)).time_since_epoch()).count();
    const HttpCookie cookie{std::string(MinutesRoutes::cookieName),
                            MinutesRoutes::accessToken("https://gateway.test", "bench", expires), "localhost", "/",
                            std::nullopt, true, true};
    const std::string owner = *MinutesUpload::ownerFor({cookie}, now);

    std::size_t unsent = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Backlog backlog(count, owner);
        auto uploader = std::make_shared<MinutesUpload>(config, std::make_shared<FakeCookieSource>(std::vector<HttpCookie>{cookie}));
        ::malloc_trim(0);
        const long idleKB = bench::statusKB("VmRSS");
        const bench::Descriptors before = bench::openDescriptors();
        const bool peakReset = bench::resetPeak();
        state.ResumeTiming();

        const auto started = std::chrono::steady_clock::now();
        auto bridge = std::make_shared<MinutesBridge>(std::make_shared<FakeRecording>(), backlog.store, uploader, nullptr);
        bridge->resumeContinuations();
        GMainContext* context = g_main_context_default();
        // Samples the descriptors every few milliseconds and counts the takes left every 200 ms.
        struct Watch {
            const Backlog* backlog;
            bench::Descriptors most;
            std::size_t left;
            int ticks = 0;
        } watch{&backlog, before, static_cast<std::size_t>(count)};
        GSource* sampler = g_timeout_source_new(5);
        g_source_set_callback(
            sampler,
            [](gpointer data) -> gboolean {
                auto& watch = *static_cast<Watch*>(data);
                const bench::Descriptors open = bench::openDescriptors();
                watch.most.open = std::max(watch.most.open, open.open);
                watch.most.sockets = std::max(watch.most.sockets, open.sockets);
                if (++watch.ticks % 40 == 0)
                    watch.left = watch.backlog->left();
                return G_SOURCE_CONTINUE;
            },
            &watch, nullptr);
        g_source_attach(sampler, context);
        const auto limit = started + std::chrono::minutes(30);
        while (watch.left > 0 && std::chrono::steady_clock::now() < limit)
            g_main_context_iteration(context, TRUE);
        g_source_destroy(sampler);
        g_source_unref(sampler);
        const std::size_t left = watch.left;
        const bench::Descriptors most = watch.most;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

        state.PauseTiming();
        const long peakKB = peakReset ? bench::statusKB("VmHWM") : bench::statusKB("VmRSS");
        bridge.reset();
        while (g_main_context_iteration(context, FALSE)) {
        }
        const bench::Descriptors after = bench::openDescriptors();
        state.counters["takes"] = count;
        state.counters["takes_left"] = static_cast<double>(left);
        state.counters["drain_s"] = seconds;
        state.counters["takes_per_s"] = static_cast<double>(count - static_cast<int>(left)) / seconds;
        state.counters["client_peak_sockets"] = most.sockets;
        state.counters["client_fds_before"] = before.open;
        state.counters["client_peak_fds"] = most.open;
        state.counters["client_fds_after"] = after.open;
        state.counters["idle_rss_MB"] = static_cast<double>(idleKB) / 1024.0;
        state.counters["peak_rss_MB"] = static_cast<double>(peakKB) / 1024.0;
        state.ResumeTiming();
        unsent = left;
    }
    const bench::StandInProcess::Seen seen = server().stop();
    state.counters["server_parts"] = static_cast<double>(seen.parts);
    state.counters["server_peak_open_exchanges"] = static_cast<double>(seen.peakOpenExchanges);
    if (unsent > 0)
        state.SkipWithError((std::to_string(unsent) + " takes left unsent after 30 minutes").c_str());
    else if (seen.peakOpenExchanges > MinutesBridge::maxStepsInFlight)
        state.SkipWithError(("more than four in flight: " + std::to_string(seen.peakOpenExchanges)).c_str());
    else
        state.SetLabel("at most four in flight");
}
BENCHMARK(BM_ContinuationDrainsABacklog)->Arg(2'000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
} // namespace pellomar
