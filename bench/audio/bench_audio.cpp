// 1. Eight Ogg Vorbis streams playing at once, with volume ramps on every
//    stream and one stream at another speed (resampled), through the whole
//    sound path: the sound thread's rounds (commands, ramps, positions,
//    refills with decoding) and the mixer, driven on the headless backend's
//    virtual clock. One iteration is one second of sound; the counter
//    "core_fraction" is the share of one core that second costs. Goal:
//    at most 0.02.
// 2. Decoding one Ogg file whole through the runtime's refill path (half
//    buffers written into a mixer buffer) against the plain ov_read loop of
//    an oggdec-style decoder over the same memory. Goal: within 1.1x.
//
// The music stand-in is a chord with vibrato under noise at -20 dB, coded
// at quality 0.5 (about 160 kbit/s): the noise keeps the coder busy, as
// real music does, where pure tones would decode unrealistically fast.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <map>
#include <random>

#include "audio/mixer.h"
#include "audio/sound_commands.h"
#include "audio/sound_stream.h"
#include "audio/sound_system.h"
#include "audio_fixtures.h"
#include "base/named_tree.h"
#include "base/runtime_state.h"
#include "platform/game_fs.h"
#include "platform/headless/headless_platform.h"
#include "script/system_variables.h"
#include "storage/file_source.h"

using namespace qz;
using namespace qz::audiotest;

namespace {

double thread_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::vector<int16_t> music(int seed, double seconds) {
    const int rate = 44100;
    const size_t n = size_t(seconds * rate);
    std::vector<int16_t> s(n * 2);
    std::mt19937 rng{uint32_t(seed)};
    std::normal_distribution<double> noise(0.0, 0.05);
    const double base = 110.0 * (1 + seed * 0.07);
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        double v = 0;
        for (int k = 1; k <= 6; ++k)
            v += 0.06 * std::sin(2 * kPi * base * k * 1.26 * t + 0.3 * std::sin(2 * kPi * 5 * t));
        for (int ch = 0; ch < 2; ++ch) {
            const double x = std::clamp(v + noise(rng), -1.0, 1.0);
            s[i * 2 + size_t(ch)] = int16_t(std::lround(x * 32000));
        }
    }
    return s;
}

const std::string& music_file(int seed) {
    static std::map<int, std::string> files;
    auto it = files.find(seed);
    if (it == files.end()) it = files.emplace(seed, ogg(music(seed, 12.0), 44100, 2, 0.5f)).first;
    return it->second;
}

void BM_EightOggStreams(benchmark::State& state) {
    char tmpl[] = "/tmp/qz-bench-audio-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    const std::string dir = tmpl;
    for (int i = 0; i < 8; ++i) write_bytes(dir + "/m" + std::to_string(i) + ".ogg", music_file(i));
    set_game_folder(dir);
    HeadlessPlatform hp;
    hp.set_echo_message_boxes(false);
    set_platform(&hp);
    system_texts().current_folder[1] = "S0";
    create_sound_tree();
    create_sound_device(true);
    start_sound_thread();
    for (int i = 0; i < 8; ++i) {
        SoundSetArgs a;
        a.path = "m" + std::to_string(i);
        a.file = "m" + std::to_string(i) + ".ogg";
        a.volume = 200;
        a.play = 1;
        if (i == 7) a.speed = 320;  // 1.25 times: resampled
        sound_set(a);
    }
    hp.virtual_clock().advance(1000);
    int round = 0;
    double cpu_seconds = 0;
    for (auto _ : state) {
        const double cpu0 = thread_cpu_seconds();
        // Every stream ramps to a new volume over half a second.
        for (int i = 0; i < 8; ++i) {
            SoundSetArgs a;
            a.path = "m" + std::to_string(i);
            a.volume = (round + i) % 2 ? 96 : 224;
            a.play = 1;
            a.fade = 500;
            sound_set(a);
        }
        hp.virtual_clock().advance(1000);
        cpu_seconds += thread_cpu_seconds() - cpu0;
        ++round;
    }
    // Processor time per second of sound is the share of one core. (On the
    // virtual clock everything runs on this thread.) The wall-clock share
    // is larger on a busy machine.
    state.counters["core_fraction"] = cpu_seconds / double(state.iterations());
    state.counters["core_fraction_wall"] = benchmark::Counter(
        double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    destroy_sound_tree();
    set_platform(nullptr);
    set_game_folder(".");
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EightOggStreams)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OggDecode_Runtime(benchmark::State& state) {
    const std::string& f = music_file(0);
    Mixer mixer(AudioSpec{44100, 2});
    int64_t bytes = 0;
    for (auto _ : state) {
        SoundRecord r;
        r.kind = kSoundKindOgg;
        r.file_data.assign(f.begin(), f.end());
        r.loops_left = 1;
        if (open_stream(r, mixer) != 0 || position_stream(r, 0) != 0) std::abort();
        const int64_t total = r.loop_end_ms * r.bytes_per_second / 1000;
        int64_t done = 0;
        for (int half = 0; done < total; ++half) {
            r.refill_offset = (half & 1) ? r.buffer_bytes / 2 : 0;
            if (refill_half(r, mixer) != 0) std::abort();
            done += r.buffer_bytes / 2;
        }
        bytes += total;
        release_stream(r, mixer, false);
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_OggDecode_Runtime)->Unit(benchmark::kMillisecond);

void BM_OggDecode_Vorbisfile(benchmark::State& state) {
    const std::string& f = music_file(0);
    int64_t bytes = 0;
    std::vector<char> buf(4096);
    for (auto _ : state) {
        OggMemoryReader reader{reinterpret_cast<const uint8_t*>(f.data()), f.size(), 0};
        OggVorbis_File vf;
        if (ov_open_callbacks(&reader, &vf, nullptr, 0, ogg_memory_callbacks()) != 0) std::abort();
        int section = 0;
        long n;
        while ((n = ov_read(&vf, buf.data(), int(buf.size()), 0, 2, 1, &section)) > 0) bytes += n;
        ov_clear(&vf);
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_OggDecode_Vorbisfile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
