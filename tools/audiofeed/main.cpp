// pellomar-audio-feed: feeds a WAV file or a generated signal through the timeline mixer and the capture writer,
// as the captures would, and reports the files it made. For manual checks of the audio pipeline.
//
//   pellomar-audio-feed (--wav FILE | --tone SECONDS | --noise SECONDS) (--out FILE.m4a | --minutes FOLDER)
//                       [--call] [--max-bytes N] [--block FRAMES] [--jitter-ms MS]
//
// --wav decodes any WAV file and converts it to the capture format (24 kHz, 2 channels, float). --call adds a
// second source as system audio (a 660 Hz tone of the same length). --minutes writes a Minutes take into FOLDER
// (created 0700, or an existing empty folder), rolling over into "segment-%08d.m4a" files at the byte limit.
// Blocks are stamped at their true start plus up to --jitter-ms of random delay.

#include "WavFile.h"
#include "platform/AudioProbe.h"
#include "recorder/AudioCaptureWriter.h"
#include "stores/MinutesRecordingStore.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using pellomar::AudioCaptureWriter;

namespace {

using pellomar::tools::captureRate;
using pellomar::tools::readWav;
using pellomar::tools::Stereo;

// Exits with status 2, while failures during the run give 1. It is called only while the options
// are being checked, before a writer exists, so leaving through std::exit abandons no open
// recording. Being noreturn, it lets callers go on as if the check had passed.
[[noreturn]] void usage(const std::string& problem)
{
    std::cerr << "pellomar-audio-feed: " << problem << "\n"
              << "usage: pellomar-audio-feed (--wav FILE | --tone SECONDS | --noise SECONDS)\n"
              << "                           (--out FILE.m4a | --minutes FOLDER)\n"
              << "                           [--call] [--max-bytes N] [--block FRAMES] [--jitter-ms MS]\n";
    std::exit(2);
}

// Both channels get the same number of frames. A tone is copied from left to right and ignores the
// seed; noise draws each channel separately and ignores the frequency. The fixed seed repeats the
// same noise on each run.
Stereo generate(bool noise, double seconds, double frequency, unsigned seed)
{
    // Rounds to the nearest frame, so a product that lands just below a whole number does not lose
    // one.
    const auto frames = static_cast<std::size_t>(std::llround(seconds * captureRate));
    Stereo out{std::vector<float>(frames), std::vector<float>(frames)};
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    for (std::size_t i = 0; i < frames; ++i) {
        out.left[i] = noise ? uniform(random) : 0.4f * static_cast<float>(std::sin(2 * M_PI * frequency * i / captureRate));
        out.right[i] = noise ? uniform(random) : out.left[i];
    }
    return out;
}

// Takes whatever strtod reads as a complete number, so fractions work too: "2.5" gives 2.5, while
// "5s" is refused because parsing stops at the "s".
double number(const char* text, const char* option)
{
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // The empty string needs its own test, since strtod leaves the end pointer on its terminator
    // as after a full parse. The finite test is needed because strtod accepts "inf" and "nan".
    if (!text[0] || *end || !std::isfinite(value) || value < 0)
        usage(std::string("bad value for ") + option);
    return value;
}

} // namespace

int main(int argc, char** argv)
{
    // Optionals separate "not given" from a value, so --tone 0 still counts as the chosen source.
    std::optional<fs::path> wav, out, minutes;
    std::optional<double> tone, noise;
    bool call = false;
    std::int64_t maxBytes = 50'000'000;
    // 480 frames are 20 ms at 24 kHz.
    std::size_t block = 480;
    double jitterMs = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves the loop's own index past the value, so each option must call it exactly once. The
        // next argument is taken as it is, even if it begins with "--".
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--wav")
            wav = value();
        else if (arg == "--tone")
            tone = number(value(), "--tone");
        else if (arg == "--noise")
            noise = number(value(), "--noise");
        else if (arg == "--out")
            out = value();
        else if (arg == "--minutes")
            minutes = value();
        else if (arg == "--call")
            call = true;
        else if (arg == "--max-bytes")
            maxBytes = static_cast<std::int64_t>(number(value(), "--max-bytes"));
        else if (arg == "--block")
            block = static_cast<std::size_t>(number(value(), "--block"));
        else if (arg == "--jitter-ms")
            jitterMs = number(value(), "--jitter-ms");
        else
            usage("unknown option " + arg);
    }
    if (int(wav.has_value()) + int(tone.has_value()) + int(noise.has_value()) != 1)
        usage("give one of --wav, --tone, --noise");
    // Equal means both or neither were given.
    if (out.has_value() == minutes.has_value())
        usage("give one of --out, --minutes");
    // A block of zero frames would keep the feeding loop from ever advancing. The check sees the
    // truncated number, so --block 0.5 is refused as 0.
    if (block < 1 || block > 65'536)
        usage("--block must be 1 to 65536 frames");

    try {
        // Exactly one source was given, so without --wav and --tone the noise length must be set.
        const Stereo microphone = wav ? readWav(*wav) : generate(noise.has_value(), tone ? *tone : *noise, 440, 1);
        const double seconds = static_cast<double>(microphone.left.size()) / captureRate;
        // The length comes from the microphone's frame count, because the loop below uses the
        // microphone's offsets to index the system audio as well.
        const Stereo system = call ? generate(false, seconds, 660, 2) : Stereo{};

        fs::path first;
        if (minutes) {
            if (!fs::exists(*minutes))
                fs::create_directory(*minutes);
            // Replaces the permissions, so an existing folder ends up as 0700 too, whatever the
            // umask.
            fs::permissions(*minutes, fs::perms::owner_all);
            first = pellomar::MinutesRecordingStore::reserveSegment(1, *minutes);
        } else {
            first = *out;
        }
        // The events are only printed; the exit status depends on the result of finish().
        auto writer = AudioCaptureWriter::makeWriter(first, call, maxBytes, [](AudioCaptureWriter::Event e) {
            std::cerr << (e == AudioCaptureWriter::Event::sizeLimitReached ? "event: size limit reached\n"
                                                                            : "event: write failed\n");
        });
        if (minutes) {
            ::chmod(first.c_str(), 0600);
            writer->enableMinutesRollover();
        }

        std::mt19937 random(3);
        // Converts milliseconds to seconds. With the default of 0 each draw is 0.
        std::uniform_real_distribution<double> jitter(0, jitterMs / 1'000);
        constexpr double origin = 1'000.0;
        const auto started = std::chrono::steady_clock::now();
        // The last block may be shorter: 1,000 frames in blocks of 480 are fed as 480, 480 and 40.
        for (std::size_t start = 0; start < microphone.left.size(); start += block) {
            const std::size_t n = std::min(block, microphone.left.size() - start);
            // The first block is never delayed, so the feed begins exactly at the origin. Delays
            // do not add up, and one longer than a block can put stamps out of order: with 20 ms
            // blocks, a delay of 45 ms stamps the second block at 65 ms and none stamps the third
            // at 40 ms.
            const double stamp = origin + static_cast<double>(start) / captureRate + (start ? jitter(random) : 0);
            const float* channels[2] = {microphone.left.data() + start, microphone.right.data() + start};
            writer->appendMicrophone({channels, static_cast<std::uint32_t>(n)}, stamp);
            if (call)
                writer->appendSystemAudio({system.left.data() + start, n}, {system.right.data() + start, n}, stamp);
        }
        // Finishing comes before the clock is read, so the time includes it, and before the files
        // are measured.
        const auto result = writer->finish();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

        std::printf("fed %.3f s of %s audio in %.3f s (%.0fx real time)\n", seconds, call ? "call" : "microphone",
                    elapsed, seconds / elapsed);
        std::vector<fs::path> files;
        if (minutes) {
            for (const auto& entry : fs::directory_iterator(*minutes))
                files.push_back(entry.path());
            // Directory order is unspecified; the zero-padded segment numbers make name order the
            // recording order.
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(*out);
        }
        for (const fs::path& file : files) {
            // file_size throws for a missing file, which is listed with 0 bytes instead.
            const auto bytes = fs::exists(file) ? fs::file_size(file) : 0;
            const double duration = pellomar::AudioProbe::system()->playableDuration(file);
            std::printf("%s  %ju bytes  %.6f s  %.1f kbit/s\n", file.string().c_str(), std::uintmax_t(bytes),
                        duration, duration > 0 ? double(bytes) * 8 / duration / 1'000 : 0.0);
        }
        std::printf("limit reached: %s\n", result.limitReached ? "yes" : "no");
        // Checked after the listing, so a failed run still shows what was written. Reaching the
        // size limit is no failure and leaves the status at 0.
        if (result.writeError) {
            try {
                std::rethrow_exception(result.writeError);
            } catch (const std::exception& error) {
                std::printf("write error: %s\n", error.what());
            }
            return 1;
        }
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "pellomar-audio-feed: " << error.what() << "\n";
        return 1;
    }
}
