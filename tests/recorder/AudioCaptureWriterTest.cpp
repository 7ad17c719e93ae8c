/*
 * Feeds timed blocks of samples to an AudioCaptureWriter and checks what comes out: the result of
 * finish(), the events reported, the names, modes and sizes of the files, and their playable
 * length. Mixing and writing happen on the writer's own queue, so a test first calls
 * waitForQueue() or finish() and only then looks at files or counters. Most tests encode real
 * files. Others pass in an opener that wraps the real file, refuses to open, or keeps samples in
 * memory, so that single writes and failures can be observed. Noise comes from fixed seeds, and
 * timestamps are computed from frame counts.
 */
#include "recorder/AudioCaptureWriter.h"

#include "base/FileError.h"
#include "platform/AudioProbe.h"
#include "stores/MinutesRecordingStore.h"
#include "support/TemporaryFolder.h"
#include "vocabulary/CallRecorderRecords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace pellomar {
namespace {

namespace fs = std::filesystem;
using Writer = AudioCaptureWriter;
using Failure = CallRecorderRecords::Failure;

// Frames per second of all the test audio. A block of 240 frames lasts 10 ms, and one of 2,048
// frames about 85.3 ms.
constexpr int rate = 24'000;
// Capture time of the first block in seconds. It is far from zero, so the exact duration checks
// also show that a recording's length is counted from its first audio and not from the clock's
// origin.
constexpr double t0 = 500.0;
// Bytes of a part's size limit that payloadByteLimit() holds back from the audio. Tests write a
// limit as this plus a small payload, which makes a part fill within seconds.
constexpr std::int64_t indexReserve = 524'288;

// Events as the writer reports them, from its queue.
struct EventLog {
    // Guards `events`, since the handler runs on the writer's queue while the test thread takes
    // snapshots.
    std::mutex mutex;
    std::vector<Writer::Event> events;

    // The returned handler keeps a pointer to this log, so the log must outlive the writer. The
    // tests declare the log first, which destroys it last.
    Writer::EventHandler handler()
    {
        return [this](Writer::Event event) {
            std::lock_guard lock(mutex);
            events.push_back(event);
        };
    }
    std::vector<Writer::Event> snapshot()
    {
        std::lock_guard lock(mutex);
        return events;
    }
};

// A deterministic noise source, loud enough that the encoder spends its whole bit rate.
class Noise {
public:
    explicit Noise(unsigned seed) : random_(seed) {}
    // Each call continues the random sequence, so consecutive blocks differ, while a fresh Noise
    // with the same seed starts the sequence over.
    std::vector<float> next(std::size_t n)
    {
        std::vector<float> samples(n);
        for (float& s : samples)
            s = distribution_(random_);
        return samples;
    }

private:
    std::mt19937 random_;
    std::uniform_real_distribution<float> distribution_{-0.8f, 0.8f};
};

void appendMono(Writer& writer, const std::vector<float>& samples, double seconds)
{
    // The pointer array lives on this stack frame and callers often pass temporary vectors, so the
    // pointers are valid only until the append call returns.
    const float* channels[1] = {samples.data()};
    writer.appendMicrophone({channels, static_cast<std::uint32_t>(samples.size())}, seconds);
}

// The frame count is taken from `left` alone, so `right` must hold at least as many samples.
void appendStereo(Writer& writer, const std::vector<float>& left, const std::vector<float>& right, double seconds)
{
    const float* channels[2] = {left.data(), right.data()};
    writer.appendMicrophone({channels, static_cast<std::uint32_t>(left.size())}, seconds);
}

// enableMinutesRollover() runs synchronously on the queue: after it, everything appended before has been
// mixed and written. On a Minutes writer calling it again changes nothing.
void waitForQueue(Writer& writer)
{
    writer.enableMinutesRollover();
}

// Directory iteration has no defined order, so the paths are sorted. Segment numbers are padded
// with zeros to eight digits, which makes the sorted order the recording order as well.
std::vector<fs::path> filesIn(const fs::path& folder)
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Uses lstat so that a symbolic link is reported as a link and fails a regular file check instead
// of passing as its target. If the call fails, the test is marked failed and a zeroed struct comes
// back. The word `struct` is needed because a function named stat exists too.
struct stat statOf(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// `error` must not be null, because rethrowing a null exception_ptr is undefined. Any other
// exception type marks the test failed, and the value then returned is one that no caller here
// expects.
Failure::Kind failureKind(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Failure& failure) {
        return failure.kind();
    } catch (...) {
    }
    ADD_FAILURE() << "not a CallRecorder failure";
    return Failure::Kind::alreadyRecording;
}

// A take folder with segment 1 reserved, as the take store leaves it for the recorder.
struct MinutesTakeFolder {
    TemporaryFolder temp{"pellomar-writer"};
    // Members are initialised in the order they are declared, so `temp` has to stay above
    // `folder`, which is built from its path.
    fs::path folder = temp.path() / "take";
    fs::path first;

    MinutesTakeFolder()
    {
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all);
        first = MinutesRecordingStore::reserveSegment(1, folder);
    }
};

std::shared_ptr<Writer> minutesWriter(const fs::path& first, std::int64_t maxBytes, bool call, EventLog& log)
{
    auto writer = std::make_shared<Writer>(first, call, maxBytes, Writer::recordingFormat,
                                           &Writer::openDefaultPartFile, log.handler());
    ::chmod(first.c_str(), 0600);
    // Rollover is switched on before any audio arrives, so the very first part already follows the
    // Minutes rules.
    writer->enableMinutesRollover();
    return writer;
}

// Two threads append concurrently, as real captures would. The test then checks that the parts are
// numbered without gaps, private to the owner, within the size limit, and together as long as the
// input.
TEST(AudioCaptureWriter, MinuteOfCallNoiseRollsOverIntoPrivatePlayableSegments)
{
    MinutesTakeFolder take;
    EventLog log;
    constexpr std::int64_t maxBytes = indexReserve + 60'000; // about 14 s of audio per part
    auto writer = minutesWriter(take.first, maxBytes, /*call*/ true, log);

    // Both captures at once, from their own threads, in blocks of 10 ms and 20 ms.
    constexpr std::int64_t totalFrames = 60 * rate;
    const auto feed = [&writer](bool microphone, std::size_t block, unsigned seed) {
        Noise noise(seed);
        for (std::int64_t start = 0; start < totalFrames; start += static_cast<std::int64_t>(block)) {
            const auto left = noise.next(block);
            const auto right = noise.next(block);
            // Computed from the frame index and not by adding up block lengths, so no rounding
            // error builds up over the 60 s and both sources stay on the same timeline.
            const double seconds = t0 + static_cast<double>(start) / rate;
            if (microphone)
                appendStereo(*writer, left, right, seconds);
            else
                writer->appendSystemAudio(left, right, seconds);
            // Yields once every 20 blocks to vary how the two threads interleave.
            if (start % (block * 20) == 0)
                std::this_thread::yield();
        }
    };
    std::thread microphone(feed, true, 240, 1u);
    std::thread system(feed, false, 480, 2u);
    microphone.join();
    system.join();

    // Both threads are joined by now, so no append can arrive after finish() and be missing from
    // the total.
    const auto result = writer->finish();
    EXPECT_FALSE(result.writeError);
    EXPECT_FALSE(result.limitReached);
    EXPECT_TRUE(log.snapshot().empty());

    const auto files = filesIn(take.folder);
    // At 32 kbit/s a second of audio takes 4,000 bytes, plus about 188 for its packets at 8 bytes
    // each. A payload of 60,000 bytes thus lasts about 14.3 s, and 60 s should need about five
    // parts. Three is a loose lower bound that still proves repeated rollover.
    ASSERT_GE(files.size(), 3u);
    double total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].filename().string());
        char expectedName[48];
        std::snprintf(expectedName, sizeof expectedName, "segment-%08zu.m4a", i + 1);
        EXPECT_EQ(files[i].filename(), expectedName);
        const struct stat st = statOf(files[i]);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_LE(st.st_size, maxBytes);

        const double seconds = AudioProbe::system()->playableDuration(files[i]);
        EXPECT_GT(seconds, 0);
        total += seconds;
        // The last part is left out because finish() ended it, whatever its size.
        if (i + 1 < files.size()) {
            // A full part reached its payload limit with the write that crossed it (at most one span more).
            const auto frames = static_cast<std::int64_t>(std::llround(seconds * rate));
            EXPECT_GE(st.st_size, Writer::payloadByteLimit(maxBytes, frames, 1'024));
            EXPECT_LE(st.st_size, Writer::payloadByteLimit(maxBytes, frames, 1'024) + 12'000);
        }
    }
    // The tolerance is half a frame, about 21 microseconds. One frame lost or written twice at a
    // part boundary would shift the sum by about 42 microseconds and fail.
    EXPECT_NEAR(total, 60.0, 0.5 / rate) << "every frame in exactly one part";
}

TEST(AudioCaptureWriter, TakeFinishedRightAfterARolloverHasNoEmptyNextSegment)
{
    MinutesTakeFolder take;
    EventLog log;
    auto writer = minutesWriter(take.first, indexReserve + 8'000, false, log);
    Noise noise(3);
    // Blocks of 2,048 frames: each append mixes and writes exactly one span.
    bool closed = false;
    // The increment also runs after the pass that sets `closed`, so after the loop `blocks` equals
    // the number of blocks appended, including the one that filled the part.
    int blocks = 0;
    for (; blocks < 200 && !closed; ++blocks) {
        appendMono(*writer, noise.next(2'048), t0 + blocks * 2'048.0 / rate);
        waitForQueue(*writer);
        // A playable length above zero is the sign that segment 1 has been closed. The wait before
        // it matters, as the probe would otherwise race with the write.
        closed = AudioProbe::system()->playableDuration(take.first) > 0;
    }
    ASSERT_TRUE(closed) << "segment 1 never filled";
    // The full part is closed, yet no second file exists: the next segment is created only when
    // there is more audio to put in it.
    EXPECT_EQ(filesIn(take.folder), std::vector<fs::path>{take.first});
    EXPECT_DOUBLE_EQ(AudioProbe::system()->playableDuration(take.first), blocks * 2'048.0 / rate);

    // No part is open at this point. That has to count as success, unlike a recording that never
    // received audio, where finish() returns an error.
    const auto result = writer->finish();
    EXPECT_FALSE(result.writeError);
    EXPECT_EQ(filesIn(take.folder), std::vector<fs::path>{take.first});
    EXPECT_TRUE(log.snapshot().empty());
}

// The real encoder's file, noting the file's size after every write.
struct SizeNotingFile final : Writer::AudioFile {
    std::unique_ptr<Writer::AudioFile> inner;
    fs::path path;
    // Shared with the test, because the writer owns this object and the test needs the sizes after
    // the writer is done with it.
    std::shared_ptr<std::vector<std::int64_t>> sizes; // read after the writer's queue is done

    Writer::PCMFormat processingFormat() const override { return inner->processingFormat(); }
    std::int64_t framesPerPacket() const override { return inner->framesPerPacket(); }
    void write(std::span<const float* const> channels, std::int64_t frames) override
    {
        // The size is read after the inner write, so entry n is the size on disk once write n + 1
        // has returned. A write that throws adds no entry.
        inner->write(channels, frames);
        sizes->push_back(static_cast<std::int64_t>(fs::file_size(path)));
    }
    void close() override { inner->close(); }
};

// Without Minutes rollover a full file ends the recording. The input is much longer than the limit
// allows, so the stop must come from the writer and not from the end of the input.
TEST(AudioCaptureWriter, PlainRecordingStopsOnceAtTheLimitAndKeepsTheLastBuffer)
{
    TemporaryFolder temp{"pellomar-writer"};
    const fs::path file = temp.path() / "recording.m4a";
    EventLog log;
    auto sizes = std::make_shared<std::vector<std::int64_t>>();
    const auto opener = [sizes](const fs::path& url, const Writer::Format& format) {
        auto noting = std::make_unique<SizeNotingFile>();
        noting->inner = Writer::openDefaultPartFile(url, format);
        noting->path = url;
        noting->sizes = sizes;
        return noting;
    };
    constexpr std::int64_t maxBytes = indexReserve + 10'000;
    Writer writer(file, false, maxBytes, Writer::recordingFormat, opener, log.handler());
    // Checked before any append, so the mode is already right when the file is still without
    // audio.
    EXPECT_EQ(statOf(file).st_mode & 07777, 0600u) << "created private";

    // 12 s of noise, about 48 kB at 32 kbit/s; in blocks of 2,048 frames, each of which is mixed and written
    // as one span.
    Noise noise(4);
    constexpr int blocks = 140;
    for (int i = 0; i < blocks; ++i)
        appendMono(writer, noise.next(2'048), t0 + i * 2'048.0 / rate);
    const auto result = writer.finish();
    EXPECT_FALSE(result.writeError);
    EXPECT_TRUE(result.limitReached);
    EXPECT_EQ(log.snapshot(), std::vector{Writer::Event::sizeLimitReached}) << "reported once";

    // It stopped right after the write that crossed the limit, and nothing was written after it.
    const auto written = static_cast<std::int64_t>(sizes->size());
    // At least two writes are needed because the check below looks at the last but one. Fewer
    // writes than blocks proves that later audio was dropped.
    ASSERT_GE(written, 2);
    ASSERT_LT(written, blocks);
    EXPECT_GE(sizes->back(), Writer::payloadByteLimit(maxBytes, written * 2'048, 1'024));
    // After the last but one write the file was still under the limit for the frames it held then.
    // With the check above, this pins the stop to exactly one write, neither earlier nor later.
    EXPECT_LT((*sizes)[written - 2], Writer::payloadByteLimit(maxBytes, (written - 1) * 2'048, 1'024));
    EXPECT_DOUBLE_EQ(AudioProbe::system()->playableDuration(file), written * 2'048.0 / rate)
        << "the buffer that crossed the limit is in the file";
    EXPECT_LE(static_cast<std::int64_t>(fs::file_size(file)), maxBytes);
}

TEST(AudioCaptureWriter, FinishWithoutAudioFailsAndRepeatsItsResult)
{
    TemporaryFolder temp{"pellomar-writer"};
    const fs::path file = temp.path() / "recording.m4a";
    EventLog log;
    Writer writer(file, true, 50'000'000, Writer::recordingFormat, &Writer::openDefaultPartFile, log.handler());
    const auto first = writer.finish();
    ASSERT_TRUE(first.writeError);
    EXPECT_EQ(failureKind(first.writeError), Failure::Kind::writeFailed);
    EXPECT_FALSE(first.limitReached);

    // Audio appended after finish() must change nothing. The second result holds the very same
    // exception object, since comparing exception_ptr values compares identity and not message.
    appendMono(writer, Noise(5).next(4'800), t0);
    const auto second = writer.finish();
    EXPECT_EQ(second.writeError, first.writeError);
    EXPECT_FALSE(second.limitReached);
    EXPECT_TRUE(log.snapshot().empty()) << "a failed close at the end is a result, not an event";
}

TEST(AudioCaptureWriter, PlainRecordingOfCallAudioIsPlayableToTheFrame)
{
    TemporaryFolder temp{"pellomar-writer"};
    const fs::path file = temp.path() / "recording.m4a";
    EventLog log;
    auto writer = Writer::makeWriter(file, true, 50'000'000, log.handler());
    // Capture is asked for in two channels although the recording format is mono; the writer does
    // the mixing down.
    EXPECT_EQ(writer->capturePCMFormat(), (Writer::PCMFormat{24'000, 2}));
    Noise noise(6);
    // 3.5 s of microphone and 3 s of system audio starting 0.25 s late: the longer source sets the length.
    for (int i = 0; i < 350; ++i) {
        // The microphone covers 0 to 3.5 s. System audio runs from block 25 to block 324, which is
        // 0.25 to 3.25 s, so it is silent at both ends and must not shorten the file.
        appendMono(*writer, noise.next(240), t0 + i * 0.010);
        if (i >= 25 && i < 325)
            writer->appendSystemAudio(noise.next(240), noise.next(240), t0 + i * 0.010);
    }
    const auto result = writer->finish();
    EXPECT_FALSE(result.writeError);
    EXPECT_DOUBLE_EQ(AudioProbe::system()->playableDuration(file), 3.5);
}

// Covers too many channels, none, a zero sample rate and one that is not a number. Each must be
// refused in the constructor before the opener is called, so that no file is left behind.
TEST(AudioCaptureWriter, UnusableFormatsOpenNoFile)
{
    TemporaryFolder temp{"pellomar-writer"};
    const fs::path file = temp.path() / "recording.m4a";
    for (const Writer::Format format : {Writer::Format{24'000, 3, 32'000}, Writer::Format{24'000, 0, 32'000},
                                        Writer::Format{0, 1, 32'000}, Writer::Format{NAN, 1, 32'000}}) {
        SCOPED_TRACE(testing::Message() << format.sampleRate << " Hz, " << format.channels << " channels");
        bool opened = false;
        const auto opener = [&opened](const fs::path& url, const Writer::Format& f) {
            opened = true;
            return Writer::openDefaultPartFile(url, f);
        };
        try {
            Writer writer(file, false, 50'000'000, format, opener, {});
            ADD_FAILURE() << "accepted";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.kind(), Failure::Kind::storageUnavailable);
        }
        EXPECT_FALSE(opened);
        EXPECT_FALSE(fs::exists(file));
    }
}

TEST(AudioCaptureWriter, TheOpenersErrorPassesThrough)
{
    TemporaryFolder temp{"pellomar-writer"};
    ::symlink("/nonexistent-target", (temp.path() / "link.m4a").c_str());
    // One path has no parent folder and the other is a symbolic link whose target does not exist.
    // Both must surface as FileError; an exception of another type would escape the catch and fail
    // the test.
    for (const fs::path& file : {temp.path() / "missing" / "recording.m4a", temp.path() / "link.m4a"}) {
        SCOPED_TRACE(file.filename().string());
        try {
            Writer writer(file, false, 50'000'000, {});
            ADD_FAILURE() << "opened";
        } catch (const FileError&) {
        }
    }
    EXPECT_FALSE(fs::exists(temp.path() / "nonexistent-target"));
}

// A part file that keeps the samples it is given in memory, and can be told to fail.
struct MemoryFile final : Writer::AudioFile {
    // Kept apart from the file because the writer owns and may destroy the file, while the test
    // still needs the samples and the counter.
    struct Shared {
        std::mutex mutex;
        std::vector<std::vector<float>> channels;
        int writes = 0;
        int failWriteNumber = 0; // 1-based; 0 never fails
    };
    std::shared_ptr<Shared> shared;
    Writer::PCMFormat pcm;

    Writer::PCMFormat processingFormat() const override { return pcm; }
    std::int64_t framesPerPacket() const override { return 1'024; }
    void write(std::span<const float* const> data, std::int64_t frames) override
    {
        std::lock_guard lock(shared->mutex);
        // The failing write is counted but stores no samples, so `writes` is the number of
        // attempts.
        if (++shared->writes == shared->failWriteNumber)
            throw std::runtime_error("disk full");
        // Has an effect on the first write only, as long as the channel count stays the same;
        // later writes add to the samples already there.
        shared->channels.resize(data.size());
        for (std::size_t c = 0; c < data.size(); ++c)
            shared->channels[c].insert(shared->channels[c].end(), data[c], data[c] + frames);
    }
    void close() override {}
};

// Ignores the path and creates nothing on disk. The file takes its rate and channel count from the
// requested format, so the samples arrive in the layout the encoder would get.
Writer::OpenPartFile memoryOpener(const std::shared_ptr<MemoryFile::Shared>& shared)
{
    return [shared](const fs::path&, const Writer::Format& format) {
        auto file = std::make_unique<MemoryFile>();
        file->shared = shared;
        file->pcm = {format.sampleRate, format.channels};
        return file;
    };
}

TEST(AudioCaptureWriter, OneChannelMicrophoneBuffersCountAsBothChannels)
{
    TemporaryFolder temp{"pellomar-writer"};
    auto shared = std::make_shared<MemoryFile::Shared>();
    Writer writer(temp.path() / "r.m4a", false, 50'000'000, Writer::recordingFormat, memoryOpener(shared), {});
    const std::vector<float> samples(2'048, 0.5f);
    appendMono(writer, samples, t0);
    const std::vector<float> half(2'048, 0.25f);
    appendStereo(writer, half, std::vector<float>(2'048, 0.75f), t0 + 2'048.0 / rate);
    waitForQueue(writer);
    std::lock_guard lock(shared->mutex);
    ASSERT_EQ(shared->channels.size(), 1u);
    EXPECT_EQ(shared->channels[0], std::vector<float>(4'096, 0.5f));
}

// Sources are added per channel: 0.5 + 0.25 = 0.75 on the left and 0.25 - 0.5 = -0.25 on the
// right. These values are exact in binary, so plain equality works. 3,000 frames are not a
// multiple of 2,048, so finish() also has to write the remainder.
TEST(AudioCaptureWriter, StereoFilesGetBothChannelsUnmixed)
{
    TemporaryFolder temp{"pellomar-writer"};
    auto shared = std::make_shared<MemoryFile::Shared>();
    Writer writer(temp.path() / "r.m4a", true, 50'000'000, {24'000, 2, 64'000}, memoryOpener(shared), {});
    writer.appendSystemAudio(std::vector<float>(3'000, 0.25f), std::vector<float>(3'000, -0.5f), t0);
    appendStereo(writer, std::vector<float>(3'000, 0.5f), std::vector<float>(3'000, 0.25f), t0);
    writer.finish();
    std::lock_guard lock(shared->mutex);
    ASSERT_EQ(shared->channels.size(), 2u);
    EXPECT_EQ(shared->channels[0], std::vector<float>(3'000, 0.75f));
    EXPECT_EQ(shared->channels[1], std::vector<float>(3'000, -0.25f));
}

TEST(AudioCaptureWriter, AWriteFailureStopsTheWriterAndIsKeptForFinish)
{
    TemporaryFolder temp{"pellomar-writer"};
    auto shared = std::make_shared<MemoryFile::Shared>();
    // The first block is stored and the second fails, which leaves eight more blocks that must not
    // reach the file.
    shared->failWriteNumber = 2;
    EventLog log;
    Writer writer(temp.path() / "r.m4a", false, 50'000'000, Writer::recordingFormat, memoryOpener(shared),
                  log.handler());
    Noise noise(7);
    for (int i = 0; i < 10; ++i)
        appendMono(writer, noise.next(2'048), t0 + i * 2'048.0 / rate);
    const auto result = writer.finish();
    EXPECT_EQ(log.snapshot(), std::vector{Writer::Event::writeFailed});
    EXPECT_EQ(shared->writes, 2) << "nothing written after the failure";
    ASSERT_TRUE(result.writeError);
    try {
        std::rethrow_exception(result.writeError);
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "disk full") << "the write's own error, not the failed close after it";
    }
    EXPECT_FALSE(result.limitReached);
}

TEST(AudioCaptureWriter, AMinutesPartLargerThanTheLimitFailsTheTake)
{
    MinutesTakeFolder take;
    EventLog log;
    // With 300 bytes the payload limit comes out as 0, so the first write already fills the part,
    // and the closed file is larger than the whole limit allows.
    auto writer = minutesWriter(take.first, 300, false, log); // below the index reserve: every write is full
    Noise noise(8);
    for (int i = 0; i < 5; ++i)
        appendMono(*writer, noise.next(2'048), t0 + i * 2'048.0 / rate);
    waitForQueue(*writer);
    EXPECT_EQ(log.snapshot(), std::vector{Writer::Event::writeFailed});
    EXPECT_EQ(filesIn(take.folder), std::vector<fs::path>{take.first}) << "no further segment";
    const auto result = writer->finish();
    ASSERT_TRUE(result.writeError);
    EXPECT_EQ(failureKind(result.writeError), Failure::Kind::writeFailed);
    // finish() returns the stored error without reporting it a second time.
    EXPECT_EQ(log.snapshot().size(), 1u);
}

TEST(AudioCaptureWriter, ASegmentThatCannotBeOpenedIsRemovedAgain)
{
    MinutesTakeFolder take;
    EventLog log;
    // Incremented by the opener, which the writer calls on its queue for segment 2. The test reads
    // it only after waitForQueue() has run there.
    int opens = 0;
    const auto opener = [&opens](const fs::path& url, const Writer::Format& format) {
        // The first open is segment 1 in the constructor; the second comes with the first audio
        // after segment 1 is full.
        if (++opens == 2)
            throw Failure(Failure::Kind::storageUnavailable);
        return Writer::openDefaultPartFile(url, format);
    };
    Writer writer(take.first, false, indexReserve + 4'000, Writer::recordingFormat, opener, log.handler());
    writer.enableMinutesRollover();
    Noise noise(9);
    // The payload of 4,000 bytes fills after about a second, or some 12 blocks. The cap of 100
    // only keeps the loop finite if no event ever comes.
    for (int i = 0; i < 100 && log.snapshot().empty(); ++i) {
        appendMono(writer, noise.next(2'048), t0 + i * 2'048.0 / rate);
        waitForQueue(writer);
    }
    EXPECT_EQ(log.snapshot(), std::vector{Writer::Event::writeFailed});
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(filesIn(take.folder), std::vector<fs::path>{take.first}) << "segment 2 was reserved, then removed";
    const auto result = writer.finish();
    EXPECT_EQ(failureKind(result.writeError), Failure::Kind::storageUnavailable);
    EXPECT_GT(AudioProbe::system()->playableDuration(take.first), 0) << "segment 1 stays whole";
}

TEST(AudioCaptureWriter, PayloadByteLimit)
{
    struct Case {
        std::int64_t maxBytes, frames, framesPerPacket, expected;
    };
    // The expected value is the limit minus the reserve minus 8 bytes for each packet begun, and
    // never below 0. 1,025 frames at 1,024 per packet begin two packets, so 16 bytes go; at 2,048
    // per packet it is one, so 8. A packet size of 0 or less counts as 1,024. With 10 bytes above
    // the reserve, two packets would leave -6, which becomes 0.
    const std::vector<Case> cases{
        {50'000'000, 0, 1'024, 50'000'000 - 524'288},
        {50'000'000, 1, 1'024, 50'000'000 - 524'288 - 8},
        {50'000'000, 1'024, 1'024, 50'000'000 - 524'288 - 8},
        {50'000'000, 1'025, 1'024, 50'000'000 - 524'288 - 16},
        {50'000'000, 1'025, 0, 50'000'000 - 524'288 - 16},
        {50'000'000, 1'025, -3, 50'000'000 - 524'288 - 16},
        {50'000'000, 1'025, 2'048, 50'000'000 - 524'288 - 8},
        {524'287, 0, 1'024, 0},
        {524'288 + 10, 2'048, 1'024, 0},
        {524'288 + 17, 2'048, 1'024, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.maxBytes << " bytes, " << c.frames << " frames, " << c.framesPerPacket);
        EXPECT_EQ(Writer::payloadByteLimit(c.maxBytes, c.frames, c.framesPerPacket), c.expected);
    }
}

// The shell looks the program up on the PATH, and a status of 0 means it was found. The tests that
// need it are skipped otherwise.
bool haveFFprobe()
{
    return std::system("command -v ffprobe >/dev/null 2>&1") == 0;
}

// ffprobe's key=value lines about a file; its exit status in `status`.
std::string ffprobe(const fs::path& file, int& status)
{
    // Error output is merged into the normal output, so a failed check can print what ffprobe
    // complained about.
    const std::string command = "ffprobe -v error -select_streams a:0 -show_entries "
                                "format=format_name,start_time,duration:stream=codec_name,profile,sample_rate,channels,bit_rate "
                                "-of default=noprint_wrappers=1 '" + file.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        status = -1;
        return {};
    }
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    // This is the wait status of the shell, not a bare exit code; 0 still means a normal exit with
    // code 0. It stays -1 if the pipe could not be opened.
    status = ::pclose(pipe);
    return output;
}

// FFmpeg's own reader, run as a separate program, sees what the page and the server are promised.
TEST(AudioCaptureWriter, FilesAreAacLcMono24kHz32kbitInMpeg4)
{
    if (!haveFFprobe())
        GTEST_SKIP() << "ffprobe is not installed";
    TemporaryFolder temp{"pellomar-writer"};
    const fs::path file = temp.path() / "recording.m4a";
    auto writer = Writer::makeWriter(file, true, 50'000'000, {});
    Noise noise(10);
    for (int i = 0; i < 1'000; ++i) { // 10 s of call audio
        appendMono(*writer, noise.next(240), t0 + i * 0.010);
        writer->appendSystemAudio(noise.next(240), noise.next(240), t0 + i * 0.010);
    }
    ASSERT_FALSE(writer->finish().writeError);

    int status = 0;
    const std::string output = ffprobe(file, status);
    ASSERT_EQ(status, 0) << output;

    // Returns the text between `key=` and the end of that line, so "sample_rate=24000" gives
    // "24000". The command asks for each key from just one section, so the first match is the
    // right one. A missing key gives an empty string, on which std::stod throws and fails the
    // test.
    const auto value = [&output](const std::string& key) {
        const auto at = output.find(key + "=");
        if (at == std::string::npos)
            return std::string();
        const auto start = at + key.size() + 1;
        return output.substr(start, output.find('\n', start) - start);
    };
    EXPECT_EQ(value("codec_name"), "aac") << output;
    EXPECT_EQ(value("profile"), "LC");
    EXPECT_EQ(value("sample_rate"), "24000");
    EXPECT_EQ(value("channels"), "1");
    EXPECT_NE(value("format_name").find("mp4"), std::string::npos);
    // Presented from 0: the fragments' edit list starts the track after the encoder's priming.
    EXPECT_NEAR(std::stod(value("start_time")) + std::stod(value("duration")), 10.0, 0.001);
    EXPECT_NEAR(std::stod(value("bit_rate")), 32'000, 3'200);
    // Bytes times 8 over 10 s. The tolerance accepts files of 35,000 to 45,000 bytes, so the
    // container's own data must stay small next to the audio.
    const double overall = static_cast<double>(fs::file_size(file)) * 8 / 10.0;
    EXPECT_NEAR(overall, 32'000, 4'000) << "the whole file, container included";
}

// One corrupt capture block in the middle of a call: the part goes on and stays whole.
TEST(AudioCaptureWriter, ANaNBlockInTheMiddleOfAPartLosesNothing)
{
    if (!haveFFprobe())
        GTEST_SKIP() << "ffprobe is not installed";
    TemporaryFolder temp{"pellomar-writer"};
    const fs::path file = temp.path() / "recording.m4a";
    EventLog log;
    auto writer = Writer::makeWriter(file, true, 50'000'000, log.handler());
    Noise noise(11);
    const float inf = std::numeric_limits<float>::infinity();
    for (int i = 0; i < 200; ++i) { // 2 s
        std::vector<float> microphone = noise.next(240);
        std::vector<float> system = noise.next(240);
        // Block 100 starts at 1.00 s. The microphone is half NaN and half +infinity, the system
        // audio all -infinity. Adding +infinity and -infinity gives NaN, so a plain sum would be
        // NaN throughout the block.
        if (i == 100) {
            microphone.assign(240, std::numeric_limits<float>::quiet_NaN());
            std::fill(microphone.begin() + 120, microphone.end(), inf);
            system.assign(240, -inf);
        }
        appendMono(*writer, microphone, t0 + i * 0.010);
        writer->appendSystemAudio(system, system, t0 + i * 0.010);
    }
    EXPECT_FALSE(writer->finish().writeError);
    EXPECT_TRUE(log.snapshot().empty());
    int status = 0;
    const std::string output = ffprobe(file, status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("codec_name=aac"), std::string::npos) << output;
    // Exactly 2.0 s means that the bad block still takes up its 10 ms. Dropping its 240 frames
    // would give 1.99 s.
    EXPECT_DOUBLE_EQ(AudioProbe::system()->playableDuration(file), 2.0);
}

} // namespace
} // namespace pellomar
