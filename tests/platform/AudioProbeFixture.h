/*
 * Generates a sine tone, encodes it and muxes it within one call. writeAacFile() opens the
 * encoder, describes the stream from it, writes the header, then feeds samples frame by frame and
 * drains packets after each. A flush and the trailer finish the file. That order matters: the
 * stream parameters come from the opened encoder, and the trailer needs every packet written
 * before it. A local struct owns the FFmpeg objects, so a throw at any step still releases them,
 * though a partly written file stays on disk.
 */
#pragma once

// Writes small real .m4a files for tests and benchmarks: AAC-LC, 24 kHz, mono, 32 kbit/s in an MPEG-4
// container, the format our recordings use, made with the same FFmpeg libraries.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace pellomar::audiofixture {

inline constexpr int sampleRate = 24'000;

struct AacFileOptions {
    std::int64_t frames = sampleRate; // sample frames of audio: one second by default
    bool indexFirst = false;          // the index (moov) before the audio data, as a streaming writer would
};

// Writes a 440 Hz tone to `path` (replacing it). Throws std::runtime_error when FFmpeg refuses.
inline void writeAacFile(const std::filesystem::path& path, const AacFileOptions& options = {})
{
    struct Resources {
        AVFormatContext* format = nullptr;
        AVCodecContext* encoder = nullptr;
        AVFrame* frame = nullptr;
        AVPacket* packet = nullptr;
        // Runs on success and on every throw, so members may still be null. The file handle is
        // closed before the format context that holds it is freed.
        ~Resources()
        {
            av_packet_free(&packet);
            av_frame_free(&frame);
            avcodec_free_context(&encoder);
            if (format) {
                if (format->pb)
                    avio_closep(&format->pb);
                avformat_free_context(format);
            }
        }
    } r;
    const auto check = [](int result, const char* what) {
        if (result < 0)
            throw std::runtime_error(std::string("aac fixture: ") + what + " failed");
    };

    check(avformat_alloc_output_context2(&r.format, nullptr, "ipod", path.c_str()), "output context");
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec)
        throw std::runtime_error("aac fixture: no aac encoder");
    r.encoder = avcodec_alloc_context3(codec);
    r.encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    r.encoder->sample_rate = sampleRate;
    av_channel_layout_default(&r.encoder->ch_layout, 1);
    r.encoder->bit_rate = 32'000;
    r.encoder->time_base = AVRational{1, sampleRate};
    // Containers such as MP4 keep the codec configuration in their header instead of in the
    // packets. The flag only counts if set before the encoder opens.
    if (r.format->oformat->flags & AVFMT_GLOBALHEADER)
        r.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(r.encoder, codec, nullptr), "encoder open");

    AVStream* stream = avformat_new_stream(r.format, nullptr);
    if (!stream)
        throw std::runtime_error("aac fixture: no stream");
    stream->time_base = r.encoder->time_base;
    check(avcodec_parameters_from_context(stream->codecpar, r.encoder), "stream parameters");
    check(avio_open(&r.format->pb, path.c_str(), AVIO_FLAG_WRITE), "file open");
    AVDictionary* muxerOptions = nullptr;
    // Edit lists count in the movie's timescale: the sample rate keeps a part's length exact to the frame.
    av_dict_set(&muxerOptions, "movie_timescale", "24000", 0);
    if (options.indexFirst)
        av_dict_set(&muxerOptions, "movflags", "+faststart", 0);
    const int header = avformat_write_header(r.format, &muxerOptions);
    // Freed before the result is checked, because a throw from check() would otherwise leak the
    // dictionary.
    av_dict_free(&muxerOptions);
    check(header, "header");

    r.frame = av_frame_alloc();
    r.packet = av_packet_alloc();
    const auto drain = [&] {
        for (;;) {
            const int result = avcodec_receive_packet(r.encoder, r.packet);
            // EAGAIN means the encoder wants more input, EOF that the flush is complete; other
            // negative results throw.
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
                return;
            check(result, "encode");
            // Writing the header may have changed the stream's time base, so timestamps are
            // converted from the encoder's.
            av_packet_rescale_ts(r.packet, r.encoder->time_base, stream->time_base);
            r.packet->stream_index = stream->index;
            check(av_interleaved_write_frame(r.format, r.packet), "write packet");
        }
    };

    // With 1,024 samples a frame, 24,000 make 23 full frames and a last one of 448.
    const int frameSize = r.encoder->frame_size > 0 ? r.encoder->frame_size : 1024;
    for (std::int64_t done = 0; done < options.frames;) {
        const int count = static_cast<int>(std::min<std::int64_t>(frameSize, options.frames - done));
        // Unref also resets the fields, so format, count and layout are set again before the
        // buffer is allocated from them.
        av_frame_unref(r.frame);
        r.frame->format = AV_SAMPLE_FMT_FLTP;
        r.frame->sample_rate = sampleRate;
        r.frame->nb_samples = count;
        check(av_channel_layout_copy(&r.frame->ch_layout, &r.encoder->ch_layout), "layout");
        check(av_frame_get_buffer(r.frame, 0), "frame buffer");
        auto* samples = reinterpret_cast<float*>(r.frame->data[0]);
        for (int i = 0; i < count; ++i)
            samples[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * double(done + i) / sampleRate));
        r.frame->pts = done;
        check(avcodec_send_frame(r.encoder, r.frame), "send frame");
        drain();
        done += count;
    }
    // A null frame starts the flush; without the drain after it, packets the encoder still holds
    // would be lost.
    check(avcodec_send_frame(r.encoder, nullptr), "flush");
    drain();
    check(av_write_trailer(r.format), "trailer");
}

} // namespace pellomar::audiofixture
