#pragma once

// Small FFmpeg helpers for the encoder and the probe (and the developer tools that drive FFmpeg themselves): error
// text, owning pointers, and the seek callback of libavformat I/O that reads or writes our own descriptor at
// positions of its own.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace pellomar::ffmpeg {

inline std::string errorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
// A custom I/O context with its buffer (libavformat may have replaced the one it was given).
struct IOContextDeleter {
    void operator()(AVIOContext* io) const
    {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
// Muxer contexts; their custom I/O is freed by its own owner.
struct OutputFormatDeleter {
    void operator()(AVFormatContext* format) const { avformat_free_context(format); }
};
// Opened demuxer contexts; custom I/O is left to its own owner.
struct InputFormatDeleter {
    void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using IOContextPtr = std::unique_ptr<AVIOContext, IOContextDeleter>;
using OutputFormatPtr = std::unique_ptr<AVFormatContext, OutputFormatDeleter>;
using InputFormatPtr = std::unique_ptr<AVFormatContext, InputFormatDeleter>;

// libavformat's seek callback for I/O at `position` in `fd`: the descriptor's own offset is never used or moved.
// AVSEEK_SIZE gives the file's size; a target before the start is refused.
inline std::int64_t seekFd(int fd, std::int64_t& position, std::int64_t offset, int whence)
{
    struct stat st;
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        if (::fstat(fd, &st) != 0)
            return AVERROR(errno);
        return st.st_size;
    case SEEK_SET:
        break;
    case SEEK_CUR:
        offset += position;
        break;
    case SEEK_END:
        if (::fstat(fd, &st) != 0)
            return AVERROR(errno);
        offset += st.st_size;
        break;
    default:
        return AVERROR(EINVAL);
    }
    if (offset < 0)
        return AVERROR(EINVAL);
    position = offset;
    return offset;
}

} // namespace pellomar::ffmpeg
