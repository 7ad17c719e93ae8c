#pragma once

// Puts the microphone and the system's audio output on one timeline of sample frames and mixes them into the
// spans the encoder writes. Both captures stamp each block with the host-clock time of its first frame; the
// mixer turns those times into frame positions, keeps a source contiguous across small timing jitter, rebases a
// source that jumps far ahead, drops what was already placed or produced, and holds output back until the
// lagging source catches up (or the leader runs too far ahead).
//
// A plain value with no locking: its owner (the capture writer) calls it from one queue only.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace pellomar {

class AudioTimelineMixer {
public:
    static constexpr double defaultSampleRate = 48'000;
    static constexpr std::int64_t defaultMaxLeadFrames = 9'600;
    static constexpr int defaultMixChunkFrames = 2'048;
    static constexpr std::int64_t defaultJitterToleranceFrames = 480;
    static constexpr std::int64_t defaultMaxDiscontinuityFrames = 480'000;
    static constexpr int defaultMaxDrainFrames = 16'384;
    // Most raw ranges a source remembers for the repeat check.
    static constexpr std::size_t maxRebasedRawRanges = 4'096;

    // A raw frame range [start, end) of a block placed while an offset was in force.
    struct RawRange {
        std::int64_t start = 0;
        std::int64_t end = 0;
        bool operator==(const RawRange&) const = default;
    };

    // A placed block not yet fully mixed: its unmixed samples begin at timeline frame `start`.
    struct Segment {
        std::int64_t start = 0;
        std::vector<float> left;
        std::vector<float> right;
        std::size_t consumed = 0; // samples before this index were already mixed

        std::int64_t frames() const { return static_cast<std::int64_t>(left.size() - consumed); }
        std::int64_t end() const { return start + frames(); }
    };

    // One source's place on the timeline.
    struct SourceState {
        std::optional<std::int64_t> lastEndFrame;          // end (exclusive) of the last placed block
        std::int64_t frameOffset = 0;                      // added to raw positions since the last rebasing
        std::vector<RawRange> rebasedRawRanges;            // sorted, disjoint, at most maxRebasedRawRanges
        std::optional<std::int64_t> shiftedEpochStartRaw;  // smallest raw start at which the offset was set
        std::optional<std::int64_t> rebasedOverflowMaxEnd; // largest raw end the full range list could not take
        std::deque<Segment> segments;                      // in timeline order
    };

    // The next mixed span; both empty when nothing is due. Mono spans leave `right` empty.
    struct Span {
        std::vector<float> left;
        std::vector<float> right;
        bool empty() const { return left.empty(); }
    };

    AudioTimelineMixer(double sampleRate, bool mixSystemAudio, std::int64_t maxLeadFrames = defaultMaxLeadFrames,
                       int mixChunkFrames = defaultMixChunkFrames,
                       std::int64_t jitterToleranceFrames = defaultJitterToleranceFrames,
                       std::int64_t maxDiscontinuityFrames = defaultMaxDiscontinuityFrames);
    explicit AudioTimelineMixer(bool mixSystemAudio) : AudioTimelineMixer(defaultSampleRate, mixSystemAudio) {}

    // Place one block. A refused or dropped block leaves no trace.
    void appendMicrophone(std::span<const float> left, std::span<const float> right, double timestampSeconds);
    // The same for system audio; does nothing at all on a microphone-only mixer.
    void appendSystem(std::span<const float> left, std::span<const float> right, double timestampSeconds);

    // The next span of at most max(maxFrames, 1) frames. Not flushing, output waits for at least mixChunkFrames
    // frames and for the lagging source (up to maxLeadFrames); flushing, everything placed is due.
    Span drain(bool flushing, int maxFrames = defaultMaxDrainFrames, bool mono = true);

    // Merges `range` into a sorted, disjoint list (touching ranges merge too). False, and the list unchanged,
    // when the result would hold more than maxRebasedRawRanges entries.
    static bool recordRebasedRawRange(RawRange range, std::vector<RawRange>& ranges);

    double sampleRate() const { return sampleRate_; }
    bool mixSystemAudio() const { return mixSystemAudio_; }
    std::int64_t maxLeadFrames() const { return maxLeadFrames_; }
    int mixChunkFrames() const { return mixChunkFrames_; }
    std::int64_t jitterToleranceFrames() const { return jitterToleranceFrames_; }
    std::int64_t maxDiscontinuityFrames() const { return maxDiscontinuityFrames_; }

    const std::optional<double>& originTimeSeconds() const { return originTimeSeconds_; }
    std::int64_t outputCursorFrame() const { return outputCursorFrame_; }
    const SourceState& microphone() const { return mic_; }
    const SourceState& system() const { return sys_; }

private:
    void place(SourceState& own, const SourceState& other, bool ownIsMicrophone, std::span<const float> left,
               std::span<const float> right, double timestampSeconds);
    // Adds one source's segments over [rangeStart, rangeStart + count) into the output and trims them.
    static void mixInto(std::deque<Segment>& segments, std::int64_t rangeStart, std::int64_t count, float* outL,
                        float* outR);

    double sampleRate_;
    bool mixSystemAudio_;
    std::int64_t maxLeadFrames_;
    int mixChunkFrames_;
    std::int64_t jitterToleranceFrames_;
    std::int64_t maxDiscontinuityFrames_;

    std::optional<double> originTimeSeconds_;
    std::int64_t outputCursorFrame_ = 0;
    SourceState mic_;
    SourceState sys_;
};

} // namespace pellomar
