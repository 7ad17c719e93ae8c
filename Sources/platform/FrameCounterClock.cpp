/*
 * Turns a running frame count into block times: stamp() corrects the anchor, reads the time of the
 * block's first frame and only then counts the block, so calls must follow the stream's order.
 */
#include "platform/FrameCounterClock.h"

#include <cmath>

namespace pellomar {

FrameCounterClock::FrameCounterClock(double sampleRate, Options options) : sampleRate_(sampleRate), options_(options)
{
}

double FrameCounterClock::counted() const { return *anchorSeconds_ + double(frames_) / sampleRate_; }

double FrameCounterClock::stamp(std::int64_t frames, std::optional<double> measuredSeconds, double fallbackSeconds)
{
    if (measuredSeconds && !std::isfinite(*measuredSeconds))
        measuredSeconds.reset();
    if (!anchorSeconds_) {
        anchorSeconds_ = measuredSeconds.value_or(fallbackSeconds) - double(frames_) / sampleRate_;
    } else if (measuredSeconds) {
        // With the default options an error of 0.01 s moves the anchor by 0.0002 s, one of 0.06 s
        // by all of it.
        const double error = *measuredSeconds - counted();
        *anchorSeconds_ += std::fabs(error) > options_.snapThresholdSeconds ? error : error * options_.correctionFraction;
    }
    const double result = counted();
    frames_ += frames;
    return result;
}

void FrameCounterClock::skip(std::int64_t frames) { frames_ += frames; }

} // namespace pellomar
