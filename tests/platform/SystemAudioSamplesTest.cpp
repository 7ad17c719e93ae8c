/*
 * Checks split(), which turns the description of one captured audio buffer into left and right
 * float samples, or into a reason for refusing it. The lambdas build planar and packed
 * descriptions, a table pairs them with the expected Block or Rejected, and the loop at the end
 * compares. Descriptions point into the sample vectors instead of owning samples, so those vectors
 * must outlive the table. Two cases break two rules at once and so pin the order of the checks:
 * sample format, then rate, then sample count.
 */
#include "platform/SystemAudioSamples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace pellomar {
namespace {

using namespace SystemAudioSamples;

// Values rise by one from start, so a value tells which sample it was, and the offset of 1000
// tells right from left. Floats hold these whole numbers exactly, which lets results be compared
// with plain equality.
std::vector<float> ramp(std::size_t count, float start = 0)
{
    std::vector<float> values(count);
    std::iota(values.begin(), values.end(), start);
    return values;
}

TEST(SystemAudioSamplesTest, SplitsBuffersAsTheCaptureFormatAllows)
{
    const std::vector<float> left = ramp(480);
    const std::vector<float> right = ramp(480, 1000);
    const std::vector<float> interleaved{0, 1, 2, 3, 4, 5, 6, 7};
    // count is in floats of four bytes, so 480 gives 1920 bytes. It may be less than the vector
    // holds, to describe a short buffer, but must not be more.
    const auto bytes = [](const std::vector<float>& v, std::size_t count) { return Buffer{v.data(), count * 4}; };

    struct Case {
        const char* name;
        Description buffer;
        std::variant<Block, Rejected> expected;
    };
    const auto planar = [](std::int64_t samples, std::vector<Buffer> buffers) {
        Description d;
        d.sampleRate = 24'000;
        d.channelsPerFrame = 2;
        d.sampleCount = samples;
        d.buffers = std::move(buffers);
        return d;
    };
    const auto packed = [](std::uint32_t channels, std::int64_t samples, Buffer buffer) {
        Description d;
        d.sampleRate = 24'000;
        d.interleaved = true;
        d.channelsPerFrame = channels;
        d.sampleCount = samples;
        d.buffers = {buffer};
        return d;
    };
    // Takes the description by value, so each case changes its own copy and stereo stays valid for
    // the next.
    const auto with = [](Description d, auto change) {
        change(d);
        return d;
    };
    const Description stereo = planar(480, {bytes(left, 480), bytes(right, 480)});

    // The byte size caps the declared count: seven floats are 28 bytes and a stereo frame takes 8,
    // so three whole frames remain of ten declared and the seventh float is dropped. A channel
    // count of 0 is read as mono. NAN equals no rate, so it counts as a changed one.
    const std::vector<Case> cases{
        {"non-interleaved stereo", stereo, Block{left, right}},
        {"second buffer half as long", planar(480, {bytes(left, 480), bytes(right, 240)}), Rejected::ignored},
        {"one buffer is both sides", planar(480, {bytes(left, 480)}), Block{left, left}},
        {"second buffer without data", planar(480, {bytes(left, 480), Buffer{nullptr, 1920}}), Block{left, left}},
        {"fewer samples than bytes", planar(3, {bytes(left, 480), bytes(right, 480)}),
         Block{{0, 1, 2}, {1000, 1001, 1002}}},
        {"first buffer under one float", planar(480, {Buffer{left.data(), 3}, bytes(right, 480)}), Rejected::ignored},
        {"first buffer without data", planar(480, {Buffer{nullptr, 1920}}), Rejected::ignored},
        {"interleaved stereo", packed(2, 3, bytes(interleaved, 6)), Block{{0, 2, 4}, {1, 3, 5}}},
        {"interleaved mono", packed(1, 3, bytes(interleaved, 3)), Block{{0, 1, 2}, {0, 1, 2}}},
        {"interleaved without a channel count", packed(0, 2, bytes(interleaved, 8)), Block{{0, 1}, {0, 1}}},
        {"interleaved, frames limited by bytes", packed(2, 10, bytes(interleaved, 7)),
         Block{{0, 2, 4}, {1, 3, 5}}},
        {"interleaved, less than one frame", packed(2, 1, bytes(interleaved, 1)), Rejected::ignored},
        {"interleaved without data", packed(2, 3, Buffer{nullptr, 24}), Rejected::ignored},
        {"another rate", with(stereo, [](Description& d) { d.sampleRate = 48'000; }), Rejected::sampleRateChanged},
        {"no rate", with(stereo, [](Description& d) { d.sampleRate = NAN; }), Rejected::sampleRateChanged},
        {"16-bit samples", with(stereo, [](Description& d) { d.bitsPerChannel = 16; }), Rejected::ignored},
        {"integer samples", with(stereo, [](Description& d) { d.floatingPoint = false; }), Rejected::ignored},
        {"not linear PCM", with(stereo, [](Description& d) { d.linearPCM = false; }), Rejected::ignored},
        {"not float at another rate", with(stereo, [](Description& d) { d.floatingPoint = false; d.sampleRate = 8000; }),
         Rejected::ignored},
        {"no samples", with(stereo, [](Description& d) { d.sampleCount = 0; }), Rejected::ignored},
        {"no samples at another rate", with(stereo, [](Description& d) { d.sampleCount = 0; d.sampleRate = 44'100; }),
         Rejected::sampleRateChanged},
        {"no buffers", planar(480, {}), Rejected::ignored},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split(c.buffer, 24'000), c.expected);
    }
}

} // namespace
} // namespace pellomar
