#pragma once

// Reading back recorded files as an outsider would: FFmpeg's own programs probe and decode them, and a Goertzel
// filter measures how much of one frequency the decoded audio holds, and where a tone begins.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellomar::audiocheck {

constexpr double rate = 24'000;

// Polls `condition` in real time (the sound server runs on its own); false when `limit` passed first.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline std::string output(const std::string& command)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    if (pipe)
        ::pclose(pipe);
    return text;
}

// Checks what ffprobe says of the file's format (AAC-LC, 24 kHz, mono) and returns its duration in seconds: where
// its presentation ends. A fragmented file starts before 0 by the encoder's priming, which its edit list hides.
inline double probeRecordingFormat(const std::filesystem::path& file)
{
    const std::string probe = output("ffprobe -v error -select_streams a:0 -show_entries "
                                     "stream=codec_name,profile,sample_rate,channels:format=start_time,duration "
                                     "-of default=noprint_wrappers=1 '" + file.string() + "'");
    for (const char* line : {"codec_name=aac\n", "profile=LC\n", "sample_rate=24000\n", "channels=1\n"})
        EXPECT_NE(probe.find(line), std::string::npos) << line << probe;
    const auto value = [&probe](const std::string& key) -> std::optional<double> {
        const auto at = probe.find("\n" + key + "=");
        if (at == std::string::npos)
            return std::nullopt;
        try {
            return std::stod(probe.substr(at + key.size() + 2));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    const auto duration = value("duration");
    EXPECT_TRUE(duration.has_value()) << probe;
    return duration.value_or(0) + value("start_time").value_or(0);
}

// The file as a player reads it, from its presentation's start (the priming that the edit list hides is left
// out): mono floats at 24 kHz.
inline std::vector<float> decode(const std::filesystem::path& file)
{
    const std::string bytes =
        output("ffmpeg -v error -copyts -i '" + file.string() + "' -af atrim=start=0 -f f32le -ac 1 -ar 24000 -");
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

inline double seconds(const std::vector<float>& samples) { return double(samples.size()) / rate; }

// The amplitude of one frequency in a Hann-windowed stretch of samples (Goertzel).
inline double amplitude(const std::vector<float>& samples, double frequency, double fromSeconds, double length)
{
    const auto first = std::min(samples.size(), std::size_t(std::max(0.0, fromSeconds) * rate));
    const std::size_t count = std::min(samples.size() - first, std::size_t(length * rate));
    if (count < 2)
        return 0;
    const double coefficient = 2 * std::cos(2 * M_PI * frequency / rate);
    double previous = 0, beforePrevious = 0, weights = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double window = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(count - 1));
        weights += window;
        const double s = samples[first + i] * window + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = s;
    }
    const double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
    return 2 * std::sqrt(std::max(0.0, power)) / weights;
}

// The mean amplitude of one frequency over 50 ms windows: a tone cut or shifted somewhere still counts in full.
inline double meanAmplitude(const std::vector<float>& samples, double frequency, double fromSeconds, double length)
{
    double sum = 0;
    int windows = 0;
    for (double t = fromSeconds; t + 0.050 <= fromSeconds + length; t += 0.050, ++windows)
        sum += amplitude(samples, frequency, t, 0.050);
    return windows ? sum / windows : 0;
}

// Where a tone begins: the centre of the first 10 ms window (in 1 ms steps) holding half its steady amplitude.
inline std::optional<double> onset(const std::vector<float>& samples, double frequency, double steady)
{
    for (double t = 0; t + 0.010 < seconds(samples); t += 0.001)
        if (amplitude(samples, frequency, t, 0.010) >= steady / 2)
            return t + 0.005;
    return std::nullopt;
}

} // namespace pellomar::audiocheck
