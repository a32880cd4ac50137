// Tests that listen: assembled scripts play generated tones through
// `qzrun --headless --audio-out`, and the WAV file that comes out is
// measured - levels after volume changes and fades, balance after pan,
// pitch after a speed change, silence after stop and pause, loop joins,
// and the position SOUND_GET reports against the samples played. One test
// plays through SDL2's disk audio driver instead.
//
// Each script stores the millisecond clock (@timer[0]) right after the
// commands it times; the output starts at clock 0, so a time stamp is also
// a place in the file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "audio/sound_volume.h"
#include "audio_fixtures.h"
#include "e2e/runner.h"

namespace qz {
namespace {

using namespace audiotest;
using nlohmann::json;

constexpr int kRate = 44100;

struct Played {
    int status = -1;
    std::string err;
    json dump;
    Pcm out;
};

class Listening : public ::testing::Test {
protected:
    e2e::Game game;
    std::vector<std::pair<std::string, std::string>> sounds;

    // Assembles main.qzs (declarations in `decls`), puts the sound files
    // into the game folder and plays `frames` frames.
    Played run(const std::string& decls, const std::string& script, int frames) {
        Played p;
        game.write("project.qzp", "script \"main.qzs\"\nhighest_variable 1999\n" + decls);
        game.write("main.qzs", "SYSTEM_START:\n" + script + "    WAIT frames=100000\n");
        const std::string dir = game.dir();
        const std::string g = dir + "/game";
        if (e2e::spawn_and_wait({e2e::kQzasm, dir + "/src/project.qzp", "-o", g}, dir + "/asm.out", dir + "/asm.err") != 0) {
            ADD_FAILURE() << e2e::read_text_file(dir + "/asm.err");
            return p;
        }
        for (auto& [name, bytes] : sounds) write_bytes(g + "/" + name, bytes);
        const std::string wav = dir + "/out.wav", dump = dir + "/state.json";
        p.status = e2e::spawn_and_wait({e2e::kQzrun, g, "--headless", "--frames", std::to_string(frames), "--dump-state",
                                        dump, "--audio-out", wav},
                                       dir + "/run.out", dir + "/run.err", dir);
        p.err = e2e::read_text_file(dir + "/run.err");
        const std::string text = e2e::read_text_file(dump);
        if (!text.empty()) p.dump = json::parse(text, nullptr, false);
        p.out = read_wav(wav);
        EXPECT_EQ(p.out.rate, kRate);
        EXPECT_EQ(p.out.channels, 2);
        return p;
    }
    static std::vector<int64_t> ints(const Played& p, int number) {
        std::vector<int64_t> v;
        for (const auto& x : e2e::values_of(p.dump, number)) v.push_back(x.get<int64_t>());
        return v;
    }
    static double level(const Pcm& p, int ch, double from, double length) {
        return to_db(rms(p, ch, from, length) / (0.5 / std::sqrt(2.0)));
    }
};

TEST_F(Listening, VolumeChangeFadesAndStop) {
    sounds = {{"tone.wav", wav16(sine(kRate, 2, 6.0, 1000.0), kRate, 2)},
              {"tone2.ogg", ogg(sine(kRate, 2, 6.0, 700.0), kRate, 2)}};
    Played p = run("int t[8] = 0\n",
                   "    SOUND path=\"a\", file=\"tone\", play=1\n"
                   "    t[0] = @timer[0]\n"
                   "    WAIT frames=30\n"
                   "    SOUND path=\"a\", volume=128\n"
                   "    t[1] = @timer[0]\n"
                   "    WAIT frames=30\n"
                   "    SOUND path=\"a\", play=0, fade=500\n"
                   "    t[2] = @timer[0]\n"
                   "    WAIT frames=60\n"
                   "    SOUND path=\"b\", file=\"tone2\", play=1, volume=64, fade=1000\n"
                   "    t[3] = @timer[0]\n"
                   "    WAIT frames=90\n"
                   "    SOUND path=\"b\", play=0\n"
                   "    t[4] = @timer[0]\n",
                   260);
    ASSERT_EQ(p.status, 0) << p.err;
    const auto t = ints(p, 1000);
    ASSERT_EQ(t.size(), 8u);
    const Pcm& o = p.out;
    // The file holds exactly the run's time: 260 frames at 60 per second.
    EXPECT_NEAR(double(o.frames()), 260 / 60.0 * kRate, kRate * 0.02);
    auto s = [](int64_t ms) { return ms / 1000.0; };
    EXPECT_NEAR(first_sound(o, 0.01), s(t[0]), 0.001);
    EXPECT_NEAR(level(o, 0, s(t[0]) + 0.05, 0.3), 0.0, 0.02);
    EXPECT_NEAR(level(o, 1, s(t[1]) + 0.03, 0.4), -12.04, 0.02);
    // The fade-out begins at the sound thread's next round (it is not
    // waited for) and ends 500 ms later: from 128 down to 0.
    const double fade_level = level(o, 0, s(t[2]) + 0.245, 0.005);
    EXPECT_GT(fade_level, volume_to_attenuation(128 - 256 * 245 / 1000) / 100.0 - 0.2);  // not earlier
    EXPECT_LT(fade_level, volume_to_attenuation(128 - 256 * 205 / 1000) / 100.0 + 0.2);  // two rounds late at most
    double end = s(t[2]);
    while (end < s(t[3]) && peak(o, 0, end, 0.005) > 1e-4) end += 0.005;
    EXPECT_NEAR(end - s(t[2]), 0.5, 0.03);
    EXPECT_EQ(peak(o, 0, end + 0.01, s(t[3]) - end - 0.02), 0.0);
    // The Ogg fades in to volume 64 (-24.08 dB) within its second.
    EXPECT_LT(level(o, 0, s(t[3]) + 0.25, 0.02), -32);
    EXPECT_NEAR(level(o, 0, s(t[3]) + 1.05, 0.3), -24.08, 0.3);
    EXPECT_NEAR(frequency(o, 0, s(t[3]) + 1.05, 0.3), 700, 1);
    // A fade-out of 0 stops at once: silence within a round and its glide.
    EXPECT_EQ(peak(o, 0, s(t[4]) + 0.03, 0.4), 0.0);
    // The state dump shows both objects stopped.
    int stopped = 0;
    for (const auto& n : p.dump["sounds"]["nodes"])
        if ((n["path"] == "S0/a" || n["path"] == "S0/b") && n["state"] == 0) ++stopped;
    EXPECT_EQ(stopped, 2) << p.dump["sounds"].dump();
}

TEST_F(Listening, PanBalanceAndSpeedPitch) {
    sounds = {{"tone.wav", wav16(sine(kRate, 1, 8.0, 1000.0), kRate, 1)}};
    Played p = run("int t[8] = 0\n",
                   "    SOUND path=\"a\", file=\"tone\", play=1, pan=0\n"
                   "    t[0] = @timer[0]\n"
                   "    WAIT frames=30\n"
                   "    SOUND path=\"a\", pan=512\n"
                   "    t[1] = @timer[0]\n"
                   "    WAIT frames=30\n"
                   "    SOUND path=\"a\", pan=128\n"
                   "    t[2] = @timer[0]\n"
                   "    WAIT frames=30\n"
                   "    SOUND path=\"a\", pan=256, speed=512\n"
                   "    t[3] = @timer[0]\n"
                   "    WAIT frames=30\n"
                   "    SOUND path=\"a\", speed=0\n"
                   "    t[4] = @timer[0]\n"
                   "    WAIT frames=30\n"
                   "    SOUND path=\"a\", speed=320\n"
                   "    t[5] = @timer[0]\n",
                   210);
    ASSERT_EQ(p.status, 0) << p.err;
    const auto t = ints(p, 1000);
    ASSERT_EQ(t.size(), 8u);
    const Pcm& o = p.out;
    auto from = [&](int i) { return t[size_t(i)] / 1000.0 + 0.03; };
    struct {
        double left_db, right_db, hz;
    } want[] = {{0, -200, 1000}, {-200, 0, 1000}, {0, -12.04, 1000}, {0, 0, 1500}, {0, 0, 500}, {0, 0, 1125}};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const double w[2] = {want[i].left_db, want[i].right_db};
        for (int ch = 0; ch < 2; ++ch) {
            if (w[ch] < -100)
                EXPECT_EQ(peak(o, ch, from(i), 0.4), 0.0);
            else
                EXPECT_NEAR(level(o, ch, from(i), 0.4), w[ch], 0.05);
        }
        EXPECT_NEAR(frequency(o, want[i].right_db > -100 ? 1 : 0, from(i), 0.4), want[i].hz, want[i].hz * 0.001);
    }
}

// Pause and stop leave silence; resume goes on from the same place; the
// position SOUND_GET reads matches the samples played.
TEST_F(Listening, PauseStopAndPosition) {
    // 300 ms steps of rising pitch tell where in the file the sound is.
    sounds = {{"steps.ogg", ogg(tones(kRate, 2, {{0.3, 300}, {0.3, 450}, {0.3, 600}, {0.3, 750}, {0.3, 900},
                                                 {0.3, 1050}, {0.3, 1200}, {0.3, 1350}}),
                                kRate, 2, 0.8f)}};
    Played p = run("int t[8] = 0\nint pos[8] = 0\nint playing = 9\nint dur = 0\ntext name = \"x\"\n",
                   "    SOUND path=\"m\", file=\"steps\", play=1\n"
                   "    t[0] = @timer[0]\n"
                   "    WAIT frames=13\n"
                   "    SOUND_GET path=\"m\", position=1, result=pos[1]\n"
                   "    t[1] = @timer[0]\n"
                   "    WAIT frames=11\n"
                   "    SOUND path=\"m\", pause=1\n"
                   "    t[2] = @timer[0]\n"
                   "    SOUND_GET path=\"m\", position=1, result=pos[2]\n"
                   "    WAIT frames=40\n"
                   "    SOUND_GET path=\"m\", position=1, result=pos[3]\n"
                   "    SOUND path=\"m\", pause=0\n"
                   "    t[3] = @timer[0]\n"
                   "    WAIT frames=17\n"
                   "    SOUND_GET path=\"m\", position=1, result=pos[4]\n"
                   "    t[4] = @timer[0]\n"
                   "    SOUND_GET path=\"m\", loops=1, duration=1, result=dur\n"
                   "    SOUND_DELETE path=\"m\"\n"
                   "    t[5] = @timer[0]\n"
                   "    SOUND_GET path=\"m\", playing=1, result=playing\n"
                   "    SOUND_GET path=\"m\", file=1, result=name\n",
                   130);
    ASSERT_EQ(p.status, 0) << p.err;
    const auto t = ints(p, 1000), pos = ints(p, 1001);
    ASSERT_EQ(t.size(), 8u);
    ASSERT_EQ(pos.size(), 8u);
    const Pcm& o = p.out;
    auto s = [](int64_t ms) { return ms / 1000.0; };
    const double on = first_sound(o, 0.01);
    EXPECT_NEAR(on, s(t[0]), 0.001);
    // Positions against the samples played before each reading.
    EXPECT_NEAR(double(pos[1]), (s(t[1]) - on) * 1000, 1.0);
    EXPECT_NEAR(double(pos[2]), (s(t[2]) - on) * 1000, 1.0);
    EXPECT_EQ(pos[3], pos[2]);
    EXPECT_NEAR(double(pos[4]), pos[2] + (t[4] - t[3]), 1.0);
    // Silence while paused and after the delete.
    EXPECT_EQ(peak(o, 0, s(t[2]) + 0.01, s(t[3] - t[2]) - 0.01), 0.0);
    EXPECT_EQ(peak(o, 0, s(t[5]) + 0.01, 0.2), 0.0);
    // After the resume the step that was playing goes on for what was left.
    const double back = first_sound(o, 0.01, s(t[3]));
    EXPECT_NEAR(back, s(t[3]), 0.001);
    const int step = int(pos[2] / 300);
    EXPECT_NEAR(frequency(o, 0, back + 0.005, (300 - pos[2] % 300) / 1000.0 - 0.01), 300 + 150 * step, 3);
    // Loop count and duration asked together: the last one (duration) wins.
    EXPECT_EQ(ints(p, 1003), std::vector<int64_t>{2400});
    // A missing object resets the variable: 0, or the empty text.
    EXPECT_EQ(ints(p, 1002), std::vector<int64_t>{0});
    EXPECT_EQ(e2e::values_of(p.dump, 1004), json::array({""}));
}

TEST_F(Listening, LoopPointsJoinWithoutClickOrGap) {
    // 200 ms of 500 Hz, then 400 ms of 1 kHz; the loop [200, 600) holds a
    // whole number of periods, so a faithful join is seamless.
    const auto pcm = tones(kRate, 2, {{0.2, 500}, {0.4, 1000}});
    sounds = {{"loop.wav", wav16(pcm, kRate, 2)}, {"loop.ogg", ogg(pcm, kRate, 2, 1.0f)}};
    Played p = run("int t[8] = 0\n",
                   "    SOUND path=\"w\", file=\"loop.wav\", loop_start=200, loop_end=600, loops=4, play=1\n"
                   "    t[0] = @timer[0]\n"
                   "    WAIT frames=150\n"
                   "    SOUND path=\"o\", file=\"loop.ogg\", loop_start=200, loop_end=600, pan=512, play=1\n"
                   "    t[1] = @timer[0]\n",
                   300);
    ASSERT_EQ(p.status, 0) << p.err;
    const auto t = ints(p, 1000);
    ASSERT_EQ(t.size(), 8u);
    const Pcm& o = p.out;
    const double w0 = t[0] / 1000.0, o0 = t[1] / 1000.0;
    // WAV: four passes (600 + 3 x 400 ms), every join exact.
    EXPECT_NEAR(first_sound(o, 0.01), w0, 0.001);
    double end = w0;
    while (end < o0 && peak(o, 0, end, 0.002) > 1e-4) end += 0.002;
    EXPECT_NEAR(end - w0, 1.8, 0.004);
    const double slope = 0.5 * 2 * kPi * 1000 / kRate;
    EXPECT_LT(max_step(o, 0, w0 + 0.201, 1.59), slope * 1.001);
    for (int pass = 0; pass < 4; ++pass)
        EXPECT_NEAR(frequency(o, 0, w0 + 0.21 + 0.4 * pass + (pass ? 0.2 : 0), 0.35), 1000, 0.5) << pass;
    // Ogg: endless; the joins stay within the tone's slope (plus coding
    // noise) and the intro never comes back.
    for (int pass = 0; pass < 5; ++pass)
        EXPECT_NEAR(frequency(o, 1, o0 + 0.61 + 0.4 * pass, 0.38), 1000, 0.5) << pass;
    EXPECT_LT(max_step(o, 1, o0 + 0.201, 2.0), slope * 1.1);
    EXPECT_NEAR(level(o, 1, o0 + 0.2, 2.0), 0.0, 0.1);
}

// Sound switched off in the configuration: the commands do nothing, system
// variable 4 reads 0, and the audio file is empty.
TEST_F(Listening, SoundOffDoesNothing) {
    sounds = {{"tone.wav", wav16(sine(kRate, 1, 1.0, 1000.0), kRate, 1)}};
    Played p = run("sound 0\nint on = 5\nint got = 7\n",
                   "    on = @sound_enabled\n"
                   "    SOUND path=\"a\", file=\"tone\", play=1\n"
                   "    SOUND_GET path=\"a\", playing=1, result=got\n",
                   20);
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(ints(p, 1000), std::vector<int64_t>{0});
    EXPECT_EQ(ints(p, 1001), std::vector<int64_t>{7});
    EXPECT_EQ(p.out.frames(), 0u);
    EXPECT_EQ(p.dump["sounds"]["enabled"], false);
}

// The real output path: SDL2 with its disk driver, in real time.
TEST(ListeningSdl, PlaysThroughTheDiskAudioDriver) {
    e2e::Game game;
    game.write("project.qzp", "script \"main.qzs\"\nhighest_variable 1999\n");
    game.write("main.qzs", "SYSTEM_START:\n    SOUND path=\"a\", file=\"tone.wav\", play=1, volume=128, pan=384\n"
                           "    WAIT frames=100000\n");
    const std::string dir = game.dir(), g = dir + "/game";
    ASSERT_EQ(e2e::spawn_and_wait({e2e::kQzasm, dir + "/src/project.qzp", "-o", g}, dir + "/asm.out", dir + "/asm.err"), 0);
    write_bytes(g + "/tone.wav", wav16(sine(kRate, 1, 5.0, 1000.0), kRate, 1));
    const std::string raw = dir + "/disk.raw";
    // The child inherits these; the test runner's own SDL setting is put
    // back afterwards.
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    ::setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
    const char* old_driver = std::getenv("SDL_AUDIODRIVER");
    const std::string keep = old_driver ? old_driver : "";
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    const int status = e2e::spawn_and_wait({e2e::kQzrun, g, "--frames", "90"}, dir + "/run.out", dir + "/run.err", dir);
    if (old_driver)
        ::setenv("SDL_AUDIODRIVER", keep.c_str(), 1);
    else
        ::unsetenv("SDL_AUDIODRIVER");
    ASSERT_EQ(status, 0) << e2e::read_text_file(dir + "/run.err");
    const std::string bytes = e2e::read_text_file(raw);
    Pcm o;
    o.s.resize(bytes.size() / 2);
    std::memcpy(o.s.data(), bytes.data(), o.s.size() * 2);
    // 90 frames at 60 per second: about 1.5 s of device output.
    ASSERT_GT(o.frames(), size_t(kRate));
    const double on = first_sound(o, 0.01);
    ASSERT_GE(on, 0.0);
    // Volume 128 on the left is -12.04 dB, less 12.04 for pan 384; the
    // right side keeps the volume.
    EXPECT_NEAR(to_db(rms(o, 1, on + 0.1, 0.5) / (0.5 / std::sqrt(2.0))), -12.04, 0.1);
    EXPECT_NEAR(to_db(rms(o, 0, on + 0.1, 0.5) / (0.5 / std::sqrt(2.0))), -24.08, 0.1);
    EXPECT_NEAR(frequency(o, 1, on + 0.1, 0.5), 1000, 1);
}

}  // namespace
}  // namespace qz
