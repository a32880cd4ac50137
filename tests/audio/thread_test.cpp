// The sound thread as it runs with a device: a real thread on a real clock,
// and an output that pulls the mix on a thread of its own (as SDL's audio
// thread does). Checks that commands, waits and queries work while all
// three threads run; built with ThreadSanitizer it checks their locking.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "audio/sound_commands.h"
#include "audio/sound_system.h"
#include "audio_fixtures.h"
#include "base/named_tree.h"
#include "base/runtime_state.h"
#include "platform/game_fs.h"
#include "platform/headless/headless_platform.h"
#include "script/system_variables.h"
#include "storage/file_source.h"
#include "storage/pack_archive.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using namespace audiotest;

class SteadyClock : public Clock {
public:
    uint32_t now_ms() override {
        return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
                            .count());
    }
    void sleep_ms(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// A device that pulls 441 frames every 10 ms and keeps the peak it heard.
class DevicePlatform : public HeadlessPlatform {
public:
    ~DevicePlatform() override { close_audio(); }
    Clock& clock() override { return clock_; }
    bool audio_on_virtual_clock() const override { return false; }
    bool open_audio(const AudioSpec& want, AudioRender render, AudioSpec& got) override {
        got = want;
        running_ = true;
        thread_ = std::thread([this, render, want] {
            std::vector<int16_t> block(441 * size_t(want.channels));
            while (running_) {
                render(block.data(), 441);
                int p = 0;
                for (int16_t v : block) p = std::max(p, std::abs(int(v)));
                peak_ = p;
                frames_ += 441;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        return true;
    }
    void close_audio() override {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    int peak() const { return peak_.load(); }
    uint64_t frames() const { return frames_.load(); }

private:
    SteadyClock clock_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<int> peak_{0};
    std::atomic<uint64_t> frames_{0};
};

TEST(SoundThread, RunsBesideADeviceThread) {
    char tmpl[] = "/tmp/qz-sound-thread-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path root = tmpl;
    reset_pack_index();
    preload_cache_clear();
    set_game_folder(root.string());
    system_texts().current_folder[1] = "S0";
    write_bytes((root / "t.ogg").string(), ogg(sine(22050, 2, 3.0, 800.0, 0.5), 22050, 2));
    DevicePlatform dev;
    dev.set_echo_message_boxes(false);
    set_platform(&dev);
    ASSERT_EQ(create_sound_tree(), 0);
    ASSERT_EQ(create_sound_device(true), 0);
    ASSERT_EQ(start_sound_thread(), 0);

    SoundSetArgs a;
    a.path = "fx/";
    ASSERT_EQ(sound_set(a), 0);
    for (int i = 0; i < 4; ++i) {
        SoundSetArgs s;
        s.path = "fx/s" + std::to_string(i);
        s.file = "t";
        s.loops = 0;
        s.volume = 64 * (i + 1);
        s.play = 1;
        ASSERT_EQ(sound_set(s), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    NamedNode* s3 = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(global_lock());
        s3 = find_node(sound_root(), "S0/fx/s3", kFindLeaf);
        ASSERT_NE(s3, nullptr);
        EXPECT_EQ(sound_record(s3)->state, kSoundPlaying);
    }
    // Four tones at growing volume add up to more than the loudest alone.
    EXPECT_GT(dev.peak(), 16384 * 1.2);
    const int64_t p1 = sound_bytes_played(s3);
    EXPECT_GT(p1, 22050 * 4 / 10);  // at least a little of the 300 ms
    const int level = sound_level(s3, 0);
    EXPECT_GE(level, 0);
    EXPECT_LE(level, 16384);

    // Pause the folder: everything below goes quiet and keeps its place.
    SoundSetArgs pause;
    pause.path = "fx/";
    pause.pause = 1;
    ASSERT_EQ(sound_set(pause), 0);
    const int64_t held = sound_bytes_played(s3);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(dev.peak(), 0);
    EXPECT_EQ(sound_bytes_played(s3), held);
    pause.pause = 0;
    ASSERT_EQ(sound_set(pause), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GT(sound_bytes_played(s3), held);

    ASSERT_EQ(sound_delete("fx/"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(dev.peak(), 0);
    destroy_sound_tree();
    set_platform(nullptr);
    set_game_folder(".");
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace
}  // namespace qz
