#include "platform/AacFileEncoder.h"

#include "base/FileError.h"
#include "base/PrivateFiles.h"
#include "base/UniqueFd.h"

#include "platform/FFmpegSupport.h"
#include "platform/FragmentedMp4Header.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <vector>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellomar {
namespace {

// At most this much of the audio handed to the writer is lost when the process ends without closing the file (a
// busy machine adds the audio not handed over yet). 46 packets of 1,024 frames at 24 kHz: every fragment holds
// under two seconds.
constexpr std::int64_t fragmentMicroseconds = 1'960'000;

void check(int result, const char* step)
{
    if (result < 0)
        throw AacFileEncoder::Error(step, result);
}

} // namespace

AacFileEncoder::Error::Error(const std::string& step, int code)
    : std::runtime_error("AAC file " + step + ": " + ffmpeg::errorText(code)), code_(code)
{
}

// Everything one file holds open. The muxer writes through `fd` with positioned writes.
struct AacFileEncoder::State {
    // Released in reverse order: packet, frame and encoder, then the muxer, the I/O it writes through, the descriptor.
    UniqueFd fd;
    std::int64_t position = 0;
    std::int64_t wholeEnd = 0; // the end of the last fragment written whole and flushed to the disk: what a
                               // failure cuts the file back to
    ffmpeg::IOContextPtr io;
    ffmpeg::OutputFormatPtr format; // its pb is `io`
    ffmpeg::CodecContextPtr encoder;
    AVStream* stream = nullptr; // owned by `format`
    ffmpeg::FramePtr frame;
    ffmpeg::PacketPtr packet;
    int frameSize = 1'024;
    int pending = 0; // samples already in `frame`
    std::int64_t nextPts = 0;
    bool movieWritten = false;  // the moov went out
    bool closed = false;
    bool encoderFailed = false; // the encoder refused a frame; what it produced before is in the file
    bool fileFailed = false;    // a write to the file failed; the file was cut back to wholeEnd

    // After a flush the file ends at a box boundary: the header, or a whole fragment. What the muxer wrote since
    // the last flush goes to the disk before it counts, so a power cut keeps every fragment written a moment
    // before it. A flush that fails is a failed write.
    void flushed()
    {
        if (io->error < 0 || fileFailed || position == wholeEnd)
            return;
        try {
            dataSync(fd.get());
        } catch (const FileError& failure) {
            cutBackAfterFailure();
            throw Error("flush", AVERROR(failure.code()));
        }
        wholeEnd = position;
    }

    // A torn fragment is cut off, so the file stays readable up to its last whole one; its header then states
    // the length that is left.
    void cutBackAfterFailure()
    {
        fileFailed = true;
        while (::ftruncate(fd.get(), wholeEnd) != 0 && errno == EINTR) {
        }
        FragmentedMp4Header::writeDurations(fd.get(), wholeEnd);
        tryFullSync(fd.get());
    }

    static int writePacket(void* opaque, std::uint8_t* buffer, int size)
    {
        auto* state = static_cast<State*>(opaque);
        std::vector<std::uint8_t> header;
        const std::uint8_t* bytes = buffer;
        if (!state->movieWritten) {
            // The header (ftyp and moov) goes out once, at the front of the first fragment's write: the moov gets
            // the room for the movie's whole length now, which the close writes into it.
            for (std::size_t at = 0; at + 8 <= static_cast<std::size_t>(size);) {
                const std::size_t length = (std::size_t(buffer[at]) << 24) | (std::size_t(buffer[at + 1]) << 16) |
                                           (std::size_t(buffer[at + 2]) << 8) | std::size_t(buffer[at + 3]);
                if (length < 8 || length > static_cast<std::size_t>(size) - at)
                    break;
                if (std::memcmp(buffer + at + 4, "moof", 4) == 0) {
                    state->movieWritten = true; // it went out in pieces: it keeps the muxer's layout
                    break;
                }
                if (std::memcmp(buffer + at + 4, "moov", 4) == 0) {
                    state->movieWritten = true;
                    header.assign(buffer, buffer + size);
                    FragmentedMp4Header::reserveFragmentDuration(std::span(header.data() + at, length));
                    bytes = header.data();
                    break;
                }
                at += length;
            }
        }
        int done = 0;
        while (done < size) {
            const ssize_t count = ::pwrite(state->fd.get(), bytes + done, static_cast<std::size_t>(size - done),
                                           state->position + done);
            if (count < 0) {
                if (errno == EINTR)
                    continue;
                return AVERROR(errno);
            }
            done += static_cast<int>(count);
        }
        state->position += size;
        return size;
    }

    static std::int64_t seek(void* opaque, std::int64_t offset, int whence)
    {
        auto* state = static_cast<State*>(opaque);
        return ffmpeg::seekFd(state->fd.get(), state->position, offset, whence);
    }
};

AacFileEncoder::AacFileEncoder(Settings settings, std::unique_ptr<State> state)
    : settings_(settings), state_(std::move(state))
{
}

AacFileEncoder::~AacFileEncoder() = default;

std::unique_ptr<AacFileEncoder> AacFileEncoder::open(const std::filesystem::path& path, const Settings& settings)
{
    const double rate = settings.sampleRate;
    if (!(rate >= 1 && rate <= 192'000) || rate != std::floor(rate) || settings.channels < 1 ||
        settings.channels > 2 || settings.bitRate <= 0)
        throw Error("settings", AVERROR(EINVAL));
    const int sampleRate = static_cast<int>(rate);

    auto state = std::make_unique<State>();
    // O_NONBLOCK: a FIFO planted in place of the file must not stall the opener; it is refused below.
    // Read and write: the header is read back when its durations are written. A file this makes is told apart
    // from one it was given, so that its name can be flushed to the disk too.
    int fd = -1;
    bool created = false;
    for (;;) {
        fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 || (errno != EINTR && errno != ENOENT))
            break;
        if (errno == EINTR)
            continue;
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd >= 0) {
            created = true;
            break;
        }
        if (errno != EINTR && errno != EEXIST)
            break;
    }
    if (fd < 0)
        throw FileError(errno, "open", path.string());
    state->fd.reset(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw FileError(errno, "fstat", path.string());
    if (!S_ISREG(st.st_mode))
        throw FileError(EINVAL, "open", path.string());
    // Held while the file is written, and released with the descriptor or the process: a file nobody holds was
    // left by a writer that ended, and launch recovery may cut it back to its last whole fragment.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        throw FileError(EBUSY, "flock", path.string());
    if (::ftruncate(fd, 0) != 0)
        throw FileError(errno, "ftruncate", path.string());
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec)
        throw Error("encoder lookup", AVERROR_ENCODER_NOT_FOUND);
    state->encoder.reset(avcodec_alloc_context3(codec));
    if (!state->encoder)
        throw Error("encoder", AVERROR(ENOMEM));
    AVCodecContext* encoder = state->encoder.get();
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder->sample_rate = sampleRate;
    av_channel_layout_default(&encoder->ch_layout, static_cast<int>(settings.channels));
    encoder->bit_rate = settings.bitRate;
    encoder->profile = FF_PROFILE_AAC_LOW;
    encoder->time_base = AVRational{1, sampleRate};
    encoder->thread_count = 1;

    AVFormatContext* format = nullptr;
    check(avformat_alloc_output_context2(&format, nullptr, "ipod", nullptr), "container");
    state->format.reset(format);
    // Only named for the muxer, which checks the extension; the file itself is written through `fd`.
    state->format->url = av_strdup(path.c_str());
    if (state->format->oformat->flags & AVFMT_GLOBALHEADER)
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* encoderOptions = nullptr;
    // The encoder's fast quantizer search: about twice the speed of its default, at no loss for speech at this
    // bit rate, so hours of calls encode in seconds on one core.
    av_dict_set(&encoderOptions, "aac_coder", "fast", 0);
    const int opened = avcodec_open2(encoder, codec, &encoderOptions);
    av_dict_free(&encoderOptions);
    check(opened, "encoder open");
    if (encoder->frame_size > 0)
        state->frameSize = encoder->frame_size;

    state->stream = avformat_new_stream(format, nullptr);
    if (!state->stream)
        throw Error("stream", AVERROR(ENOMEM));
    state->stream->time_base = encoder->time_base;
    check(avcodec_parameters_from_context(state->stream->codecpar, encoder), "stream parameters");

    constexpr int ioBufferSize = 64 * 1024;
    auto* ioBuffer = static_cast<unsigned char*>(av_malloc(ioBufferSize));
    if (!ioBuffer)
        throw Error("buffer", AVERROR(ENOMEM));
    state->io.reset(avio_alloc_context(ioBuffer, ioBufferSize, 1, state.get(), nullptr, &State::writePacket,
                                       &State::seek));
    if (!state->io) {
        av_free(ioBuffer);
        throw Error("buffer", AVERROR(ENOMEM));
    }
    state->format->pb = state->io.get();
    state->format->flags |= AVFMT_FLAG_CUSTOM_IO;

    AVDictionary* options = nullptr;
    // The movie's timescale is the sample rate, so the edit list that hides the encoder's priming is exact to
    // the frame and the track's length is the audio's.
    av_dict_set_int(&options, "movie_timescale", sampleRate, 0);
    // Fragmented: the moov (with that edit list) goes out with the first fragment and every fragment carries its
    // own index, so whatever ends the process, the file plays up to its last whole fragment.
    av_dict_set(&options, "movflags", "delay_moov+default_base_moof", 0);
    av_dict_set_int(&options, "frag_duration", fragmentMicroseconds, 0);
    const int header = avformat_write_header(format, &options);
    av_dict_free(&options);
    check(header, "header");
    avio_flush(state->io.get());
    if (state->io->error < 0)
        throw Error("header", state->io->error);
    state->flushed();
    if (created) {
        const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
        fullSync(openDirectoryPath(folder.string(), FinalLink::follow).get());
    }

    state->frame.reset(av_frame_alloc());
    state->packet.reset(av_packet_alloc());
    if (!state->frame || !state->packet)
        throw Error("frame", AVERROR(ENOMEM));
    state->frame->format = AV_SAMPLE_FMT_FLTP;
    state->frame->sample_rate = sampleRate;
    state->frame->nb_samples = state->frameSize;
    check(av_channel_layout_copy(&state->frame->ch_layout, &encoder->ch_layout), "frame layout");
    check(av_frame_get_buffer(state->frame.get(), 0), "frame buffer");

    return std::unique_ptr<AacFileEncoder>(new AacFileEncoder(settings, std::move(state)));
}

std::int64_t AacFileEncoder::framesPerPacket() const noexcept
{
    return state_->frameSize;
}

void AacFileEncoder::write(std::span<const float* const> channels, std::int64_t frames)
{
    State& s = *state_;
    if (s.closed || s.encoderFailed || s.fileFailed)
        throw Error("write", AVERROR(EINVAL));
    if (channels.size() != settings_.channels || frames < 0 ||
        std::any_of(channels.begin(), channels.end(), [](const float* p) { return p == nullptr; }))
        throw Error("write", AVERROR(EINVAL));
    std::int64_t done = 0;
    while (done < frames) {
        if (s.pending == 0) {
            // The encoder may still hold the previous frame's buffer.
            s.frame->nb_samples = s.frameSize;
            check(av_frame_make_writable(s.frame.get()), "frame buffer");
        }
        const int count = static_cast<int>(std::min<std::int64_t>(s.frameSize - s.pending, frames - done));
        for (std::size_t c = 0; c < channels.size(); ++c) {
            auto* destination = reinterpret_cast<float*>(s.frame->extended_data[c]) + s.pending;
            std::memcpy(destination, channels[c] + done, sizeof(float) * static_cast<std::size_t>(count));
        }
        s.pending += count;
        done += count;
        if (s.pending == s.frameSize) {
            try {
                sendPending();
            } catch (const Error&) {
                if (s.io->error < 0)
                    s.cutBackAfterFailure();
                throw;
            }
        }
    }
    avio_flush(s.io.get());
    if (s.io->error < 0) {
        s.cutBackAfterFailure();
        throw Error("write", s.io->error);
    }
    s.flushed();
}

void AacFileEncoder::close()
{
    State& s = *state_;
    if (s.closed)
        return;
    s.closed = true;
    if (s.fileFailed) {
        // Already cut back to its last whole fragment; the muxer would only add a torn one.
        s.fd.close();
        throw Error("write", AVERROR(EIO));
    }
    // After a refused frame the encoder is not asked again (it would refuse the same frame); the index is
    // still written over the packets already in the file, so the audio before the failure stays playable.
    std::exception_ptr encodeError;
    if (!s.encoderFailed) {
        try {
            if (s.pending > 0)
                sendPending(); // a short last frame
            check(avcodec_send_frame(s.encoder.get(), nullptr), "drain");
            receivePackets();
        } catch (const Error&) {
            encodeError = std::current_exception();
        }
    }
    const int trailer = av_write_trailer(s.format.get());
    avio_flush(s.io.get());
    if (trailer < 0 || s.io->error < 0) {
        // The last fragment or the closing index did not fit: keep what was whole before it.
        s.cutBackAfterFailure();
        s.fd.close();
        throw Error("index", trailer < 0 ? trailer : s.io->error);
    }
    // The file is final: its header states its length, and all of it is on the disk before anyone is told.
    FragmentedMp4Header::writeDurations(s.fd.get(), s.position);
    try {
        fullSync(s.fd.get());
    } catch (const FileError& failure) {
        s.fd.close();
        throw Error("flush", AVERROR(failure.code()));
    }
    s.fd.close();
    if (encodeError)
        std::rethrow_exception(encodeError);
}

void AacFileEncoder::sendPending()
{
    State& s = *state_;
    s.frame->nb_samples = s.pending;
    s.frame->pts = s.nextPts;
    s.nextPts += s.pending;
    s.pending = 0;
    try {
        check(avcodec_send_frame(s.encoder.get(), s.frame.get()), "encode");
        receivePackets();
    } catch (const Error&) {
        s.encoderFailed = true;
        throw;
    }
}

void AacFileEncoder::receivePackets()
{
    State& s = *state_;
    for (;;) {
        const int result = avcodec_receive_packet(s.encoder.get(), s.packet.get());
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
            return;
        check(result, "encode");
        av_packet_rescale_ts(s.packet.get(), s.encoder->time_base, s.stream->time_base);
        s.packet->stream_index = s.stream->index;
        // One stream: nothing to interleave, so each packet goes straight to the muxer, which holds it until its
        // fragment is complete and then writes the fragment whole.
        check(av_write_frame(s.format.get(), s.packet.get()), "write packet");
        avio_flush(s.io.get());
        if (s.io->error < 0)
            throw Error("write packet", s.io->error);
        s.flushed();
    }
}

} // namespace pellomar
