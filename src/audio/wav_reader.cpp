/*
 * Walks the chunks of a RIFF file held in memory and readies its samples for playing. open_wav has
 * parse_wav_chunks fill a WavChunks with the format and the place of the data, then takes one of
 * two paths: plain PCM stays in the caller's buffer and is described by offset and size, other
 * encodings are converted into out.converted. Both paths end in the same step, which rebuilds
 * block align and byte rate. Errors come back as negative codes.
 */
#include "audio/wav_reader.h"

#include <cmath>
#include <cstring>

#include "audio/sound_volume.h"

namespace qz {

namespace {

uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool is_plain_pcm(uint16_t tag, const WaveFormat& f) {
    return tag == kWaveTagPcm && (f.bits == 8 || f.bits == 16) && f.channels >= 1 && f.channels <= 2;
}

// 24- and 32-bit integer PCM and 32- and 64-bit floating point become
// 16-bit PCM. Samples are rounded and limited to the 16-bit range.
int convert_wide_pcm(const uint8_t* file, const WavChunks& c, bool is_float, WavPcm& out) {
    const WaveFormat& f = c.format;
    const int bytes = f.bits / 8;
    // A block align larger than the samples need is accepted and the padding skipped: stereo
    // 24-bit with block align 8 reads at offsets 0 and 3, then 8 and 11. Together with the
    // bit-depth test below, this keeps the divisor block_align above zero.
    if (f.channels < 1 || f.channels > 2 || f.block_align < f.channels * bytes) return kWavErrNoConversion;
    if (is_float ? (f.bits != 32 && f.bits != 64) : (f.bits != 24 && f.bits != 32)) return kWavErrNoConversion;
    const size_t frames = c.data_size / f.block_align;
    if (frames * f.channels * 2 > kMaxConvertedBytes) return kWavErrResultMemory;
    out.converted.assign(frames * f.channels * 2, 0);
    const uint8_t* src = file + c.data_offset;
    uint8_t* dst = out.converted.data();
    for (size_t i = 0; i < frames; ++i) {
        for (int ch = 0; ch < f.channels; ++ch) {
            const uint8_t* s = src + i * f.block_align + size_t(ch) * size_t(bytes);
            double v;
            if (is_float) {
                if (f.bits == 32) {
                    float x;
                    uint32_t u = rd32(s);
                    std::memcpy(&x, &u, 4);
                    v = x;
                } else {
                    uint64_t u = uint64_t(rd32(s)) | uint64_t(rd32(s + 4)) << 32;
                    std::memcpy(&v, &u, 8);
                }
                // NaN and infinity have no rounded value, so they become silence.
                if (!std::isfinite(v)) v = 0;
                v *= 32768.0;
            } else if (f.bits == 24) {
                // The three bytes go into the top of the word so that the right shift carries the
                // sign down: 00 00 80 gives -8388608, and divided by 256 that is -32768.
                int32_t x = int32_t(uint32_t(s[0]) << 8 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 24) >> 8;
                v = x / 256.0;
            } else {
                v = int32_t(rd32(s)) / 65536.0;
            }
            long r = std::lround(v);
            // Needed even for ordinary input: a float of 1.0 arrives here as 32768, one above the
            // largest sample.
            if (r > 32767) r = 32767;
            if (r < -32768) r = -32768;
            dst[0] = uint8_t(r);
            dst[1] = uint8_t(uint16_t(r) >> 8);
            dst += 2;
        }
    }
    out.format.channels = f.channels;
    out.format.rate = f.rate;
    out.format.bits = 16;
    return 0;
}

}  // namespace

int parse_wav_chunks(const uint8_t* file, size_t size, WavChunks& out) {
    out = WavChunks{};
    if (!file || size == 0) return kWavErrOpen;
    if (size < 12 || std::memcmp(file, "RIFF", 4) != 0) return kWavErrNotRiff;
    if (std::memcmp(file + 8, "WAVE", 4) != 0) return kWavErrNotWave;
    // The walk ends at the end of the RIFF chunk or of the file, whichever
    // comes first.
    const uint64_t riff_end = std::min<uint64_t>(uint64_t(rd32(file + 4)) + 8, size);
    uint64_t pos = 12;
    bool have_fmt = false;
    // A chunk header must fit whole before riff_end, which also keeps riff_end - body from going
    // below zero. A data chunk met before the format is passed over.
    while (pos + 8 <= riff_end) {
        const uint8_t* h = file + pos;
        const uint64_t body = pos + 8;
        const uint64_t chunk_size = rd32(h + 4);
        if (!have_fmt && std::memcmp(h, "fmt ", 4) == 0) {
            // The format must lie wholly inside the file.
            if (chunk_size < 14 || body + chunk_size > riff_end) return kWavErrBadPcm;
            const uint8_t* f = file + body;
            out.format.tag = rd16(f);
            out.format.channels = rd16(f + 2);
            out.format.rate = rd32(f + 4);
            out.format.avg_bytes_per_second = rd32(f + 8);
            out.format.block_align = rd16(f + 12);
            // A 14-byte format has no bit depth field; the 0 put in its place is refused by the
            // PCM and float paths of open_wav.
            out.format.bits = chunk_size >= 16 ? rd16(f + 14) : 0;
            out.effective_tag = out.format.tag;
            if (chunk_size >= 18) {
                // The declared length is cut to what the chunk holds: a 20-byte chunk yields at
                // most 2 extra bytes.
                const size_t extra = std::min<uint64_t>(rd16(f + 16), chunk_size - 18);
                out.extra.assign(f + 18, f + 18 + extra);
            }
            if (out.format.tag == kWaveTagExtensible && out.extra.size() >= 22) {
                // cbSize 22: valid bits, channel mask, then the sub-format
                // GUID whose first two bytes are the format tag.
                out.effective_tag = rd16(out.extra.data() + 6);
            }
            have_fmt = true;
        } else if (have_fmt && std::memcmp(h, "data", 4) == 0) {
            // Writers that stream often leave a data size larger than what
            // they wrote: play what the file holds.
            out.data_offset = size_t(body);
            out.data_size = size_t(std::min<uint64_t>(chunk_size, riff_end - body));
            return 0;
        }
        // Chunks are padded to an even length and the pad byte is not counted in their size: a
        // 5-byte body advances by 6.
        pos = body + chunk_size + (chunk_size & 1);
    }
    return have_fmt ? kWavErrNoData : kWavErrNoFormat;
}

int open_wav(const uint8_t* file, size_t size, WavPcm& out) {
    out = WavPcm{};
    WavChunks c;
    if (int r = parse_wav_chunks(file, size, c); r != 0) return r;
    const WaveFormat& f = c.format;
    if (f.rate < uint32_t(kMinBufferFrequency) || f.rate > uint32_t(kMaxBufferFrequency)) return kWavErrBadPcm;
    const uint16_t tag = c.effective_tag;
    if (is_plain_pcm(tag, f) && (f.tag == kWaveTagPcm || f.tag == kWaveTagExtensible)) {
        out.format_code = 0;
        out.format.channels = f.channels;
        out.format.rate = f.rate;
        out.format.bits = f.bits;
        // The offset refers to the caller's buffer, so that buffer must stay alive while the
        // result is used.
        out.pcm_offset = c.data_offset;
        out.pcm_size = c.data_size;
    } else {
        int r;
        // The effective tag chooses, so an extensible file takes the path of its sub-format.
        // 16-bit PCM with three channels also comes here, and convert_wide_pcm refuses it.
        if (tag == kWaveTagPcm)
            r = convert_wide_pcm(file, c, false, out);
        else if (tag == kWaveTagFloat)
            r = convert_wide_pcm(file, c, true, out);
        else
            r = convert_wav_with_codec(file, c, out);
        if (r != 0) return r;
        out.format_code = 2;
        out.pcm_offset = 0;
        out.pcm_size = out.converted.size();
    }
    // The block align and byte rate follow from the PCM format; a header
    // that says otherwise is not trusted.
    out.format.tag = kWaveTagPcm;
    out.format.block_align = uint16_t(out.format.channels * (out.format.bits / 8));
    out.format.avg_bytes_per_second = out.format.rate * out.format.block_align;
    // An incomplete last frame is cut off: 1003 bytes of 16-bit stereo become 1000. A conversion
    // must have set channels and bits by now, or this would divide by zero.
    out.pcm_size -= out.pcm_size % out.format.block_align;
    return 0;
}

}  // namespace qz
