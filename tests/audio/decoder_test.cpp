// The conversions of the volume curve, the WAV reader (plain, wide and
// compressed encodings, damaged files) and the Ogg decoder over memory.
#include <gtest/gtest.h>

#include "audio/ogg_decoder.h"
#include "audio/silent_wav.h"
#include "audio/sound_volume.h"
#include "audio/wav_reader.h"
#include "audio_fixtures.h"

namespace qz {
namespace {

using namespace audiotest;

// Checks the volume, pan and speed conversions against tables of expected numbers, then opens WAV
// and Ogg data held in memory. Small helpers build WAV files chunk by chunk, so a case can spoil a
// single property, while the shared fixtures supply tones and encoded files. The readers receive a
// bare pointer and a length, so the string behind them has to stay alive during the calls.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(VolumeCurve, AttenuationPanAndSpeed) {
    // The values between the ends follow 4000 * log10(volume / 256) cut toward zero: 128 gives
    // -1204, and 1 gives -9632.96, so -9632. Zero and below give the floor of -10000, and anything
    // above 256 stays at 0.
    struct {
        int32_t volume, attenuation;
    } volumes[] = {{0, -10000}, {-5, -10000}, {1, -9632}, {2, -8428}, {64, -2408}, {128, -1204}, {256, 0}, {300, 0}};
    for (auto c : volumes) EXPECT_EQ(volume_to_attenuation(c.volume), c.attenuation) << c.volume;

    // Pan mirrors the volume curve around 256: 384 is as far from 512 as 128 is from 0, so it
    // gives the same size with the other sign. Values outside 0..512 mean centre and are not
    // clamped to a side.
    struct {
        int32_t pan, buffer_pan;
    } pans[] = {{0, -10000}, {128, -1204}, {256, 0}, {384, 1204}, {512, 10000}, {-1, 0}, {513, 0}};
    for (auto c : pans) EXPECT_EQ(pan_to_buffer_pan(c.pan), c.buffer_pan) << c.pan;

    // The factor is 0.5 + speed / 512, so 0 plays at half rate, 256 unchanged and 512 at one and a
    // half times. 8000 Hz at speed 100 gives 5562.5, rounded to 5563, and a speed above 512 leaves
    // the rate alone.
    struct {
        int32_t rate, speed, frequency;
    } speeds[] = {{44100, 256, 44100}, {44100, 0, 22050}, {44100, 512, 66150}, {44100, 384, 55125},
                  {44100, 600, 44100}, {22050, 0, 11025}, {8000, 100, 5563}, {150, 0, 100}};
    // (The last: half of 150 Hz is below what a buffer plays.)
    for (auto c : speeds) EXPECT_EQ(speed_to_frequency(c.rate, c.speed), c.frequency) << c.rate << " " << c.speed;
}

TEST(WavReader, BuiltInSilentWavIsHalfASecondOfEightBitSilence) {
    const auto& w = silent_wav();
    // A 44-byte header plus 4000 one-byte samples, which is half a second at 8000 Hz.
    ASSERT_EQ(w.size(), 4044u);
    WavPcm pcm;
    ASSERT_EQ(open_wav(w.data(), w.size(), pcm), 0);
    // In these tests code 0 goes with samples used where they lie in the file, and code 2 with
    // samples placed in converted.
    EXPECT_EQ(pcm.format_code, 0);
    EXPECT_EQ(pcm.format.channels, 1);
    EXPECT_EQ(pcm.format.rate, 8000u);
    EXPECT_EQ(pcm.format.bits, 8);
    EXPECT_EQ(pcm.pcm_offset, 44u);
    EXPECT_EQ(pcm.pcm_size, 4000u);
    for (size_t i = 44; i < w.size(); ++i) ASSERT_EQ(w[i], 128);
}

// Builds a RIFF file from chunks (id, body).
std::string riff(std::initializer_list<std::pair<std::string, std::string>> chunks, const char* form = "WAVE",
                 int64_t riff_size = -1) {
    // The form name is part of the body because the RIFF size counts it.
    std::string body = form;
    for (auto& [id, data] : chunks) {
        body += id;
        // The stored size is the true length without the pad byte: "abc" is stored as 3 but takes
        // 4 bytes.
        uint32_t n = uint32_t(data.size());
        for (int k = 0; k < 4; ++k) body.push_back(char(uint8_t(n >> (8 * k))));
        body += data;
        if (data.size() & 1) body.push_back('\0');
    }
    std::string out = "RIFF";
    // A riff_size of 0 or more replaces the real size, which lets a case claim more than the file
    // holds.
    uint32_t n = riff_size >= 0 ? uint32_t(riff_size) : uint32_t(body.size());
    for (int k = 0; k < 4; ++k) out.push_back(char(uint8_t(n >> (8 * k))));
    return out + body;
}

std::string fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint16_t block = 0, size_t size = 16) {
    std::string f(size, '\0');
    auto put = [&](size_t at, uint32_t v, int n) {
        // Writing stops at the end of the chunk, so a size of 12 leaves out the block align and
        // the bit depth.
        for (int k = 0; k < n && at + size_t(k) < f.size(); ++k) f[at + size_t(k)] = char(uint8_t(v >> (8 * k)));
    };
    // A block of 0 asks for the matching value, 4 for 16-bit stereo; any other value goes into the
    // header as given, even if it is wrong.
    if (!block) block = uint16_t(channels * bits / 8);
    put(0, tag, 2);
    put(2, channels, 2);
    put(4, rate, 4);
    put(8, rate * block, 4);
    put(12, block, 2);
    put(14, bits, 2);
    return f;
}

TEST(WavReader, ChunkLayoutsAndDamage) {
    const std::string pcm(400, '\x10');
    // pcm_size counts only where the result is 0. The cut file still claims 400 bytes but holds
    // 100 after its header; 397 bytes in blocks of 4 leave 99 whole blocks, or 396 bytes. Sound
    // data placed before the format chunk is expected to be passed over, which is why that case
    // reports missing data.
    struct Case {
        const char* what;
        std::string file;
        int result;
        size_t pcm_size = 0;
    } cases[] = {
        {"plain", riff({{"fmt ", fmt(1, 2, 44100, 16)}, {"data", pcm}}), 0, 400},
        {"odd chunk before fmt is padded", riff({{"LIST", "abc"}, {"fmt ", fmt(1, 1, 22050, 16)}, {"data", pcm}}), 0, 400},
        {"data larger than the file", riff({{"fmt ", fmt(1, 1, 8000, 8)}, {"data", pcm}}).substr(0, 44 + 100), 0, 100},
        {"RIFF size beyond the file", riff({{"fmt ", fmt(1, 1, 8000, 8)}, {"data", pcm}}, "WAVE", 0x7FFFFFF0), 0, 400},
        {"odd PCM size rounds to the block", riff({{"fmt ", fmt(1, 2, 8000, 16)}, {"data", pcm.substr(0, 397)}}), 0, 396},
        {"header block align not trusted", riff({{"fmt ", fmt(1, 2, 8000, 16, 7)}, {"data", pcm}}), 0, 400},
        {"empty", "", kWavErrOpen},
        {"not RIFF", "RIFX" + riff({{"fmt ", fmt(1, 1, 8000, 8)}}).substr(4), kWavErrNotRiff},
        {"too short", "RIFF", kWavErrNotRiff},
        {"not WAVE", riff({{"fmt ", fmt(1, 1, 8000, 8)}, {"data", pcm}}, "AVI "), kWavErrNotWave},
        {"no fmt", riff({{"data", pcm}}), kWavErrNoFormat},
        {"no data", riff({{"fmt ", fmt(1, 1, 8000, 8)}}), kWavErrNoData},
        {"data only before fmt", riff({{"data", pcm}, {"fmt ", fmt(1, 1, 8000, 8)}}), kWavErrNoData},
        {"fmt too short", riff({{"fmt ", fmt(1, 1, 8000, 8, 0, 12)}, {"data", pcm}}), kWavErrBadPcm},
        {"fmt beyond the file", riff({{"fmt ", fmt(1, 1, 8000, 8)}}).substr(0, 30), kWavErrBadPcm},
        {"rate below what a buffer plays", riff({{"fmt ", fmt(1, 1, 50, 8)}, {"data", pcm}}), kWavErrBadPcm},
        {"rate above it", riff({{"fmt ", fmt(1, 1, 400000, 8)}, {"data", pcm}}), kWavErrBadPcm},
        {"unknown codec", riff({{"fmt ", fmt(0x7777, 1, 8000, 4)}, {"data", pcm}}), kWavErrNoConversion},
        {"six channels of 16-bit PCM", riff({{"fmt ", fmt(1, 6, 8000, 16)}, {"data", pcm}}), kWavErrNoConversion},
    };
    for (const Case& c : cases) {
        // A fresh result for each case keeps values of an earlier file from satisfying the checks.
        WavPcm out;
        EXPECT_EQ(open_wav(bytes(c.file), c.file.size(), out), c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(out.pcm_size, c.pcm_size) << c.what;
            EXPECT_LE(out.pcm_offset + out.pcm_size, c.file.size()) << c.what;
            // Block align and byte rate must follow from channels and bits: the case whose header
            // says 7 has to come out as 4.
            EXPECT_EQ(out.format.block_align, out.format.channels * out.format.bits / 8) << c.what;
            EXPECT_EQ(out.format.avg_bytes_per_second, out.format.rate * out.format.block_align) << c.what;
        }
    }
}

// 24-bit and float PCM become 16-bit PCM sample for sample.
TEST(WavReader, WideAndFloatPcmBecomeSixteenBit) {
    // One 16-bit step is 256 of these units, so 256000 becomes 1000, and -256128 is -1000.5,
    // halfway between two results.
    const int32_t values[] = {0, 8388607, -8388608, 256 * 1000, -256 * 1000 - 128};
    std::string d24, dflt;
    for (int32_t v : values) {
        // The low three bytes of the two's complement value, lowest first: -8388608 is stored as
        // 00 00 80.
        for (int k = 0; k < 3; ++k) d24.push_back(char(uint8_t(uint32_t(v) >> (8 * k))));
        // A float holds 24-bit integers exactly, so dividing by 2 to the power of 23 loses nothing
        // and both files carry the same values.
        float f = float(v) / 8388608.0f;
        uint32_t u;
        std::memcpy(&u, &f, 4);
        for (int k = 0; k < 4; ++k) dflt.push_back(char(uint8_t(u >> (8 * k))));
    }
    const int16_t want[] = {0, 32767, -32768, 1000, -1001};
    for (auto& [file, what] : {std::pair{riff({{"fmt ", fmt(1, 1, 48000, 24)}, {"data", d24}}), "24-bit"},
                               std::pair{riff({{"fmt ", fmt(3, 1, 48000, 32)}, {"data", dflt}}), "float"}}) {
        WavPcm out;
        ASSERT_EQ(open_wav(bytes(file), file.size(), out), 0) << what;
        EXPECT_EQ(out.format_code, 2) << what;
        EXPECT_EQ(out.format.bits, 16) << what;
        ASSERT_EQ(out.pcm_size, 10u) << what;
        for (size_t i = 0; i < 5; ++i) {
            int16_t got = int16_t(out.converted[i * 2] | out.converted[i * 2 + 1] << 8);
            // A tolerance of 1 allows either rounding or cutting off the low bits.
            EXPECT_NEAR(got, want[i], 1) << what << " sample " << i;
        }
    }
}

// Compressed encodings decode once, at open, to PCM close to the source.
TEST(WavReader, CompressedEncodingsDecodeThroughTheCodecLibrary) {
    // Half a second gives 11025 frames, enough for the comparison below, which reads the source up
    // to frame 8000.
    const auto src = sine(22050, 2, 0.5, 440.0, 0.5);
    struct Case {
        AVCodecID id;
        const char* what;
        double min_snr_db;
    } cases[] = {{AV_CODEC_ID_ADPCM_IMA_WAV, "IMA ADPCM", 20},
                 {AV_CODEC_ID_ADPCM_MS, "Microsoft ADPCM", 20},
                 {AV_CODEC_ID_PCM_MULAW, "mu-law", 30},
                 {AV_CODEC_ID_MP3, "MP3 in WAV", 15}};
    for (const Case& c : cases) {
        const std::string file = codec_wav(c.id, src, 22050, 2);
        if (file.empty()) {
            // A missing encoder fails the test, but the remaining codecs are still tried.
            ADD_FAILURE() << "no encoder for " << c.what << " in this libavcodec";
            continue;
        }
        WavPcm out;
        ASSERT_EQ(open_wav(bytes(file), file.size(), out), 0) << c.what;
        EXPECT_EQ(out.format_code, 2) << c.what;
        EXPECT_EQ(out.format.channels, 2) << c.what;
        EXPECT_EQ(out.format.rate, 22050u) << c.what;
        EXPECT_EQ(out.format.bits, 16) << c.what;
        // A frame is 4 bytes: two channels of 16 bits.
        const size_t frames = out.pcm_size / 4;
        // Codecs add a little delay or padding; the length stays close.
        EXPECT_NEAR(double(frames), double(src.size() / 2), 22050 * 0.1) << c.what;
        // Compare with the source at the delay that fits best.
        double best = -100;
        for (int delay = 0; delay < 2400; ++delay) {
            double sig = 0, err = 0;
            // The first 2000 frames are left out because codecs need a moment to settle. Both
            // sides use the left channel.
            for (size_t i = 2000; i + size_t(delay) < frames && i < 8000; ++i) {
                const double a = src[i * 2] / 32768.0;
                const double b = int16_t(out.converted[(i + size_t(delay)) * 4] | out.converted[(i + size_t(delay)) * 4 + 1] << 8) / 32768.0;
                sig += a * a;
                err += (a - b) * (a - b);
            }
            // The ratio compares signal energy with error energy, so 20 dB means the error holds a
            // hundredth of the signal's energy. The floor avoids dividing by zero on an exact
            // match.
            best = std::max(best, 10 * std::log10(sig / std::max(err, 1e-12)));
        }
        EXPECT_GT(best, c.min_snr_db) << c.what;
    }
}

TEST(OggDecoder, ReadsInfoSeeksAndReadsFromMemory) {
    const auto src = sine(32000, 1, 1.0, 1000.0, 0.5);
    const std::string file = ogg(src, 32000, 1);
    ASSERT_FALSE(file.empty());
    OggDecoder d;
    ASSERT_EQ(d.open(bytes(file), file.size()), 0);
    EXPECT_TRUE(d.seekable());
    EXPECT_EQ(d.streams(), 1);
    int channels = 0;
    long rate = 0;
    ASSERT_TRUE(d.info(channels, rate));
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(rate, 32000);
    // Vorbis codes in blocks, yet the end position stored in the last page trims the total to
    // exactly the samples written.
    EXPECT_EQ(d.total_samples(), 32000);
    // One cycle is 32 samples, so sample 16000 falls after exactly 500 cycles.
    ASSERT_EQ(d.seek_sample(16000), 0);
    EXPECT_EQ(d.sample_position(), 16000);
    uint8_t buf[4096];
    long n = d.read(buf, sizeof buf);
    ASSERT_GT(n, 0);
    // A read may return less than the buffer holds, so the new position is worked out from n, at 2
    // bytes per mono sample.
    EXPECT_EQ(d.sample_position(), 16000 + n / 2);
    // Sample 16000 of a 1 kHz tone at 32 kHz is at phase 0 and rising.
    int16_t first = int16_t(buf[0] | buf[1] << 8), later = int16_t(buf[8] | buf[9] << 8);
    EXPECT_LT(std::abs(first), 2000);
    // Bytes 8 and 9 are the fifth sample, an eighth of a cycle on, where the source is about 16384
    // * 0.707 = 11585; 8000 leaves room for coding loss.
    EXPECT_GT(later, 8000);
}

TEST(OggDecoder, ChainedStreamsAreCountedAndDamageFailsCleanly) {
    const auto a = sine(22050, 1, 0.2, 500.0), b = sine(22050, 1, 0.2, 700.0);
    const std::string chained = ogg(a, 22050, 1, 0.4f, 1) + ogg(b, 22050, 1, 0.4f, 2);
    OggDecoder d;
    ASSERT_EQ(d.open(bytes(chained), chained.size()), 0);
    EXPECT_EQ(d.streams(), 2);
    // The same decoder object is opened again below, so the first file is closed before that.
    d.close();

    const std::string good = ogg(a, 22050, 1);
    // An Ogg page header alone takes at least 27 bytes, so 20 bytes do not hold even one.
    EXPECT_LT(d.open(bytes(good), 20), 0);
    std::string garbage = good;
    // The first page, 28 bytes of header and a 30-byte identification packet, ends at byte 58 and
    // stays whole; from byte 60 on every seventh byte is altered.
    for (size_t i = 60; i < garbage.size(); i += 7) garbage[i] = char(garbage[i] ^ 0x5A);
    // Damage past the headers opens or fails, and reading either ends or
    // reports; it never runs past the block.
    if (d.open(bytes(garbage), garbage.size()) == 0) {
        uint8_t buf[4096];
        // Only 0 ends the reading, so negative results are read past, and the limit of 1000 keeps
        // a decoder that reports errors again and again from hanging the test.
        for (int i = 0; i < 1000 && d.read(buf, sizeof buf) != 0; ++i) {
        }
    }
}

}  // namespace
}  // namespace qz
