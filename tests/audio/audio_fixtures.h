// Sound fixtures made by the tests themselves (sine tones as 16- and 8-bit
// WAV, Ogg Vorbis through libvorbisenc, compressed WAV through libavcodec's
// encoders and libavformat's WAV muxer) and the analysis the listening
// tests apply to what the runtime played.
#pragma once
#include <vorbis/vorbisenc.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/headless/wav_writer.h"

namespace qz::audiotest {

// Makes sound data in memory and measures recorded sound. The generators produce interleaved
// 16-bit samples, which the writers turn into the bytes of a WAV or Ogg file, ready for a decoder
// or for saving. For analysis, a WAV file is read back into a sample holder, and the measuring
// functions look at one channel or at all of them. Windows are given in seconds and clamped to the
// recording, so a window without samples measures 0 instead of reading out of range.
constexpr double kPi = 3.14159265358979323846;

// ---- Generators --------------------------------------------------------------

// A sine of `freq` Hz in every channel (the right channel of a stereo tone
// may have its own frequency).
inline std::vector<int16_t> sine(int rate, int channels, double seconds, double freq, double amplitude = 0.5,
                                 double right_freq = 0) {
    // Adding 0.5 rounds to the nearest frame, so a product that lands just under a whole number
    // does not lose one: 0.2 s at 22050 Hz is 4410 frames.
    const size_t frames = size_t(seconds * rate + 0.5);
    std::vector<int16_t> s(frames * size_t(channels));
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) {
            // A right_freq of 0 means the same tone on both sides. Channels after the second use
            // freq too.
            const double f = (c == 1 && right_freq > 0) ? right_freq : freq;
            // Scaling by 32767 lets an amplitude of 1.0 just fit in 16 bits, so amplitude must not
            // exceed 1.0.
            s[i * size_t(channels) + size_t(c)] = int16_t(std::lround(amplitude * 32767.0 * std::sin(2 * kPi * f * double(i) / rate)));
        }
    return s;
}

// Tones one after the other (seconds, frequency), each starting at phase 0.
inline std::vector<int16_t> tones(int rate, int channels, std::initializer_list<std::pair<double, double>> parts,
                                  double amplitude = 0.5) {
    std::vector<int16_t> out;
    // Because the phase restarts, a join is smooth only after whole cycles: 0.1 s of 440 Hz is 44
    // cycles, while 0.1 s of 442.5 Hz ends near a peak and steps back to zero.
    for (auto [seconds, freq] : parts) {
        auto t = sine(rate, channels, seconds, freq, amplitude);
        out.insert(out.end(), t.begin(), t.end());
    }
    return out;
}

inline std::string wav16(const std::vector<int16_t>& s, int rate, int channels) {
    // The writer takes a count of frames, not of samples, hence the division.
    return make_wav_file(s.data(), s.size() / size_t(channels), rate, channels);
}

// 8-bit unsigned PCM of the same samples.
inline std::string wav8(const std::vector<int16_t>& s, int rate, int channels) {
    // The 16-bit file is made for its 44-byte header; the fields that depend on the sample width
    // are patched below.
    std::string w = wav16(s, rate, channels);
    std::string out = w.substr(0, 44);
    // The high byte runs from -128 to 127 and is shifted up to 0..255, so silence becomes 128 and
    // 16383 becomes 63 + 128 = 191.
    for (size_t i = 0; i < s.size(); ++i) out.push_back(char(uint8_t((s[i] >> 8) + 128)));
    auto put32 = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) out[at + size_t(k)] = char(uint8_t(v >> (8 * k)));
    };
    auto put16 = [&](size_t at, uint32_t v) {
        out[at] = char(uint8_t(v));
        out[at + 1] = char(uint8_t(v >> 8));
    };
    // The RIFF size leaves out the first 8 bytes of the file: 36 more header bytes plus one byte
    // per sample.
    put32(4, uint32_t(36 + s.size()));
    put32(28, uint32_t(rate * channels));
    put16(32, uint32_t(channels));
    put16(34, 8);
    put32(40, uint32_t(s.size()));
    return out;
}

// Ogg Vorbis of the samples (quality -0.1 .. 1.0).
inline std::string ogg(const std::vector<int16_t>& s, int rate, int channels, float quality = 0.6f, int serial = 1) {
    std::string out;
    vorbis_info vi;
    vorbis_info_init(&vi);
    // Settings the encoder refuses give an empty string, which callers can test for.
    if (vorbis_encode_init_vbr(&vi, channels, rate, quality) != 0) return out;
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    vorbis_dsp_state vd;
    vorbis_analysis_init(&vd, &vi);
    vorbis_block vb;
    vorbis_block_init(&vd, &vb);
    ogg_stream_state os;
    // The serial number tells logical streams apart, so files that are joined into a chain need
    // different ones.
    ogg_stream_init(&os, serial);
    ogg_packet h, hc, hcode;
    // The three header packets must enter the stream first and in this order, and they are flushed
    // so that audio starts on a fresh page, as Vorbis requires.
    vorbis_analysis_headerout(&vd, &vc, &h, &hc, &hcode);
    ogg_stream_packetin(&os, &h);
    ogg_stream_packetin(&os, &hc);
    ogg_stream_packetin(&os, &hcode);
    ogg_page og;
    // The page points into libogg's own memory, which later calls on the stream reuse, so it is
    // copied out at once.
    auto page = [&]() {
        out.append(reinterpret_cast<const char*>(og.header), size_t(og.header_len));
        out.append(reinterpret_cast<const char*>(og.body), size_t(og.body_len));
    };
    while (ogg_stream_flush(&os, &og)) page();
    // Moves each block that is ready through the encoder into pages. One write may complete no
    // block or several, so this runs after each write.
    auto drain = [&]() {
        ogg_packet op;
        while (vorbis_analysis_blockout(&vd, &vb) == 1) {
            vorbis_analysis(&vb, nullptr);
            vorbis_bitrate_addblock(&vb);
            while (vorbis_bitrate_flushpacket(&vd, &op)) {
                ogg_stream_packetin(&os, &op);
                while (ogg_stream_pageout(&os, &og)) page();
            }
        }
    };
    const size_t frames = s.size() / size_t(channels);
    for (size_t at = 0; at < frames; at += 1024) {
        const int n = int(std::min<size_t>(1024, frames - at));
        // The encoder wants one float array per channel in the range -1..1, so the interleaved
        // samples are split and scaled here.
        float** buf = vorbis_analysis_buffer(&vd, n);
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c) buf[c][i] = float(s[(at + size_t(i)) * size_t(channels) + size_t(c)]) / 32768.0f;
        vorbis_analysis_wrote(&vd, n);
        drain();
    }
    // Writing zero samples marks the end of the input. The drain that follows collects the last
    // packets, and the final flush writes out a partly filled page.
    vorbis_analysis_wrote(&vd, 0);
    drain();
    while (ogg_stream_flush(&os, &og)) page();
    // The states are cleared in reverse order of set-up, with the info last because the encoder
    // state refers to it.
    ogg_stream_clear(&os);
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
    return out;
}

// A WAV file whose data is encoded by libavcodec (ADPCM, MP3, A-law ...),
// written by libavformat's WAV muxer; empty when the encoder is missing.
inline std::string codec_wav(AVCodecID id, const std::vector<int16_t>& s, int rate, int channels) {
    const AVCodec* enc = avcodec_find_encoder(id);
    if (!enc) return {};
    AVCodecContext* c = avcodec_alloc_context3(enc);
    c->sample_rate = rate;
    av_channel_layout_default(&c->ch_layout, channels);
    // Encoders differ in the sample format they accept, so the first one listed is taken and the
    // fill loop below adapts to it.
    c->sample_fmt = enc->sample_fmts ? enc->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    c->bit_rate = 192000;
    c->time_base = {1, rate};
    if (avcodec_open2(c, enc, nullptr) < 0) {
        avcodec_free_context(&c);
        return {};
    }
    AVFormatContext* oc = nullptr;
    avformat_alloc_output_context2(&oc, nullptr, "wav", nullptr);
    AVStream* st = avformat_new_stream(oc, nullptr);
    // This has to follow avcodec_open2, because opening the encoder fills in values such as the
    // block size that the WAV header needs.
    avcodec_parameters_from_context(st->codecpar, c);
    st->time_base = {1, rate};
    avio_open_dyn_buf(&oc->pb);
    if (avformat_write_header(oc, nullptr) < 0) return {};
    AVPacket* pkt = av_packet_alloc();
    // Receiving stops both when the encoder wants more input and when it is finished. The write
    // call takes over the packet's data and leaves the packet blank, so one packet serves the
    // whole loop.
    auto drain = [&]() {
        while (avcodec_receive_packet(c, pkt) == 0) {
            pkt->stream_index = 0;
            // Writing the header may change the stream's time base, so it is read from the stream
            // here instead of being assumed.
            av_packet_rescale_ts(pkt, c->time_base, st->time_base);
            av_interleaved_write_frame(oc, pkt);
        }
    };
    // A frame size of 0 means the encoder accepts any length, and 1024 is used. The last frame is
    // filled up with silence: 11025 frames in steps of 1024 make 11 sends, the last with 785 real
    // frames and 239 silent ones.
    const int frame_size = c->frame_size > 0 ? c->frame_size : 1024;
    const size_t frames = s.size() / size_t(channels);
    for (size_t at = 0; at < frames; at += size_t(frame_size)) {
        AVFrame* f = av_frame_alloc();
        f->nb_samples = frame_size;
        f->format = c->sample_fmt;
        av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
        f->sample_rate = rate;
        av_frame_get_buffer(f, 0);
        const bool planar = av_sample_fmt_is_planar(c->sample_fmt);
        for (int i = 0; i < frame_size; ++i)
            for (int ch = 0; ch < channels; ++ch) {
                const size_t src = (at + size_t(i)) * size_t(channels) + size_t(ch);
                const int16_t v = at + size_t(i) < frames ? s[src] : 0;
                // Planar formats keep each channel in its own plane, indexed by frame; packed
                // formats interleave them all in plane 0.
                const int idx = planar ? i : i * channels + ch;
                uint8_t* plane = f->extended_data[planar ? ch : 0];
                // Asking for the packed variant lets the planar and interleaved forms of a sample
                // type share one case, since idx and plane already cover the layout.
                switch (av_get_packed_sample_fmt(c->sample_fmt)) {
                    case AV_SAMPLE_FMT_S16: reinterpret_cast<int16_t*>(plane)[idx] = v; break;
                    case AV_SAMPLE_FMT_S32: reinterpret_cast<int32_t*>(plane)[idx] = int32_t(v) << 16; break;
                    case AV_SAMPLE_FMT_FLT: reinterpret_cast<float*>(plane)[idx] = float(v) / 32768.0f; break;
                    default: reinterpret_cast<uint8_t*>(plane)[idx] = uint8_t((v >> 8) + 128); break;
                }
            }
        f->pts = int64_t(at);
        avcodec_send_frame(c, f);
        av_frame_free(&f);
        drain();
    }
    // A null frame tells the encoder that the input is over, so it releases packets it held back.
    // They must be written before the trailer.
    avcodec_send_frame(c, nullptr);
    drain();
    av_write_trailer(oc);
    uint8_t* buf = nullptr;
    const int size = avio_close_dyn_buf(oc->pb, &buf);
    // Closing the memory stream freed what pb pointed to, so the pointer is dropped before the
    // context is released.
    oc->pb = nullptr;
    std::string out(reinterpret_cast<const char*>(buf), size_t(size));
    // The buffer belongs to the caller once the stream is closed; the string above already holds a
    // copy.
    av_free(buf);
    av_packet_free(&pkt);
    avformat_free_context(oc);
    avcodec_free_context(&c);
    // A memory stream cannot seek back, so the muxer left the sizes open:
    // fill them in as a finished file has them.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) out[at + size_t(k)] = char(uint8_t(v >> (8 * k)));
    };
    if (out.size() >= 12) put32(4, uint32_t(out.size() - 8));
    for (size_t pos = 12; pos + 8 <= out.size();) {
        uint32_t sz = uint32_t(uint8_t(out[pos + 4])) | uint32_t(uint8_t(out[pos + 5])) << 8 |
                      uint32_t(uint8_t(out[pos + 6])) << 16 | uint32_t(uint8_t(out[pos + 7])) << 24;
        if (out.compare(pos, 4, "data") == 0) {
            // Everything after this chunk's 8-byte header counts as sound data.
            put32(pos + 4, uint32_t(out.size() - pos - 8));
            break;
        }
        // Chunks start at even offsets, so an odd one is followed by a pad byte its size does not
        // count: 5 bytes of data take 8 + 5 + 1 = 14.
        pos += 8 + size_t(sz) + (sz & 1);
    }
    return out;
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// ---- Analysis ------------------------------------------------------------------

struct Pcm {
    // Interleaved: channel c of frame f is at f * channels + c.
    std::vector<int16_t> s;
    int rate = 44100;
    int channels = 2;
    size_t frames() const { return s.size() / size_t(channels); }
    // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
    double at(size_t frame, int ch) const { return s[frame * size_t(channels) + size_t(ch)] / 32768.0; }
    // Negative times become frame 0 and times past the end become frames(), so the result is
    // always usable as a loop bound.
    size_t frame_of(double seconds) const { return std::min(frames(), size_t(std::max(0.0, seconds) * rate)); }
};

// Reads a 16-bit PCM WAV file (as written by the runtime); empty on failure.
inline Pcm read_wav(const std::string& path) {
    Pcm p;
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string d = ss.str();
    // The cast to uint8_t keeps bytes of 0x80 and above from being sign-extended and spoiling the
    // upper bits.
    auto u16 = [&](size_t at) { return uint32_t(uint8_t(d[at])) | uint32_t(uint8_t(d[at + 1])) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    // 44 bytes is the size of a plain header. On failure rate and channels keep their defaults, so
    // frames() still divides by 2 and not by zero.
    if (d.size() < 44 || d.compare(0, 4, "RIFF") != 0 || d.compare(8, 4, "WAVE") != 0) return p;
    for (size_t pos = 12; pos + 8 <= d.size();) {
        const uint32_t size = u32(pos + 4);
        if (d.compare(pos, 4, "fmt ") == 0) {
            p.channels = int(u16(pos + 10));
            p.rate = int(u32(pos + 12));
        } else if (d.compare(pos, 4, "data") == 0) {
            // A size larger than the file is cut to the bytes present, and a trailing odd byte is
            // dropped: 401 bytes left give 200 samples.
            const size_t n = std::min<size_t>(size, d.size() - pos - 8) / 2;
            p.s.resize(n);
            for (size_t i = 0; i < n; ++i) p.s[i] = int16_t(u16(pos + 8 + i * 2));
            break;
        }
        pos += 8 + size + (size & 1);
    }
    return p;
}

// Root mean square of one channel over [from, from + length) seconds.
inline double rms(const Pcm& p, int ch, double from, double length) {
    const size_t a = p.frame_of(from), b = p.frame_of(from + length);
    if (b <= a) return 0;
    double sum = 0;
    for (size_t i = a; i < b; ++i) sum += p.at(i, ch) * p.at(i, ch);
    // A sine of amplitude 0.5 gives about 0.354, its amplitude divided by the square root of 2.
    return std::sqrt(sum / double(b - a));
}

inline double peak(const Pcm& p, int ch, double from, double length) {
    const size_t a = p.frame_of(from), b = p.frame_of(from + length);
    double m = 0;
    for (size_t i = a; i < b; ++i) m = std::max(m, std::fabs(p.at(i, ch)));
    return m;
}

// The floor keeps log10 away from zero: silence reads -240 dB, and a ratio of 0.5 reads about -6
// dB.
inline double to_db(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-12)); }

// The frequency of a clean tone, from the first and last rising zero
// crossings in the window (interpolated between samples).
inline double frequency(const Pcm& p, int ch, double from, double length) {
    const size_t a = p.frame_of(from), b = p.frame_of(from + length);
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = a + 1; i < b; ++i) {
        const double x0 = p.at(i - 1, ch), x1 = p.at(i, ch);
        // The uneven comparison counts a sample of exactly 0 once, and it guarantees x1 > x0 for
        // the division below.
        if (x0 < 0 && x1 >= 0) {
            // A straight line between the two samples places the crossing: from -0.1 to 0.3 it
            // lies a quarter of a frame after the first.
            const double t = double(i - 1) + (-x0) / (x1 - x0);
            if (first < 0) first = t;
            last = t;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    // n crossings enclose n - 1 periods: 11 crossings spread over 1000 frames at 44100 Hz give 10
    // * 44100 / 1000 = 441 Hz.
    return double(crossings - 1) * p.rate / (last - first);
}

// The first and last time (seconds) at which any channel exceeds the
// threshold; -1 when it never does.
inline double first_sound(const Pcm& p, double threshold = 0.01, double from = 0) {
    for (size_t i = p.frame_of(from); i < p.frames(); ++i)
        for (int c = 0; c < p.channels; ++c)
            if (std::fabs(p.at(i, c)) > threshold) return double(i) / p.rate;
    return -1;
}
inline double last_sound(const Pcm& p, double threshold = 0.01) {
    // The test happens before the decrement, so the unsigned index covers the last frame down to 0
    // and stops without wrapping.
    for (size_t i = p.frames(); i-- > 0;)
        for (int c = 0; c < p.channels; ++c)
            if (std::fabs(p.at(i, c)) > threshold) return double(i) / p.rate;
    return -1;
}

// The largest step between neighbouring samples: a click or a gap in a
// clean tone makes a step larger than the tone's own steepest slope.
inline double max_step(const Pcm& p, int ch, double from, double length) {
    const size_t a = p.frame_of(from), b = p.frame_of(from + length);
    double m = 0;
    // Starting at 1 or later guarantees a previous sample. For comparison, a 440 Hz sine of
    // amplitude 0.5 at 44100 Hz steps by at most about 0.031.
    for (size_t i = std::max<size_t>(a, 1); i < b; ++i) m = std::max(m, std::fabs(p.at(i, ch) - p.at(i - 1, ch)));
    return m;
}

}  // namespace qz::audiotest
