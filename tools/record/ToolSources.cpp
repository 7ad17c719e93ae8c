/*
 * Plays a tone or a decoded file into audio callbacks from a thread, as a live capture would
 * deliver it. PlayedSource holds the samples and settings, and its start makes a PlayedCapture
 * whose thread sends blocks until it is stopped or the file runs out. The thread uses its capture
 * object, so halt sets a flag and joins before the object goes away.
 */
#include "ToolSources.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>
#include <vector>

namespace pellomar::tools {

namespace {

constexpr std::size_t blockFrames = 480; // 20 ms

double hostSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One running capture: a thread that hands out blocks paced by the speed, stamped on the host clock as if the
// audio had been played that fast.
class PlayedCapture final : public AudioCapture {
public:
    // The thread starts in the body, when the members it reads are already initialised. It keeps
    // its own share of the samples, so they outlive the source if need be.
    PlayedCapture(std::shared_ptr<const Stereo> samples, double frequency, double speed, AudioBlockHandler onBlock,
                  AudioTerminalHandler onEnded)
    {
        thread_ = std::thread([this, samples = std::move(samples), frequency, speed, onBlock = std::move(onBlock),
                               onEnded = std::move(onEnded)] {
            const double origin = hostSeconds();
            const auto start = std::chrono::steady_clock::now();
            std::vector<float> left(blockFrames), right(blockFrames);
            // The flag is looked at once per block, so a stop can wait for the block's sleep to
            // end.
            for (std::size_t position = 0; !stopping_.load(); position += blockFrames) {
                if (samples) {
                    // The end is reported once and only for a file that ran out; a stopped capture
                    // ends silently.
                    if (position >= samples->left.size()) {
                        onEnded("The audio file ended.");
                        return;
                    }
                    // The last block may be short: 1000 samples go out as 480, 480 and 40.
                    const std::size_t n = std::min(blockFrames, samples->left.size() - position);
                    // Stamps advance by the length of the audio: the block at position 24,000 is
                    // stamped one second after origin, whatever the speed.
                    onBlock({samples->left.data() + position, n}, {samples->right.data() + position, n},
                            origin + static_cast<double>(position) / captureRate);
                } else {
                    // The phase comes from the absolute position, so the wave runs on without a
                    // jump between blocks.
                    for (std::size_t i = 0; i < blockFrames; ++i)
                        left[i] = right[i] = 0.3f * static_cast<float>(std::sin(
                                                     2 * M_PI * frequency * static_cast<double>(position + i) / captureRate));
                    onBlock(left, right, origin + static_cast<double>(position) / captureRate);
                }
                // Deadlines are counted from the start, not from the previous block, so delays do
                // not add up. At speed 2 the first block is due after 480 / 24,000 / 2 = 10 ms. A
                // late thread does not sleep until it has caught up.
                const auto due = start + std::chrono::duration<double>(static_cast<double>(position + blockFrames) /
                                                                       captureRate / speed);
                std::this_thread::sleep_until(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(due));
            }
        });
    }
    ~PlayedCapture() override { halt(); }

    Task<void> stop() override
    {
        halt();
        co_return;
    }

private:
    void halt()
    {
        // A callback that stops its own capture only sets the flag, since a thread cannot join
        // itself. A second call finds nothing left to join.
        stopping_ = true;
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
            thread_.join();
    }

    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace

std::shared_ptr<PlayedSource> PlayedSource::tone(double frequency, double speed)
{
    // The null samples are what makes the capture generate a tone.
    return std::make_shared<PlayedSource>(nullptr, frequency, speed);
}

std::shared_ptr<PlayedSource> PlayedSource::file(const std::filesystem::path& path, double speed)
{
    // The file is decoded here in full, so a read error reaches the caller before any capture
    // starts. The frequency is not used when there are samples.
    return std::make_shared<PlayedSource>(std::make_shared<const Stereo>(readWav(path)), 0, speed);
}

Task<std::unique_ptr<AudioCapture>> PlayedSource::start(AudioBlockHandler onBlock, AudioTerminalHandler onEnded)
{
    // Captures share the samples but count their own position, so each start plays from the
    // beginning.
    co_return std::make_unique<PlayedCapture>(samples_, frequency_, speed_, std::move(onBlock), std::move(onEnded));
}

} // namespace pellomar::tools
