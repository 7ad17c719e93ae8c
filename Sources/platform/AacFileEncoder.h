#pragma once

// Writes one MPEG-4 audio file (".m4a") with one AAC-LC track: FFmpeg's native "aac" encoder fed in frames of
// its own size (1,024), and the MP4 muxer writing through our own descriptor. The file is opened without
// following a final link and created with mode 0600 when missing; nothing else ever opens it by path.
//
// One encoder per file. close() drains the encoder, writes the index and closes the descriptor; destroying an
// encoder that was not closed releases everything without finishing the file (it then holds no index and
// measures as no audio). Not thread-safe: one caller at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace pellomar {

class AacFileEncoder {
public:
    struct Settings {
        double sampleRate = 24'000;
        std::uint32_t channels = 1; // 1 or 2
        int bitRate = 32'000;
    };

    // An encoder or muxer failure; what() names the step and FFmpeg's message, never a path.
    class Error : public std::runtime_error {
    public:
        Error(const std::string& step, int code);
        int code() const noexcept { return code_; }

    private:
        int code_;
    };

    // Opens (or creates) the file, truncates it and writes the container's header. Throws FileError for the
    // file calls (a link or anything but a regular file is refused) and Error for FFmpeg's refusals.
    static std::unique_ptr<AacFileEncoder> open(const std::filesystem::path& path, const Settings& settings);

    ~AacFileEncoder();
    AacFileEncoder(const AacFileEncoder&) = delete;
    AacFileEncoder& operator=(const AacFileEncoder&) = delete;

    double sampleRate() const noexcept { return settings_.sampleRate; }
    std::uint32_t channels() const noexcept { return settings_.channels; }
    // Sample frames per AAC packet (1,024).
    std::int64_t framesPerPacket() const noexcept;

    // Encodes `frames` frames of non-interleaved float samples, one pointer per channel (channels() of them).
    // Whatever the encoder has produced is in the file when this returns, so the file's size follows the audio.
    void write(std::span<const float* const> channels, std::int64_t frames);
    // Encodes what is left, writes the index and closes the file; reports a failure of any of those steps
    // (an index that cannot be written leaves the file incomplete). After the encoder refused a frame, the
    // index is written over the packets already in the file, so the audio before it stays playable; writes
    // are refused from then on. Once closed, further calls do nothing.
    void close();

private:
    struct State;
    AacFileEncoder(Settings settings, std::unique_ptr<State> state);
    void sendPending();
    void receivePackets();

    Settings settings_;
    std::unique_ptr<State> state_;
};

} // namespace pellomar
