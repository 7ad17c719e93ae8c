#include "platform/FrameCounterClock.h"

#include <gtest/gtest.h>

#include <cmath>

namespace pellomar {
namespace {

constexpr double rate = 24'000;
constexpr std::int64_t block = 720; // 30 ms
constexpr double blockSeconds = double(block) / rate;

// Deterministic jitter of up to ±8 ms, more than the mixer's 10 ms tolerance between two neighbours.
double jitter(int i) { return 0.008 * std::sin(i * 2.3) * ((i % 3) ? 1 : -1); }

TEST(FrameCounterClockTest, KeepsBlocksContiguousUnderJitterAndFollowsDrift)
{
    for (const double drift : {0.0, 0.001, -0.001}) { // device clock exact, 0.1 % fast, 0.1 % slow
        SCOPED_TRACE(drift);
        FrameCounterClock clock(rate);
        const double start = 1000;
        double previous = 0;
        for (int i = 0; i < 2000; ++i) { // one minute
            const double truth = start + i * blockSeconds * (1 + drift);
            const double stamp = clock.stamp(block, truth + jitter(i), 0);
            if (i == 0) {
                EXPECT_DOUBLE_EQ(stamp, truth + jitter(0));
            } else {
                EXPECT_NEAR(stamp - previous, blockSeconds, 0.0005) << "block " << i;
            }
            if (i > 500) {
                EXPECT_NEAR(stamp, truth, 0.004) << "block " << i;
            }
            previous = stamp;
        }
    }
}

TEST(FrameCounterClockTest, SnapsOnlyWhenFarOff)
{
    FrameCounterClock clock(rate);
    EXPECT_DOUBLE_EQ(clock.stamp(block, 10.0, 0), 10.0);
    // 40 ms late: counted on, corrected by a little.
    const double nearStamp = clock.stamp(block, 10.0 + blockSeconds + 0.040, 0);
    EXPECT_GT(nearStamp, 10.0 + blockSeconds);
    EXPECT_LT(nearStamp, 10.0 + blockSeconds + 0.002);
    // A stall of 200 ms: the next block starts where it was measured.
    EXPECT_DOUBLE_EQ(clock.stamp(block, 11.0, 0), 11.0);
    EXPECT_NEAR(clock.stamp(block, std::nullopt, 0), 11.0 + blockSeconds, 1e-9);
    // Also backwards.
    EXPECT_DOUBLE_EQ(clock.stamp(block, 10.5, 0), 10.5);
}

TEST(FrameCounterClockTest, CountsHolesAndFallsBackWithoutMeasurement)
{
    FrameCounterClock clock(rate);
    // No latency known yet: the fallback starts the count, later blocks follow on from it.
    EXPECT_DOUBLE_EQ(clock.stamp(block, std::nullopt, 5.0), 5.0);
    EXPECT_NEAR(clock.stamp(block, std::nullopt, 99.0), 5.0 + blockSeconds, 1e-9);
    clock.skip(240); // 10 ms lost
    EXPECT_NEAR(clock.stamp(block, std::nullopt, 99.0), 5.0 + 2 * blockSeconds + 0.010, 1e-9);
    // A measurement that is not a number counts as none.
    EXPECT_NEAR(clock.stamp(block, NAN, 99.0), 5.0 + 3 * blockSeconds + 0.010, 1e-9);

    // A hole before the first block: the first block is placed by its measurement all the same.
    FrameCounterClock late(rate);
    late.skip(2400);
    EXPECT_DOUBLE_EQ(late.stamp(block, 7.0, 0), 7.0);
}

} // namespace
} // namespace pellomar
