/*
 * Records what the default output plays, through its monitor, and delivers it as left and right
 * blocks. start shares one sink between the stream's two callbacks; its data step describes each
 * raw buffer for SystemAudioSamples::split, which checks it against the connection's sample rate,
 * and passes on the block that comes back. A changed rate ends the capture from within the data
 * path, the stream's own end from the other callback. Whichever comes first supplies the sentence,
 * and nothing is delivered after it.
 */
#include "recorder/PulseSystemAudioSource.h"

#include "platform/PulseAudioCapture.h"
#include "platform/SystemAudioSamples.h"
#include "vocabulary/CallRecorderRecords.h"

namespace pellomar {

namespace {

using Failure = CallRecorderRecords::Failure;

// The capture's side of the stream; runs on the connection's loop only.
struct SystemAudioSink {
    AudioBlockHandler onBlock;
    AudioTerminalHandler onEnded;
    bool ended = false;

    void data(const float* samples, std::size_t frames, std::uint32_t channels, double rate, double timestamp)
    {
        if (ended)
            return;
        SystemAudioSamples::Description buffer;
        buffer.sampleRate = rate;
        buffer.interleaved = true;
        buffer.channelsPerFrame = channels;
        buffer.sampleCount = std::int64_t(frames);
        // One interleaved buffer holds all channels, with its size in bytes: 480 stereo frames of
        // 4-byte floats give 480 * 2 * 4 = 3840.
        buffer.buffers = {{samples, frames * channels * sizeof(float)}};
        const auto split = SystemAudioSamples::split(buffer, PulseConnection::sampleRate);
        // A rejection other than a changed rate drops this block alone, and the capture goes on.
        if (const auto* block = std::get_if<SystemAudioSamples::Block>(&split))
            onBlock(block->left, block->right, timestamp);
        else if (std::get<SystemAudioSamples::Rejected>(split) == SystemAudioSamples::Rejected::sampleRateChanged)
            end("System audio sample rate changed.");
    }

    void end(const char* sentence)
    {
        if (ended)
            return;
        ended = true;
        onEnded(sentence);
    }
};

} // namespace

PulseSystemAudioSource::PulseSystemAudioSource(std::shared_ptr<PulseConnection> connection)
    : connection_(std::move(connection))
{
}

bool PulseSystemAudioSource::isSupported() { return true; }

Task<bool> PulseSystemAudioSource::preflight() { return connection_->defaultSinkHasMonitor(); }

Task<std::unique_ptr<AudioCapture>> PulseSystemAudioSource::start(AudioBlockHandler onBlock,
                                                                  AudioTerminalHandler onEnded)
{
    auto sink = std::make_shared<SystemAudioSink>();
    sink->onBlock = std::move(onBlock);
    sink->onEnded = std::move(onEnded);
    PulseConnection::StreamHandlers handlers{
        [sink](const float* samples, std::size_t frames, std::uint32_t channels, double rate, double timestamp) {
            sink->data(samples, frames, channels, rate, timestamp);
        },
        [sink](PulseConnection::EndReason) { sink->end("System audio capture stopped."); },
    };
    std::unique_ptr<PulseConnection::RecordStream> stream;
    std::optional<Failure::Kind> failure;
    try {
        stream = co_await connection_->record(PulseConnection::Device::defaultSinkMonitor, std::move(handlers));
    } catch (const PulseConnection::StartError& error) {
        // Only a missing server and a missing device become recorder failures; other start errors
        // pass on unchanged, so a caller must expect both exception types.
        if (error.kind() == PulseConnection::StartError::Kind::noServer)
            failure = Failure::Kind::screenRecordingPermissionDenied;
        else if (error.kind() == PulseConnection::StartError::Kind::noDevice)
            failure = Failure::Kind::noDisplayAvailable;
        else
            throw;
    }
    if (failure)
        throw Failure(*failure);
    co_return std::make_unique<PulseAudioCapture>(connection_, std::move(stream));
}

} // namespace pellomar
