// The sound tree, the queue and the sound thread, driven on the headless
// backend's virtual clock: what each command does to the records and to
// the sound that comes out.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "audio/mixer.h"
#include "audio/sound_commands.h"
#include "audio/sound_stream.h"
#include "audio/sound_system.h"
#include "audio/sound_volume.h"
#include "audio_fixtures.h"
#include "base/named_tree.h"
#include "base/report.h"
#include "base/runtime_state.h"
#include "base/sjis.h"
#include "platform/game_fs.h"
#include "platform/headless/headless_platform.h"
#include "script/system_variables.h"
#include "storage/file_source.h"
#include "storage/pack_archive.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using namespace audiotest;

constexpr int kRate = 44100;

class SoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qz-sound-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        reset_pack_index();
        preload_cache_clear();
        set_sound_extension_order({1, 2});
        set_game_folder(root_.string());
        clear_default_reports();
        system_texts().current_folder[1] = "S0";
        hp_.set_audio_capture_memory(true);
        hp_.set_echo_message_boxes(false);
        set_platform(&hp_);
        set_sound_output_format(AudioSpec{kRate, 2});
        ASSERT_EQ(create_sound_tree(), 0);
        ASSERT_EQ(create_sound_device(true), 0);
        ASSERT_TRUE(sound_on());
        ASSERT_EQ(start_sound_thread(), 0);
    }
    void TearDown() override {
        destroy_sound_tree();
        set_platform(nullptr);
        set_game_folder(".");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void file(const std::string& name, const std::string& bytes) { write_bytes((root_ / name).string(), bytes); }
    void advance(uint32_t ms) { hp_.virtual_clock().advance(ms); }
    uint32_t now() { return hp_.virtual_clock().now_ms(); }
    Pcm audio() {
        Pcm p;
        p.s = hp_.captured_audio();
        return p;
    }
    double seconds(uint32_t ms) { return ms / 1000.0; }

    NamedNode* node(const std::string& path, bool folder = false) {
        std::lock_guard<std::recursive_mutex> lock(global_lock());
        return find_node(sound_root(), "S0/" + path, folder ? kFindFolder : kFindLeaf);
    }
    SoundRecord rec(const std::string& path) {
        std::lock_guard<std::recursive_mutex> lock(global_lock());
        SoundRecord* r = sound_record(node(path));
        SoundRecord copy;
        if (!r) return copy;
        copy.state = r->state;
        copy.volume = r->volume;
        copy.format = r->format;
        copy.kind = r->kind;
        copy.loops_done = r->loops_done;
        copy.loop_count = r->loop_count;
        copy.file_name = r->file_name;
        copy.duration_ms = r->duration_ms;
        copy.start_ms = r->start_ms;
        copy.loop_start_ms = r->loop_start_ms;
        copy.loop_end_ms = r->loop_end_ms;
        copy.bytes_per_second = r->bytes_per_second;
        copy.pause_time = r->pause_time;
        copy.ramp_start = r->ramp_start;
        copy.wave_format = r->wave_format;
        return copy;
    }
    // When the last PLAY (or fade) took effect, in seconds of the output.
    double started(const std::string& path) { return rec(path).ramp_start / 1000.0; }
    // The play position in milliseconds, as SOUND_GET reads it.
    int64_t position(const std::string& path) {
        SoundRecord r = rec(path);
        return r.bytes_per_second ? sound_bytes_played(node(path)) * 1000 / r.bytes_per_second : 0;
    }
    int play(const std::string& path, const std::string& f, int32_t volume = 256) {
        SoundSetArgs a;
        a.path = path;
        a.file = f;
        a.volume = volume;
        a.play = 1;
        return sound_set(a);
    }

    HeadlessPlatform hp_;
    fs::path root_;
};

// Levels are relative to the 0.5 sine every fixture uses.
double level_db(const Pcm& p, int ch, double from, double length) { return to_db(rms(p, ch, from, length) / (0.5 / std::sqrt(2.0))); }

TEST_F(SoundTest, PlaysEveryKindOfFileAtItsVolume) {
    const auto tone = sine(kRate, 2, 2.0, 1000.0);
    struct Case {
        const char* name;
        std::string bytes;
        uint8_t format;
        int32_t volume;
        double want_db, tolerance;
    } cases[] = {
        {"a.wav", wav16(tone, kRate, 2), kSoundFormatWavPcm, 256, 0, 0.02},
        {"b.wav", wav16(sine(22050, 1, 2.0, 1000.0), 22050, 1), kSoundFormatWavPcm, 128, -12.04, 0.05},
        {"c.wav", wav8(tone, kRate, 2), kSoundFormatWavPcm, 256, 0, 0.1},
        {"d.ogg", ogg(tone, kRate, 2), kSoundFormatOgg, 64, -24.08, 0.3},
        {"e.wav", codec_wav(AV_CODEC_ID_ADPCM_IMA_WAV, tone, kRate, 2), kSoundFormatWavConverted, 256, 0, 0.5},
        {"f.wav", codec_wav(AV_CODEC_ID_ADPCM_MS, tone, kRate, 2), kSoundFormatWavConverted, 192, -4.99, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        file(c.name, c.bytes);
        const uint32_t t0 = now();
        ASSERT_EQ(play("s", c.name, c.volume), 0);
        advance(1000);
        SoundRecord r = rec("s");
        EXPECT_EQ(r.state, kSoundPlaying);
        EXPECT_EQ(r.format, c.format);
        EXPECT_EQ(r.file_name, c.name);
        const Pcm out = audio();
        // Sound starts within the rounds that load and start it.
        const double onset = first_sound(out, 0.01, seconds(t0));
        EXPECT_GE(onset, seconds(t0));
        EXPECT_LT(onset, seconds(t0) + 0.05);
        EXPECT_NEAR(level_db(out, 0, onset + 0.1, 0.5), c.want_db, c.tolerance);
        EXPECT_NEAR(frequency(out, 0, onset + 0.1, 0.5), 1000.0, 1.0);
        ASSERT_EQ(sound_delete("s"), 0);
        EXPECT_EQ(node("s"), nullptr);
    }
    // The virtual clock decides the amount of sound: every millisecond is
    // 44.1 frames, no more, no less.
    advance(7);
    EXPECT_EQ(hp_.audio_frames_rendered(), uint64_t(now()) * kRate / 1000);
}

TEST_F(SoundTest, FadesInAndOutFollowTheClock) {
    file("t.wav", wav16(sine(kRate, 2, 4.0, 1000.0), kRate, 2));
    SoundSetArgs a;
    a.path = "s";
    a.file = "t";  // the extension comes from the sound extension order
    a.volume = 128;
    a.play = 1;
    a.fade = 1000;
    ASSERT_EQ(sound_set(a), 0);
    const double t = started("s");
    advance(500);
    EXPECT_EQ(rec("s").state, kSoundRamping);
    advance(700);
    EXPECT_EQ(rec("s").state, kSoundPlaying);
    EXPECT_EQ(rec("s").volume, 128);
    Pcm out = audio();
    // The volume rises linearly, 0 to 128: 32 (-36.12 dB) a quarter in, 64
    // (-24.08 dB) half-way, 128 (-12.04 dB) at the end.
    // The sound thread sets the volume once per round (20 ms), so the level
    // lies between the volume of one round before and the one due now.
    auto volume_db = [](double v) { return volume_to_attenuation(int32_t(v)) / 100.0; };
    for (double at : {0.25, 0.5, 0.75}) {
        const double level = level_db(out, 0, t + at - 0.005, 0.005);
        EXPECT_GT(level, volume_db(128 * (at - 0.026)) - 0.2) << at;
        EXPECT_LT(level, volume_db(128 * at) + 0.2) << at;
    }
    EXPECT_NEAR(level_db(out, 1, t + 1.05, 0.1), -12.04, 0.05);

    SoundSetArgs stop;
    stop.path = "s";
    stop.play = 0;
    stop.fade = 500;
    ASSERT_EQ(sound_set(stop), 0);
    advance(200);
    EXPECT_EQ(rec("s").state, kSoundFadingOut);  // SOUND_GET "playing" still reads 1
    const double t1 = started("s");
    advance(400);
    EXPECT_EQ(rec("s").state, kSoundStopped);
    EXPECT_EQ(rec("s").volume, 256);
    advance(200);
    out = audio();
    // Fading out from 128 over 500 ms: 64 after 250 ms.
    for (double at : {0.125, 0.25, 0.375}) {
        const double level = level_db(out, 0, t1 + at - 0.005, 0.005);
        EXPECT_LT(level, volume_db(128 - 256 * (at - 0.026)) + 0.2) << at;
        EXPECT_GT(level, volume_db(128 - 256 * at) - 0.2) << at;
    }
    const double end = last_sound(out, 0.001);
    EXPECT_GT(end, t1 + 0.45);
    EXPECT_LT(end, t1 + 0.52);

    // PLAY on the stopped object plays its file again; a fade of 0 reaches
    // the volume in the first round.
    SoundSetArgs again;
    again.path = "s";
    again.volume = 128;
    again.play = 1;
    ASSERT_EQ(sound_set(again), 0);
    const double t2 = started("s");
    advance(30);
    EXPECT_EQ(rec("s").state, kSoundPlaying);
    out = audio();
    EXPECT_NEAR(level_db(out, 0, t2 + 0.006, 0.01), -12.04, 0.1);
    EXPECT_LT(double(position("s")), 40.0);
}

TEST_F(SoundTest, PanAndSpeed) {
    file("t.wav", wav16(sine(kRate, 1, 3.0, 1000.0), kRate, 1));
    struct Case {
        int32_t pan, speed;
        double left_db, right_db, hz;
    } cases[] = {{0, 256, 0, -200, 1000},      {512, 256, -200, 0, 1000}, {128, 256, 0, -12.04, 1000},
                 {384, 512, -12.04, 0, 1500}, {256, 0, 0, 0, 500},        {256, 384, 0, 0, 1250}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "pan " << c.pan << " speed " << c.speed);
        SoundSetArgs a;
        a.path = "s";
        a.file = "t.wav";
        a.pan = c.pan;
        a.speed = c.speed;
        a.play = 1;
        ASSERT_EQ(sound_delete("s"), 0);
        ASSERT_EQ(sound_set(a), 0);
        const double t = started("s") + 0.01;
        advance(600);
        const Pcm out = audio();
        const double want[2] = {c.left_db, c.right_db};
        for (int ch = 0; ch < 2; ++ch) {
            if (want[ch] < -100)
                EXPECT_EQ(peak(out, ch, t, 0.4), 0.0) << ch;
            else
                EXPECT_NEAR(level_db(out, ch, t, 0.4), want[ch], 0.05) << ch;
        }
        const int loud = c.left_db > c.right_db ? 0 : 1;
        EXPECT_NEAR(frequency(out, loud, t, 0.4), c.hz, c.hz * 0.002);
        // The position counts the stream, not the time: at speed 1.5 the
        // file moves 1.5 ms per millisecond.
        EXPECT_NEAR(double(position("s")), (seconds(now()) - t + 0.01) * c.hz, 1.0);
    }
}

// Loop points, counts and the decoder's edge cases.
TEST_F(SoundTest, LoopsJoinWithoutAClickAndCountPasses) {
    // 200 ms at 500 Hz, then 300 ms at 1 kHz: the loop [200, 500) holds a
    // whole number of periods, so a faithful join is seamless.
    file("l.wav", wav16(tones(kRate, 2, {{0.2, 500}, {0.3, 1000}}), kRate, 2));
    file("l.ogg", ogg(tones(kRate, 2, {{0.2, 500}, {0.3, 1000}}), kRate, 2, 0.9f));
    for (const char* name : {"l.wav", "l.ogg"}) {
        SCOPED_TRACE(name);
        SoundSetArgs a;
        a.path = "s";
        a.file = name;
        a.loop_start = 200;
        a.loop_end = 500;
        a.loops = 3;
        a.play = 1;
        const uint32_t t0 = now();
        ASSERT_EQ(sound_set(a), 0);
        advance(1400);
        const Pcm out = audio();
        const double on = first_sound(out, 0.01, seconds(t0));
        // Three passes: 500 + 300 + 300 ms, then silence.
        EXPECT_NEAR(last_sound(out, 0.01) - on, 1.1, 0.01);
        EXPECT_NEAR(frequency(out, 0, on + 0.02, 0.16), 500, 1);
        EXPECT_NEAR(frequency(out, 0, on + 0.21, 0.88), 1000, 1);
        const double slope = 0.5 * 2 * kPi * 1000 / kRate;
        EXPECT_LT(max_step(out, 0, on + 0.21, 0.88), slope * (std::string(name) == "l.wav" ? 1.01 : 1.15));
        SoundRecord r = rec("s");
        EXPECT_EQ(r.state, kSoundStopped);
        EXPECT_EQ(r.loops_done, 0);
        EXPECT_EQ(r.loop_count, 0);
    }

    // A loop start at or after the loop end loops back to 0.
    SoundSetArgs a;
    a.path = "s";
    a.file = "l.wav";
    a.loop_start = 450;
    a.loop_end = 300;
    a.play = 1;
    const uint32_t t0 = now();
    ASSERT_EQ(sound_set(a), 0);
    advance(1000);
    Pcm out = audio();
    const double on = first_sound(out, 0.01, seconds(t0));
    EXPECT_NEAR(frequency(out, 0, on + 0.31, 0.15), 500, 1);  // the second pass is the intro again
    EXPECT_EQ(rec("s").loop_start_ms, 0);
    EXPECT_GE(rec("s").loops_done, 2);
    EXPECT_NEAR(double(position("s")), std::fmod((seconds(now()) - on) * 1000.0, 300.0), 2.0);

    // An empty loop neither hangs the thread nor plays noise.
    SoundSetArgs empty;
    empty.path = "s";
    empty.file = "l.wav";
    empty.loop_end = 0;
    empty.play = 1;
    ASSERT_EQ(sound_set(empty), 0);
    const uint32_t t1 = now();
    advance(300);
    EXPECT_LT(peak(audio(), 0, seconds(t1) + 0.03, 0.25), 1e-3);
}

TEST_F(SoundTest, StartPositions) {
    // 8-bit, so that leading silence must be the value 128, not 0.
    file("s8.wav", wav8(tones(kRate, 1, {{0.5, 400}, {0.5, 800}}), kRate, 1));
    struct Case {
        int32_t start;
        double silent_s;     // silence before the file's sound
        double first_hz;     // the tone that follows
        double sounding_s;   // how long it sounds
    } cases[] = {{-500, 0.5, 400, 1.0}, {600, 0, 800, 0.4}, {995, 0, 800, 0.005},
                 // A start the file does not reach counts as 0.
                 {5000, 0, 400, 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        SoundSetArgs a;
        a.path = "s";
        a.file = "s8.wav";
        a.start = c.start;
        a.loops = 1;
        a.play = 1;
        ASSERT_EQ(sound_set(a), 0);
        const double t0 = started("s");
        // The start position shows at once.
        EXPECT_NEAR(double(position("s")), c.start == 5000 ? 0.0 : double(c.start), 1);
        advance(1700);
        const Pcm out = audio();
        const double on = first_sound(out, 0.02, t0);
        EXPECT_NEAR(on - t0, c.silent_s, 0.001);
        EXPECT_NEAR(last_sound(out, 0.02) - on, c.sounding_s, 0.002);
        if (c.sounding_s > 0.1) {
            EXPECT_NEAR(frequency(out, 0, on + 0.01, 0.08), c.first_hz, 2);
        }
        // No step anywhere: the silence joins the tone without a thump.
        EXPECT_LT(max_step(out, 0, t0, 1.6), 0.5 * 2 * kPi * 800 / kRate * 1.2);
    }
}

// Pause keeps the position; the sound goes on from there.
TEST_F(SoundTest, PauseAndResumeKeepThePlace) {
    file("p.wav", wav16(tones(kRate, 2, {{0.4, 400}, {0.4, 600}, {0.4, 800}}), kRate, 2));
    const uint32_t t0 = now();
    ASSERT_EQ(play("s", "p.wav"), 0);
    advance(500);
    SoundSetArgs pause;
    pause.path = "s";
    pause.pause = 1;
    ASSERT_EQ(sound_set(pause), 0);
    const uint32_t tp = now();
    const int64_t at_pause = position("s");
    EXPECT_NEAR(double(at_pause), tp - t0, 25);
    advance(1000);
    EXPECT_EQ(position("s"), at_pause);
    EXPECT_EQ(rec("s").state, kSoundPlaying);
    EXPECT_NE(rec("s").pause_time, 0u);
    pause.pause = 0;
    ASSERT_EQ(sound_set(pause), 0);
    const uint32_t tr = now();
    advance(1200);
    const Pcm out = audio();
    EXPECT_LT(peak(out, 0, seconds(tp) + 0.01, seconds(tr - tp) - 0.01), 1e-4);
    // After the resume, the 600 Hz part plays out what was left of it.
    const double back = first_sound(out, 0.01, seconds(tr));
    EXPECT_NEAR(back, seconds(tr), 0.025);
    EXPECT_NEAR(frequency(out, 0, back + 0.01, 0.2), 600, 2);
    double change = back;
    while (change < back + 0.5 && frequency(out, 0, change, 0.02) < 700) change += 0.005;
    EXPECT_NEAR(change - back, 0.8 - at_pause / 1000.0, 0.03);
}

TEST_F(SoundTest, FoldersActOnEverythingBelowThem) {
    file("a.wav", wav16(sine(kRate, 1, 2.0, 500.0), kRate, 1));
    file("b.wav", wav16(sine(kRate, 1, 2.0, 700.0), kRate, 1));
    SoundSetArgs folder;
    folder.path = "bgm/";
    folder.volume = 128;
    ASSERT_EQ(sound_set(folder), 0);
    ASSERT_NE(node("bgm", true), nullptr);
    ASSERT_EQ(play("bgm/a", "a.wav"), 0);
    SoundSetArgs b;
    b.path = "bgm/b";
    b.file = "b.wav";
    b.play = 1;
    b.pan = 512;
    ASSERT_EQ(sound_set(b), 0);
    advance(300);
    uint32_t t = now();
    advance(200);
    Pcm out = audio();
    EXPECT_NEAR(level_db(out, 0, seconds(t), 0.2), -12.04, 0.05);  // a alone on the left, at the folder's volume
    EXPECT_NEAR(frequency(out, 0, seconds(t), 0.2), 500, 1);

    folder.volume.reset();
    folder.switch_on = 0;
    ASSERT_EQ(sound_set(folder), 0);
    advance(50);
    t = now();
    advance(200);
    EXPECT_EQ(peak(audio(), 0, seconds(t), 0.2) + peak(audio(), 1, seconds(t), 0.2), 0.0);
    folder.switch_on = 1;
    ASSERT_EQ(sound_set(folder), 0);
    advance(50);
    t = now();
    advance(200);
    EXPECT_NEAR(level_db(audio(), 0, seconds(t), 0.2), -12.04, 0.05);

    // A file named for a folder path is an error; deleting the folder stops
    // and removes everything below it.
    SoundSetArgs bad;
    bad.path = "bgm/";
    bad.file = "a.wav";
    EXPECT_EQ(sound_set(bad), -1);
    ASSERT_FALSE(default_reports().empty());
    EXPECT_EQ(default_reports().back().number, kErrFileForSoundFolder);
    ASSERT_EQ(sound_delete("bgm/"), 0);
    EXPECT_EQ(node("bgm", true), nullptr);
    t = now();
    advance(100);
    EXPECT_LT(peak(audio(), 0, seconds(t) + 0.01, 0.09), 1e-4);
    // A new object without a file is not created; a missing node is no error.
    SoundSetArgs none;
    none.path = "x";
    none.volume = 10;
    EXPECT_EQ(sound_set(none), 0);
    EXPECT_EQ(node("x"), nullptr);
    EXPECT_EQ(sound_delete("nothing"), 0);
    // No name: nothing is made.
    SoundSetArgs nameless;
    nameless.file = "a.wav";
    nameless.play = 1;
    EXPECT_EQ(sound_set(nameless), 0);
    EXPECT_EQ(node(""), nullptr);
    {
        std::lock_guard<std::recursive_mutex> lock(global_lock());
        EXPECT_EQ(find_node(sound_root(), "S0", kFindFolder)->child_count, 1);  // "ROOT" alone
    }
}

TEST_F(SoundTest, ApplicationPauseStopsEverySoundUntilItEnds) {
    file("a.wav", wav16(sine(kRate, 1, 3.0, 500.0), kRate, 1));
    ASSERT_EQ(play("a", "a.wav"), 0);
    SoundSetArgs f;
    f.path = "fx/";
    ASSERT_EQ(sound_set(f), 0);
    ASSERT_EQ(play("fx/b", "a.wav"), 0);
    advance(400);
    set_sound_application_paused(true);
    advance(25);
    const int64_t a_pos = position("a");
    // Switched off during the pause: stays silent after it.
    f.switch_on = 0;
    ASSERT_EQ(sound_set(f), 0);
    uint32_t t = now();
    advance(500);
    EXPECT_EQ(peak(audio(), 0, seconds(t), 0.5), 0.0);
    EXPECT_EQ(position("a"), a_pos);
    set_sound_application_paused(false);
    advance(25);
    EXPECT_EQ(rec("a").pause_time, 0u);
    EXPECT_NE(rec("fx/b").pause_time, 0u);
    t = now();
    advance(200);
    EXPECT_NEAR(level_db(audio(), 0, seconds(t), 0.2), 0, 0.05);  // only "a"
    EXPECT_NEAR(double(position("a")), double(a_pos + 225), 25);
    f.switch_on = 1;
    ASSERT_EQ(sound_set(f), 0);
    advance(25);
    EXPECT_EQ(rec("fx/b").pause_time, 0u);
}

TEST_F(SoundTest, AFullQueueRefusesTheCommand) {
    advance(50);  // the start-up commands of "ROOT" are done
    hold_sound_queue(true);
    NamedNode* s = node("ROOT");
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < kSoundQueueEntries - 1; ++i) ASSERT_GE(post_sound_command(s, SND_SYNC, 0), 0) << i;
    EXPECT_TRUE(default_reports().empty());
    EXPECT_EQ(post_sound_command(s, SND_SYNC, 0), -1);
    ASSERT_EQ(default_reports().size(), 1u);
    EXPECT_EQ(default_reports()[0].number, kErrSoundQueueFull);
    EXPECT_FALSE(default_reports()[0].fatal);
    EXPECT_EQ(sound_queue_length(), kSoundQueueEntries - 1);
    hold_sound_queue(false);
    advance(3 * 20);
    EXPECT_EQ(sound_queue_length(), 0);
    EXPECT_FALSE(runtime_state().quit_requested);
}

// A damaged file fails that sound alone, with the message of its code.
TEST_F(SoundTest, ADamagedFileStopsOnlyThatSound) {
    file("good.wav", wav16(sine(kRate, 1, 3.0, 500.0), kRate, 1));
    file("bad.ogg", std::string(3000, 'x'));
    const auto tone = sine(22050, 1, 0.3, 500.0);
    file("chain.ogg", ogg(tone, 22050, 1, 0.4f, 1) + ogg(tone, 22050, 1, 0.4f, 2));
    // A format chunk of 4 bytes: too short for any format.
    const char bad_wav[] = "RIFF\x10\0\0\0WAVEfmt \x04\0\0\0abcd";
    file("bad.wav", std::string(bad_wav, sizeof bad_wav - 1));
    ASSERT_EQ(play("good", "good.wav"), 0);
    struct Case {
        const char* name;
        const char* text;
    } cases[] = {{"bad.ogg", "エラー番号：1030\n\noggファイルとして正しく認識できませんでした。"},
                 {"chain.ogg", "複数曲連結OGGには対応していません。"},
                 {"bad.wav", "エラー番号：10090\n\nサウンド関係で内部エラーが発生しました。"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(play("bad", c.name), 0);
        advance(100);
        EXPECT_EQ(rec("bad").state, kSoundStopped);
        show_pending_sound_messages();
        auto boxes = hp_.message_boxes();
        ASSERT_FALSE(boxes.empty());
        EXPECT_EQ(boxes.back().caption, "DEBUG Message");
        EXPECT_EQ(cp932_to_utf8(boxes.back().text).rfind(c.text, 0), 0u) << cp932_to_utf8(boxes.back().text);
    }
    EXPECT_EQ(rec("good").state, kSoundPlaying);
    EXPECT_FALSE(runtime_state().quit_requested);
    const uint32_t t = now();
    advance(200);
    EXPECT_NEAR(level_db(audio(), 0, seconds(t), 0.2), 0, 0.05);
    // A file that does not exist is not an error: the object is made, and
    // nothing else happens.
    EXPECT_EQ(play("none", "missing.ogg"), 0);
    ASSERT_NE(node("none"), nullptr);
    EXPECT_EQ(rec("none").kind, kSoundKindNone);
    EXPECT_EQ(rec("none").state, kSoundStopped);
}

TEST_F(SoundTest, RootObjectPlaysBuiltInSilence) {
    advance(50);
    NamedNode* n = node("ROOT");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->order_key, kRootSoundOrder);
    SoundRecord r = rec("ROOT");
    EXPECT_EQ(r.state, kSoundPlaying);
    EXPECT_EQ(r.volume, 2);
    EXPECT_EQ(r.kind, kSoundKindWav);
    EXPECT_EQ(r.wave_format.rate, 8000u);
    EXPECT_EQ(r.wave_format.bits, 8);
    EXPECT_TRUE(r.file_name.empty());
    EXPECT_EQ(peak(audio(), 0, 0, 0.05), 0.0);
}

// A new file for a playing object stops it first; PLAY during a fade-out
// starts again from the start position.
TEST_F(SoundTest, NewFileAndReplayWhileFadingOut) {
    file("a.wav", wav16(sine(kRate, 1, 3.0, 500.0), kRate, 1));
    file("b.wav", wav16(sine(kRate, 1, 3.0, 900.0), kRate, 1));
    ASSERT_EQ(play("s", "a.wav"), 0);
    advance(300);
    ASSERT_EQ(play("s", "b.wav"), 0);
    EXPECT_EQ(rec("s").file_name, "b.wav");
    uint32_t t = now();
    advance(300);
    EXPECT_NEAR(frequency(audio(), 0, seconds(t) + 0.02, 0.25), 900, 1);
    EXPECT_LT(position("s"), 320);

    SoundSetArgs stop;
    stop.path = "s";
    stop.play = 0;
    stop.fade = 1000;
    ASSERT_EQ(sound_set(stop), 0);
    advance(300);
    EXPECT_EQ(rec("s").state, kSoundFadingOut);
    SoundSetArgs again;
    again.path = "s";
    again.play = 1;
    ASSERT_EQ(sound_set(again), 0);
    advance(40);
    EXPECT_LT(position("s"), 60);
    EXPECT_EQ(rec("s").state, kSoundPlaying);
}

// The position SOUND_GET reads follows the samples that were played.
TEST_F(SoundTest, PositionFollowsThePlayedSamples) {
    file("t.ogg", ogg(sine(48000, 2, 5.0, 1000.0), 48000, 2));
    const uint32_t t0 = now();
    ASSERT_EQ(play("s", "t.ogg"), 0);
    const Pcm first = audio();
    (void)first;
    for (uint32_t step : {7u, 250u, 1234u, 333u}) {
        advance(step);
        const Pcm out = audio();
        const double played = double(out.frames()) / kRate - first_sound(out, 0.001, seconds(t0));
        EXPECT_NEAR(double(position("s")), played * 1000.0, 2.0) << step;
    }
    EXPECT_EQ(rec("s").duration_ms, 5000);
}

// No audio output: 110010 (not fatal), sound stays off, and the commands do
// nothing.
TEST(SoundDevice, AFailedDeviceLeavesSoundOff) {
    struct Mute : HeadlessPlatform {
        bool open_audio(const AudioSpec&, AudioRender, AudioSpec&) override { return false; }
    } mute;
    set_platform(&mute);
    clear_default_reports();
    ASSERT_EQ(create_sound_tree(), 0);
    EXPECT_EQ(create_sound_device(true), 0);
    ASSERT_EQ(default_reports().size(), 1u);
    EXPECT_EQ(default_reports()[0].number, kErrSoundDevice);
    EXPECT_FALSE(default_reports()[0].fatal);
    EXPECT_FALSE(sound_on());
    EXPECT_EQ(read_system_int(4, 0), 0);
    EXPECT_EQ(start_sound_thread(), 0);
    SoundSetArgs a;
    a.path = "x/";
    EXPECT_EQ(sound_set(a), 0);
    {
        std::lock_guard<std::recursive_mutex> lock(global_lock());
        EXPECT_EQ(find_node(sound_root(), "S0/x", kFindFolder), nullptr);
        EXPECT_EQ(find_node(sound_root(), "S0/ROOT", kFindLeaf), nullptr);
    }
    destroy_sound_tree();
    set_platform(nullptr);
    EXPECT_FALSE(runtime_state().quit_requested);
}

// The stream functions on their own record: positions beyond the end and
// the exact end of a WAV pass.
TEST(SoundStream, PositionsAndTheEndOfAWavPass) {
    Mixer mixer(AudioSpec{kRate, 2});
    SoundRecord r;
    r.kind = kSoundKindWav;
    const std::string f = wav16(sine(kRate, 1, 1.0, 1000.0), kRate, 1);
    r.file_data.assign(f.begin(), f.end());
    ASSERT_EQ(open_stream(r, mixer), 0);
    EXPECT_EQ(r.duration_ms, 1000);
    EXPECT_EQ(r.loop_end_ms, 1000);
    EXPECT_EQ(r.buffer_bytes, 88200);
    ASSERT_EQ(position_stream(r, 5000), 0);  // 10 ms before the end
    EXPECT_EQ(r.decode_bytes, 990 * 88200 / 1000);
    EXPECT_EQ(r.decode_pos, 87318);
    ASSERT_EQ(position_stream(r, -500), 0);  // half a second of silence first
    EXPECT_EQ(r.silence_left, 44100);
    EXPECT_EQ(r.decode_bytes, -44100);
    EXPECT_EQ(r.decode_pos, 0);

    // The last pass ends exactly at the loop end; silence follows.
    r.silence_left = 0;
    ASSERT_EQ(position_stream(r, 0), 0);
    r.loop_end_ms = 300;
    r.loops_left = 1;
    r.refill_offset = 0;
    ASSERT_EQ(refill_half(r, mixer), 0);
    std::vector<uint8_t> half(44100);
    ASSERT_TRUE(mixer.read(r.buffer, 0, half.data(), 44100));
    const size_t end = 300 * 88200 / 1000;
    for (size_t i = end; i < half.size(); ++i) ASSERT_EQ(half[i], 0) << i;
    // The tone's last sample before the end is not silence.
    EXPECT_NE(half[end - 2] | half[end - 1] | half[end - 4] | half[end - 3], 0);
    release_stream(r, mixer, false);
    EXPECT_EQ(mixer.buffer_count(), 0u);
    EXPECT_TRUE(r.file_data.empty());
}

}  // namespace
}  // namespace qz
