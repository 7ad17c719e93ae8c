/*
 * Turns timestamped blocks from two sources into frame positions counted from the first accepted
 * block, and hands out their sum in spans. The append calls feed place, which decides where a
 * block lands or drops it, and queues it as a segment. drain picks a length, has mixInto add the
 * queued segments into zeroed buffers, then moves outputCursorFrame_ forward. Both halves depend
 * on that cursor: frames before it are already out, so place trims against it and a late block
 * loses its earlier part.
 */
#include "recorder/AudioTimelineMixer.h"

#include <algorithm>
#include <cmath>

namespace pellomar {
namespace {

// A corrupt capture sample (NaN, or +inf meeting -inf) is silence: the encoder refuses non-finite input.
float sampleInRange(float sample)
{
    // The finite test has to come first: NaN compares false with both bounds, so clamp alone would
    // pass it through.
    return std::isfinite(sample) ? std::clamp(sample, -1.0f, 1.0f) : 0.0f;
}

} // namespace

AudioTimelineMixer::AudioTimelineMixer(double sampleRate, bool mixSystemAudio, std::int64_t maxLeadFrames,
                                       int mixChunkFrames, std::int64_t jitterToleranceFrames,
                                       std::int64_t maxDiscontinuityFrames)
    : sampleRate_(sampleRate), mixSystemAudio_(mixSystemAudio), maxLeadFrames_(maxLeadFrames),
      mixChunkFrames_(mixChunkFrames), jitterToleranceFrames_(jitterToleranceFrames),
      maxDiscontinuityFrames_(maxDiscontinuityFrames)
{
}

void AudioTimelineMixer::appendMicrophone(std::span<const float> left, std::span<const float> right,
                                          double timestampSeconds)
{
    place(mic_, sys_, true, left, right, timestampSeconds);
}

void AudioTimelineMixer::appendSystem(std::span<const float> left, std::span<const float> right,
                                      double timestampSeconds)
{
    if (!mixSystemAudio_)
        return;
    place(sys_, mic_, false, left, right, timestampSeconds);
}

// Works in locals and writes to the source only after the last early return, so a dropped block
// changes neither its offset nor its remembered ranges.
void AudioTimelineMixer::place(SourceState& own, const SourceState& other, bool ownIsMicrophone,
                               std::span<const float> left, std::span<const float> right, double timestampSeconds)
{
    if (left.empty() || left.size() != right.size() || !std::isfinite(timestampSeconds))
        return;
    if (!originTimeSeconds_)
        originTimeSeconds_ = timestampSeconds;
    const double x = (timestampSeconds - *originTimeSeconds_) * sampleRate_;
    // The bound keeps the conversion to int64 and the sums below in range; converting a double
    // that int64 cannot hold is undefined.
    if (!std::isfinite(x) || std::fabs(x) >= 1e15)
        return;
    const auto n = static_cast<std::int64_t>(left.size());
    const auto rawStart = static_cast<std::int64_t>(std::round(x)); // halves away from zero
    const std::int64_t rawEnd = rawStart + n;

    // Reference values, all taken before anything changes.
    const std::int64_t cursor = outputCursorFrame_;
    // Frames before coveredEnd are closed to this source: already drained, or filled by its own
    // blocks. timelineEnd counts both sources: with the cursor at 1000, this source ending at 2000
    // and the other at 5000, the two values are 2000 and 5000.
    const std::int64_t coveredEnd = own.lastEndFrame ? std::max(cursor, *own.lastEndFrame) : cursor;
    const std::int64_t timelineEnd =
        std::max({cursor, mic_.lastEndFrame.value_or(0), sys_.lastEndFrame.value_or(0)});
    const bool otherCounts = !ownIsMicrophone || mixSystemAudio_;
    // The other source's end is a yardstick for raw positions only while that source is unshifted
    // and not behind the cursor; otherwise timelineEnd stands in.
    const std::int64_t otherEnd =
        (otherCounts && other.lastEndFrame && other.frameOffset == 0 && *other.lastEndFrame >= cursor)
            ? *other.lastEndFrame
            : timelineEnd;

    // A copy of audio that was already placed under an offset (or far beyond what this source covers).
    if (own.frameOffset != 0 || rawStart > coveredEnd + jitterToleranceFrames_) {
        // Compares raw positions, since the offset may have changed in between. Only a block lying
        // wholly inside one remembered range counts as a repeat.
        for (const RawRange& range : own.rebasedRawRanges) {
            if (range.start <= rawStart && range.end >= rawEnd)
                return;
        }
    }

    std::int64_t offset = own.frameOffset;
    std::optional<std::int64_t> epoch = own.shiftedEpochStartRaw;
    std::int64_t placedStart = rawStart + offset;

    // The source came back to its own clock: an offset that would now hide fresh audio is dropped.
    if (own.frameOffset != 0 && (!own.rebasedOverflowMaxEnd || *own.rebasedOverflowMaxEnd <= coveredEnd)) {
        // With offset -552000 and coveredEnd 49024, 1024 frames at raw 49024 would land far behind
        // coveredEnd although their raw end, 50048, is new. If the other source ends near there,
        // the offset returns to 0. While an overflow mark lies beyond coveredEnd the range list is
        // incomplete and a repeat could pass for new audio, so this is not tried.
        if (placedStart + n <= coveredEnd && rawEnd > coveredEnd) {
            const bool nearOther = rawStart <= otherEnd + n + jitterToleranceFrames_;
            const bool beforeEpoch = epoch && rawStart < *epoch &&
                                     rawStart <= otherEnd + std::max(maxLeadFrames_, n) + jitterToleranceFrames_;
            if (nearOther || beforeEpoch) {
                offset = 0;
                epoch.reset();
                placedStart = rawStart;
            }
        }
    }

    // A far jump ahead is rebased to continue where the source left off.
    if (placedStart - timelineEnd > maxDiscontinuityFrames_) {
        // If both sources end at 48000 and a block arrives at raw 600000, the jump of 552000
        // exceeds the default limit of 480000: the block lands at 48000 and the offset becomes
        // -552000, so raw 601024 then lands at 49024. The difference is added because placedStart
        // already includes any earlier offset.
        const std::int64_t newStart = own.lastEndFrame ? std::max(*own.lastEndFrame, cursor) : timelineEnd;
        offset += newStart - placedStart;
        epoch = epoch ? std::min(*epoch, rawStart) : rawStart;
        placedStart = newStart;
    }

    if (placedStart + n <= coveredEnd)
        return;

    std::int64_t start = placedStart;
    std::size_t skip = 0;
    if (placedStart < coveredEnd) {
        // An overlap loses its head: with coveredEnd 1000, a 256-frame block at 900 skips 100
        // samples and fills 1000 to 1156.
        skip = static_cast<std::size_t>(coveredEnd - placedStart);
        start = coveredEnd;
    } else if (own.lastEndFrame && *own.lastEndFrame >= cursor) {
        // Tried only while the last end is not behind the cursor: a start moved back to drained
        // frames would lose those samples in mixInto.
        const std::int64_t gap = placedStart - *own.lastEndFrame;
        if (gap >= 1 && gap <= jitterToleranceFrames_)
            start = *own.lastEndFrame; // jitter: close the small gap instead of leaving silence
    }

    own.frameOffset = offset;
    own.shiftedEpochStartRaw = epoch;
    const std::int64_t newEnd = start + (n - static_cast<std::int64_t>(skip));
    own.lastEndFrame = newEnd;
    // Ranges ending by this mark can go, because the coverage test above already drops a repeat of
    // them.
    const std::int64_t mark = std::max(cursor, newEnd);
    std::erase_if(own.rebasedRawRanges, [mark](const RawRange& range) { return range.end <= mark; });
    if (own.rebasedOverflowMaxEnd && *own.rebasedOverflowMaxEnd <= mark)
        own.rebasedOverflowMaxEnd.reset();
    if (offset != 0 && !recordRebasedRawRange({rawStart, rawEnd}, own.rebasedRawRanges))
        own.rebasedOverflowMaxEnd = own.rebasedOverflowMaxEnd ? std::max(*own.rebasedOverflowMaxEnd, rawEnd) : rawEnd;

    Segment segment;
    segment.start = start;
    segment.left.assign(left.begin(), left.end());
    segment.right.assign(right.begin(), right.end());
    // The overlap stays in the vectors and is skipped by index; start has moved by the same
    // amount, so end() equals newEnd.
    segment.consumed = skip;
    own.segments.push_back(std::move(segment));
}

bool AudioTimelineMixer::recordRebasedRawRange(RawRange range, std::vector<RawRange>& ranges)
{
    std::vector<RawRange> merged;
    merged.reserve(ranges.size() + 1);
    bool inserted = false;
    for (const RawRange& existing : ranges) {
        // Strict comparisons make touching ranges merge: [10, 20) joins [0, 10) and [20, 30) into
        // [0, 30). The range grows as it absorbs entries, so later ones are tested against the
        // grown range.
        if (existing.end < range.start) {
            merged.push_back(existing);
        } else if (existing.start > range.end) {
            if (!inserted) {
                merged.push_back(range);
                inserted = true;
            }
            merged.push_back(existing);
        } else {
            range.start = std::min(range.start, existing.start);
            range.end = std::max(range.end, existing.end);
        }
    }
    if (!inserted)
        merged.push_back(range);
    // A full list still accepts a range that merges with an entry; only one that adds an entry
    // fails.
    if (merged.size() > maxRebasedRawRanges)
        return false;
    ranges = std::move(merged);
    return true;
}

AudioTimelineMixer::Span AudioTimelineMixer::drain(bool flushing, int maxFrames, bool mono)
{
    const std::int64_t cursor = outputCursorFrame_;
    const std::int64_t micEnd = mic_.lastEndFrame.value_or(cursor);
    const std::int64_t sysEnd = sys_.lastEndFrame.value_or(cursor);
    std::int64_t available = std::max(micEnd, sysEnd);
    if (cursor >= available)
        return {};
    if (!flushing) {
        // Waits for the slower source, but no further than maxLeadFrames_ behind the faster. With
        // the cursor at 0, ends at 12000 and 1000 and a lead of 9600, 2400 frames are due and the
        // slower source's gap goes out silent.
        if (mixSystemAudio_)
            available = std::max(std::min(micEnd, sysEnd), std::max(cursor, available - maxLeadFrames_));
        else
            available = micEnd;
        if (available - cursor < mixChunkFrames_)
            return {};
    }
    const std::int64_t length = std::min(cursor + std::max(maxFrames, 1), available) - cursor;
    if (length < 1)
        return {};

    std::vector<float> left(static_cast<std::size_t>(length), 0.0f);
    std::vector<float> right(static_cast<std::size_t>(length), 0.0f);
    mixInto(mic_.segments, cursor, length, left.data(), right.data());
    if (mixSystemAudio_)
        mixInto(sys_.segments, cursor, length, left.data(), right.data());
    outputCursorFrame_ += length;

    Span span;
    if (mono) {
        // The mean of every channel that takes part: two for the microphone alone, four with system audio.
        const float gain = mixSystemAudio_ ? 0.25f : 0.5f;
        // The gain follows the mode, not the audio present, so the microphone's level does not
        // jump when system audio falls silent.
        for (std::size_t i = 0; i < left.size(); ++i)
            left[i] = sampleInRange((left[i] + right[i]) * gain);
        span.left = std::move(left);
    } else {
        for (std::size_t i = 0; i < left.size(); ++i) {
            left[i] = sampleInRange(left[i]);
            right[i] = sampleInRange(right[i]);
        }
        span.left = std::move(left);
        span.right = std::move(right);
    }
    return span;
}

// Frames without a segment are left as they are, which is how gaps become silence in drain's
// zeroed buffers.
void AudioTimelineMixer::mixInto(std::deque<Segment>& segments, std::int64_t rangeStart, std::int64_t count,
                                 float* outL, float* outR)
{
    const std::int64_t rangeEnd = rangeStart + count;
    // A source's segments are disjoint and in timeline order: every block starts at or after the end of what
    // the source already covered.
    while (!segments.empty()) {
        Segment& segment = segments.front();
        const std::int64_t segmentEnd = segment.end();
        if (segmentEnd <= rangeStart) {
            segments.pop_front();
            continue;
        }
        if (segment.start >= rangeEnd)
            break;
        const std::int64_t from = std::max(segment.start, rangeStart);
        const std::int64_t to = std::min(segmentEnd, rangeEnd);
        const float* srcL = segment.left.data() + segment.consumed + (from - segment.start);
        const float* srcR = segment.right.data() + segment.consumed + (from - segment.start);
        float* dstL = outL + (from - rangeStart);
        float* dstR = outR + (from - rangeStart);
        for (std::int64_t i = 0; i < to - from; ++i) {
            dstL[i] += srcL[i];
            dstR[i] += srcR[i];
        }
        if (segmentEnd > rangeEnd) {
            // Keeps the tail for the next drain: 1024 frames at 1000, mixed up to 1536, leave
            // consumed 536 and start 1536, with the end still 2024.
            segment.consumed += static_cast<std::size_t>(rangeEnd - segment.start);
            segment.start = rangeEnd;
            break;
        }
        segments.pop_front();
    }
}

} // namespace pellomar
