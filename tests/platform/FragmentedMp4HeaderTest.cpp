#include "platform/FragmentedMp4Header.h"

#include "AudioProbeFixture.h"
#include "Mp4Layout.h"
#include "base/UniqueFd.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pellomar {
namespace {

namespace fs = std::filesystem;
using namespace mp4layout;

class FragmentedMp4HeaderTest : public ::testing::Test {
protected:
    TemporaryFolder folder{"mp4-header"};
};

// A clean close states the length of exactly the frames written, whatever the length (inside one fragment, at a
// fragment's end, over several), and the room the mehd took moved nothing: the index at the end still finds
// every fragment where it is.
TEST_F(FragmentedMp4HeaderTest, ACleanCloseStatesTheFramesWrittenAndMovesNothing)
{
    const std::int64_t fragmentFrames = packetsPerFragment * packetFrames;
    for (const std::int64_t frames :
         {std::int64_t{sampleRate / 2}, fragmentFrames - packetFrames, fragmentFrames, std::int64_t{9 * sampleRate + 500}}) {
        SCOPED_TRACE(frames);
        const fs::path file = folder / "closed.m4a";
        auto encoder = AacFileEncoder::open(file, {});
        writeTone(*encoder, frames, 2'048);
        encoder->close();

        const Bytes bytes = readAll(file);
        const Layout layout = readLayout(bytes);
        expectStatesLengthOf(layout, layout.fragments.size());
        EXPECT_EQ(layout.stated.movie, frames);
        EXPECT_NEAR(playable(file), double(frames) / sampleRate, 1e-9);

        // mvex: the mehd first, then the trex; the room it took comes from the box after it.
        const Box mvex = descend(bytes, layout.moov, {"mvex"});
        const std::vector<Box> extends = boxesIn(bytes, mvex.body, mvex.end);
        ASSERT_EQ(extends.size(), 2u);
        EXPECT_EQ(extends[0].type, "mehd");
        EXPECT_EQ(extends[1].type, "trex");
        const std::vector<Box> movie = boxesIn(bytes, layout.moov.body, layout.moov.end);
        EXPECT_EQ(movie.back().type, "free");
        // tfra (version 1): time and moof offset, 64 bits each, then three one-byte numbers per entry.
        const Box tfra = descend(bytes, layout.mfra, {"tfra"});
        const std::uint64_t entries = bigEndian(bytes, tfra.body + 12, 4);
        ASSERT_EQ(entries, layout.fragments.size());
        for (std::size_t i = 0; i < entries; ++i)
            EXPECT_EQ(bigEndian(bytes, tfra.body + 16 + i * 19 + 8, 8), layout.fragments[i].moof.begin) << i;
    }
}

// Only a fragmented file of one track is written to: a file written in one piece keeps the lengths its own
// sample tables give, and a moov that is torn or already has its mehd is left as it is.
TEST_F(FragmentedMp4HeaderTest, WhatIsNotLaidOutAsOursIsLeftAlone)
{
    for (const bool indexFirst : {false, true}) {
        SCOPED_TRACE(indexFirst ? "index first" : "index last");
        const fs::path file = folder / "one-piece.m4a";
        audiofixture::writeAacFile(file, {.frames = 2 * sampleRate, .indexFirst = indexFirst});
        const Bytes before = readAll(file);
        const UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
        EXPECT_FALSE(FragmentedMp4Header::writeDurations(fd.get(), std::int64_t(before.size())));
        EXPECT_EQ(readAll(file), before);
    }

    const fs::path file = folder / "fragmented.m4a";
    {
        auto encoder = AacFileEncoder::open(file, {});
        writeTone(*encoder, 3 * sampleRate);
        encoder->close();
    }
    const Bytes bytes = readAll(file);
    const Layout layout = readLayout(bytes);
    {
        // The header's end not within reach: nothing is known of the length.
        const UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
        EXPECT_FALSE(FragmentedMp4Header::writeDurations(fd.get(), std::int64_t(layout.moov.end - 1)));
        EXPECT_EQ(readAll(file), bytes);
    }
    Bytes moov(bytes.begin() + long(layout.moov.begin), bytes.begin() + long(layout.moov.end));
    const Bytes asWritten = moov;
    EXPECT_FALSE(FragmentedMp4Header::reserveFragmentDuration(moov)) << "it has its mehd";
    moov.pop_back();
    EXPECT_FALSE(FragmentedMp4Header::reserveFragmentDuration(moov)) << "torn";
    EXPECT_TRUE(std::equal(moov.begin(), moov.end(), asWritten.begin()));
}

} // namespace
} // namespace pellomar
