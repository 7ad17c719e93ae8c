// The audio hot path: mixing two captures on one timeline, encoding AAC, and both together through the capture
// writer. "x_realtime" is seconds of audio handled per second of CPU time (all threads of the process), that is
// the multiple of real time one core achieves. Goal: an hour of call audio through the writer in under 10 s of
// one core, with memory that does not grow with the recording's length.
// Goal: BM_CallRecordingThroughWriter x_realtime >= 360
//
// The writer flushes every fragment to the disk as it goes (fdatasync), and the file and its folder at the
// close (fsync). BM_WriterFlushCost measures what that costs on the disk of $TMPDIR (a RAM file system would
// make it free): the processor time spent in those calls against the writer's, as the rest of this file counts
// the writer's time. It also reports the time the writer's queue waits in them, against the recording's length
// and against its time when fed flat out.
// Goal: BM_WriterFlushCost flush_cpu_share < 0.02

#include "platform/AacFileEncoder.h"
#include "recorder/AudioCaptureWriter.h"
#include "recorder/AudioTimelineMixer.h"
#include "stores/MinutesRecordingStore.h"

#include "../tests/support/TemporaryFolder.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <atomic>
#include <ctime>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <unistd.h>
#include <vector>

// Every flush of the process goes through these, which time it: the time spent waiting for the disk, and the
// processor time the calling thread spends in it.
std::atomic<std::int64_t> flushNanoseconds{0};
std::atomic<std::int64_t> flushCpuNanoseconds{0};
std::atomic<std::int64_t> flushCalls{0};

namespace {

std::int64_t threadCpuNanoseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

template <class Call>
int timedFlush(const char* name, int fd)
{
    static Call real = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name));
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t cpuStart = threadCpuNanoseconds();
    const int result = real(fd);
    flushCpuNanoseconds += threadCpuNanoseconds() - cpuStart;
    flushNanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                            .count();
    ++flushCalls;
    return result;
}

std::int64_t processCpuNanoseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace

extern "C" int fdatasync(int fd)
{
    return timedFlush<int (*)(int)>("fdatasync", fd);
}

extern "C" int fsync(int fd)
{
    return timedFlush<int (*)(int)>("fsync", fd);
}

namespace pellomar {
namespace {

namespace fs = std::filesystem;

constexpr int rate = 24'000;
constexpr double t0 = 2'000.0;

// A minute of something speech-like: a voiced tone with a wandering pitch and a few harmonics, shaped into
// syllables, with pauses and a quiet noise floor. `speaker` shifts pitch and turn-taking so two sources differ.
std::vector<float> voiceMinute(int speaker)
{
    std::vector<float> samples(60 * rate);
    std::mt19937 random(17 + speaker);
    std::normal_distribution<float> floor(0.0f, 0.003f);
    double phase = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        // Turns of about 4 s; the other speaker mostly listens.
        const bool talking = std::fmod(t + speaker * 4.0, 8.0) < 4.6;
        const double syllable = std::max(0.0, std::sin(2 * M_PI * 4.0 * t));
        const double pitch = (speaker ? 190.0 : 120.0) * (1 + 0.15 * std::sin(2 * M_PI * 0.7 * t));
        phase += 2 * M_PI * pitch / rate;
        double voiced = 0;
        for (int h = 1; h <= 6; ++h)
            voiced += std::sin(h * phase) / h;
        samples[i] = static_cast<float>(talking ? 0.25 * syllable * voiced : 0.0) + floor(random);
    }
    return samples;
}

std::vector<float> noiseMinute()
{
    std::vector<float> samples(60 * rate);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    for (float& s : samples)
        s = uniform(random);
    return samples;
}

const std::vector<float>& micMinute()
{
    static const auto samples = voiceMinute(0);
    return samples;
}

const std::vector<float>& sysMinute()
{
    static const auto samples = voiceMinute(1);
    return samples;
}

void setRealtimeCounter(benchmark::State& state, double audioSecondsPerIteration)
{
    state.counters["x_realtime"] =
        benchmark::Counter(audioSecondsPerIteration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// One minute of call audio as the captures deliver it: microphone blocks of 10 ms (2 channels), system audio
// blocks of 20 ms, each followed by a draining as the writer does.
void BM_MixerCallMinute(benchmark::State& state)
{
    const auto& mic = micMinute();
    const auto& sys = sysMinute();
    double base = t0;
    for (auto _ : state) {
        AudioTimelineMixer mixer(rate, true, 4'800, 2'048, 240, 240'000);
        std::size_t frames = 0;
        for (std::size_t start = 0; start < mic.size(); start += 480) {
            const std::span<const float> a(mic.data() + start, 240), b(mic.data() + start + 240, 240);
            mixer.appendMicrophone(a, a, base + static_cast<double>(start) / rate);
            frames += mixer.drain(false).left.size();
            mixer.appendMicrophone(b, b, base + static_cast<double>(start + 240) / rate);
            frames += mixer.drain(false).left.size();
            const std::span<const float> s(sys.data() + start, 480);
            mixer.appendSystem(s, s, base + static_cast<double>(start) / rate);
            frames += mixer.drain(false).left.size();
        }
        for (auto span = mixer.drain(true); !span.empty(); span = mixer.drain(true))
            frames += span.left.size();
        benchmark::DoNotOptimize(frames);
        base += 100;
    }
    setRealtimeCounter(state, 60);
}
BENCHMARK(BM_MixerCallMinute)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The encoder alone on a minute of mono audio, in spans of 2,048 frames (the writer's usual span).
void encodeMinute(benchmark::State& state, const std::vector<float>& samples)
{
    TemporaryFolder temp{"pellomar-bench-audio"};
    const fs::path file = temp.path() / "bench.m4a";
    for (auto _ : state) {
        auto encoder = AacFileEncoder::open(file, {24'000, 1, 32'000});
        for (std::size_t start = 0; start < samples.size(); start += 2'048) {
            const float* channel = samples.data() + start;
            encoder->write({&channel, 1}, static_cast<std::int64_t>(std::min<std::size_t>(2'048, samples.size() - start)));
        }
        encoder->close();
    }
    setRealtimeCounter(state, 60);
}

void BM_EncoderVoiceMinute(benchmark::State& state)
{
    encodeMinute(state, micMinute());
}
BENCHMARK(BM_EncoderVoiceMinute)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_EncoderNoiseMinute(benchmark::State& state)
{
    static const auto noise = noiseMinute();
    encodeMinute(state, noise);
}
BENCHMARK(BM_EncoderNoiseMinute)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_EncoderSilenceMinute(benchmark::State& state)
{
    static const std::vector<float> silence(60 * rate, 0.0f);
    encodeMinute(state, silence);
}
BENCHMARK(BM_EncoderSilenceMinute)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

long residentKilobytes()
{
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1'024);
}

// The whole pipeline: state.range(0) minutes of two-source call audio through the capture writer of a Minutes
// take, with the recording limit. The feed waits for the writer every second of audio so the queue holds no
// backlog; "rss_growth_kB" is how much resident memory grew from the end of the first minute to the end of the
// last, while recording.
void BM_CallRecordingThroughWriter(benchmark::State& state)
{
    const auto& mic = micMinute();
    const auto& sys = sysMinute();
    const auto minutes = state.range(0);
    double growth = 0;
    for (auto _ : state) {
        TemporaryFolder temp{"pellomar-bench-audio"};
        const fs::path folder = temp.path() / "take";
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all);
        const fs::path first = MinutesRecordingStore::reserveSegment(1, folder);
        AudioCaptureWriter writer(first, true, 50'000'000, {});
        writer.enableMinutesRollover();
        long afterFirstMinute = 0;
        long afterLastMinute = 0;
        for (std::int64_t minute = 0; minute < minutes; ++minute) {
            const double base = t0 + 60.0 * static_cast<double>(minute);
            for (std::size_t start = 0; start < mic.size(); start += 480) {
                const float* a[1] = {mic.data() + start};
                const float* b[1] = {mic.data() + start + 240};
                writer.appendMicrophone({a, 240}, base + static_cast<double>(start) / rate);
                writer.appendMicrophone({b, 240}, base + static_cast<double>(start + 240) / rate);
                const std::span<const float> s(sys.data() + start, 480);
                writer.appendSystemAudio(s, s, base + static_cast<double>(start) / rate);
                if (start % rate == 0)
                    writer.enableMinutesRollover(); // waits for the queue
            }
            writer.enableMinutesRollover();
            if (minute == 0)
                afterFirstMinute = residentKilobytes();
            afterLastMinute = residentKilobytes();
        }
        const auto result = writer.finish();
        if (result.writeError || result.limitReached)
            state.SkipWithError("the writer failed");
        growth = static_cast<double>(afterLastMinute - afterFirstMinute);
    }
    setRealtimeCounter(state, 60.0 * static_cast<double>(minutes));
    state.counters["rss_growth_kB"] = growth;
}
// state.range(0) minutes of two-source call audio through the writer of a plain recording, fed as fast as the
// writer takes it. "flush_cpu_share": the processor time in the flushes over the writer's (feeding, mixing,
// encoding, writing, flushing, closing). "flush_wait_share_of_recording": the time the writer's queue waits in
// them over the audio's length, which is the writer's time in a real recording; "flush_wait_share_flat_out" the
// same over its time fed flat out, the strictest measure. "flush_ms": the wait per flush.
void BM_WriterFlushCost(benchmark::State& state)
{
    const auto& mic = micMinute();
    const auto& sys = sysMinute();
    const auto minutes = state.range(0);
    double flushed = 0, flushedCpu = 0, elapsed = 0, cpu = 0, calls = 0;
    for (auto _ : state) {
        TemporaryFolder temp{"pellomar-bench-flush"};
        const std::int64_t flushedBefore = flushNanoseconds, flushedCpuBefore = flushCpuNanoseconds,
                           callsBefore = flushCalls, cpuBefore = processCpuNanoseconds();
        const auto start = std::chrono::steady_clock::now();
        {
            AudioCaptureWriter writer(temp.path() / "recording.m4a", true, 50'000'000, {});
            for (std::int64_t minute = 0; minute < minutes; ++minute) {
                const double base = t0 + 60.0 * static_cast<double>(minute);
                for (std::size_t at = 0; at < mic.size(); at += 480) {
                    const float* a[1] = {mic.data() + at};
                    writer.appendMicrophone({a, 480}, base + static_cast<double>(at) / rate);
                    const std::span<const float> s(sys.data() + at, 480);
                    writer.appendSystemAudio(s, s, base + static_cast<double>(at) / rate);
                }
            }
            const auto result = writer.finish();
            if (result.writeError || result.limitReached)
                state.SkipWithError("the writer failed");
        }
        elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += static_cast<double>(processCpuNanoseconds() - cpuBefore) / 1e9;
        flushed += static_cast<double>(flushNanoseconds - flushedBefore) / 1e9;
        flushedCpu += static_cast<double>(flushCpuNanoseconds - flushedCpuBefore) / 1e9;
        calls += static_cast<double>(flushCalls - callsBefore);
    }
    state.counters["flush_cpu_share"] = flushedCpu / cpu;
    state.counters["flush_wait_share_of_recording"] =
        flushed / (60.0 * static_cast<double>(minutes) * static_cast<double>(state.iterations()));
    state.counters["flush_wait_share_flat_out"] = flushed / elapsed;
    state.counters["flush_ms"] = calls > 0 ? 1'000 * flushed / calls : 0;
    state.counters["flushes"] = calls / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WriterFlushCost)->Arg(10)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_CallRecordingThroughWriter)
    ->Arg(2)
    ->Arg(60)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

} // namespace
} // namespace pellomar
