/*
 * Checks the probe against real files from the fixture: exact lengths for finished ones, and zero
 * instead of an error for whatever cannot be played through. Each test gets its own temporary
 * folder, and both the path and the descriptor form of the call are covered.
 */
#include "platform/AudioProbe.h"

#include "platform/AudioProbeFixture.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace pellomar {
namespace {

namespace fs = std::filesystem;
using audiofixture::AacFileOptions;
using audiofixture::writeAacFile;

class AudioProbeTest : public ::testing::Test {
protected:
    TemporaryFolder folder{"audio-probe"};
    FFmpegAudioProbe probe;
};

TEST_F(AudioProbeTest, MeasuresFinishedFilesToTheSampleFrame)
{
    struct Case {
        const char* name;
        AacFileOptions options;
        double seconds;
    };
    // The last case lasts about 0.0208 s, while one AAC frame of 1,024 samples spans 0.0427 s, so
    // counting whole packets would fail it.
    const Case cases[] = {
        {"one-second", {.frames = 24'000}, 1.0},
        {"one-second-index-first", {.frames = 24'000, .indexFirst = true}, 1.0},
        {"two-and-a-half", {.frames = 60'000}, 2.5},
        {"shorter-than-one-aac-frame", {.frames = 500}, 500.0 / 24'000},
    };
    for (const Case& c : cases) {
        const fs::path file = folder / (std::string(c.name) + ".m4a");
        writeAacFile(file, c.options);
        EXPECT_DOUBLE_EQ(probe.playableDuration(file), c.seconds) << c.name;
    }
}

TEST_F(AudioProbeTest, UnfinishedOrForeignFilesMeasureZero)
{
    const fs::path whole = folder / "whole.m4a";
    writeAacFile(whole);
    const auto size = fs::file_size(whole);

    // The index comes last by default: a writer that never finished leaves a file without it.
    const fs::path noIndex = folder / "no-index.m4a";
    fs::copy_file(whole, noIndex);
    fs::resize_file(noIndex, size * 2 / 3);

    // Index first, audio data cut short: the last frame is missing.
    const fs::path cutShort = folder / "cut-short.m4a";
    writeAacFile(cutShort, {.indexFirst = true});
    // The index still lists every packet, so a probe that trusted it alone would report the full
    // second.
    fs::resize_file(cutShort, fs::file_size(cutShort) - 40);

    const fs::path empty = folder / "empty.m4a";
    std::ofstream(empty).close();
    const fs::path garbage = folder / "garbage.m4a";
    std::ofstream(garbage) << std::string(4096, 'x');

    for (const fs::path& file : {noIndex, cutShort, empty, garbage})
        EXPECT_EQ(probe.playableDuration(file), 0.0) << file.filename();
    EXPECT_EQ(probe.playableDuration(folder / "missing.m4a"), 0.0);
    EXPECT_EQ(probe.playableDuration(folder.path()), 0.0); // a folder is not audio
}

TEST_F(AudioProbeTest, PathFormRefusesFinalLinkAndFdFormKeepsTheOffset)
{
    const fs::path file = folder / "take.m4a";
    writeAacFile(file);
    fs::create_symlink(file, folder / "link.m4a");
    // The target is a valid one-second file, so zero can only come from refusing the link.
    EXPECT_EQ(probe.playableDuration(folder / "link.m4a"), 0.0);

    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A nonzero offset shows both that measuring does not depend on the current position and that
    // the position is restored, not just rewound to the start.
    ASSERT_EQ(::lseek(fd, 17, SEEK_SET), 17);
    EXPECT_DOUBLE_EQ(probe.playableDuration(fd), 1.0);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 17);
    ::close(fd);
    EXPECT_EQ(probe.playableDuration(-1), 0.0);
}

TEST_F(AudioProbeTest, SystemProbeIsSharedAndMeasures)
{
    const fs::path file = folder / "take.m4a";
    writeAacFile(file);
    // Two calls must return the same probe, not merely equivalent ones.
    EXPECT_EQ(AudioProbe::system(), AudioProbe::system());
    EXPECT_DOUBLE_EQ(AudioProbe::system()->playableDuration(file), 1.0);
}

} // namespace
} // namespace pellomar
