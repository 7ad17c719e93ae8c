/*
 * Opens a record stream on the sound server's default input and hands its samples on as separate
 * left and right blocks. start moves the caller's two handlers into one sink shared by the
 * stream's callbacks, awaits the connection, then wraps the stream in a capture. The data callback
 * splits the interleaved samples; the end callback reports the end once, and blocks that come
 * after it are dropped.
 */
#include "recorder/PulseMicrophoneSource.h"

#include "base/Log.h"
#include "platform/PulseAudioCapture.h"
#include "vocabulary/CallRecorderRecords.h"

#include <vector>

namespace pellomar {

namespace {

const Log log{"MicrophoneCapture"};

using Failure = CallRecorderRecords::Failure;

// The capture's side of the stream; runs on the connection's loop only.
struct MicrophoneSink {
    AudioBlockHandler onBlock;
    AudioTerminalHandler onEnded;
    std::vector<float> left;
    std::vector<float> right;
    bool ended = false;

    void data(const float* samples, std::size_t frames, std::uint32_t channels)
    {
        if (ended || channels == 0)
            return;
        left.resize(frames);
        right.resize(frames);
        // Mono is doubled: with one channel second is 0, so both sides read the same sample. With
        // three channels, frame 2 gives samples 6 and 7, and the third channel is left out.
        const std::size_t second = channels >= 2 ? 1 : 0;
        for (std::size_t i = 0; i < frames; ++i) {
            left[i] = samples[i * channels];
            right[i] = samples[i * channels + second];
        }
    }

    void end()
    {
        if (ended)
            return;
        // Set before the handler runs, so a call back into this sink from there finds it ended.
        ended = true;
        onEnded("Audio input device changed.");
    }
};

} // namespace

PulseMicrophoneSource::PulseMicrophoneSource(std::shared_ptr<PulseConnection> connection)
    : connection_(std::move(connection))
{
}

std::string PulseMicrophoneSource::authorizationStatus() { return "granted"; }

Task<bool> PulseMicrophoneSource::requestAccess() { co_return true; }

Task<std::unique_ptr<AudioCapture>> PulseMicrophoneSource::start(AudioBlockHandler onBlock,
                                                                 AudioTerminalHandler onEnded)
{
    // Both callbacks hold a reference, so the sink outlives this coroutine for as long as either
    // callback is kept.
    auto sink = std::make_shared<MicrophoneSink>();
    sink->onBlock = std::move(onBlock);
    sink->onEnded = std::move(onEnded);
    PulseConnection::StreamHandlers handlers{
        [sink](const float* samples, std::size_t frames, std::uint32_t channels, double, double timestamp) {
            if (sink->ended)
                return;
            sink->data(samples, frames, channels);
            sink->onBlock(sink->left, sink->right, timestamp);
        },
        [sink](PulseConnection::EndReason) { sink->end(); },
    };
    std::unique_ptr<PulseConnection::RecordStream> stream;
    try {
        stream = co_await connection_->record(PulseConnection::Device::defaultSource, std::move(handlers));
    } catch (const PulseConnection::StartError& error) {
        log.error("The microphone could not be started: {}", error.what());
        throw Failure(Failure::Kind::captureStartFailed);
    }
    co_return std::make_unique<PulseAudioCapture>(connection_, std::move(stream));
}

} // namespace pellomar
