/*
 * Checks one captured buffer and copies its samples out into separate left and right arrays.
 * Format is tested before rate, so a buffer in another format is dropped silently even when its
 * rate differs too. Both layouts then fill the same kind of block, with lengths bounded by the
 * stated frame count and by the bytes present.
 */
#include "platform/SystemAudioSamples.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pellomar::SystemAudioSamples {

namespace {

std::vector<float> floats(const Buffer& buffer, std::size_t count)
{
    std::vector<float> result(count);
    // With a count of 0 the vector's pointer may be null, which memcpy must not be given.
    if (count > 0)
        std::memcpy(result.data(), buffer.data, count * sizeof(float));
    return result;
}

} // namespace

std::variant<Block, Rejected> split(const Description& buffer, double captureSampleRate)
{
    if (!buffer.linearPCM || !buffer.floatingPoint || buffer.bitsPerChannel != 32)
        return Rejected::ignored;
    if (std::isnan(buffer.sampleRate) || std::isnan(captureSampleRate) || buffer.sampleRate != captureSampleRate)
        return Rejected::sampleRateChanged;
    if (buffer.sampleCount <= 0 || buffer.buffers.empty())
        return Rejected::ignored;

    const auto samples = std::size_t(buffer.sampleCount);
    const Buffer& first = buffer.buffers[0];
    Block block;
    if (!buffer.interleaved) {
        if (!first.data || first.bytes < sizeof(float))
            return Rejected::ignored;
        // The right side is cut to the left's length but never padded: 512 floats on the left and
        // 1024 bytes on the right give 512 and 256, which the final size check rejects.
        block.left = floats(first, std::min(samples, first.bytes / sizeof(float)));
        if (buffer.buffers.size() < 2 || !buffer.buffers[1].data)
            block.right = block.left;
        else
            block.right = floats(buffer.buffers[1], std::min(block.left.size(), buffer.buffers[1].bytes / sizeof(float)));
    } else {
        if (!first.data)
            return Rejected::ignored;
        const std::size_t channels = std::max<std::uint32_t>(buffer.channelsPerFrame, 1);
        const std::size_t available = first.bytes / sizeof(float);
        if (available < channels)
            return Rejected::ignored;
        // Whole frames only: 4100 bytes hold 1025 floats, so two channels yield at most 512
        // frames.
        const std::size_t frames = std::min(samples, available / channels);
        const auto* data = static_cast<const float*>(first.data);
        block.left.resize(frames);
        block.right.resize(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            block.left[i] = data[channels * i];
            block.right[i] = channels >= 2 ? data[channels * i + 1] : data[channels * i];
        }
    }
    if (block.left.size() != block.right.size())
        return Rejected::ignored;
    return block;
}

} // namespace pellomar::SystemAudioSamples
