// The mixer on its own: exact copy at the output rate, volume and pan laws,
// resampling for speed, gain glides and the release fade.
#include <gtest/gtest.h>

#include "audio/mixer.h"
#include "audio/sound_volume.h"
#include "audio_fixtures.h"

namespace qz {
namespace {

using namespace audiotest;

struct Rig {
    Mixer mixer{AudioSpec{44100, 2}};
    SoundBuffer* buf = nullptr;

    // A one-second buffer holding `samples` (16-bit) at `rate`.
    void load(const std::vector<int16_t>& samples, int rate, int channels) {
        buf = mixer.create_buffer(PcmFormat{channels, 16, rate}, uint32_t(rate * channels * 2));
        ASSERT_NE(buf, nullptr);
        std::vector<uint8_t> bytes(samples.size() * 2);
        for (size_t i = 0; i < samples.size(); ++i) {
            bytes[i * 2] = uint8_t(uint16_t(samples[i]));
            bytes[i * 2 + 1] = uint8_t(uint16_t(samples[i]) >> 8);
        }
        ASSERT_TRUE(mixer.write(buf, 0, bytes.data(), uint32_t(std::min<size_t>(bytes.size(), mixer.size(buf)))));
    }
    Pcm render(double seconds) {
        Pcm p;
        p.rate = 44100;
        p.channels = 2;
        p.s.resize(size_t(seconds * 44100) * 2);
        for (size_t at = 0; at < p.s.size(); at += 2048) {
            const size_t n = std::min<size_t>(2048, p.s.size() - at);
            mixer.render(p.s.data() + at, int(n / 2));
        }
        return p;
    }
};

TEST(Mixer, PlaysABufferAtTheOutputRateUnchanged) {
    Rig r;
    const auto src = sine(44100, 2, 1.0, 1000.0, 0.7, 1500.0);
    r.load(src, 44100, 2);
    r.mixer.play(r.buf);
    const Pcm out = r.render(0.5);
    for (size_t i = 0; i < out.s.size(); ++i) ASSERT_EQ(out.s[i], src[i]) << "sample " << i;
    EXPECT_EQ(r.mixer.play_cursor(r.buf), uint32_t(22050 * 4));
    // The ring loops: after a whole second the cursor is back near 0.
    r.render(0.5);
    EXPECT_EQ(r.mixer.play_cursor(r.buf), 0u);
}

TEST(Mixer, VolumeAndPanInHundredthsOfADecibel) {
    struct Case {
        int32_t volume, pan;
        double left_db, right_db;
    } cases[] = {{0, 0, 0, 0},        {-600, 0, -6, -6},     {-2408, 0, -24.08, -24.08},
                 {0, -1204, 0, -12.04}, {0, 1204, -12.04, 0}, {-600, 600, -12, -6},
                 {0, -10000, 0, -200},  {-10000, 0, -200, -200}};
    for (const Case& c : cases) {
        Rig r;
        r.load(sine(44100, 1, 1.0, 1000.0, 0.5), 44100, 1);
        r.mixer.set_volume(r.buf, c.volume);
        r.mixer.set_pan(r.buf, c.pan);
        r.mixer.play(r.buf);
        const Pcm out = r.render(0.2);
        const double ref = 0.5 / std::sqrt(2.0);
        const double want[2] = {c.left_db, c.right_db};
        for (int ch = 0; ch < 2; ++ch) {
            // -100 dB and below is silence: exactly 0.
            if (want[ch] <= -100)
                EXPECT_EQ(rms(out, ch, 0.05, 0.1), 0.0) << c.volume << "/" << c.pan << " channel " << ch;
            else
                EXPECT_NEAR(to_db(rms(out, ch, 0.05, 0.1) / ref), want[ch], 0.05) << c.volume << "/" << c.pan << " channel " << ch;
        }
    }
}

// Other rates and speeds are resampled: the pitch follows the frequency
// and the tone stays clean.
TEST(Mixer, ResamplesToTheBufferFrequency) {
    struct Case {
        int rate;
        int32_t frequency;
        double want_hz;
    } cases[] = {{22050, 22050, 1000}, {48000, 48000, 1000}, {44100, 66150, 1500},
                 {44100, 22050, 500},  {32000, 41000, 1281.25}};
    for (const Case& c : cases) {
        Rig r;
        r.load(sine(c.rate, 1, 1.0, 1000.0, 0.5), c.rate, 1);
        r.mixer.set_frequency(r.buf, c.frequency);
        r.mixer.play(r.buf);
        const Pcm out = r.render(0.4);
        EXPECT_NEAR(frequency(out, 0, 0.02, 0.3), c.want_hz, c.want_hz * 0.001) << c.rate << " @ " << c.frequency;
        // Compare with the ideal tone of that pitch: the residue of the
        // cubic resampler stays far below the tone.
        double best = 0;
        for (double ph = 0; ph < 2 * kPi; ph += 2 * kPi / 720) {
            double sig = 0, err = 0;
            for (size_t i = 2000; i < 6000; ++i) {
                const double ideal = 0.5 * std::sin(2 * kPi * c.want_hz * double(i) / 44100.0 + ph);
                sig += ideal * ideal;
                err += (out.at(i, 0) - ideal) * (out.at(i, 0) - ideal);
            }
            best = std::max(best, 10 * std::log10(sig / std::max(err, 1e-15)));
        }
        EXPECT_GT(best, 55) << c.rate << " @ " << c.frequency;
    }
}

TEST(Mixer, GainChangesGlideAndReleaseFadesOut) {
    Rig r;
    r.load(sine(44100, 1, 1.0, 1000.0, 0.8), 44100, 1);
    r.mixer.play(r.buf);
    Pcm a = r.render(0.1);
    r.mixer.set_volume(r.buf, -10000);
    Pcm b = r.render(0.1);
    r.mixer.set_volume(r.buf, 0);
    Pcm c = r.render(0.1);
    // Cutting a 0.8 tone to silence at once would step by up to 0.8; the
    // glide keeps every step within the tone's own slope (0.114) plus a bit.
    const double slope = 0.8 * 2 * kPi * 1000 / 44100;
    EXPECT_LT(max_step(b, 0, 0, 0.1), slope * 1.05);
    EXPECT_LT(max_step(c, 0, 0, 0.1), slope * 1.05);
    EXPECT_LT(peak(b, 0, 0.006, 0.09), 1e-4);  // silent after 5 ms
    EXPECT_NEAR(rms(c, 0, 0.006, 0.09), rms(a, 0, 0.006, 0.09), 1e-4);

    r.mixer.release_buffer(r.buf);
    EXPECT_EQ(r.mixer.buffer_count(), 1u);  // still fading
    Pcm d = r.render(0.05);
    EXPECT_LT(max_step(d, 0, 0, 0.05), slope * 1.05);
    EXPECT_LT(peak(d, 0, 0.006, 0.04), 1e-4);
    EXPECT_EQ(r.mixer.buffer_count(), 0u);
}

TEST(Mixer, EightBitSilenceIsSilentAndOutputClips) {
    Mixer m(AudioSpec{22050, 1});
    SoundBuffer* quiet = m.create_buffer(PcmFormat{1, 8, 8000}, 8000);
    ASSERT_NE(quiet, nullptr);
    m.play(quiet);
    std::vector<int16_t> out(1000, 123);
    m.render(out.data(), 1000);
    for (int16_t v : out) ASSERT_EQ(v, 0);

    // Three full-scale buffers add up beyond 16 bits: the sum is clipped,
    // not wrapped.
    std::vector<uint8_t> loud(8000, 255);
    for (int i = 0; i < 3; ++i) {
        SoundBuffer* b = m.create_buffer(PcmFormat{1, 8, 22050}, 22050);
        ASSERT_TRUE(m.write(b, 0, loud.data(), 8000));
        m.play(b);
    }
    m.render(out.data(), 1000);
    EXPECT_EQ(out[10], 32767);
    EXPECT_EQ(m.create_buffer(PcmFormat{3, 16, 44100}, 44100 * 6), nullptr);
    EXPECT_EQ(m.create_buffer(PcmFormat{1, 24, 44100}, 44100 * 3), nullptr);
    EXPECT_EQ(m.create_buffer(PcmFormat{1, 16, 50}, 100), nullptr);
}

}  // namespace
}  // namespace qz
