#pragma once

// Writes one MPEG-4 audio file (".m4a") with one AAC-LC track: FFmpeg's native "aac" encoder fed in frames of
// its own size (1,024), and the MP4 muxer writing through our own descriptor. The file is opened without
// following a final link and created with mode 0600 when missing; nothing else ever opens it by path.
//
// The file is fragmented MPEG-4: its header, then a fragment (moof and mdat) for every two seconds of audio, and an
// index (mfra) at the close. Each fragment is flushed to the disk (fdatasync) as it is written, and a file the
// encoder makes has its name flushed too, so a power cut loses no more than a process that ends: a file whose
// writer never closed it plays up to its last whole fragment once AudioFileRecovery has cut off what follows it;
// a failed write cuts the file back itself. The encoder holds an exclusive flock on the file until it is closed
// or destroyed.
//
// The header goes out with the first fragment, before the length is known; once the file's end is final (a close,
// or a cut after a failed write) the header's durations state it (FragmentedMp4Header), in place.
//
// One encoder per file. close() drains the encoder, writes the last fragment and the index, states the length in
// the header, flushes the file (fsync) and closes the descriptor; destroying an encoder that was not closed
// releases everything without finishing the file. Not thread-safe: one caller at a time.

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
    // file calls (a link or anything but a regular file is refused; a file another writer holds is EBUSY) and
    // Error for FFmpeg's refusals.
    static std::unique_ptr<AacFileEncoder> open(const std::filesystem::path& path, const Settings& settings);

    ~AacFileEncoder();
    AacFileEncoder(const AacFileEncoder&) = delete;
    AacFileEncoder& operator=(const AacFileEncoder&) = delete;

    double sampleRate() const noexcept { return settings_.sampleRate; }
    std::uint32_t channels() const noexcept { return settings_.channels; }
    // Sample frames per AAC packet (1,024).
    std::int64_t framesPerPacket() const noexcept;

    // Encodes `frames` frames of non-interleaved float samples, one pointer per channel (channels() of them).
    // Every fragment completed meanwhile is in the file when this returns; the audio of the fragment being
    // gathered (under two seconds) is held in memory. A failed file write (a full disk) cuts the file back to its
    // last whole fragment and throws; writes are refused from then on.
    void write(std::span<const float* const> channels, std::int64_t frames);
    // Encodes what is left, writes the last fragment and the index, states the length in the header, flushes the
    // file to the disk and closes it; reports a failure of any of those steps. A last fragment or index that cannot be written is cut off again, so the file keeps every
    // fragment that was whole before. After the encoder refused a frame, the file is closed over the packets
    // already written, so the audio before it stays playable. Once closed, further calls do nothing.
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
