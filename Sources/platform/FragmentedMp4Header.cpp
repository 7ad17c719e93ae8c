/*
 * Gives a fragmented MP4 audio file its length by overwriting bytes in place, so that no box in
 * the file moves. It works in two stages: one makes room for an mehd box in a moov held in memory,
 * the other walks the file and fills in the durations. The walk parses the moov into a Movie,
 * which notes where each duration field lies, then adds up the sample durations of each moof whose
 * mdat is whole. The sum becomes a media length and a presented length, which are checked against
 * every field's width before the first write. Parsing works on bounded in-memory copies of the
 * moov and moof boxes, and file access is by position, so the descriptor's own offset stays put.
 */
#include "platform/FragmentedMp4Header.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pellomar::FragmentedMp4Header {
namespace {

// A moov or moof of ours is a few hundred bytes; anything far larger is not one of our files.
constexpr std::uint64_t maxBoxBytes = 1 << 20;
// 8 bytes of box header, 4 of version and flags, 8 of duration.
constexpr std::size_t mehdBytes = 20; // version 1: a 64-bit duration
// A size and a type, the smallest box there can be. Bytes left over in a moov need at least this
// many to be a valid free box.
constexpr std::size_t freeHeaderBytes = 8;

// Big-endian, as MP4 stores its numbers: 00 00 01 F4 reads as 500. The caller has to check first
// that `count` bytes, at most 8, are there.
std::uint64_t readBig(const std::uint8_t* bytes, int count)
{
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

// Fills from the last byte backwards, so 500 in 4 bytes becomes 00 00 01 F4. High bits that don't
// fit in `count` bytes are dropped without notice, which is why writeDurations asks Field::holds
// first.
void writeBig(std::uint8_t* bytes, std::uint64_t value, int count)
{
    for (int i = count - 1; i >= 0; --i) {
        bytes[i] = static_cast<std::uint8_t>(value & 0xff);
        value >>= 8;
    }
}

// One box inside a buffer, by offsets into that buffer.
struct Box {
    // Points into the parsed buffer, so a Box is good only while that buffer lives and keeps its
    // contents.
    std::string_view type;
    std::size_t begin = 0;
    // First byte after the header, which is 8 or 16 bytes long; `end` is one past the box's last
    // byte.
    std::size_t body = 0;
    std::size_t end = 0;
    std::size_t bodySize() const { return end - body; }
};

// The boxes one level down inside [begin, end); false when one is torn or runs past `end`.
bool childrenOf(std::span<const std::uint8_t> bytes, std::size_t begin, std::size_t end, std::vector<Box>& boxes)
{
    // An empty range is valid and gives no boxes. After a false return the list still holds the
    // boxes found before the torn one.
    boxes.clear();
    while (begin < end) {
        if (end - begin < 8)
            return false;
        std::uint64_t size = readBig(&bytes[begin], 4);
        std::size_t header = 8;
        // A size of 1 means that the real size follows the type as a 64-bit number, which makes
        // the header 16 bytes long.
        if (size == 1) {
            if (end - begin < 16)
                return false;
            size = readBig(&bytes[begin + 8], 8);
            header = 16;
        }
        // Refusing sizes below the header, 0 among them, also guarantees that the loop moves
        // forward. The size is compared with what remains rather than added to `begin`, so a huge
        // 64-bit value can't overflow.
        if (size < header || size > end - begin)
            return false;
        boxes.push_back({std::string_view(reinterpret_cast<const char*>(&bytes[begin + 4]), 4), begin,
                         begin + header, begin + static_cast<std::size_t>(size)});
        begin += static_cast<std::size_t>(size);
    }
    return true;
}

// Clears `ok` on a torn box but doesn't set it on success, so one flag can gather the result of
// several calls. The returned list may be partial, so callers check the flag before relying on it.
std::vector<Box> children(std::span<const std::uint8_t> bytes, const Box& parent, bool& ok)
{
    std::vector<Box> boxes;
    if (!childrenOf(bytes, parent.body, parent.end, boxes))
        ok = false;
    return boxes;
}

// Null stands for both a missing and a repeated box. The pointer leads into `boxes`, which has to
// outlive it.
const Box* only(const std::vector<Box>& boxes, std::string_view type)
{
    const Box* found = nullptr;
    for (const Box& box : boxes) {
        if (box.type != type)
            continue;
        if (found)
            return nullptr; // a second one: not a layout of ours
        found = &box;
    }
    return found;
}

// A duration field in the file: where it is, how wide, what it holds.
struct Field {
    std::int64_t offset = 0;
    int width = 0;
    std::uint64_t value = 0;

    // A 4-byte field ends at 4294967295, which at 48000 units a second is just under 25 hours.
    bool holds(std::int64_t wanted) const
    {
        return wanted >= 0 && (width == 8 || static_cast<std::uint64_t>(wanted) <= 0xffffffffu);
    }
};

// `at` counts from the start of the buffer and `fileOffset` is where that buffer begins in the
// file; their sum is the position writeField patches. With a moov at 28, a field at 24 in the
// buffer lies at 52 in the file.
Field fieldAt(const std::vector<std::uint8_t>& bytes, std::int64_t fileOffset, std::size_t at, int width)
{
    return {fileOffset + static_cast<std::int64_t>(at), width, readBig(&bytes[at], width)};
}

// The time scale and duration of an mvhd or mdhd (the same layout up to the duration).
bool readTimedHeader(const std::vector<std::uint8_t>& bytes, std::int64_t fileOffset, const Box& box,
                     std::int64_t& timescale, Field& duration)
{
    if (box.bodySize() < 4)
        return false;
    const bool wide = bytes[box.body] == 1;
    // Version 1 widens the two times before the time scale to 8 bytes each: 4 + 8 + 8 = 20,
    // against 4 + 4 + 4 = 12.
    const std::size_t timescaleAt = box.body + (wide ? 20 : 12);
    const std::size_t durationAt = timescaleAt + 4;
    // The duration comes after the time scale, so this one check covers both reads.
    if (durationAt + (wide ? 8 : 4) > box.end)
        return false;
    timescale = static_cast<std::int64_t>(readBig(&bytes[timescaleAt], 4));
    duration = fieldAt(bytes, fileOffset, durationAt, wide ? 8 : 4);
    // A zero time scale is refused because writeDurations divides by the media's.
    return timescale > 0;
}

// True means that all `count` bytes arrived: short reads are continued, interrupted ones repeated,
// and the end of the file counts as failure.
bool readAt(int fd, std::int64_t offset, std::uint8_t* into, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, into + done, count - done, offset + static_cast<std::int64_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A field that already holds the value is left alone and `changed` keeps its state, so a second
// run over a finished file writes nothing.
bool writeField(int fd, const Field& field, std::int64_t value, bool& changed)
{
    if (field.value == static_cast<std::uint64_t>(value))
        return true;
    std::uint8_t bytes[8];
    writeBig(bytes, static_cast<std::uint64_t>(value), field.width);
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(field.width)) {
        const ssize_t n = ::pwrite(fd, bytes + done, static_cast<std::size_t>(field.width) - done,
                                   field.offset + static_cast<std::int64_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    changed = true;
    return true;
}

// The box's header is read along with its body, so offset 0 in `bytes` is box.begin in the file,
// as fieldAt expects.
bool readWhole(int fd, const FileBox& box, std::vector<std::uint8_t>& bytes)
{
    const auto size = static_cast<std::uint64_t>(box.end - box.begin);
    // Checked before the resize, so a damaged size can't ask for a huge allocation.
    if (size > maxBoxBytes)
        return false;
    bytes.resize(static_cast<std::size_t>(size));
    return readAt(fd, box.begin, bytes.data(), bytes.size());
}

// What the moov says of our one audio track, and where its durations are.
struct Movie {
    // Units per second of the mvhd, tkhd, elst and mehd durations. The mdhd duration, the sample
    // durations and the priming count in the media's time scale instead.
    std::int64_t movieTimescale = 0;
    std::int64_t mediaTimescale = 0;
    std::uint32_t trackID = 0;
    std::int64_t defaultSampleDuration = 0; // the trex's, for fragments that give none
    std::int64_t priming = 0;               // the edit's media time: samples before the presentation starts
    Field mvhd, tkhd, mdhd;
    // Empty when the moov has no such field; writeDurations then skips it.
    std::optional<Field> elst, mehd;
};

// Goes down from the moov through trak and mdia, then edts and mvex. A needed box that is missing,
// repeated or too short refuses the whole movie; a second trak does too, since the lengths
// describe one track.
std::optional<Movie> readMovie(const std::vector<std::uint8_t>& bytes, std::int64_t fileOffset)
{
    bool ok = true;
    std::vector<Box> top;
    if (!childrenOf(bytes, 0, bytes.size(), top) || top.size() != 1)
        return std::nullopt;
    const std::vector<Box> moov = children(bytes, top[0], ok);
    const Box* mvhd = only(moov, "mvhd");
    const Box* trak = only(moov, "trak");
    if (!ok || !mvhd || !trak)
        return std::nullopt;
    Movie movie;
    if (!readTimedHeader(bytes, fileOffset, *mvhd, movie.movieTimescale, movie.mvhd))
        return std::nullopt;

    const std::vector<Box> track = children(bytes, *trak, ok);
    const Box* tkhd = only(track, "tkhd");
    const Box* mdia = only(track, "mdia");
    if (!ok || !tkhd || !mdia || tkhd->bodySize() < 4)
        return std::nullopt;
    const bool wideTrack = bytes[tkhd->body] == 1;
    const std::size_t trackIDAt = tkhd->body + (wideTrack ? 20 : 12);
    const std::size_t trackDurationAt = trackIDAt + 8; // after the track ID and a reserved word
    if (trackDurationAt + (wideTrack ? 8 : 4) > tkhd->end)
        return std::nullopt;
    movie.trackID = static_cast<std::uint32_t>(readBig(&bytes[trackIDAt], 4));
    movie.tkhd = fieldAt(bytes, fileOffset, trackDurationAt, wideTrack ? 8 : 4);

    const std::vector<Box> media = children(bytes, *mdia, ok);
    const Box* mdhd = only(media, "mdhd");
    if (!ok || !mdhd || !readTimedHeader(bytes, fileOffset, *mdhd, movie.mediaTimescale, movie.mdhd))
        return std::nullopt;

    // The edit list is optional: without one the priming stays 0 and every sample counts as
    // presented.
    if (const Box* edts = only(track, "edts")) {
        const std::vector<Box> edits = children(bytes, *edts, ok);
        const Box* elst = only(edits, "elst");
        if (!ok || !elst || elst->bodySize() < 8)
            return std::nullopt;
        const bool wide = bytes[elst->body] == 1;
        const auto entries = readBig(&bytes[elst->body + 4], 4);
        if (entries > 1)
            return std::nullopt; // an empty edit before the media, or several: not how our files start
        if (entries == 1) {
            const std::size_t entry = elst->body + 8;
            const int width = wide ? 8 : 4;
            // An entry is a duration, a media time and 4 bytes of rate: 12 bytes in version 0, 20
            // in version 1.
            if (entry + 2 * static_cast<std::size_t>(width) + 4 > elst->end)
                return std::nullopt;
            const std::uint64_t mediaTime = readBig(&bytes[entry + static_cast<std::size_t>(width)], width);
            // An empty edit has a media time of -1, which is all ones at the field's own width,
            // hence the two comparisons.
            const bool empty = wide ? mediaTime == ~std::uint64_t{0} : mediaTime == 0xffffffffu;
            if (empty)
                return std::nullopt;
            movie.priming = static_cast<std::int64_t>(mediaTime);
            movie.elst = fieldAt(bytes, fileOffset, entry, width);
        }
    }

    // Fragmented, or not one of ours: a file written in one piece has its durations from its own sample tables.
    const Box* mvex = only(moov, "mvex");
    if (!mvex)
        return std::nullopt;
    {
        const std::vector<Box> extends = children(bytes, *mvex, ok);
        if (!ok)
            return std::nullopt;
        for (const Box& box : extends) {
            // The body holds version and flags, the track ID, a sample description index and then
            // the default duration, at byte 12; a trex for another track is passed over.
            if (box.type == "trex" && box.bodySize() >= 16 && readBig(&bytes[box.body + 4], 4) == movie.trackID)
                movie.defaultSampleDuration = static_cast<std::int64_t>(readBig(&bytes[box.body + 12], 4));
            if (box.type == "mehd" && box.bodySize() >= 8) {
                const bool wide = bytes[box.body] == 1;
                if (box.bodySize() >= (wide ? 12u : 8u))
                    movie.mehd = fieldAt(bytes, fileOffset, box.body + 4, wide ? 8 : 4);
            }
        }
    }
    return movie;
}

// The sample durations one moof gives our track, in the media's timescale; none when it is not readable.
std::optional<std::int64_t> fragmentDuration(const std::vector<std::uint8_t>& bytes, const Movie& movie)
{
    bool ok = true;
    std::vector<Box> top;
    if (!childrenOf(bytes, 0, bytes.size(), top) || top.size() != 1)
        return std::nullopt;
    const std::vector<Box> fragment = children(bytes, top[0], ok);
    if (!ok)
        return std::nullopt;
    // Stays 0, which is a valid result, when the moof has no samples for our track.
    std::int64_t total = 0;
    for (const Box& traf : fragment) {
        if (traf.type != "traf")
            continue;
        const std::vector<Box> parts = children(bytes, traf, ok);
        const Box* tfhd = only(parts, "tfhd");
        if (!ok || !tfhd || tfhd->bodySize() < 8)
            return std::nullopt;
        if (readBig(&bytes[tfhd->body + 4], 4) != movie.trackID)
            continue;
        const std::uint64_t headerFlags = readBig(&bytes[tfhd->body + 1], 3);
        // Past version, flags and track ID. The optional fields before the duration take up space
        // only when their flag is set: with flags 0x0A the duration is at body + 8 + 4 = body +
        // 12.
        std::size_t at = tfhd->body + 8;
        if (headerFlags & 0x01)
            at += 8; // base data offset
        if (headerFlags & 0x02)
            at += 4; // sample description index
        // The closest value wins: a duration given per sample in the trun, then the tfhd's
        // default, then the trex's.
        std::int64_t defaultDuration = movie.defaultSampleDuration;
        if (headerFlags & 0x08) {
            if (at + 4 > tfhd->end)
                return std::nullopt;
            defaultDuration = static_cast<std::int64_t>(readBig(&bytes[at], 4));
        }
        for (const Box& trun : parts) {
            if (trun.type != "trun")
                continue;
            if (trun.bodySize() < 8)
                return std::nullopt;
            const std::uint64_t flags = readBig(&bytes[trun.body + 1], 3);
            const std::uint64_t count = readBig(&bytes[trun.body + 4], 4);
            std::size_t sample = trun.body + 8;
            if (flags & 0x001)
                sample += 4; // data offset
            if (flags & 0x004)
                sample += 4; // first sample's flags
            std::size_t stride = 0;
            // Each of these flags adds one 4-byte value to every sample's record, so 0x300 gives a
            // stride of 8.
            for (const std::uint64_t field : {0x100u, 0x200u, 0x400u, 0x800u})
                if (flags & field)
                    stride += 4;
            // `sample` is compared with the end first because the subtraction would wrap
            // otherwise. Dividing the room by the stride, instead of multiplying the count, keeps
            // a huge count from overflowing.
            if (sample > trun.end || (stride > 0 && count > (trun.end - sample) / stride))
                return std::nullopt;
            if (!(flags & 0x100)) {
                // A count below 2^31 times a 32-bit duration still fits in 63 bits. Typically 43
                // samples of 1024 add 44032.
                if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
                    return std::nullopt;
                total += static_cast<std::int64_t>(count) * defaultDuration;
                continue;
            }
            // The duration is the first value of each record, so it is read right at `sample`.
            for (std::uint64_t i = 0; i < count; ++i, sample += stride)
                total += static_cast<std::int64_t>(readBig(&bytes[sample], 4));
        }
        if (!ok || total > (std::int64_t{1} << 52))
            return std::nullopt;
    }
    return total;
}

} // namespace

bool FileBox::is(const char* name) const noexcept
{
    return std::memcmp(type, name, 4) == 0;
}

// The counterpart of childrenOf for the file itself, reading just the header. False covers both
// the end of the range and a torn box, and leaves `box` as it was.
bool fileBoxAt(int fd, std::int64_t offset, std::int64_t end, FileBox& box) noexcept
{
    if (end - offset < 8)
        return false;
    std::uint8_t header[16];
    // Reads enough for the long header at once, since the need for it shows only in the size. A
    // last box shorter than 16 bytes still works with what is left.
    const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(16, end - offset));
    if (!readAt(fd, offset, header, wanted))
        return false;
    std::uint64_t size = readBig(header, 4);
    std::int64_t headerSize = 8;
    if (size == 1) {
        if (wanted < 16)
            return false;
        size = readBig(header + 8, 8);
        headerSize = 16;
    }
    if (size < static_cast<std::uint64_t>(headerSize) || size > static_cast<std::uint64_t>(end - offset))
        return false;
    std::memcpy(box.type, header + 4, 4);
    box.begin = offset;
    box.header = headerSize;
    box.end = offset + static_cast<std::int64_t>(size);
    return true;
}

// Takes the 20 bytes for the mehd from the udta or free box right after the mvex, whose contents
// are given up. The moov keeps its size: an mvex of 40 bytes and a donor of 98 become an mvex of
// 60 and a free box of 78. `moov` has to be exactly one moov box, and it is unchanged when the
// result is false.
bool reserveFragmentDuration(std::span<std::uint8_t> moov) noexcept
{
    std::vector<Box> top;
    if (!childrenOf(moov, 0, moov.size(), top) || top.size() != 1 || top[0].type != "moov")
        return false;
    bool ok = true;
    const std::vector<Box> boxes = children(moov, top[0], ok);
    if (!ok)
        return false;
    for (std::size_t i = 0; i + 1 < boxes.size(); ++i) {
        const Box& mvex = boxes[i];
        const Box& donor = boxes[i + 1];
        if (mvex.type != "mvex")
            continue;
        // The donor has to be the very next box, so that both form one stretch to rewrite. The new
        // mvex gets an 8-byte header, so the old one must have had that too.
        if ((donor.type != "udta" && donor.type != "free") || mvex.body - mvex.begin != 8)
            return false;
        const std::size_t room = donor.end - donor.begin;
        // What remains of the donor must be nothing or a whole free box, so 20 bytes will do and
        // 28 or more, but 24 would leave 4 bytes that no box can cover.
        if (room != mehdBytes && room < mehdBytes + freeHeaderBytes)
            return false;
        for (const Box& inside : children(moov, mvex, ok))
            if (inside.type == "mehd")
                return false;
        if (!ok)
            return false;
        // Built aside because the mvex's old contents move 20 bytes on, over bytes still to be
        // read, and because the boxes' types point into `moov`.
        std::vector<std::uint8_t> region;
        region.reserve(donor.end - mvex.begin);
        const auto append = [&region](std::uint64_t value, int width) {
            region.resize(region.size() + static_cast<std::size_t>(width));
            writeBig(region.data() + region.size() - static_cast<std::size_t>(width), value, width);
        };
        const auto appendType = [&region](const char* type) { region.insert(region.end(), type, type + 4); };
        append(mvex.end - mvex.begin + mehdBytes, 4);
        appendType("mvex");
        append(mehdBytes, 4);
        appendType("mehd");
        append(0x01000000, 4); // version 1, no flags
        append(0, 8);          // the length: written when it is known
        // The trex and whatever else the mvex held follow the new mehd unchanged.
        region.insert(region.end(), moov.begin() + static_cast<std::ptrdiff_t>(mvex.body),
                      moov.begin() + static_cast<std::ptrdiff_t>(mvex.end));
        if (room > mehdBytes) {
            append(room - mehdBytes, 4);
            appendType("free");
            region.resize(region.size() + room - mehdBytes - freeHeaderBytes, 0);
        }
        // The copy has to end exactly where the donor ended, or the boxes behind it would be
        // overwritten or torn.
        if (region.size() != donor.end - mvex.begin)
            return false;
        std::copy(region.begin(), region.end(), moov.begin() + static_cast<std::ptrdiff_t>(mvex.begin));
        return true;
    }
    return false;
}

std::optional<Length> writeDurations(int fd, std::int64_t end) noexcept
{
    try {
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            return std::nullopt;
        // A box that claims to reach past the real end of the file then counts as torn.
        end = std::min<std::int64_t>(end, st.st_size);

        std::optional<Movie> movie;
        std::int64_t media = 0;
        std::int64_t pending = 0; // a moof's samples, counted once its mdat is whole
        bool fragmentOpen = false;
        std::vector<std::uint8_t> bytes;
        FileBox box;
        // Stops at the first torn box and keeps what came before, so a file cut off in the middle
        // of a fragment gets the length of its whole ones.
        for (std::int64_t offset = 0; fileBoxAt(fd, offset, end, box); offset = box.end) {
            if (box.is("moov")) {
                // Without a readable moov there is nothing to patch, so this gives up, whereas an
                // unreadable moof below just ends the count.
                if (movie || !readWhole(fd, box, bytes) || !(movie = readMovie(bytes, box.begin)))
                    return std::nullopt;
            } else if (box.is("moof")) {
                if (!movie || !readWhole(fd, box, bytes))
                    break;
                const std::optional<std::int64_t> duration = fragmentDuration(bytes, *movie);
                if (!duration)
                    break;
                pending = *duration;
                fragmentOpen = true;
            } else if (box.is("mdat") && fragmentOpen) {
                // fileBoxAt accepted this mdat, so it lies wholly inside the file. Closing the
                // fragment keeps a second mdat from counting the same samples again.
                media += pending;
                fragmentOpen = false;
            }
        }
        if (!movie)
            return std::nullopt;

        Length length;
        length.movieTimescale = movie->movieTimescale;
        length.mediaTimescale = movie->mediaTimescale;
        length.media = media;
        // With 480312 media samples, 312 of them priming, 480000 are presented; at 48000 a second
        // and a movie time scale of 1000 that is 10000. A recording shorter than its priming
        // presents 0.
        const std::int64_t presentedMedia = std::max<std::int64_t>(0, media - movie->priming);
        length.presented = static_cast<std::int64_t>(std::llround(static_cast<long double>(presentedMedia) *
                                                                  movie->movieTimescale / movie->mediaTimescale));
        // Every field is checked before any is written, so a length too big for one of them leaves
        // the file untouched.
        for (const Field* field : {&movie->mvhd, &movie->tkhd})
            if (!field->holds(length.presented))
                return std::nullopt;
        if (!movie->mdhd.holds(length.media) || (movie->elst && !movie->elst->holds(length.presented)) ||
            (movie->mehd && !movie->mehd->holds(length.presented)))
            return std::nullopt;

        // The media first and the movie last: a reader that finds the movie's length finds the rest written.
        bool written = writeField(fd, movie->mdhd, length.media, length.changed);
        if (movie->elst)
            written = writeField(fd, *movie->elst, length.presented, length.changed) && written;
        written = writeField(fd, movie->tkhd, length.presented, length.changed) && written;
        if (movie->mehd)
            written = writeField(fd, *movie->mehd, length.presented, length.changed) && written;
        written = writeField(fd, movie->mvhd, length.presented, length.changed) && written;
        if (!written)
            return std::nullopt;
        return length;
    } catch (...) {
        return std::nullopt; // out of memory
    }
}

} // namespace pellomar::FragmentedMp4Header
