#pragma once

// Turns one buffer of captured output audio into the left and right sample arrays that the capture writer
// takes: 32-bit float linear PCM only, at the recording's rate only, non-interleaved (one buffer per channel)
// or interleaved (one buffer), a single channel used for both sides, and nothing when the sides differ in length.

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

namespace pellomar::SystemAudioSamples {

// One buffer of the list: its bytes (null: no data).
struct Buffer {
    const void* data = nullptr;
    std::size_t bytes = 0;
};

struct Description {
    bool linearPCM = true;
    bool floatingPoint = true;
    std::uint32_t bitsPerChannel = 32;
    double sampleRate = 0;
    bool interleaved = false;
    std::uint32_t channelsPerFrame = 0;
    std::int64_t sampleCount = 0; // frames
    std::vector<Buffer> buffers;
};

struct Block {
    std::vector<float> left;
    std::vector<float> right;
    bool operator==(const Block&) const = default;
};

enum class Rejected {
    ignored,           // dropped without report
    sampleRateChanged, // dropped and reported: the buffer is not at the recording's rate
};

std::variant<Block, Rejected> split(const Description& buffer, double captureSampleRate);

} // namespace pellomar::SystemAudioSamples
