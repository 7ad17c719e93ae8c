#include "platform/AacFileEncoder.h"

#include "platform/AudioProbe.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace pellomar {
namespace {

// 1,024 frames of a quiet tone per call.
std::vector<float> tone(int frame)
{
    std::vector<float> samples(1'024);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * static_cast<float>(std::sin(0.1 * static_cast<double>(frame * 1'024 + i)));
    return samples;
}

// The encoder refuses a frame it cannot code; closing then still writes the index over the packets it has,
// so the audio before the bad frame stays playable instead of the whole file being lost.
TEST(AacFileEncoder, ARefusedFrameStillClosesWithTheAudioBeforeIt)
{
    TemporaryFolder temp{"aac-encoder"};
    const auto file = temp.path() / "part.m4a";
    auto encoder = AacFileEncoder::open(file, {});
    for (int i = 0; i < 24; ++i) { // about a second
        const auto samples = tone(i);
        const float* channels[1] = {samples.data()};
        encoder->write(channels, 1'024);
    }
    std::vector<float> bad(1'024, std::numeric_limits<float>::quiet_NaN());
    const float* badChannels[1] = {bad.data()};
    EXPECT_THROW(
        {
            for (int i = 0; i < 4; ++i) // the encoder may take a frame or two before it looks at the samples
                encoder->write(badChannels, 1'024);
        },
        AacFileEncoder::Error);
    EXPECT_NO_THROW(encoder->close());
    const double seconds = AudioProbe::system()->playableDuration(file);
    EXPECT_GT(seconds, 0.9);
    EXPECT_LE(seconds, 28 * 1'024 / 24'000.0);
}

} // namespace
} // namespace pellomar
