#pragma once

// Turns the captured audio of one recording into AAC files. The captures hand copies of their blocks to the
// writer's own serial queue, where an AudioTimelineMixer places and mixes them and the mixed mono signal is
// encoded into the current part file. After every write the part's size is tested against the byte limit: a
// plain recording then stops accepting audio and reports it; a Minutes take closes the part and goes on in the
// next segment file of its folder, reserved through the take store.
//
// Appends may come from any thread and never wait for encoding. enableMinutesRollover() and finish() run
// synchronously on the queue; finishOnQueue() is finish() as a wait. Events are delivered on the queue; their
// handler must not call back into the writer synchronously.

#include "base/async/SerialQueue.h"
#include "base/async/Task.h"
#include "recorder/AudioTimelineMixer.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace pellomar {

class AudioCaptureWriter {
public:
    // The encoding of every part: sample rate, channels of the file, bit rate.
    struct Format {
        double sampleRate = 24'000;
        std::uint32_t channels = 1;
        int bitRate = 32'000;
        bool operator==(const Format&) const = default;
    };
    static constexpr Format recordingFormat{24'000, 1, 32'000};

    // 32-bit float, non-interleaved samples at a rate, in a number of channels.
    struct PCMFormat {
        double sampleRate = 0;
        std::uint32_t channels = 0;
        bool operator==(const PCMFormat&) const = default;
    };

    // One capture buffer in capturePCMFormat(): a pointer per channel (null: no float data) to frameLength
    // samples each. Only read during the append call.
    struct PCMBufferView {
        std::span<const float* const> channelData;
        std::uint32_t frameLength = 0;
    };

    enum class Event {
        sizeLimitReached, // a plain recording reached the byte limit and stopped accepting audio
        writeFailed,      // encoding, a file operation or a part check failed; the writer stopped accepting audio
    };

    struct FinishResult {
        std::exception_ptr writeError; // the writer's stored write error, if any
        bool limitReached = false;     // a plain recording reached the byte limit
    };

    // Counters of one part file.
    struct PartWrites {
        int buffers = 0;
        std::int64_t frames = 0;
        bool operator==(const PartWrites&) const = default;
    };

    // One part file open for writing.
    class AudioFile {
    public:
        virtual ~AudioFile() = default;
        // The format in which write() takes its samples (the file's sample rate and channels).
        virtual PCMFormat processingFormat() const = 0;
        // Sample frames per encoded packet.
        virtual std::int64_t framesPerPacket() const = 0;
        // One pointer per channel of processingFormat(); throws on failure.
        virtual void write(std::span<const float* const> channels, std::int64_t frames) = 0;
        // Finishes the file; throws when it cannot be completed. Dropping a file without closing it abandons it.
        virtual void close() = 0;
    };

    using OpenPartFile = std::function<std::unique_ptr<AudioFile>(const std::filesystem::path&, const Format&)>;
    using EventHandler = std::function<void(Event)>;
    // The recorder's writer factory: (file, mix system audio, byte limit, event handler).
    using Factory = std::function<std::shared_ptr<AudioCaptureWriter>(const std::filesystem::path&, bool,
                                                                      std::int64_t, EventHandler)>;

    // Opens the first part with `openPartFile` (its error passes through unchanged); a channel count other
    // than 1 or 2 or an unusable sample rate throws CallRecorder::Failure storageUnavailable before anything
    // is opened. The first file's permissions are left as the opener made them.
    AudioCaptureWriter(std::filesystem::path fileURL, bool mixSystemAudio, std::int64_t maxBytes, Format format,
                       OpenPartFile openPartFile, EventHandler onEvent);
    // The recording format and the default opener.
    AudioCaptureWriter(std::filesystem::path fileURL, bool mixSystemAudio, std::int64_t maxBytes,
                       EventHandler onEvent);
    // Whatever is still queued runs first; an open part is abandoned, not closed.
    ~AudioCaptureWriter();
    AudioCaptureWriter(const AudioCaptureWriter&) = delete;
    AudioCaptureWriter& operator=(const AudioCaptureWriter&) = delete;

    // The default factory: the recording format and the default opener.
    static std::shared_ptr<AudioCaptureWriter> makeWriter(const std::filesystem::path& fileURL, bool mixSystemAudio,
                                                          std::int64_t maxBytes, EventHandler onEvent);
    // Opens a file with the AAC encoder of the platform layer.
    static std::unique_ptr<AudioFile> openDefaultPartFile(const std::filesystem::path& fileURL, const Format& format);

    // The format both captures deliver in: float, non-interleaved, the recording's rate, 2 channels.
    const PCMFormat& capturePCMFormat() const noexcept { return capturePCMFormat_; }
    const Format& format() const noexcept { return format_; }
    std::int64_t maxBytes() const noexcept { return maxBytes_; }

    // Copies channel 0 as left and channel 1 as right (left again for a one-channel buffer) and queues them.
    // A buffer without float data or without frames is ignored. Any thread.
    void appendMicrophone(const PCMBufferView& buffer, double timestampSeconds);
    // Queues a copy; ignored when left is empty or the lengths differ. Any thread.
    void appendSystemAudio(std::span<const float> left, std::span<const float> right, double timestampSeconds);

    // From now on the byte limit closes the part and the next write goes into a new segment file.
    void enableMinutesRollover();
    // The first call flushes what the mixer holds (unless audio is no longer accepted) and closes the open
    // part; every call returns the same result. Later appends do nothing.
    FinishResult finish();
    // finish() run on the writer's own queue, which is all that it waits for: the caller's context goes on
    // meanwhile and no worker is held, however many blocking workers other work holds. The writer must outlive
    // the wait.
    Task<FinishResult> finishOnQueue();

    // The size at which a part counts as full: maxBytes less 524,288 bytes and 8 bytes for every packet
    // written (a partial packet counts), never below 0. A framesPerPacket of 0 or less counts 1,024.
    static std::int64_t payloadByteLimit(std::int64_t maxBytes, std::int64_t framesWritten,
                                         std::int64_t framesPerPacket);

private:
    struct Core;
    // A copied capture block on its way to the queue.
    struct Block {
        bool microphone = true;
        std::vector<float> left;
        std::vector<float> right;
        double timestampSeconds = 0;
    };
    // Blocks appended since the queue last took them. The queue is woken once they hold a mix chunk per mixed
    // source (the mixer writes nothing before), not once per block; one posted work takes them all, in order.
    // Every synchronous call on the queue, and the writer's end, takes what is left first.
    struct Inbox {
        std::mutex mutex;
        std::vector<Block> blocks;
        std::int64_t frames = 0; // in `blocks`
        bool scheduled = false;  // a work that will take the blocks is posted and has not started
        SerialQueue::Check queue; // the writer's, set before anything is posted

        // On the queue: hands the blocks to the mixer, in the order they came.
        void deliver(Core& core);
    };

    void enqueue(Block block);
    // Runs `work` on the queue and waits for it; inline when already there.
    void runOnQueue(const std::function<void()>& work);

    const PCMFormat capturePCMFormat_;
    const Format format_;
    const std::int64_t maxBytes_;
    // Everything the queue touches; queued work holds it, so it outlives the writer if it must.
    std::shared_ptr<Core> core_;
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    std::int64_t wakeFrames_ = 0; // what the inbox holds before the queue is woken
    std::unique_ptr<SerialQueue> queue_;
};

} // namespace pellomar
