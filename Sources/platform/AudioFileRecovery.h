#pragma once

// Our recording files are fragmented MPEG-4: a header (ftyp, then a moov without samples), then a fragment (a
// moof and its mdat) every two seconds of audio, and on a clean close an mfra index. A file cut anywhere (the
// process killed, the disk full, the power gone) keeps every whole fragment before the cut; only what follows
// the last one is unusable. This finds that point and cuts a file back to it, so that any reader sees exactly
// the audio the file holds.
//
// The writer holds an exclusive flock on the file for as long as it writes it, so a file still being written,
// by this process or another, is told apart from one left behind by a process that ended.

#include <cstdint>
#include <filesystem>

namespace pellomar {

namespace AudioFileRecovery {

// The length of the file's usable prefix, read through the descriptor with positioned reads: the end of its
// last whole fragment, or of its index (mfra) when the file was closed cleanly. A file written in one piece
// (mdat and moov, no fragments) counts whole once its moov is whole. 0 when the header is not whole or no
// fragment is: the file holds no audio. Never throws.
std::int64_t wholeLength(int fd) noexcept;

enum class Outcome {
    inUse,    // a writer holds the file: left as it is
    finished, // nothing to cut: every byte is part of the audio (its header's durations may have been written)
    trimmed,  // a torn fragment or index was cut off; what remains is whole
    noAudio,  // not even one whole fragment: left as it is, for the caller to remove
    unusable, // cannot be opened for writing, is not a regular file of ours, or the cut failed
};

struct Result {
    Outcome outcome = Outcome::unusable;
    std::int64_t bytes = 0; // the file's length afterwards
};

// Opens the file (never following a final link; a FIFO does not block), takes its lock without waiting, cuts it
// back to wholeLength() and has its header state the length that is left (FragmentedMp4Header), flushing both to
// the disk. The lock is released when this returns.
Result recover(const std::filesystem::path& file) noexcept;

} // namespace AudioFileRecovery

} // namespace pellomar
