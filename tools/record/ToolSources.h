#pragma once

// The recorder tool's own sources: a generated tone or a sound file, played into the recorder as a microphone or
// as the system's audio, block by block at real speed (or faster, for quick trials). A file's source ends its
// capture when the file runs out, as a device that goes away would.

#include "WavFile.h"
#include "platform/AudioSources.h"

#include <memory>
#include <string>

namespace pellomar::tools {

class PlayedSource final : public MicrophoneSource, public SystemAudioSource {
public:
    // An endless tone of `frequency` Hz.
    static std::shared_ptr<PlayedSource> tone(double frequency, double speed);
    // The file's audio once; throws when it cannot be read.
    static std::shared_ptr<PlayedSource> file(const std::filesystem::path& path, double speed);

    std::string authorizationStatus() override { return "granted"; }
    Task<bool> requestAccess() override { co_return true; }
    bool isSupported() override { return true; }
    Task<bool> preflight() override { co_return true; }
    Task<std::unique_ptr<AudioCapture>> start(AudioBlockHandler onBlock, AudioTerminalHandler onEnded) override;

    PlayedSource(std::shared_ptr<const Stereo> samples, double frequency, double speed)
        : samples_(std::move(samples)), frequency_(frequency), speed_(speed)
    {
    }

private:
    std::shared_ptr<const Stereo> samples_; // none: the tone
    double frequency_;
    double speed_;
};

} // namespace pellomar::tools
