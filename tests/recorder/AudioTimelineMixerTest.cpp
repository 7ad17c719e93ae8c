#include "recorder/AudioTimelineMixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace pellomar {
namespace {

using Mixer = AudioTimelineMixer;
using Range = AudioTimelineMixer::RawRange;

constexpr double rate = 24'000;
constexpr double t0 = 1'000.0; // host-clock seconds of the first block

// The writer's configuration at 24,000 Hz.
Mixer writerMixer(bool mixSystemAudio)
{
    return Mixer(rate, mixSystemAudio, 4'800, 2'048, 240, 240'000);
}

std::vector<float> filled(std::size_t n, float value)
{
    return std::vector<float>(n, value);
}

void mic(Mixer& m, std::size_t n, double seconds, float value = 0.5f)
{
    const auto samples = filled(n, value);
    m.appendMicrophone(samples, samples, seconds);
}

void sys(Mixer& m, std::size_t n, double seconds, float value = 0.5f)
{
    const auto samples = filled(n, value);
    m.appendSystem(samples, samples, seconds);
}

// Everything placed so far, mixed to mono, from the cursor on.
std::vector<float> flushAll(Mixer& m)
{
    std::vector<float> out;
    for (;;) {
        const auto span = m.drain(true);
        if (span.empty())
            return out;
        out.insert(out.end(), span.left.begin(), span.left.end());
    }
}

std::int64_t lastEnd(const Mixer::SourceState& source)
{
    return source.lastEndFrame.value_or(-1);
}

// A second microphone block of 480 frames after a first one at the origin: where it lands, and how much silence
// is left before it. 0.01 s is the jitter tolerance (240 frames).
TEST(AudioTimelineMixer, SmallGapsCloseAndLargerOnesStaySilent)
{
    struct Case {
        const char* name;
        double offsetSeconds;
        std::int64_t expectedStart;
    };
    const std::vector<Case> cases{
        {"contiguous", 0.020, 480},
        {"gap of 228 frames is closed", 0.0295, 480},
        {"gap of exactly the tolerance is closed", 0.030, 480},
        {"one frame past the tolerance stays", 0.030 + 1.0 / rate, 721},
        {"gap of 264 frames stays", 0.031, 744},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mixer m = writerMixer(false);
        mic(m, 480, t0, 0.25f);
        mic(m, 480, t0 + c.offsetSeconds, 0.75f);
        EXPECT_EQ(lastEnd(m.microphone()), c.expectedStart + 480);
        ASSERT_EQ(m.microphone().segments.size(), 2u);
        EXPECT_EQ(m.microphone().segments[1].start, c.expectedStart);
        EXPECT_EQ(m.microphone().frameOffset, 0);

        const auto out = flushAll(m);
        ASSERT_EQ(out.size(), static_cast<std::size_t>(c.expectedStart + 480));
        EXPECT_EQ(std::count(out.begin(), out.begin() + 480, 0.25f), 480);
        EXPECT_EQ(std::count(out.begin() + 480, out.begin() + c.expectedStart, 0.0f), c.expectedStart - 480);
        EXPECT_EQ(std::count(out.begin() + c.expectedStart, out.end(), 0.75f), 480);
    }
}

// Half a frame rounds away from zero in both directions. 1,024 Hz keeps the arithmetic exact.
TEST(AudioTimelineMixer, HalfFramesRoundAwayFromZero)
{
    struct Case {
        double frames; // (timestamp - origin) x rate
        std::int64_t rawStart;
    };
    for (const Case c : {Case{10.5, 11}, Case{-10.5, -11}, Case{10.25, 10}, Case{-10.25, -10}}) {
        SCOPED_TRACE(c.frames);
        Mixer m(1'024, false, 4'800, 2'048, /*jitter*/ 0, 240'000);
        mic(m, 4, 0.0);
        // 40 frames: where the block starts shows in where it ends, also when its head lies before the end of
        // the first block and is trimmed.
        mic(m, 40, c.frames / 1'024);
        EXPECT_EQ(lastEnd(m.microphone()), c.rawStart + 40);
    }
}

TEST(AudioTimelineMixer, ElevenSecondJumpIsRebasedAndTheOffsetKept)
{
    Mixer m = writerMixer(false);
    mic(m, 480, t0);
    mic(m, 480, t0 + 0.020);
    mic(m, 480, t0 + 11.040, 0.75f); // raw start 264,960: more than 240,000 beyond the timeline's end of 960
    EXPECT_EQ(m.microphone().segments.back().start, 960);
    EXPECT_EQ(lastEnd(m.microphone()), 1'440);
    EXPECT_EQ(m.microphone().frameOffset, 960 - 264'960);
    EXPECT_EQ(m.microphone().shiftedEpochStartRaw, 264'960);
    EXPECT_EQ(m.microphone().rebasedRawRanges, (std::vector<Range>{{264'960, 265'440}}));

    mic(m, 480, t0 + 11.060); // the source's clock goes on from there
    EXPECT_EQ(m.microphone().segments.back().start, 1'440);
    EXPECT_EQ(lastEnd(m.microphone()), 1'920);
    EXPECT_EQ(m.microphone().frameOffset, 960 - 264'960);
    EXPECT_EQ(m.microphone().rebasedRawRanges, (std::vector<Range>{{264'960, 265'920}}));

    const auto out = flushAll(m);
    EXPECT_EQ(out.size(), 1'920u);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), 0) << "the jump leaves no silence";
}

// The first blocks go out, then copies and late blocks arrive.
TEST(AudioTimelineMixer, AudioAlreadyProducedOrPlacedIsDropped)
{
    Mixer m = writerMixer(false);
    for (int i = 0; i < 5; ++i)
        mic(m, 480, t0 + 0.020 * i);
    ASSERT_EQ(m.drain(false).left.size(), 2'400u);
    const auto before = m.microphone();

    mic(m, 480, t0 + 0.040); // wholly before the cursor
    mic(m, 480, t0);         // a copy of the first block
    EXPECT_EQ(lastEnd(m.microphone()), lastEnd(before));
    EXPECT_EQ(m.microphone().frameOffset, before.frameOffset);
    EXPECT_TRUE(m.microphone().segments.empty());

    mic(m, 480, t0 + 0.090, 0.75f); // raw [2,160, 2,640): its first 240 frames were produced already
    EXPECT_EQ(m.microphone().segments.back().start, 2'400);
    EXPECT_EQ(lastEnd(m.microphone()), 2'640);
    EXPECT_EQ(flushAll(m), filled(240, 0.75f));
}

TEST(AudioTimelineMixer, RepeatsOfRebasedBlocksAreRecognised)
{
    Mixer m = writerMixer(false);
    mic(m, 480, t0);
    mic(m, 480, t0 + 0.020);
    mic(m, 480, t0 + 11.040); // a glitch: rebased to 960
    const auto afterJump = m.microphone();

    mic(m, 480, t0 + 11.040); // an immediate copy
    EXPECT_EQ(m.microphone().segments.size(), afterJump.segments.size());
    EXPECT_EQ(lastEnd(m.microphone()), 1'440);

    // The clock comes back: the first block on the old clock ends exactly at what is covered (dropped), the
    // next one ends beyond it and close to the timeline, so the offset is dropped and it lands at 1,440.
    mic(m, 480, t0 + 0.040);
    EXPECT_EQ(m.microphone().frameOffset, afterJump.frameOffset);
    mic(m, 480, t0 + 0.060);
    EXPECT_EQ(m.microphone().frameOffset, 0);
    EXPECT_EQ(m.microphone().shiftedEpochStartRaw, std::nullopt);
    EXPECT_EQ(lastEnd(m.microphone()), 1'920);

    // A late copy of the glitch now lies far ahead on the source's own clock; without its recorded range it
    // would be rebased to 1,920 and played twice.
    mic(m, 480, t0 + 11.040);
    EXPECT_EQ(lastEnd(m.microphone()), 1'920);
    EXPECT_EQ(m.microphone().segments.size(), 4u);
}

TEST(AudioTimelineMixer, DrainWaitsForAFullChunkUnlessFlushing)
{
    struct Case {
        std::size_t placed;
        bool flushing;
        std::size_t expected;
    };
    for (const Case c : {Case{2'047, false, 0}, Case{2'048, false, 2'048}, Case{2'047, true, 2'047},
                         Case{20'000, false, 16'384}, Case{20'000, true, 16'384}}) {
        SCOPED_TRACE(testing::Message() << c.placed << (c.flushing ? " flushing" : ""));
        Mixer m = writerMixer(false);
        mic(m, c.placed, t0);
        const auto span = m.drain(c.flushing);
        EXPECT_EQ(span.left.size(), c.expected);
        EXPECT_TRUE(span.right.empty());
        EXPECT_EQ(m.outputCursorFrame(), static_cast<std::int64_t>(c.expected));
    }
}

TEST(AudioTimelineMixer, MaxFramesOfZeroOrLessDrainsOneFrame)
{
    for (const int maxFrames : {0, -5}) {
        Mixer m = writerMixer(false);
        mic(m, 4'000, t0);
        EXPECT_EQ(m.drain(false, maxFrames).left.size(), 1u);
        EXPECT_EQ(m.drain(true, maxFrames).left.size(), 1u);
        EXPECT_EQ(m.outputCursorFrame(), 2);
    }
}

TEST(AudioTimelineMixer, OutputFollowsALeadingMicrophoneAtTheLeadDistance)
{
    Mixer m = writerMixer(true);
    for (int i = 0; i < 15; ++i)
        mic(m, 480, t0 + 0.020 * i, 1.0f); // 7,200 frames, no system audio yet
    const auto span = m.drain(false);
    EXPECT_EQ(span.left, filled(2'400, 0.5f)) << "up to 4,800 frames behind the microphone, system silent";
    EXPECT_TRUE(m.drain(false).empty()) << "fewer than 2,048 frames due";

    sys(m, 480, t0); // lies wholly before the cursor
    EXPECT_EQ(m.system().lastEndFrame, std::nullopt);
    sys(m, 480, t0 + 0.090, 1.0f); // raw [2,160, 2,640): its head was produced already
    EXPECT_EQ(m.system().segments.front().start, 2'400);
    EXPECT_EQ(lastEnd(m.system()), 2'640);

    const auto rest = flushAll(m);
    ASSERT_EQ(rest.size(), 4'800u);
    EXPECT_EQ(std::count(rest.begin(), rest.begin() + 240, 1.0f), 240);
    EXPECT_EQ(std::count(rest.begin() + 240, rest.end(), 0.5f), 4'560);
}

TEST(AudioTimelineMixer, OutputWaitsForALaggingSourceWithinTheLead)
{
    Mixer m = writerMixer(true);
    sys(m, 480, t0);
    for (int i = 0; i < 10; ++i)
        mic(m, 480, t0 + 0.020 * i); // 4,800 frames: exactly the lead
    EXPECT_TRUE(m.drain(false).empty());
    mic(m, 480, t0 + 0.200); // 5,280: now 480 frames are due beyond the lead...
    EXPECT_TRUE(m.drain(false).empty()) << "...which is less than a chunk";
    sys(m, 2'400, t0 + 0.020);
    EXPECT_EQ(m.drain(false).left.size(), 2'880u) << "up to the system's end";
}

TEST(AudioTimelineMixer, MonoGainsAndClamping)
{
    struct Case {
        const char* name;
        bool call;
        float micL, micR, sysL, sysR;
        float expected;
    };
    const std::vector<Case> cases{
        {"microphone only is the mean of its channels", false, 0.8f, 0.6f, 0, 0, 0.7f},
        {"call audio is the mean of four channels", true, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f},
        {"a sum above 4 clamps to 1", true, 1.5f, 1.0f, 1.0f, 1.0f, 1.0f},
        {"a sum below -4 clamps to -1", true, -1.0f, -1.5f, -1.0f, -1.0f, -1.0f},
        {"the microphone alone in a call", true, 1.0f, 1.0f, 0, 0, 0.5f},
        {"microphone only above 2 clamps", false, 1.5f, 1.0f, 0, 0, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mixer m = writerMixer(c.call);
        m.appendMicrophone(filled(4, c.micL), filled(4, c.micR), t0);
        m.appendSystem(filled(4, c.sysL), filled(4, c.sysR), t0);
        const auto span = m.drain(true);
        ASSERT_EQ(span.left.size(), 4u);
        EXPECT_FLOAT_EQ(span.left[0], c.expected);
        EXPECT_TRUE(span.right.empty());
    }
}

TEST(AudioTimelineMixer, StereoClampsEachChannelWithoutGain)
{
    Mixer m = writerMixer(true);
    m.appendMicrophone(filled(3, 0.75f), filled(3, -0.25f), t0);
    m.appendSystem(filled(3, 0.5f), filled(3, -1.0f), t0);
    const auto span = m.drain(true, 16'384, /*mono*/ false);
    EXPECT_EQ(span.left, filled(3, 1.0f));
    EXPECT_EQ(span.right, filled(3, -1.0f));
}

// A corrupt capture block must not reach the encoder: NaN, and +inf meeting -inf, would make it refuse the frame.
TEST(AudioTimelineMixer, NonFiniteSamplesMixToSilence)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        float micL, sysL;
    };
    const std::vector<Case> cases{{"NaN", nan, 0.5f}, {"+inf meets -inf", inf, -inf}, {"+inf alone", inf, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mixer m = writerMixer(true);
        m.appendMicrophone(filled(4, c.micL), filled(4, 0), t0);
        m.appendSystem(filled(4, c.sysL), filled(4, c.micL), t0);
        EXPECT_EQ(m.drain(true).left, filled(4, 0.0f));
        Mixer stereo = writerMixer(true);
        stereo.appendMicrophone(filled(4, c.micL), filled(4, c.micL), t0);
        stereo.appendSystem(filled(4, c.sysL), filled(4, 0), t0);
        const auto span = stereo.drain(true, 16'384, /*mono*/ false);
        EXPECT_EQ(span.left, filled(4, 0.0f));
        EXPECT_EQ(span.right, filled(4, 0.0f));
    }
}

TEST(AudioTimelineMixer, RefusedBlocksLeaveNoTrace)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::function<void(Mixer&)> append;
    };
    const std::vector<Case> cases{
        {"empty", [](Mixer& m) { m.appendMicrophone({}, {}, t0); }},
        {"mismatched lengths", [](Mixer& m) { m.appendMicrophone(filled(4, 1), filled(3, 1), t0); }},
        {"infinite time", [inf](Mixer& m) { mic(m, 4, inf); }},
        {"NaN time", [nan](Mixer& m) { mic(m, 4, nan); }},
        {"system audio on a microphone-only mixer", [](Mixer& m) { sys(m, 4, t0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mixer m = writerMixer(false);
        c.append(m);
        EXPECT_EQ(m.originTimeSeconds(), std::nullopt);
        EXPECT_EQ(m.microphone().lastEndFrame, std::nullopt);
        EXPECT_EQ(m.system().lastEndFrame, std::nullopt);
        EXPECT_TRUE(m.drain(true).empty());
    }
}

TEST(AudioTimelineMixer, BlocksTooFarFromTheOriginAreDropped)
{
    Mixer m(1.0, false, 4'800, 2'048, 240, 240'000); // one frame a second: seconds are frames
    mic(m, 4, 0.0);
    mic(m, 4, 1e15);
    mic(m, 4, -1e15);
    EXPECT_EQ(lastEnd(m.microphone()), 4);
    EXPECT_EQ(m.microphone().frameOffset, 0);
    mic(m, 4, 1e15 - 1'000); // just inside: a far jump, rebased
    EXPECT_EQ(lastEnd(m.microphone()), 8);
}

TEST(AudioTimelineMixer, RawRangesMergeSortedAndCapped)
{
    struct Case {
        const char* name;
        std::vector<Range> before;
        Range added;
        std::vector<Range> after;
    };
    const std::vector<Case> cases{
        {"into an empty list", {}, {5, 9}, {{5, 9}}},
        {"touching ranges merge", {{0, 10}}, {10, 20}, {{0, 20}}},
        {"touching at the start", {{10, 20}}, {0, 10}, {{0, 20}}},
        {"between two", {{0, 5}, {20, 30}}, {10, 15}, {{0, 5}, {10, 15}, {20, 30}}},
        {"goes last", {{0, 5}}, {10, 15}, {{0, 5}, {10, 15}}},
        {"goes first", {{10, 15}}, {0, 5}, {{0, 5}, {10, 15}}},
        {"swallows several", {{0, 5}, {8, 9}, {12, 14}, {30, 40}}, {4, 12}, {{0, 14}, {30, 40}}},
        {"inside one", {{0, 50}}, {10, 20}, {{0, 50}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ranges = c.before;
        EXPECT_TRUE(Mixer::recordRebasedRawRange(c.added, ranges));
        EXPECT_EQ(ranges, c.after);
    }

    std::vector<Range> full;
    for (std::int64_t i = 0; i < 4'096; ++i)
        full.push_back({i * 10, i * 10 + 5});
    auto ranges = full;
    EXPECT_FALSE(Mixer::recordRebasedRawRange({100'000, 100'005}, ranges)) << "the 4,097th distinct range";
    EXPECT_EQ(ranges, full);
    EXPECT_TRUE(Mixer::recordRebasedRawRange({5, 10}, ranges)) << "merging keeps the count";
    EXPECT_EQ(ranges.size(), 4'095u);
}

// Once the list is full, a rebased block is still placed; its range is remembered only as an overflow mark.
TEST(AudioTimelineMixer, AFullRangeListStillPlacesBlocks)
{
    Mixer m = writerMixer(false);
    mic(m, 480, t0);
    // Rebased by 100 s, far enough that the timeline does not reach the raw ranges and prune them.
    mic(m, 100, t0 + 100.0);
    // 100 frames every 400: each block's raw range stays apart from the others (and its gap stays silent).
    const double step = 400.0 / rate;
    for (int i = 1; i <= 4'096; ++i)
        mic(m, 100, t0 + 100.0 + i * step);
    EXPECT_EQ(m.microphone().rebasedRawRanges.size(), 4'096u);
    EXPECT_EQ(m.microphone().rebasedOverflowMaxEnd, 2'400'000 + 4'096 * 400 + 100) << "the 4,097th range";
    EXPECT_EQ(lastEnd(m.microphone()), 580 + 4'096 * 400) << "every block placed";
    EXPECT_EQ(m.microphone().segments.size(), 4'098u);
}

// Captures stamp a block at or after its true start (a converter holding frames back makes the stamp late,
// never early). With up to 5 ms of such jitter on both sources, arriving in any order within the lead, the
// output is every sample exactly once at its true place: nothing lost, no silence added.
TEST(AudioTimelineMixer, JitterUpToFiveMillisecondsLosesNothingAndAddsNoSilence)
{
    const auto micValue = [](std::int64_t i) { return static_cast<float>(i % 509 - 254) / 512.0f; };
    const auto sysValue = [](std::int64_t i) { return static_cast<float>(i * 7 % 257 - 128) / 512.0f; };
    constexpr std::int64_t totalFrames = 24'000 * 20;

    for (const bool call : {false, true}) {
        for (const unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
            SCOPED_TRACE(testing::Message() << (call ? "call" : "microphone") << " seed " << seed);
            std::mt19937 random(seed);
            std::uniform_int_distribution<std::int64_t> blockSize(64, 2'048);
            std::uniform_real_distribution<double> jitter(0.0, 0.005);
            std::uniform_real_distribution<double> latency(0.0, 0.050);

            struct Block {
                bool isMic;
                std::int64_t start;
                std::int64_t frames;
                double stamp;
                double arrival;
            };
            std::vector<Block> blocks;
            for (const bool isMic : {true, false}) {
                if (!isMic && !call)
                    continue;
                double arrival = 0; // a source delivers its blocks in order
                for (std::int64_t start = 0; start < totalFrames;) {
                    const std::int64_t n = std::min(blockSize(random), totalFrames - start);
                    const double trueStart = t0 + static_cast<double>(start) / rate;
                    const double stamp = start == 0 ? trueStart : trueStart + jitter(random);
                    arrival = std::max(arrival, trueStart + double(n) / rate + latency(random));
                    blocks.push_back({isMic, start, n, stamp, arrival});
                    start += n;
                }
            }
            std::stable_sort(blocks.begin(), blocks.end(),
                             [](const Block& a, const Block& b) { return a.arrival < b.arrival; });

            Mixer m = writerMixer(call);
            std::vector<float> out;
            const auto take = [&out](const Mixer::Span& span) {
                out.insert(out.end(), span.left.begin(), span.left.end());
            };
            for (const Block& b : blocks) {
                std::vector<float> samples(static_cast<std::size_t>(b.frames));
                for (std::int64_t i = 0; i < b.frames; ++i)
                    samples[i] = b.isMic ? micValue(b.start + i) : sysValue(b.start + i);
                if (b.isMic)
                    m.appendMicrophone(samples, samples, b.stamp);
                else
                    m.appendSystem(samples, samples, b.stamp);
                for (auto span = m.drain(false); !span.empty(); span = m.drain(false))
                    take(span);
            }
            for (auto span = m.drain(true); !span.empty(); span = m.drain(true))
                take(span);

            ASSERT_EQ(static_cast<std::int64_t>(out.size()), totalFrames);
            std::int64_t wrong = 0;
            for (std::int64_t i = 0; i < totalFrames; ++i) {
                const float sum = 0.0f + micValue(i) + (call ? sysValue(i) : 0.0f);
                const float expected = (sum + sum) * (call ? 0.25f : 0.5f);
                wrong += out[i] != expected;
            }
            EXPECT_EQ(wrong, 0);
        }
    }
}

} // namespace
} // namespace pellomar
