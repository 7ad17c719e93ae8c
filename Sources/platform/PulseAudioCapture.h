#pragma once

// A running capture of one of the sound server's record streams.

#include "platform/AudioSources.h"
#include "platform/PulseConnection.h"

namespace pellomar {

class PulseAudioCapture final : public AudioCapture {
public:
    PulseAudioCapture(std::shared_ptr<PulseConnection> connection, std::unique_ptr<PulseConnection::RecordStream> stream)
        : connection_(std::move(connection)), stream_(std::move(stream))
    {
    }
    ~PulseAudioCapture() override { stream_->stop(); }

    // Closing the stream needs no answer from the server, so this never waits for it.
    Task<void> stop() override
    {
        stream_->stop();
        co_return;
    }

private:
    std::shared_ptr<PulseConnection> connection_; // outlives the stream
    std::unique_ptr<PulseConnection::RecordStream> stream_;
};

} // namespace pellomar
