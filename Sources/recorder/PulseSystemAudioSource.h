#pragma once

#include "platform/AudioSources.h"
#include "platform/PulseConnection.h"

namespace pellomar {

// The system's audio output as the monitor of the sound server's default output. A monitor carries every
// client's sound, this application's own included. Beside the recorder, as it reports in the recorder's failures.
class PulseSystemAudioSource final : public SystemAudioSource {
public:
    explicit PulseSystemAudioSource(std::shared_ptr<PulseConnection> connection = PulseConnection::shared());

    bool isSupported() override;
    // Whether the default output has a monitor.
    Task<bool> preflight() override;
    // The stream failing, being moved or the default output changing ends the capture with "System audio
    // capture stopped."; audio at another rate than the recording's with "System audio sample rate changed.".
    // A stream that the server does not start throws PulseConnection::StartError.
    Task<std::unique_ptr<AudioCapture>> start(AudioBlockHandler onBlock, AudioTerminalHandler onEnded) override;

private:
    std::shared_ptr<PulseConnection> connection_;
};

} // namespace pellomar
