#pragma once

// Measures how much audio a finished part file really holds: the recordings and take stores use it to tell a
// playable .m4a from one whose writer never finished it, and the capture writer checks its own parts with it.

#include <filesystem>
#include <memory>

namespace pellomar {

class AudioProbe {
public:
    virtual ~AudioProbe() = default;

    // Seconds of playable audio in the open file, read from its start (the descriptor's own offset is not used
    // or moved). 0 when the file cannot be read as audio, holds no sample frame, or its first or last frame
    // cannot be read back: a file without its index, or cut short, measures 0. Never throws.
    virtual double playableDuration(int fd) const = 0;

    // The same for a file opened by path; a final symbolic link is not followed (it measures 0).
    double playableDuration(const std::filesystem::path& file) const;

    // The probe of the running system (FFmpeg); shared, safe to call from any thread.
    static std::shared_ptr<const AudioProbe> system();
};

// Reads MPEG-4 audio (and anything else libavformat opens) through libavformat and libavcodec.
class FFmpegAudioProbe final : public AudioProbe {
public:
    double playableDuration(int fd) const override;
    using AudioProbe::playableDuration;
};

} // namespace pellomar
