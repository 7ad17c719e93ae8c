#include "platform/AudioProbe.h"

#include "base/PrivateFiles.h"
#include "platform/FFmpegSupport.h"

extern "C" {
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>

namespace pellomar {
namespace {

// libavformat reads through these callbacks from our own descriptor with positioned reads, so a path is never
// opened twice and the caller's descriptor offset stays where it was.
struct FdSource {
    int fd = -1;
    std::int64_t position = 0;
};

int readFromFd(void* opaque, std::uint8_t* buffer, int size)
{
    auto* source = static_cast<FdSource*>(opaque);
    ssize_t count;
    do {
        count = ::pread(source->fd, buffer, static_cast<std::size_t>(size), source->position);
    } while (count < 0 && errno == EINTR);
    if (count < 0)
        return AVERROR(errno);
    if (count == 0)
        return AVERROR_EOF;
    source->position += count;
    return static_cast<int>(count);
}

std::int64_t seekFd(void* opaque, std::int64_t offset, int whence)
{
    auto* source = static_cast<FdSource*>(opaque);
    return ffmpeg::seekFd(source->fd, source->position, offset, whence);
}

// Owns everything one measurement opens.
class Measurement {
public:
    explicit Measurement(int fd) : source_{fd, 0} {}
    Measurement(const Measurement&) = delete;
    Measurement& operator=(const Measurement&) = delete;

    double run()
    {
        if (!open())
            return 0;
        const AVStream* stream = format_->streams[streamIndex_];
        const int sampleRate = stream->codecpar->sample_rate;
        if (sampleRate <= 0 || stream->duration == AV_NOPTS_VALUE || stream->duration <= 0)
            return 0;
        if (!readsFirstFrame())
            return 0;
        // The track's own timing, priming and padding excluded. A file written in one piece trims the priming
        // from its duration and starts at 0; a fragmented one shows the priming as a start before 0 and counts it
        // in its duration.
        const std::int64_t start = firstPts_ == AV_NOPTS_VALUE ? 0 : firstPts_;
        const std::int64_t end = start + stream->duration;
        const std::int64_t frames =
            av_rescale_q(end - std::max<std::int64_t>(start, 0), stream->time_base, AVRational{1, sampleRate});
        if (frames <= 0 || !readsToLastFrame(end))
            return 0;
        return static_cast<double>(frames) / sampleRate;
    }

private:
    bool open()
    {
        constexpr int bufferSize = 32 * 1024;
        auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
        if (!buffer)
            return false;
        io_.reset(avio_alloc_context(buffer, bufferSize, 0, &source_, readFromFd, nullptr, seekFd));
        if (!io_) {
            av_free(buffer);
            return false;
        }
        AVFormatContext* format = avformat_alloc_context();
        if (!format)
            return false;
        format->pb = io_.get();
        format->flags |= AVFMT_FLAG_CUSTOM_IO;
        if (avformat_open_input(&format, nullptr, nullptr, nullptr) < 0)
            return false; // the failed open freed the context
        format_.reset(format);
        const AVCodec* codec = nullptr;
        streamIndex_ = av_find_best_stream(format_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (streamIndex_ < 0 || !codec)
            return false;
        for (unsigned i = 0; i < format_->nb_streams; ++i) {
            if (static_cast<int>(i) != streamIndex_)
                format_->streams[i]->discard = AVDISCARD_ALL;
        }
        decoder_.reset(avcodec_alloc_context3(codec));
        packet_.reset(av_packet_alloc());
        frame_.reset(av_frame_alloc());
        if (!decoder_ || !packet_ || !frame_)
            return false;
        if (avcodec_parameters_to_context(decoder_.get(), format_->streams[streamIndex_]->codecpar) < 0)
            return false;
        decoder_->thread_count = 1;
        return avcodec_open2(decoder_.get(), codec, nullptr) >= 0;
    }

    // Sends one packet (nullptr drains) and counts the frames it yields; false on a decoding error.
    bool decode(const AVPacket* packet, int& framesOut)
    {
        if (avcodec_send_packet(decoder_.get(), packet) < 0)
            return false;
        for (;;) {
            const int result = avcodec_receive_frame(decoder_.get(), frame_.get());
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
                return true;
            if (result < 0)
                return false;
            if (frame_->nb_samples > 0)
                ++framesOut;
            av_frame_unref(frame_.get());
        }
    }

    // Reads the next packet of our stream; false at the end of the file or on a read error.
    bool nextPacket(bool& failed)
    {
        for (;;) {
            av_packet_unref(packet_.get());
            const int result = av_read_frame(format_.get(), packet_.get());
            if (result == AVERROR_EOF)
                return false;
            if (result < 0) {
                failed = true;
                return false;
            }
            if (packet_->stream_index == streamIndex_)
                return true;
        }
    }

    // The start of the audio decodes. The first packets may be priming that the track skips, so decoding goes
    // on until one frame comes out.
    bool readsFirstFrame()
    {
        constexpr int maxPackets = 64;
        int frames = 0;
        bool failed = false;
        for (int i = 0; i < maxPackets && frames == 0; ++i) {
            if (!nextPacket(failed))
                return !failed && decode(nullptr, frames) && frames > 0;
            if (firstPts_ == AV_NOPTS_VALUE && !(packet_->flags & AV_PKT_FLAG_DISCARD))
                firstPts_ = packet_->pts;
            if ((packet_->flags & AV_PKT_FLAG_CORRUPT) || !decode(packet_.get(), frames))
                return false;
        }
        return frames > 0;
    }

    // The tail of the audio is really there: from a seek near the end, every packet up to the last one reads
    // whole and decodes, and the last one reaches the end the track promises.
    bool readsToLastFrame(std::int64_t end)
    {
        const AVStream* stream = format_->streams[streamIndex_];
        // Fragments give their packets no duration of their own: each is one codec frame long.
        const std::int64_t frameTicks =
            av_rescale_q(stream->codecpar->frame_size > 0 ? stream->codecpar->frame_size : 1'024,
                         AVRational{1, stream->codecpar->sample_rate}, stream->time_base);
        if (av_seek_frame(format_.get(), streamIndex_, end - 1, AVSEEK_FLAG_BACKWARD) < 0)
            return false;
        avcodec_flush_buffers(decoder_.get());
        int frames = 0;
        bool failed = false;
        bool sawPacket = false;
        std::int64_t reached = AV_NOPTS_VALUE;
        while (nextPacket(failed)) {
            sawPacket = true;
            if ((packet_->flags & AV_PKT_FLAG_CORRUPT) || !decode(packet_.get(), frames))
                return false;
            if (packet_->pts != AV_NOPTS_VALUE)
                reached = packet_->pts + (packet_->duration > 0 ? packet_->duration : frameTicks);
        }
        if (failed || !sawPacket || !decode(nullptr, frames) || frames == 0)
            return false;
        return reached != AV_NOPTS_VALUE && reached >= end;
    }

    // Released in reverse: the demuxer before the I/O it reads through.
    FdSource source_;
    ffmpeg::IOContextPtr io_;
    ffmpeg::InputFormatPtr format_;
    ffmpeg::CodecContextPtr decoder_;
    ffmpeg::PacketPtr packet_;
    ffmpeg::FramePtr frame_;
    int streamIndex_ = -1;
    std::int64_t firstPts_ = AV_NOPTS_VALUE; // of the first packet that is presented
};

} // namespace

double AudioProbe::playableDuration(const std::filesystem::path& file) const
{
    UniqueFd fd;
    try {
        fd = openFileAt(AT_FDCWD, file.string(), O_RDONLY | O_NONBLOCK); // never follows a final link
    } catch (const FileError&) {
        return 0;
    }
    return playableDuration(fd.get());
}

std::shared_ptr<const AudioProbe> AudioProbe::system()
{
    static const auto probe = std::make_shared<const FFmpegAudioProbe>();
    return probe;
}

double FFmpegAudioProbe::playableDuration(int fd) const
{
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return 0;
    try {
        Measurement measurement(fd);
        return measurement.run();
    } catch (...) {
        return 0; // allocation failures inside our own code: not measurable
    }
}

} // namespace pellomar
