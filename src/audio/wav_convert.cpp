// Conversion of compressed WAV data to 16-bit PCM through libavcodec, in
// place of the system's conversion manager. The format tag of the fmt chunk
// names the codec through libavformat's table of RIFF audio tags, so every
// codec a WAV file can carry and libavcodec can decode is understood.
#include <algorithm>
#include <cstring>
#include <memory>

#include "audio/libav_api.h"
#include "audio/sound_volume.h"
#include "audio/wav_reader.h"

namespace qz {

namespace {

struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct ParserDeleter {
    void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// A damaged file makes the decoders talk; the runtime reports failures
// itself, so libav's own messages are kept to fatal ones unless someone
// already chose a level.
void quiet_libav() {
    static const bool done = [] {
        if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_FATAL);
        return true;
    }();
    (void)done;
}

int16_t to_s16(float v) {
    float s = v * 32768.0f;
    if (!(s > -32768.0f)) return -32768;  // also NaN
    if (s >= 32767.0f) return 32767;
    return int16_t(s < 0 ? s - 0.5f : s + 0.5f);
}

// Appends one decoded frame as interleaved 16-bit samples. False for a
// sample format we do not know or a result beyond the size limit.
bool append_frame(const AVFrame& f, int channels, std::vector<uint8_t>& out) {
    const int n = f.nb_samples;
    if (n <= 0) return true;
    const size_t add = size_t(n) * size_t(channels) * 2;
    if (out.size() + add > kMaxConvertedBytes) return false;
    const size_t base = out.size();
    out.resize(base + add);
    uint8_t* dst = out.data() + base;
    const auto fmt = AVSampleFormat(f.format);
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    for (int i = 0; i < n; ++i) {
        for (int ch = 0; ch < channels; ++ch) {
            const int plane = planar ? ch : 0;
            const int idx = planar ? i : i * channels + ch;
            const uint8_t* p = f.extended_data[plane];
            int16_t v;
            switch (av_get_packed_sample_fmt(fmt)) {
                case AV_SAMPLE_FMT_U8: v = int16_t((int(p[idx]) - 128) << 8); break;
                case AV_SAMPLE_FMT_S16: v = reinterpret_cast<const int16_t*>(p)[idx]; break;
                case AV_SAMPLE_FMT_S32: v = int16_t(reinterpret_cast<const int32_t*>(p)[idx] >> 16); break;
                case AV_SAMPLE_FMT_FLT: v = to_s16(reinterpret_cast<const float*>(p)[idx]); break;
                case AV_SAMPLE_FMT_DBL: v = to_s16(float(reinterpret_cast<const double*>(p)[idx])); break;
                default: return false;
            }
            dst[0] = uint8_t(uint16_t(v));
            dst[1] = uint8_t(uint16_t(v) >> 8);
            dst += 2;
        }
    }
    return true;
}

}  // namespace

int convert_wav_with_codec(const uint8_t* file, const WavChunks& c, WavPcm& out) {
    // Without FFmpeg's libraries no compressed WAV can be converted; plain
    // PCM never comes here.
    if (!libav::load()) return kWavErrNoConversion;
    quiet_libav();
    const WaveFormat& wf = c.format;
    if (wf.channels < 1 || wf.channels > 8 || wf.rate == 0) return kWavErrNoConversion;
    const AVCodecTag* const tables[] = {avformat_get_riff_audio_tags(), nullptr};
    const AVCodecID id = av_codec_get_id(tables, c.effective_tag);
    const AVCodec* codec = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
    if (!codec) return kWavErrNoConversion;

    std::unique_ptr<AVCodecContext, CodecContextDeleter> ctx(avcodec_alloc_context3(codec));
    if (!ctx) return kWavErrConversionMemory;
    ctx->sample_rate = int(std::min<uint32_t>(wf.rate, 0x7FFFFFFF));
    av_channel_layout_default(&ctx->ch_layout, wf.channels);
    ctx->block_align = wf.block_align;
    ctx->bit_rate = int64_t(wf.avg_bytes_per_second) * 8;
    ctx->bits_per_coded_sample = wf.bits;
    if (!c.extra.empty()) {
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(c.extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx->extradata) return kWavErrConversionMemory;
        std::memcpy(ctx->extradata, c.extra.data(), c.extra.size());
        ctx->extradata_size = int(c.extra.size());
    }
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return kWavErrConversionOpen;

    // The decoders read a little past the end of their input: give them a
    // padded copy of the data chunk.
    std::vector<uint8_t> input(c.data_size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    if (c.data_size) std::memcpy(input.data(), file + c.data_offset, c.data_size);

    std::unique_ptr<AVCodecParserContext, ParserDeleter> parser(av_parser_init(codec->id));
    std::unique_ptr<AVPacket, PacketDeleter> pkt(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!pkt || !frame) return kWavErrConversionMemory;

    int out_channels = 0;
    int out_rate = 0;
    bool too_large = false;
    bool format_changed = false;
    auto drain = [&]() {
        for (;;) {
            int r = avcodec_receive_frame(ctx.get(), frame.get());
            if (r < 0) return;
            const int ch = frame->ch_layout.nb_channels;
            if (out_channels == 0) {
                out_channels = ch;
                out_rate = frame->sample_rate;
            }
            // A stream that changes its layout half-way ends there.
            if (ch != out_channels || frame->sample_rate != out_rate) format_changed = true;
            if (!format_changed && !too_large && !append_frame(*frame, out_channels, out.converted)) too_large = true;
            av_frame_unref(frame.get());
        }
    };
    auto send = [&](const uint8_t* data, int size) {
        pkt->data = const_cast<uint8_t*>(data);
        pkt->size = size;
        // A damaged packet is skipped; the decoder goes on with the next.
        if (avcodec_send_packet(ctx.get(), pkt.get()) == AVERROR(EAGAIN)) {
            drain();
            avcodec_send_packet(ctx.get(), pkt.get());
        }
        drain();
    };

    const uint8_t* in = input.data();
    size_t left = c.data_size;
    if (parser) {
        while (left > 0 && !too_large && !format_changed) {
            uint8_t* pdata = nullptr;
            int psize = 0;
            const int chunk = int(std::min<size_t>(left, 1 << 20));
            int used = av_parser_parse2(parser.get(), ctx.get(), &pdata, &psize, in, chunk, AV_NOPTS_VALUE,
                                        AV_NOPTS_VALUE, 0);
            if (used < 0) break;
            in += used;
            left -= size_t(used);
            if (psize > 0) send(pdata, psize);
            if (used == 0 && psize == 0) break;
        }
        // The parser keeps the last frame until it is told the input ended.
        uint8_t* pdata = nullptr;
        int psize = 0;
        av_parser_parse2(parser.get(), ctx.get(), &pdata, &psize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (psize > 0 && !too_large && !format_changed) send(pdata, psize);
    } else {
        // Block codecs decode one block per packet; sample codecs take any
        // whole number of blocks.
        size_t packet = wf.block_align ? wf.block_align : 4096;
        if (packet < 1024) packet *= std::max<size_t>(1, 4096 / packet);
        while (left > 0 && !too_large && !format_changed) {
            const size_t n = std::min(left, packet);
            send(in, int(n));
            in += n;
            left -= n;
        }
    }
    avcodec_send_packet(ctx.get(), nullptr);
    drain();

    if (too_large) return kWavErrResultMemory;
    if (out_channels < 1 || out_channels > 2 || out.converted.empty()) {
        out.converted.clear();
        return kWavErrConversionFailed;
    }
    if (out_rate < kMinBufferFrequency || out_rate > kMaxBufferFrequency) return kWavErrConversionFailed;
    out.format.channels = uint16_t(out_channels);
    out.format.rate = uint32_t(out_rate);
    out.format.bits = 16;
    return 0;
}

}  // namespace qz
