#include "platform/AudioFileRecovery.h"

#include "Mp4Layout.h"
#include "platform/AacFileEncoder.h"
#include "platform/AudioProbe.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellomar::AudioFileRecovery {
void PrintTo(Outcome outcome, std::ostream* out)
{
    static const char* const names[] = {"inUse", "finished", "trimmed", "noAudio", "unusable"};
    *out << names[static_cast<int>(outcome)];
}
} // namespace pellomar::AudioFileRecovery

namespace pellomar {
namespace {

namespace fs = std::filesystem;
using AudioFileRecovery::Outcome;
using namespace mp4layout;

class AudioFileRecoveryTest : public ::testing::Test {
protected:
    TemporaryFolder folder{"audio-recovery"};
};

TEST_F(AudioFileRecoveryTest, CopiesCutAnywhereRecoverToTheirWholeFragments)
{
    const fs::path original = folder / "original.m4a";
    constexpr std::int64_t frames = 9 * sampleRate;
    {
        auto encoder = AacFileEncoder::open(original, {});
        writeTone(*encoder, frames);
        encoder->close();
    }
    const Bytes bytes = readAll(original);
    const Layout layout = readLayout(bytes);
    const auto& fragments = layout.fragments;
    const std::size_t count = fragments.size();
    ASSERT_EQ(count, 5u); // 212 packets with the priming one: four fragments of 46 and a last of 28
    ASSERT_EQ(layout.timescale, sampleRate);
    for (std::size_t i = 0; i + 1 < count; ++i) {
        EXPECT_EQ(fragments[i].samples, packetsPerFragment) << "fragment " << i;
        EXPECT_EQ(fragments[i].ticks, packetsPerFragment * packetFrames) << "fragment " << i;
    }
    // The edit list hides exactly the priming: the finished file plays the frames written, no more, and its
    // header says so.
    EXPECT_DOUBLE_EQ(layout.seconds(count), double(frames) / sampleRate);
    EXPECT_DOUBLE_EQ(playable(original), double(frames) / sampleRate);
    expectStatesLengthOf(layout, count);
    EXPECT_EQ(layout.stated.movie, frames);

    struct Case {
        const char* name;
        std::size_t cut;
        Outcome outcome;
        std::size_t wholeFragments;
        bool ffprobe = false;
        bool player = false; // also as GStreamer reads it
    };
    const Fragment& first = fragments[0];
    const Fragment& last = fragments[count - 1];
    const Case cases[] = {
        {"empty", 0, Outcome::noAudio, 0},
        {"inside the ftyp", layout.ftyp.begin + 12, Outcome::noAudio, 0},
        {"right after the ftyp", layout.ftyp.end, Outcome::noAudio, 0},
        {"inside the moov", (layout.moov.begin + layout.moov.end) / 2, Outcome::noAudio, 0},
        {"after the moov, before any fragment", layout.moov.end, Outcome::noAudio, 0},
        {"inside the first moof", first.moof.begin + 40, Outcome::noAudio, 0},
        {"inside the first mdat", (first.mdat.begin + first.mdat.end) / 2, Outcome::noAudio, 0},
        {"one byte short of the first fragment", first.mdat.end - 1, Outcome::noAudio, 0},
        {"at the end of the first fragment", first.mdat.end, Outcome::finished, 1, true},
        {"inside the second moof", fragments[1].moof.begin + 20, Outcome::trimmed, 1, true, true},
        {"a torn box header after the second fragment", fragments[1].mdat.end + 5, Outcome::trimmed, 2},
        {"between the third and fourth fragments", fragments[2].mdat.end, Outcome::finished, 3},
        {"after the fourth moof, before its mdat", fragments[3].moof.end, Outcome::trimmed, 3},
        {"inside the last mdat", (last.mdat.begin + last.mdat.end) / 2, Outcome::trimmed, count - 1, true},
        {"inside the mfra", (layout.mfra.begin + layout.mfra.end) / 2, Outcome::trimmed, count, true},
        {"one byte short of the mfra", layout.mfra.end - 1, Outcome::trimmed, count},
        {"the whole file", layout.size, Outcome::finished, count, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path copy = folder / "copy.m4a";
        writePrefix(copy, bytes, c.cut);
        const auto cut = static_cast<std::int64_t>(c.cut);
        std::int64_t expected = cut; // noAudio leaves the file for the caller
        if (c.wholeFragments > 0)
            expected = c.cut == layout.size ? cut : std::int64_t(fragments[c.wholeFragments - 1].mdat.end);

        EXPECT_EQ(wholeLengthOf(copy), c.wholeFragments > 0 ? expected : 0);
        const AudioFileRecovery::Result result = AudioFileRecovery::recover(copy);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.bytes, expected);
        EXPECT_EQ(fileSize(copy), expected);
        EXPECT_NEAR(playable(copy), layout.seconds(c.wholeFragments), tolerance);
        if (c.wholeFragments > 0) {
            // The header states what is left, and the file is otherwise as it was written up to the cut.
            const Bytes recovered = readAll(copy);
            const Layout left = readLayout(recovered, c.wholeFragments == count && expected == cut);
            expectStatesLengthOf(left, c.wholeFragments);
            EXPECT_TRUE(std::equal(recovered.begin() + long(layout.moov.end), recovered.end(),
                                   bytes.begin() + long(layout.moov.end)));
        }
        if (c.ffprobe) {
            const std::optional<double> seconds = ffprobeDuration(copy);
            ASSERT_TRUE(seconds.has_value());
            EXPECT_NEAR(*seconds, layout.secondsWithPriming(c.wholeFragments), tolerance);
        }
        if (c.player) {
            // A player that takes the length from the header (GStreamer, the web view's <audio>) agrees.
            const std::optional<double> presented = ffprobePresented(copy);
            const std::optional<double> player = gstreamerDuration(copy);
            ASSERT_TRUE(presented && player) << "ffprobe and gst-discoverer-1.0 (scripts/install-deps)";
            EXPECT_NEAR(*player, *presented, 0.1);
        }
        // Recovered once, a second pass finds nothing to cut.
        if (c.wholeFragments > 0) {
            EXPECT_EQ(AudioFileRecovery::recover(copy).outcome, Outcome::finished);
        }
    }
}

// A writer's lock protects the file, even a torn tail on it: only once the writer is gone is that cut off.
TEST_F(AudioFileRecoveryTest, AFileBeingWrittenIsLeftAloneUntilItsWriterIsGone)
{
    const fs::path file = folder / "live.m4a";
    auto encoder = AacFileEncoder::open(file, {});
    writeTone(*encoder, 5 * sampleRate); // two whole fragments, the third still in memory
    const Bytes written = readAll(file);
    const Layout layout = readLayout(written, false);
    ASSERT_EQ(layout.fragments.size(), 2u);
    ASSERT_EQ(wholeLengthOf(file), std::int64_t(written.size()));

    // As if the process died halfway through writing its next moof.
    const Box& moof = layout.fragments[0].moof;
    {
        std::ofstream tail(file, std::ios::binary | std::ios::app);
        tail.write(reinterpret_cast<const char*>(written.data() + moof.begin), 100);
    }
    const std::int64_t torn = fileSize(file);
    ASSERT_EQ(torn, std::int64_t(written.size()) + 100);

    EXPECT_EQ(AudioFileRecovery::recover(file).outcome, Outcome::inUse);
    EXPECT_EQ(fileSize(file), torn);

    encoder.reset(); // never closed
    const AudioFileRecovery::Result result = AudioFileRecovery::recover(file);
    EXPECT_EQ(result.outcome, Outcome::trimmed);
    EXPECT_EQ(result.bytes, std::int64_t(written.size()));
    // The fragments as they were written; the header now states their length.
    const Bytes recovered = readAll(file);
    ASSERT_EQ(recovered.size(), written.size());
    EXPECT_TRUE(std::equal(recovered.begin() + long(layout.moov.end), recovered.end(),
                           written.begin() + long(layout.moov.end)));
    expectStatesLengthOf(readLayout(recovered, false), 2);
    EXPECT_NEAR(playable(file), layout.seconds(2), tolerance);
    EXPECT_NEAR(playable(file), 2 * fragmentSeconds - double(layout.priming) / sampleRate, tolerance);
}

// What a child filling the disk saw; the parent reads it from the exit code.
enum ChildResult {
    childOk,
    childNeverFull,
    childWrongError,
    childWriteAfterFailureAccepted,
    childWriteAfterFailureChangedFile,
    childCloseDidNotThrow,
    childCloseChangedFile,
    childDestroyChangedFile,
    childFailed,
};
constexpr const char* childResults[] = {
    "ok",
    "write never failed",
    "write failed with something other than an encoder error",
    "a write after the failure was accepted",
    "a write after the failure changed the file",
    "close did not throw",
    "close changed the file",
    "destroying the encoder changed the file",
    "the child failed otherwise",
};

// Writes a tone in calls of `chunk` frames into a file that may grow to `limit` bytes at most.
ChildResult fillUntilFull(const fs::path& file, rlim_t limit, std::int64_t chunk)
{
    ::signal(SIGXFSZ, SIG_IGN); // a write past the limit then fails with EFBIG
    const rlimit small{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0)
        return childFailed;
    try {
        auto encoder = AacFileEncoder::open(file, {});
        std::int64_t written = 0;
        try {
            while (written < 120 * sampleRate)
                writeTone(*encoder, chunk, chunk, &written);
            return childNeverFull;
        } catch (const AacFileEncoder::Error&) {
        } catch (...) {
            return childWrongError;
        }
        const Bytes afterFailure = readAll(file);
        try {
            writeTone(*encoder, packetFrames, packetFrames, &written);
            return childWriteAfterFailureAccepted;
        } catch (const AacFileEncoder::Error&) {
        }
        if (readAll(file) != afterFailure)
            return childWriteAfterFailureChangedFile;
        try {
            encoder->close();
            return childCloseDidNotThrow;
        } catch (const AacFileEncoder::Error&) {
        }
        if (readAll(file) != afterFailure)
            return childCloseChangedFile;
        encoder.reset();
        if (readAll(file) != afterFailure)
            return childDestroyChangedFile;
        return childOk;
    } catch (...) {
        return childFailed;
    }
}

TEST_F(AudioFileRecoveryTest, AFullDiskLeavesTheFileAtItsLastWholeFragment)
{
    constexpr rlim_t limit = 40 * 1'024;
    struct Case {
        const char* name;
        std::int64_t chunk;
    };
    const Case cases[] = {
        {"packet by packet", packetFrames},
        {"ten milliseconds at a time", sampleRate / 100},
        {"one call spanning many fragments", 30 * sampleRate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = folder / (std::string(c.name) + ".m4a");
        // A child, so the size limit never reaches this process.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            ::_exit(fillUntilFull(file, limit, c.chunk));
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        const int code = WEXITSTATUS(status);
        ASSERT_EQ(code, childOk) << (code <= childFailed ? childResults[code] : "unknown exit code");

        const Bytes bytes = readAll(file);
        const std::int64_t size = std::int64_t(bytes.size());
        EXPECT_LE(size, std::int64_t(limit));
        // Some six whole fragments fit under the limit before the write that failed.
        ASSERT_GT(size, 0) << "the fragments written whole before the failure were cut away";
        EXPECT_EQ(wholeLengthOf(file), size);
        const Layout layout = readLayout(bytes, false); // throws on a torn box
        const std::size_t count = layout.fragments.size();
        ASSERT_GE(count, 1u);
        // Only the fragment that met the limit is missing: another one of the same size would not have fitted.
        std::size_t largest = 0;
        for (const Fragment& fragment : layout.fragments)
            largest = std::max(largest, fragment.mdat.end - fragment.moof.begin);
        EXPECT_GT(size + std::int64_t(largest) * 11 / 10, std::int64_t(limit));

        // The cut gave the header the length that is left, and a player reads it so.
        expectStatesLengthOf(layout, count);
        if (&c == &cases[0]) {
            const std::optional<double> presented = ffprobePresented(file);
            const std::optional<double> player = gstreamerDuration(file);
            ASSERT_TRUE(presented && player) << "ffprobe and gst-discoverer-1.0 (scripts/install-deps)";
            EXPECT_NEAR(*player, *presented, 0.1);
        }
        const AudioFileRecovery::Result result = AudioFileRecovery::recover(file);
        EXPECT_EQ(result.outcome, Outcome::finished);
        EXPECT_EQ(readAll(file), bytes) << "nothing left to cut or to state";
        EXPECT_NEAR(playable(file), layout.seconds(count), tolerance);
        EXPECT_NEAR(playable(file), count * fragmentSeconds - double(layout.priming) / sampleRate, tolerance);
    }
}

// recover() in a child that an alarm ends, so a call that would block fails the test instead of hanging it.
std::optional<Outcome> recoverInChild(const fs::path& path)
{
    const pid_t child = ::fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0) {
        ::alarm(5);
        ::_exit(static_cast<int>(AudioFileRecovery::recover(path).outcome));
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return std::nullopt;
    return static_cast<Outcome>(WEXITSTATUS(status));
}

TEST_F(AudioFileRecoveryTest, AnythingButARegularFileIsUnusableWithoutBlocking)
{
    // A torn file behind the link: following the link would cut it.
    const fs::path target = folder / "target.m4a";
    {
        auto encoder = AacFileEncoder::open(target, {});
        writeTone(*encoder, 3 * sampleRate);
    }
    {
        std::ofstream tail(target, std::ios::binary | std::ios::app);
        tail << "torn";
    }
    const Bytes targetBytes = readAll(target);
    ASSERT_LT(wholeLengthOf(target), std::int64_t(targetBytes.size()));
    fs::create_symlink(target, folder / "link.m4a");
    ASSERT_EQ(::mkfifo((folder / "fifo.m4a").c_str(), 0600), 0);
    fs::create_directory(folder / "folder.m4a");

    for (const char* name : {"link.m4a", "fifo.m4a", "missing.m4a", "folder.m4a"}) {
        SCOPED_TRACE(name);
        const std::optional<Outcome> outcome = recoverInChild(folder / name);
        ASSERT_TRUE(outcome.has_value()) << "recover() blocked or crashed";
        EXPECT_EQ(*outcome, Outcome::unusable);
    }
    EXPECT_EQ(readAll(target), targetBytes);
    EXPECT_EQ(AudioFileRecovery::wholeLength(-1), 0);
}

} // namespace
} // namespace pellomar
