/*
 * Takes capture blocks from any thread through a mutex-guarded inbox and turns them into encoded
 * part files on one serial queue. A block goes from enqueue() to Inbox::deliver(), then through
 * Core::append() and drain() into writeFrames(), which encodes a span and decides whether the part
 * is full. closePart() and openNextPart() swap files between two writes. A failure on that path
 * ends in Core::fail(), which keeps the exception for finish() and stops further audio. The core
 * needs no lock, because after construction it is only touched on the queue.
 */
#include "recorder/AudioCaptureWriter.h"

#include "base/PrivateFiles.h"
#include "base/async/Blocking.h"
#include "platform/AacFileEncoder.h"
#include "platform/AudioProbe.h"
#include "stores/MinutesRecordingStore.h"
#include "vocabulary/CallRecorderRecords.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace pellomar {
namespace {

using Failure = CallRecorderRecords::Failure;

constexpr const char* queueLabel = "app.pellomar.mac.audio-writer";
constexpr std::int64_t indexReserveBytes = 524'288;
constexpr std::int64_t indexBytesPerPacket = 8;
constexpr std::int64_t fallbackFramesPerPacket = 1'024;

// Validates the file's format, yet returns two channels even for a mono file, since the captures
// deliver left and right and the reduction to mono comes later, in drain(). It runs in the
// constructor's initializer list, so a bad format throws before any file is opened.
AudioCaptureWriter::PCMFormat captureFormatFor(const AudioCaptureWriter::Format& format)
{
    const double rate = format.sampleRate;
    // NaN would pass both range tests, as its comparisons are false, hence the separate finite
    // test. The upper bound also keeps the constructor's conversions from seconds to frames well
    // inside 64 bits.
    if ((format.channels != 1 && format.channels != 2) || !std::isfinite(rate) || rate < 1 || rate > 1e6)
        throw Failure(Failure::Kind::storageUnavailable);
    return {rate, 2};
}

// The platform encoder as a part file.
class EncoderPartFile final : public AudioCaptureWriter::AudioFile {
public:
    explicit EncoderPartFile(std::unique_ptr<AacFileEncoder> encoder) : encoder_(std::move(encoder)) {}

    AudioCaptureWriter::PCMFormat processingFormat() const override
    {
        return {encoder_->sampleRate(), encoder_->channels()};
    }
    std::int64_t framesPerPacket() const override { return encoder_->framesPerPacket(); }
    void write(std::span<const float* const> channels, std::int64_t frames) override
    {
        encoder_->write(channels, frames);
    }
    void close() override { encoder_->close(); }

private:
    std::unique_ptr<AacFileEncoder> encoder_;
};

} // namespace

// The writer's state. Everything but the constants is touched on the queue only.
struct AudioCaptureWriter::Core {
    Core(std::filesystem::path url, const Format& format, std::int64_t maxBytes, OpenPartFile opener,
         EventHandler handler, AudioTimelineMixer timeline)
        : format(format), maxBytes(maxBytes), openPartFile(std::move(opener)), onEvent(std::move(handler)),
          fileURL(std::move(url)), mixer(std::move(timeline))
    {
    }

    const Format format;
    const std::int64_t maxBytes;
    const OpenPartFile openPartFile;
    const EventHandler onEvent;

    std::filesystem::path fileURL; // the part being written: the given file, later the latest segment
    PCMFormat filePCMFormat;
    std::int64_t framesPerPacket = 0;
    std::unique_ptr<AudioFile> audioFile; // none after a part was closed, until the next write
    AudioTimelineMixer mixer;
    bool finished = false;
    // Set by a full plain recording, by a failure and by finish(), and never cleared: from then on
    // append() drops blocks and drain() writes nothing.
    bool stoppedAccepting = false;
    bool limitReached = false;
    std::exception_ptr writeError;
    bool rollMinutes = false;
    // Besides keeping the counters, its length gives the number of the next segment.
    std::vector<PartWrites> closedParts;
    // Counts since the last closePart(). Its frames feed the byte limit, so it must start from
    // zero with each part.
    PartWrites currentPart;

    void append(bool microphone, const std::vector<float>& left, const std::vector<float>& right, double seconds)
    {
        if (finished || stoppedAccepting)
            return;
        try {
            if (microphone)
                mixer.appendMicrophone(left, right, seconds);
            else
                mixer.appendSystem(left, right, seconds);
        } catch (...) {
            fail(std::current_exception()); // out of memory: nothing else throws there
            return;
        }
        // Unflushed, so the mixer may hold audio back; finish() fetches that with a flushing
        // drain.
        drain(false);
    }

    void drain(bool flushing)
    {
        const bool mono = filePCMFormat.channels == 1;
        // Tested before every span, because writeFrames() can stop the writer through the size
        // limit or a failure in the middle of the loop.
        while (!stoppedAccepting) {
            AudioTimelineMixer::Span span;
            try {
                span = mixer.drain(flushing, AudioTimelineMixer::defaultMaxDrainFrames, mono);
            } catch (...) {
                fail(std::current_exception());
                return;
            }
            if (span.empty())
                return;
            writeFrames(span);
        }
    }

    void writeFrames(const AudioTimelineMixer::Span& span)
    {
        const auto n = static_cast<std::int64_t>(span.left.size());
        if (n == 0)
            return;
        const bool stereo = filePCMFormat.channels == 2;
        if (stereo && span.right.size() != span.left.size())
            return; // no usable buffer for this span
        try {
            // The next segment is opened by the first write that needs it, not when the previous
            // part closes, so a take that ends right at a rollover leaves no empty segment behind.
            if (!audioFile)
                openNextPart();
            if (!audioFile)
                throw Failure(Failure::Kind::writeFailed);
            // For a mono file the second pointer is null, and the span of length 1 keeps it out of
            // the encoder's view.
            const float* channels[2] = {span.left.data(), stereo ? span.right.data() : nullptr};
            audioFile->write(std::span<const float* const>(channels, stereo ? 2 : 1), n);
        } catch (...) {
            fail(std::current_exception());
            return;
        }
        // Counted only after the write succeeded, so the limit below is worked out from frames the
        // file really took.
        currentPart.buffers += 1;
        currentPart.frames += n;

        std::optional<std::int64_t> size;
        try {
            size = static_cast<std::int64_t>(statAt(AT_FDCWD, fileURL.string()).size);
        } catch (const FileError&) {
            return; // an unreadable size skips the test
        }
        // The threshold lies below maxBytes because closing may still add to the file, and
        // closePart() refuses a rolled part that ends up larger than maxBytes.
        if (*size < payloadByteLimit(maxBytes, currentPart.frames, framesPerPacket))
            return;
        if (rollMinutes) {
            try {
                closePart();
            } catch (...) {
                fail(std::current_exception());
            }
            // Either the part is closed and the next write opens a segment, or fail() has stopped
            // the writer.
            return;
        }
        // The file stays open here; finish() closes it later. Both flags are set before the
        // handler hears of the limit.
        stoppedAccepting = true;
        limitReached = true;
        report(Event::sizeLimitReached);
    }

    void closePart()
    {
        // Moved out of the member first, so even when close() or a check below throws, finish()
        // does not close the same file twice.
        std::unique_ptr<AudioFile> file = std::move(audioFile);
        if (file)
            file->close();
        // Read back as the stores will: a part that holds no playable audio is a failed write.
        if (!(AudioProbe::system()->playableDuration(fileURL) > 0))
            throw Failure(Failure::Kind::writeFailed);
        if (rollMinutes) {
            std::optional<FileStatus> status;
            try {
                status = statAt(AT_FDCWD, fileURL.string());
            } catch (const FileError&) {
                throw Failure(Failure::Kind::writeFailed);
            }
            // A negative maxBytes is raised to 0 before the cast; as an unsigned number, -1 would
            // become the largest value and let any size through.
            if (status->size > static_cast<std::uint64_t>(std::max<std::int64_t>(maxBytes, 0)))
                throw Failure(Failure::Kind::writeFailed);
        }
        // Reached only when every check passed, so a part that failed is not counted and does not
        // advance the segment number.
        closedParts.push_back(currentPart);
        currentPart = {};
    }

    void openNextPart()
    {
        // The constructor opens the first part, so a missing file is only legitimate in a Minutes
        // take that has already closed one.
        if (!rollMinutes || closedParts.empty())
            throw Failure(Failure::Kind::writeFailed);
        // With one part closed the new segment is number 2; the given file counts as the first.
        const auto number = static_cast<std::int64_t>(closedParts.size()) + 1;
        // Outside the try block: if the reservation throws, there is no file of ours to remove.
        const std::filesystem::path url = MinutesRecordingStore::reserveSegment(number, fileURL.parent_path());
        try {
            std::unique_ptr<AudioFile> file = openPartFile(url, format);
            if (!file)
                throw Failure(Failure::Kind::writeFailed);
            // Segments are limited to their owner whatever mode the opener used.
            if (::chmod(url.c_str(), 0600) != 0)
                throw Failure(Failure::Kind::storageUnavailable);
            // The file and its path change together, after everything that can fail, because the
            // size test and closePart() look at fileURL.
            audioFile = std::move(file);
            fileURL = url;
        } catch (...) {
            audioFile.reset();
            ::unlink(url.c_str()); // a failed removal changes nothing about the error
            throw;
        }
    }

    // Called from within a catch block with the current exception. The error is stored and the
    // writer stopped before the event goes out.
    void fail(std::exception_ptr error)
    {
        writeError = std::move(error);
        stoppedAccepting = true;
        report(Event::writeFailed);
    }

    void report(Event event) const
    {
        if (!onEvent)
            return;
        try {
            onEvent(event);
        } catch (...) {
            // The handler only records a reason; nothing it throws may end the queue's thread.
        }
    }
};

AudioCaptureWriter::AudioCaptureWriter(std::filesystem::path fileURL, bool mixSystemAudio, std::int64_t maxBytes,
                                       Format format, OpenPartFile openPartFile, EventHandler onEvent)
    : capturePCMFormat_(captureFormatFor(format)), format_(format), maxBytes_(maxBytes)
{
    const double rate = format.sampleRate;
    // Seconds become whole frames: at 24,000 Hz, 0.2 s is 4,800 frames, 0.01 s is 240 and 10 s is
    // 240,000.
    AudioTimelineMixer mixer(rate, mixSystemAudio, static_cast<std::int64_t>(0.2 * rate),
                             AudioTimelineMixer::defaultMixChunkFrames, static_cast<std::int64_t>(0.01 * rate),
                             static_cast<std::int64_t>(10 * rate));
    if (!openPartFile)
        openPartFile = &AudioCaptureWriter::openDefaultPartFile;
    core_ = std::make_shared<Core>(std::move(fileURL), format, maxBytes, std::move(openPartFile), std::move(onEvent),
                                   std::move(mixer));
    // Runs on the constructing thread, before the queue exists, so the core can be set up here
    // without posting.
    core_->audioFile = core_->openPartFile(core_->fileURL, format);
    if (!core_->audioFile)
        throw Failure(Failure::Kind::storageUnavailable);
    // Taken from the opened file rather than from the requested format: its channel count decides
    // between mono and stereo in drain() and writeFrames().
    core_->filePCMFormat = core_->audioFile->processingFormat();
    core_->framesPerPacket = core_->audioFile->framesPerPacket();
    // The inbox counts the frames of both sources in one sum, so the threshold doubles when system
    // audio is mixed in.
    wakeFrames_ = static_cast<std::int64_t>(AudioTimelineMixer::defaultMixChunkFrames) * (mixSystemAudio ? 2 : 1);
    queue_ = std::make_unique<SerialQueue>(queueLabel);
    inbox_->queue = queue_->check();
}

AudioCaptureWriter::AudioCaptureWriter(std::filesystem::path fileURL, bool mixSystemAudio, std::int64_t maxBytes,
                                       EventHandler onEvent)
    : AudioCaptureWriter(std::move(fileURL), mixSystemAudio, maxBytes, recordingFormat,
                         &AudioCaptureWriter::openDefaultPartFile, std::move(onEvent))
{
}

AudioCaptureWriter::~AudioCaptureWriter()
{
    // Blocks below the wake threshold have no work posted for them; without this last delivery
    // they would never reach the mixer.
    queue_->post([core = core_, inbox = inbox_] { inbox->deliver(*core); });
    queue_.reset(); // runs what is queued; the core goes with the last work that holds it
}

std::shared_ptr<AudioCaptureWriter> AudioCaptureWriter::makeWriter(const std::filesystem::path& fileURL,
                                                                   bool mixSystemAudio, std::int64_t maxBytes,
                                                                   EventHandler onEvent)
{
    return std::make_shared<AudioCaptureWriter>(fileURL, mixSystemAudio, maxBytes, std::move(onEvent));
}

std::unique_ptr<AudioCaptureWriter::AudioFile> AudioCaptureWriter::openDefaultPartFile(
    const std::filesystem::path& fileURL, const Format& format)
{
    return std::make_unique<EncoderPartFile>(
        AacFileEncoder::open(fileURL, {format.sampleRate, format.channels, format.bitRate}));
}

void AudioCaptureWriter::appendMicrophone(const PCMBufferView& buffer, double timestampSeconds)
{
    if (buffer.frameLength == 0 || buffer.channelData.empty() || buffer.channelData[0] == nullptr)
        return;
    const float* first = buffer.channelData[0];
    std::vector<float> left(first, first + buffer.frameLength);
    std::vector<float> right;
    if (buffer.channelData.size() >= 2 && buffer.channelData[1] != nullptr)
        right.assign(buffer.channelData[1], buffer.channelData[1] + buffer.frameLength);
    else
        right = left;
    enqueue({true, std::move(left), std::move(right), timestampSeconds});
}

void AudioCaptureWriter::appendSystemAudio(std::span<const float> left, std::span<const float> right,
                                           double timestampSeconds)
{
    if (left.empty() || left.size() != right.size())
        return;
    enqueue({false, std::vector<float>(left.begin(), left.end()), std::vector<float>(right.begin(), right.end()),
             timestampSeconds});
}

void AudioCaptureWriter::enqueue(Block block)
{
    {
        std::lock_guard lock(inbox_->mutex);
        // Left alone is counted, since both append methods queue sides of equal length.
        inbox_->frames += static_cast<std::int64_t>(block.left.size());
        inbox_->blocks.push_back(std::move(block));
        // With a threshold of 1,000 and blocks of 400 frames, the first two return here and the
        // third, at 1,200, posts the work. A fourth that arrives before the work starts returns
        // too and is taken along.
        if (inbox_->scheduled || inbox_->frames < wakeFrames_)
            return; // the work already posted, or the next one, takes this block too
        inbox_->scheduled = true;
    }
    // Posted after the mutex is released, so the queue's thread does not run into a lock still
    // held here.
    queue_->post([core = core_, inbox = inbox_] { inbox->deliver(*core); });
}

void AudioCaptureWriter::Inbox::deliver(Core& core)
{
    queue.requireCurrent();
    std::vector<Block> taken;
    {
        std::lock_guard lock(mutex);
        // Only the swap happens under the lock; mixing and encoding follow outside it, so a
        // capture thread is never held up by them.
        taken.swap(blocks);
        frames = 0;
        // Cleared in the same locked section as the swap, so a later block can post again. After a
        // synchronous delivery an earlier posted work may still run; it takes whatever is there,
        // perhaps nothing.
        scheduled = false;
    }
    for (const Block& b : taken)
        core.append(b.microphone, b.left, b.right, b.timestampSeconds);
}

void AudioCaptureWriter::enableMinutesRollover()
{
    // Blocks appended earlier are delivered first and still fall under the plain limit. A writer
    // that has already stopped does not start again.
    runOnQueue([this] { core_->rollMinutes = true; });
}

AudioCaptureWriter::FinishResult AudioCaptureWriter::finish()
{
    FinishResult result;
    runOnQueue([this, &result] {
        Core& core = *core_;
        if (!core.finished) {
            // Must come before stoppedAccepting is set, or the drain loop would end at once and
            // the held audio would be lost.
            core.drain(true); // nothing once audio is no longer accepted
            core.finished = true;
            core.stoppedAccepting = true;
            // No file is open when the last write ended in a rollover; that part is already closed
            // and checked.
            if (core.audioFile) {
                try {
                    core.closePart();
                } catch (...) {
                    // An earlier write error is the cause and is kept; a close that fails after it
                    // does not replace it.
                    if (!core.writeError)
                        core.writeError = std::current_exception();
                }
            }
        }
        result = {core.writeError, core.limitReached};
    });
    return result;
}

Task<AudioCaptureWriter::FinishResult> AudioCaptureWriter::finishOnQueue()
{
    // Already on the queue when it runs, finish() takes the inline branch of runOnQueue() instead
    // of waiting for itself.
    std::function<FinishResult()> finishing = [this] { return finish(); };
    Task<FinishResult> running = runOn(*queue_, std::move(finishing));
    co_return co_await std::move(running);
}

std::int64_t AudioCaptureWriter::payloadByteLimit(std::int64_t maxBytes, std::int64_t framesWritten,
                                                  std::int64_t framesPerPacket)
{
    const std::int64_t p = framesPerPacket > 0 ? framesPerPacket : fallbackFramesPerPacket;
    // Rounds up: 2,500 frames at 1,024 per packet give 3,523 / 1,024 = 3 packets. With maxBytes at
    // 10,000,000 the limit is then 10,000,000 - 524,288 - 24 = 9,475,688.
    const std::int64_t packets = (framesWritten + p - 1) / p;
    // When maxBytes does not exceed the reserve the result is 0, and a part counts as full after
    // its first write.
    return std::max<std::int64_t>(0, maxBytes - indexReserveBytes - indexBytesPerPacket * packets);
}

void AudioCaptureWriter::runOnQueue(const std::function<void()>& work)
{
    // Posting and then waiting on the queue's own thread would block forever, as the posted work
    // could not start.
    if (queue_->isCurrent()) {
        inbox_->deliver(*core_);
        work();
        return;
    }
    std::promise<void> done;
    // Capturing the caller's locals by reference works because get() below does not return before
    // the promise is set.
    queue_->post([this, &work, &done] {
        try {
            inbox_->deliver(*core_);
            work();
            done.set_value();
        } catch (...) {
            // Carries the exception to the caller, where get() rethrows it, instead of letting it
            // escape on the queue's thread.
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

} // namespace pellomar
