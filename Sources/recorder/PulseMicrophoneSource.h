#pragma once

#include "platform/AudioSources.h"
#include "platform/PulseConnection.h"

namespace pellomar {

// The microphone as the sound server's default input. Linux asks no permission of an application, so access is
// always granted; the server converts the input to the capture format. Beside the recorder rather than in the
// platform layer, as it reports in the recorder's failures.
class PulseMicrophoneSource final : public MicrophoneSource {
public:
    explicit PulseMicrophoneSource(std::shared_ptr<PulseConnection> connection = PulseConnection::shared());

    std::string authorizationStatus() override;
    Task<bool> requestAccess() override;
    // Any event that ends the stream (it failed, it was moved, the default input changed) ends the capture with
    // "Audio input device changed.".
    Task<std::unique_ptr<AudioCapture>> start(AudioBlockHandler onBlock, AudioTerminalHandler onEnded) override;

private:
    std::shared_ptr<PulseConnection> connection_;
};

} // namespace pellomar
