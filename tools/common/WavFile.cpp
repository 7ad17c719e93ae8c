/*
 * Decodes a sound file with FFmpeg into two float vectors at captureRate. Packets are read from
 * the container, decoded into frames, and each frame is resampled and appended to the result, so
 * the whole file ends up in memory. Once the input runs out, the decoder and then the resampler
 * are emptied, in that order. Setup and conversion errors become exceptions through check, and a
 * local struct releases the FFmpeg objects on every way out.
 */
#include "WavFile.h"

#include "platform/FFmpegSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cstdint>
#include <stdexcept>
#include <string>

namespace pellomar::tools {

namespace {

// FFmpeg reports errors as negative numbers, and other results may carry a value. That is why a
// stream index or a sample count can go through here too: 0 or 3 passes, a negative one throws.
void check(int result, const char* step)
{
    if (result < 0)
        throw std::runtime_error(std::string(step) + ": " + pellomar::ffmpeg::errorText(result));
}

} // namespace

Stereo readWav(const std::filesystem::path& path)
{
    AVFormatContext* format = nullptr;
    check(avformat_open_input(&format, path.c_str(), nullptr, nullptr), "open");
    // Declared right after the file is opened, so a check that throws further down still frees
    // what exists by then. The free functions accept pointers that are still null.
    struct Cleanup {
        AVFormatContext*& format;
        AVCodecContext* decoder = nullptr;
        SwrContext* resampler = nullptr;
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        ~Cleanup()
        {
            av_frame_free(&frame);
            av_packet_free(&packet);
            swr_free(&resampler);
            avcodec_free_context(&decoder);
            avformat_close_input(&format);
        }
    } r{format};
    check(avformat_find_stream_info(format, nullptr), "stream info");
    const AVCodec* codec = nullptr;
    // FFmpeg picks the stream it ranks best, which need not be the first audio stream. The result
    // is an index, or a negative error when there is no audio, and codec is filled in along the
    // way.
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    check(stream, "audio stream");
    r.decoder = avcodec_alloc_context3(codec);
    check(avcodec_parameters_to_context(r.decoder, format->streams[stream]->codecpar), "decoder parameters");
    check(avcodec_open2(r.decoder, codec, nullptr), "decoder");

    AVChannelLayout stereo;
    av_channel_layout_default(&stereo, 2);
    AVChannelLayout input;
    if (r.decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&input, r.decoder->ch_layout.nb_channels);
    else
        check(av_channel_layout_copy(&input, &r.decoder->ch_layout), "layout");
    // A mono file goes to both channels at full level, as a one-channel microphone buffer would.
    check(swr_alloc_set_opts2(&r.resampler, &stereo, AV_SAMPLE_FMT_FLTP, captureRate, &input,
                              r.decoder->sample_fmt, r.decoder->sample_rate, 0, nullptr),
          "resampler");
    if (input.nb_channels == 1)
        av_opt_set_double(r.resampler, "center_mix_level", 1.0, 0);
    av_channel_layout_uninit(&input);
    check(swr_init(r.resampler), "resampler init");

    Stereo out;
    // Resamples one frame and appends it; a null frame asks for the samples the resampler still
    // holds back. Both vectors grow by the same count, so left and right keep equal lengths.
    const auto convert = [&](const AVFrame* frame) {
        // This is an upper bound that includes samples buffered from earlier frames. The temporary
        // planes are sized by it, and only the count really written is appended.
        const int capacity = swr_get_out_samples(r.resampler, frame ? frame->nb_samples : 0);
        if (capacity <= 0)
            return;
        std::vector<float> left(static_cast<std::size_t>(capacity)), right(left.size());
        std::uint8_t* planes[2] = {reinterpret_cast<std::uint8_t*>(left.data()),
                                   reinterpret_cast<std::uint8_t*>(right.data())};
        const int count = swr_convert(r.resampler, planes, capacity,
                                      frame ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr,
                                      frame ? frame->nb_samples : 0);
        check(count, "convert");
        out.left.insert(out.left.end(), left.begin(), left.begin() + count);
        out.right.insert(out.right.end(), right.begin(), right.begin() + count);
    };
    const auto receive = [&] {
        // One packet can yield no frame or several, so this reads until the decoder has nothing
        // more to give.
        while (avcodec_receive_frame(r.decoder, r.frame) >= 0) {
            convert(r.frame);
            av_frame_unref(r.frame);
        }
    };
    while (av_read_frame(format, r.packet) >= 0) {
        if (r.packet->stream_index == stream && avcodec_send_packet(r.decoder, r.packet) >= 0)
            receive();
        av_packet_unref(r.packet);
    }
    // A null packet tells the decoder that the input is over, which makes it hand out the frames
    // it held back. Only after those are converted can the resampler be flushed.
    avcodec_send_packet(r.decoder, nullptr);
    receive();
    convert(nullptr);
    return out;
}

} // namespace pellomar::tools
