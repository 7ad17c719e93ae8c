#pragma once

// The length of a fragmented MPEG-4 audio file, stated in its header. Our files carry their header (ftyp, moov)
// at the front and their audio in fragments after it, so the header is written before the length is known: the
// muxer leaves every duration at 0, and players that read the length from the header (GStreamer, and with it the
// web view's <audio>) then report the first fragment's two seconds and cannot seek past them. Once the file's
// end is final (a clean close, a cut after a failed write, a cut at recovery) the durations are written into the
// header in place: the movie's (mvhd), the track's (tkhd), the media's (mdhd), the edit's (elst) and the whole
// fragmented movie's (mehd). Nothing moves and the file's size never changes.

#include <cstdint>
#include <optional>
#include <span>

namespace pellomar::FragmentedMp4Header {

// A top-level box of a file: its type, where it starts, its header's size and where it ends.
struct FileBox {
    char type[4] = {};
    std::int64_t begin = 0;
    std::int64_t header = 0;
    std::int64_t end = 0;
    bool is(const char* name) const noexcept;
};

// Reads the top-level box at `offset`; false when its header or its body runs past `end` (a torn box), or its size
// is 0 ("to the end of the file", never whole while a writer may still have been adding).
bool fileBoxAt(int fd, std::int64_t offset, std::int64_t end, FileBox& box) noexcept;

// Makes room for the movie extends header (mehd) while the moov goes out for the first time: given the bytes of
// one whole moov box, puts an mehd with a duration of 0 at the front of its mvex, taking the room from the box
// that directly follows the mvex (the muxer's udta, which only names the muxer; what is left of it becomes a
// free box). The moov keeps its size, so nothing after it moves. False, and the bytes left as they were, when
// the moov does not have that layout or already holds an mehd.
bool reserveFragmentDuration(std::span<std::uint8_t> moov) noexcept;

// The file's length as its samples give it.
struct Length {
    std::int64_t movieTimescale = 0;
    std::int64_t presented = 0; // in the movie's timescale: the samples less the edit's priming
    std::int64_t mediaTimescale = 0;
    std::int64_t media = 0;     // in the media's timescale: every sample of the fragments
    bool changed = false;       // a duration in the header was written
};

// Sums the sample durations of every whole fragment within the file's first `end` bytes and writes the lengths
// they give into the header's durations, with positioned writes, only where they differ. Nothing when the file
// has no whole moov of one fragmented track within `end` (a file written in one piece included), an edit list of
// more than one entry, or a duration its box cannot hold. Never throws; a failed write leaves the other durations
// as they were.
std::optional<Length> writeDurations(int fd, std::int64_t end) noexcept;

} // namespace pellomar::FragmentedMp4Header
