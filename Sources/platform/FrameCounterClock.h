#pragma once

// The host-clock time of each block of one capture stream. Measured block times (now minus the server's
// latency estimate) jitter by more than the mixer's tolerance, so stamping every block with its own measurement
// would make the mixer insert silence and trim audio. Instead the stream's frames are counted from an anchor
// set by the first measurement: each later measurement moves the anchor by a small fraction of its error, and
// only an error beyond the snap threshold (a stall, a suspended device) moves it at once.

#include <cstdint>
#include <optional>

namespace pellomar {

class FrameCounterClock {
public:
    struct Options {
        double snapThresholdSeconds = 0.05;
        double correctionFraction = 0.02; // of the error, applied per block
    };

    explicit FrameCounterClock(double sampleRate) : FrameCounterClock(sampleRate, Options{}) {}
    FrameCounterClock(double sampleRate, Options options);

    // The time of the first frame of the next block of `frames` frames, given the measured time of that frame
    // (none when the server gave no latency yet: then the counted time stands, or `fallbackSeconds` before the
    // first block); then counts the block.
    double stamp(std::int64_t frames, std::optional<double> measuredSeconds, double fallbackSeconds);
    // Counts frames that the stream lost (a hole): the next block starts after them.
    void skip(std::int64_t frames);

private:
    double counted() const;

    double sampleRate_;
    Options options_;
    std::optional<double> anchorSeconds_; // the time of frame 0
    std::int64_t frames_ = 0;
};

} // namespace pellomar
