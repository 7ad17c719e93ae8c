#pragma once

// Our recording files as a test reads them, with its own reader of the MPEG-4 boxes: the layout the encoder
// writes (ftyp, moov, moof and mdat per fragment, mfra at a close), what the header states, and what independent
// readers (FFmpeg's ffprobe, GStreamer's gst-discoverer-1.0) make of a file.

#include "platform/AacFileEncoder.h"
#include "platform/AudioFileRecovery.h"
#include "platform/AudioProbe.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellomar::mp4layout {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

inline constexpr int sampleRate = 24'000;
inline constexpr std::int64_t packetFrames = 1'024;
inline constexpr std::int64_t packetsPerFragment = 46;

// Writes `frames` frames of a 440 Hz tone in calls of `chunk` frames.
inline void writeTone(AacFileEncoder& encoder, std::int64_t frames, std::int64_t chunk = packetFrames,
               std::int64_t* written = nullptr)
{
    std::vector<float> samples(static_cast<std::size_t>(chunk));
    std::int64_t done = written ? *written : 0;
    const std::int64_t end = done + frames;
    while (done < end) {
        const std::int64_t count = std::min(chunk, end - done);
        for (std::int64_t i = 0; i < count; ++i)
            samples[static_cast<std::size_t>(i)] =
                0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * double(done + i) / sampleRate));
        const float* channels[1] = {samples.data()};
        encoder.write(channels, count);
        done += count;
        if (written)
            *written = done;
    }
}

inline Bytes readAll(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void writePrefix(const fs::path& file, const Bytes& bytes, std::size_t length)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(length));
}

inline std::uint64_t bigEndian(const Bytes& bytes, std::size_t at, int count)
{
    if (at + static_cast<std::size_t>(count) > bytes.size())
        throw std::runtime_error("layout: read past the end");
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
    return value;
}

// One MPEG-4 box: where it starts and ends and where its body starts.
struct Box {
    std::string type;
    std::size_t begin = 0;
    std::size_t body = 0;
    std::size_t end = 0;
};

// The boxes one level down inside [begin, end); a box running past `end` is an error.
inline std::vector<Box> boxesIn(const Bytes& bytes, std::size_t begin, std::size_t end)
{
    std::vector<Box> boxes;
    while (begin < end) {
        std::uint64_t size = bigEndian(bytes, begin, 4);
        std::size_t header = 8;
        if (size == 1) {
            size = bigEndian(bytes, begin + 8, 8);
            header = 16;
        }
        if (size < header || size > end - begin)
            throw std::runtime_error("layout: torn box at " + std::to_string(begin));
        boxes.push_back({std::string(bytes.begin() + long(begin) + 4, bytes.begin() + long(begin) + 8), begin,
                         begin + header, begin + size});
        begin += size;
    }
    return boxes;
}

// The box reached from `parent` through the nested `types`.
inline Box descend(const Bytes& bytes, Box parent, std::initializer_list<const char*> types)
{
    for (const char* type : types) {
        bool found = false;
        for (const Box& child : boxesIn(bytes, parent.body, parent.end)) {
            if (child.type == type) {
                parent = child;
                found = true;
                break;
            }
        }
        if (!found)
            throw std::runtime_error(std::string("layout: no ") + type + " in " + parent.type);
    }
    return parent;
}

struct Fragment {
    Box moof;
    Box mdat;
    std::int64_t samples = 0;
    std::int64_t ticks = 0; // the samples' durations in the media's timescale
};

// A finished file as the encoder lays it out: ftyp, moov, (moof mdat)..., mfra.
struct Layout {
    std::size_t size = 0;
    Box ftyp;
    Box moov;
    std::vector<Fragment> fragments;
    Box mfra;
    std::int64_t timescale = 0;
    std::int64_t movieTimescale = 0;
    std::int64_t priming = 0; // the edit list's start: encoder priming that no reader plays
    // The durations the header states: the movie's, the track's and the edit's in the movie's timescale, the
    // media's in its own, and the fragmented movie's (mehd) when the moov has one.
    struct Stated {
        std::int64_t movie = 0;
        std::int64_t track = 0;
        std::int64_t edit = 0;
        std::int64_t media = 0;
        std::optional<std::int64_t> extends;
    } stated;

    // The samples of the first `count` fragments, in the media's timescale.
    std::int64_t mediaTicks(std::size_t count) const
    {
        std::int64_t ticks = 0;
        for (std::size_t i = 0; i < count; ++i)
            ticks += fragments[i].ticks;
        return ticks;
    }

    // What a reader should play from the first `count` fragments.
    double seconds(std::size_t count) const
    {
        if (count == 0)
            return 0;
        std::int64_t ticks = -priming;
        for (std::size_t i = 0; i < count; ++i)
            ticks += fragments[i].ticks;
        return double(ticks) / double(timescale);
    }
    // The same with the priming, as ffprobe reports a fragmented file's length.
    double secondsWithPriming(std::size_t count) const { return seconds(count) + double(priming) / timescale; }
};

inline Layout readLayout(const Bytes& bytes, bool finished = true)
{
    Layout layout;
    layout.size = bytes.size();
    const std::vector<Box> top = boxesIn(bytes, 0, bytes.size());
    std::size_t next = 0;
    const auto expect = [&](const char* type) -> const Box& {
        if (next >= top.size() || top[next].type != type)
            throw std::runtime_error(std::string("layout: expected ") + type + " as box " + std::to_string(next));
        return top[next++];
    };
    layout.ftyp = expect("ftyp");
    layout.moov = expect("moov");
    while (next < top.size() && top[next].type == "moof") {
        Fragment fragment;
        fragment.moof = expect("moof");
        fragment.mdat = expect("mdat");
        layout.fragments.push_back(fragment);
    }
    if (finished)
        layout.mfra = expect("mfra");
    if (next != top.size())
        throw std::runtime_error("layout: unexpected " + top[next].type);

    // mvhd and mdhd: version, two dates, the time scale, the duration; tkhd: version, two dates, the track,
    // a reserved word, the duration; each date and duration 64 bits wide in version 1.
    const auto stated = [&bytes](const Box& box, std::size_t narrowAt, std::size_t wideAt) {
        const bool wide = bytes[box.body] == 1;
        return std::int64_t(bigEndian(bytes, box.body + (wide ? wideAt : narrowAt), wide ? 8 : 4));
    };
    const Box mvhd = descend(bytes, layout.moov, {"mvhd"});
    layout.movieTimescale = std::int64_t(bigEndian(bytes, mvhd.body + (bytes[mvhd.body] == 1 ? 20 : 12), 4));
    layout.stated.movie = stated(mvhd, 16, 24);
    layout.stated.track = stated(descend(bytes, layout.moov, {"trak", "tkhd"}), 20, 28);
    const Box mdhd = descend(bytes, layout.moov, {"trak", "mdia", "mdhd"});
    layout.timescale = std::int64_t(bigEndian(bytes, mdhd.body + (bytes[mdhd.body] == 1 ? 20 : 12), 4));
    layout.stated.media = stated(mdhd, 16, 24);
    const Box elst = descend(bytes, layout.moov, {"trak", "edts", "elst"});
    const bool wide = bytes[elst.body] == 1;
    layout.stated.edit = std::int64_t(bigEndian(bytes, elst.body + 8, wide ? 8 : 4));
    layout.priming = std::int64_t(bigEndian(bytes, elst.body + 8 + (wide ? 8 : 4), wide ? 8 : 4));
    const Box mvex = descend(bytes, layout.moov, {"mvex"});
    for (const Box& box : boxesIn(bytes, mvex.body, mvex.end))
        if (box.type == "mehd")
            layout.stated.extends = std::int64_t(bigEndian(bytes, box.body + 4, bytes[box.body] == 1 ? 8 : 4));
    const Box trex = descend(bytes, layout.moov, {"mvex", "trex"});
    const auto trexDuration = std::int64_t(bigEndian(bytes, trex.body + 12, 4));

    for (Fragment& fragment : layout.fragments) {
        const Box tfhd = descend(bytes, fragment.moof, {"traf", "tfhd"});
        const auto tfhdFlags = bigEndian(bytes, tfhd.body, 4) & 0xFFFFFF;
        std::size_t at = tfhd.body + 8 + (tfhdFlags & 0x1 ? 8 : 0) + (tfhdFlags & 0x2 ? 4 : 0);
        const std::int64_t defaultDuration = tfhdFlags & 0x8 ? std::int64_t(bigEndian(bytes, at, 4)) : trexDuration;

        const Box trun = descend(bytes, fragment.moof, {"traf", "trun"});
        const auto flags = bigEndian(bytes, trun.body, 4) & 0xFFFFFF;
        fragment.samples = std::int64_t(bigEndian(bytes, trun.body + 4, 4));
        at = trun.body + 8 + (flags & 0x1 ? 4 : 0) + (flags & 0x4 ? 4 : 0);
        const std::size_t stride = 4 * std::size_t(((flags >> 8) & 1) + ((flags >> 9) & 1) + ((flags >> 10) & 1) +
                                                   ((flags >> 11) & 1));
        for (std::int64_t i = 0; i < fragment.samples; ++i, at += stride)
            fragment.ticks += flags & 0x100 ? std::int64_t(bigEndian(bytes, at, 4)) : defaultDuration;
    }
    return layout;
}

inline std::int64_t fileSize(const fs::path& file)
{
    return static_cast<std::int64_t>(fs::file_size(file));
}

inline std::int64_t wholeLengthOf(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("open " + file.string());
    const std::int64_t whole = AudioFileRecovery::wholeLength(fd);
    ::close(fd);
    return whole;
}

inline double playable(const fs::path& file)
{
    return AudioProbe::system()->playableDuration(file);
}

// FFmpeg's own command-line reader: the length it reports, or nullopt when it prints anything else (an error).
inline std::optional<double> ffprobeDuration(const fs::path& file)
{
    const std::string command = "/usr/bin/ffprobe -v error -show_entries format=duration "
                                "-of default=noprint_wrappers=1:nokey=1 '" +
                                file.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    if (::pclose(pipe) != 0)
        return std::nullopt;
    std::size_t parsed = 0;
    double seconds = 0;
    try {
        seconds = std::stod(output, &parsed);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (output.substr(parsed) != "\n")
        return std::nullopt;
    return seconds;
}

inline constexpr double tolerance = 0.001;
inline constexpr double fragmentSeconds = double(packetsPerFragment * packetFrames) / sampleRate;


// The first line of a command's output that begins with `prefix`, without it; none when the command fails.
inline std::optional<std::string> commandLine(const std::string& command, const std::string& prefix)
{
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::optional<std::string> found;
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        std::string line = buffer;
        const auto at = line.find(prefix);
        if (!found && at != std::string::npos)
            found = line.substr(at + prefix.size());
    }
    if (::pclose(pipe) != 0)
        return std::nullopt;
    return found;
}

// What ffprobe presents: from the stream's start (before 0 when the priming shows) to its end, less what lies
// before 0, which no player plays.
inline std::optional<double> ffprobePresented(const fs::path& file)
{
    const std::optional<std::string> text =
        commandLine("/usr/bin/ffprobe -v error -select_streams a:0 -show_entries stream=start_time,duration -of "
                    "csv=p=0 '" + file.string() + "'",
                    "");
    double start = 0, duration = 0;
    if (!text || std::sscanf(text->c_str(), "%lf,%lf", &start, &duration) != 2)
        return std::nullopt;
    return start + duration - std::max(start, 0.0);
}

// The length GStreamer's discoverer derives, as the web view's <audio> does.
inline std::optional<double> gstreamerDuration(const fs::path& file)
{
    const std::optional<std::string> text =
        commandLine("/usr/bin/gst-discoverer-1.0 '" + file.string() + "'", "Duration: ");
    int hours = 0, minutes = 0;
    double seconds = 0;
    if (!text || std::sscanf(text->c_str(), "%d:%d:%lf", &hours, &minutes, &seconds) != 3)
        return std::nullopt;
    return hours * 3600.0 + minutes * 60.0 + seconds;
}

// The header states the length of the first `count` fragments: the movie, the track, the edit and the
// fragmented movie their presented samples, the media all of their samples.
inline void expectStatesLengthOf(const Layout& layout, std::size_t count)
{
    const std::int64_t presented =
        std::llround(double(std::max<std::int64_t>(0, layout.mediaTicks(count) - layout.priming)) *
                     double(layout.movieTimescale) / double(layout.timescale));
    EXPECT_EQ(layout.stated.media, layout.mediaTicks(count));
    EXPECT_EQ(layout.stated.movie, presented);
    EXPECT_EQ(layout.stated.track, presented);
    EXPECT_EQ(layout.stated.edit, presented);
    ASSERT_TRUE(layout.stated.extends.has_value()) << "no mehd in the mvex";
    EXPECT_EQ(*layout.stated.extends, presented);
}

} // namespace pellomar::mp4layout
