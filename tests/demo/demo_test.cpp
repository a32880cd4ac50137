// The bundled demo played headless from start to end: the title screen,
// the choices by mouse and keyboard, the scene's pictures, text and sound at
// chosen frames, saving and continuing from the save, and quitting.
//
// Every run plays a fresh copy of build/demo/game (saves land in its save
// folder) with an --input file of clicks and keys. The frame numbers below
// follow the demo's own timing on the headless virtual clock, which is the
// same on every run; each check also asserts from the dumped state that the
// run stands where the check expects, so a change of the demo's timing
// shows as such and not as a wrong picture.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/runner.h"
#include "support/image_files.h"

namespace qz::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qz::test::Picture;

const std::string kDemoGame = std::string(QZ_BIN_DIR) + "/../demo/game";

// Where the scene's pieces stand (the demo's layout).
constexpr int kSpriteY = 110;
constexpr int kHairDy = 70;   // a point in the hair, below the sprite's top
constexpr int kHairDx = 180;  // the sprite's middle
constexpr int kTextX = 84, kTextY = 550;

struct Played {
    int status = -1;
    std::string err;
    json dump;
    Picture shot;
    bool has_shot = false;
    std::string wav;
};

// A copy of the built demo in a folder of its own.
class DemoFolder {
public:
    DemoFolder() {
        char pattern[] = "/tmp/qz-demo-XXXXXX";
        const char* made = mkdtemp(pattern);
        dir_ = made ? made : "";
        std::error_code ec;
        fs::copy(kDemoGame, dir_ + "/game", fs::copy_options::recursive, ec);
        fs::remove_all(dir_ + "/game/save", ec);
    }
    ~DemoFolder() {
        if (!dir_.empty() && !std::getenv("QZ_E2E_KEEP")) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }
    DemoFolder(const DemoFolder&) = delete;
    DemoFolder& operator=(const DemoFolder&) = delete;

    std::string game() const { return dir_ + "/game"; }
    std::string save_file() const { return dir_ + "/game/save/demo.sd"; }

    // Plays `frames` frames with the input, keeping the last frame and,
    // when asked, the sound.
    Played play(int frames, const std::string& input, bool audio = false) const {
        Played r;
        const std::string tag = std::to_string(++runs_);
        const std::string in = dir_ + "/input" + tag + ".txt", shot = dir_ + "/shot" + tag + ".png",
                          dump = dir_ + "/state" + tag + ".json";
        std::ofstream(in) << input;
        std::vector<std::string> args{kQzrun,    game(),       "--headless", "--frames", std::to_string(frames),
                                      "--input", in,           "--screenshot", shot,     "--dump-state",
                                      dump};
        if (audio) {
            r.wav = dir_ + "/sound" + tag + ".wav";
            args.push_back("--audio-out");
            args.push_back(r.wav);
        }
        r.status = spawn_and_wait(args, dir_ + "/run.out", dir_ + "/run.err", dir_);
        r.err = read_text_file(dir_ + "/run.err");
        const std::string text = read_text_file(dump);
        if (!text.empty()) r.dump = json::parse(text, nullptr, false);
        r.has_shot = qz::test::read_png_file(shot, r.shot);
        return r;
    }

private:
    std::string dir_;
    mutable int runs_ = 0;
};

// The player starts the game with the mouse, then clicks every second in
// the middle of the screen, away from the buttons: each click either shows
// the rest of a line at once or goes on to the next.
std::string playthrough_input() {
    std::string s = "120 mouse move 640 420\n160 click left 640 420\n170 mouse move 640 300\n";
    for (int f = 400; f < 2400; f += 60) s += std::to_string(f) + " click left 640 300\n";
    return s;
}

const json* layer(const json& dump, const std::string& path) {
    if (!dump.is_object() || !dump.contains("layers")) return nullptr;
    for (const json& l : dump["layers"])
        if (l.value("path", "") == path) return &l;
    return nullptr;
}

int64_t beat(const json& dump) {
    json v = values_of(dump, 1000);
    return v.is_array() && !v.empty() ? v[0].get<int64_t>() : -1;
}

struct Rgb {
    int r, g, b;
};

Rgb pixel(const Picture& p, int x, int y) {
    const uint8_t* q = p.at(x, y);
    return {q[2], q[1], q[0]};
}

bool near(const Rgb& a, const Rgb& b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// Pixels of a rectangle for which `pred` holds.
template <class Pred>
int count(const Picture& p, int x0, int y0, int x1, int y1, Pred pred) {
    int n = 0;
    for (int y = std::max(0, y0); y < std::min(p.height, y1); ++y)
        for (int x = std::max(0, x0); x < std::min(p.width, x1); ++x)
            if (pred(pixel(p, x, y))) ++n;
    return n;
}

bool white(const Rgb& c) { return c.r > 200 && c.g > 200 && c.b > 200; }

// The characters' hair colours as the asset maker paints them.
constexpr Rgb kAoiHair{92, 58, 40};
constexpr Rgb kRenHair{40, 40, 52};

// The sound the run wrote: 16-bit stereo at 44100 Hz.
struct Sound {
    std::vector<int16_t> s;
    int rate = 44100, channels = 2;
    // Largest absolute sample and the root mean square over [from, to) s.
    double peak(double from, double to) const {
        double m = 0;
        for (size_t i = index(from); i < index(to); ++i) m = std::max(m, std::abs(s[i] / 32768.0));
        return m;
    }
    double rms(double from, double to) const {
        double sum = 0;
        const size_t a = index(from), b = index(to);
        for (size_t i = a; i < b; ++i) sum += (s[i] / 32768.0) * (s[i] / 32768.0);
        return b > a ? std::sqrt(sum / double(b - a)) : 0;
    }
    double seconds() const { return double(s.size()) / channels / rate; }
    size_t index(double t) const {
        return std::min(s.size(), size_t(std::max(0.0, t) * rate) * size_t(channels));
    }
};

Sound read_sound(const std::string& path) {
    Sound out;
    const std::string d = read_text_file(path);
    auto u16 = [&](size_t at) { return uint32_t(uint8_t(d[at])) | uint32_t(uint8_t(d[at + 1])) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (d.size() < 44 || d.compare(0, 4, "RIFF") != 0) return out;
    for (size_t pos = 12; pos + 8 <= d.size();) {
        const uint32_t size = u32(pos + 4);
        if (d.compare(pos, 4, "fmt ") == 0) {
            out.channels = int(u16(pos + 10));
            out.rate = int(u32(pos + 12));
        } else if (d.compare(pos, 4, "data") == 0) {
            const size_t n = std::min<size_t>(size, d.size() - pos - 8) / 2;
            out.s.resize(n);
            for (size_t i = 0; i < n; ++i) out.s[i] = int16_t(u16(pos + 8 + i * 2));
            break;
        }
        pos += 8 + size + (size & 1);
    }
    return out;
}

constexpr double kFrame = 1.0 / 60.0;

TEST(Demo, TitleScreenShowsTheNameAndTheChoices) {
    DemoFolder demo;
    Played r = demo.play(150, "", true);
    ASSERT_TRUE(r.dump.is_object()) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.dump["errors"].empty()) << r.dump["errors"].dump();
    ASSERT_TRUE(r.has_shot);
    ASSERT_EQ(r.shot.width, 1280);
    ASSERT_EQ(r.shot.height, 720);
    const json* curtain = layer(r.dump, "W0/curtain");
    ASSERT_NE(curtain, nullptr);
    EXPECT_EQ((*curtain)["opacity"], 0);  // the screen has faded in

    // The game's name in large bright letters on the night sky, centred.
    const json* name = layer(r.dump, "W0/title_ja");
    ASSERT_NE(name, nullptr);
    const int nx = (*name)["x"], ny = (*name)["y"];
    EXPECT_NEAR(nx + (1280 - 2 * nx) / 2, 640, 1);
    EXPECT_GT(count(r.shot, nx, ny, 1280 - nx, ny + 90, [](Rgb c) { return c.r > 200 && c.g > 190; }), 3000);
    // The sky above it has only a few stars.
    EXPECT_LT(count(r.shot, 0, 0, 1280, 100, [](Rgb c) { return c.r > 200 && c.g > 190; }), 400);

    // Three buttons with dark labels; Continue is dimmed without a save.
    for (int k = 1; k <= 3; ++k) {
        const json* b = layer(r.dump, "W0/button." + std::to_string(k));
        const json* l = layer(r.dump, "W0/label." + std::to_string(k));
        ASSERT_NE(b, nullptr);
        ASSERT_NE(l, nullptr);
        const int y = (*b)["y"];
        EXPECT_EQ((*b)["x"], 430);
        EXPECT_GT(count(r.shot, 440, y + 14, 840, y + 50, [](Rgb c) { return c.r < 110 && c.g < 110; }), 250)
            << "label of button " << k;
        EXPECT_EQ((*b)["opacity"], k == 2 ? 110 : 256);
    }
    const Rgb start = pixel(r.shot, 450, 388 + 32), cont = pixel(r.shot, 450, 468 + 32);
    EXPECT_GT(start.r + start.g + start.b, cont.r + cont.g + cont.b + 120);
    EXPECT_GT(start.b, start.r);  // not lit up: no pointer on it

    // The title music fades in.
    Sound sound = read_sound(r.wav);
    ASSERT_GT(sound.seconds(), 2.4);
    EXPECT_GT(sound.rms(1.5, 2.5), 0.01);
}

TEST(Demo, PointerLightsUpTheButtonUnderIt) {
    DemoFolder demo;
    Played r = demo.play(130, "100 mouse move 640 420\n");
    ASSERT_TRUE(r.dump.is_object()) << r.err;
    ASSERT_TRUE(r.has_shot);
    const json* b1 = layer(r.dump, "W0/button.1");
    const json* b3 = layer(r.dump, "W0/button.3");
    ASSERT_TRUE(b1 && b3);
    EXPECT_NE((*b1)["source_file"].get<std::string>().find("button_on"), std::string::npos);
    EXPECT_EQ((*b3)["source_file"].get<std::string>().find("button_on"), std::string::npos);
    // The lit button is warm (orange), the others cool (blue-white).
    const Rgb lit = pixel(r.shot, 450, 420), plain = pixel(r.shot, 450, 580);
    EXPECT_GT(lit.r, lit.b + 40);
    EXPECT_GT(plain.b, plain.r);
}

TEST(Demo, PlaysTheSceneToItsEndAndReturnsToTheTitle) {
    DemoFolder demo;
    const std::string input = playthrough_input();

    // Line 2: both have come in and Ren's line waits for a click.
    {
        Played r = demo.play(560, input);
        ASSERT_TRUE(r.dump.is_object()) << r.err;
        EXPECT_TRUE(r.dump["errors"].empty()) << r.dump["errors"].dump();
        ASSERT_EQ(beat(r.dump), 2);
        EXPECT_EQ(r.dump["text"]["message"]["waiting"], true);
        const json* aoi = layer(r.dump, "W0/aoi");
        const json* ren = layer(r.dump, "W0/ren");
        ASSERT_TRUE(aoi && ren);
        EXPECT_EQ((*aoi)["x"], 170);
        EXPECT_EQ((*ren)["x"], 760);
        EXPECT_EQ((*aoi)["opacity"], 256);
        EXPECT_EQ((*ren)["opacity"], 256);
        ASSERT_TRUE(r.has_shot);
        // Each sprite stands where the dump says: its hair is there, and
        // the park's sky is where the other one would stand.
        EXPECT_TRUE(near(pixel(r.shot, 170 + kHairDx, kSpriteY + kHairDy), kAoiHair, 12));
        EXPECT_TRUE(near(pixel(r.shot, 760 + kHairDx, kSpriteY + kHairDy), kRenHair, 12));
        EXPECT_FALSE(near(pixel(r.shot, 170 + kHairDx + 300, kSpriteY + kHairDy), kAoiHair, 40));
        // The speaker's plate (pink) with the name in white on it.
        const Rgb plate = pixel(r.shot, 68, 508);
        EXPECT_GT(plate.r, 180);
        EXPECT_LT(plate.g, 150);
        EXPECT_GT(count(r.shot, 60, 486, 320, 530, white), 60);
        // The Japanese line in white, the English one in pale blue below.
        EXPECT_GT(count(r.shot, kTextX, kTextY, 1200, kTextY + 30, white), 600);
        EXPECT_GT(count(r.shot, kTextX, kTextY + 38, 1200, kTextY + 64,
                        [](Rgb c) { return c.b > 200 && c.r > 130 && c.r < 215 && c.g > 150 && c.g < 225; }),
                  250);
        // Below the two lines the window is empty.
        EXPECT_EQ(count(r.shot, kTextX, kTextY + 80, 1200, kTextY + 130, white), 0);
        // The click mark bobs after the text.
        const json* mark = layer(r.dump, "W0/mark");
        ASSERT_NE(mark, nullptr);
        EXPECT_EQ((*mark)["visible"], 1);
    }
    // The narration: both have faded into the dusk, no name plate.
    {
        Played r = demo.play(1150, input);
        ASSERT_TRUE(r.dump.is_object()) << r.err;
        ASSERT_EQ(beat(r.dump), 7);
        EXPECT_EQ(r.dump["text"]["message"]["waiting"], true);
        ASSERT_TRUE(r.has_shot);
        EXPECT_FALSE(near(pixel(r.shot, 260 + kHairDx, kSpriteY + kHairDy), kAoiHair, 40));
        EXPECT_FALSE(near(pixel(r.shot, 720 + kHairDx, kSpriteY + kHairDy), kRenHair, 40));
        EXPECT_LT(pixel(r.shot, 68, 508).r, 180);
        EXPECT_GT(count(r.shot, kTextX, kTextY, 1200, kTextY + 30, white), 300);
    }
    // The end: black with the last words in the middle, the music faded
    // out; before the end it played.
    {
        Played r = demo.play(1560, input, true);
        ASSERT_TRUE(r.dump.is_object()) << r.err;
        EXPECT_TRUE(r.dump["errors"].empty()) << r.dump["errors"].dump();
        ASSERT_NE(layer(r.dump, "W0/end_ja"), nullptr);
        ASSERT_TRUE(r.has_shot);
        EXPECT_TRUE(near(pixel(r.shot, 5, 5), {0, 0, 0}, 2));
        EXPECT_TRUE(near(pixel(r.shot, 1274, 714), {0, 0, 0}, 2));
        EXPECT_GT(count(r.shot, 400, 280, 880, 360, [](Rgb c) { return c.r > 160; }), 300);
        EXPECT_GT(count(r.shot, 400, 370, 880, 420, [](Rgb c) { return c.b > 160; }), 200);
        EXPECT_EQ(count(r.shot, 0, 440, 1280, 720, [](Rgb c) { return c.r + c.g + c.b > 12; }), 0);
        Sound sound = read_sound(r.wav);
        ASSERT_NEAR(sound.seconds(), 1560 * kFrame, 0.05);
        EXPECT_GT(sound.rms(500 * kFrame, 1000 * kFrame), 0.02);   // the scene's music
        EXPECT_LT(sound.peak(1440 * kFrame, 1560 * kFrame), 1e-4);  // silence after its fade
    }
    // Back at the title, which plays its music again.
    {
        Played r = demo.play(1800, input, true);
        ASSERT_TRUE(r.dump.is_object()) << r.err;
        EXPECT_TRUE(r.dump["errors"].empty()) << r.dump["errors"].dump();
        EXPECT_EQ(beat(r.dump), 8);
        EXPECT_NE(layer(r.dump, "W0/title_ja"), nullptr);
        EXPECT_EQ(layer(r.dump, "W0/aoi"), nullptr);
        EXPECT_EQ(layer(r.dump, "W0/end_ja"), nullptr);
        Sound sound = read_sound(r.wav);
        EXPECT_GT(sound.rms(1740 * kFrame, 1800 * kFrame), 0.005);
    }
}

TEST(Demo, SavedSceneContinuesFromTheTitle) {
    DemoFolder demo;
    // S while line 4 waits for its click.
    {
        Played r = demo.play(830, playthrough_input() + "790 key press S\n");
        ASSERT_TRUE(r.dump.is_object()) << r.err;
        EXPECT_TRUE(r.dump["errors"].empty()) << r.dump["errors"].dump();
        ASSERT_TRUE(fs::exists(demo.save_file()));
        const json* note = layer(r.dump, "W0/note");
        ASSERT_NE(note, nullptr);
        EXPECT_GT((*note)["opacity"].get<int>(), 0);  // "Saved" shows
        ASSERT_TRUE(r.has_shot);
        EXPECT_GT(count(r.shot, 990, 24, 1250, 68, white), 60);
    }
    // A new start: Continue is offered and resumes at line 4 with the
    // stage as it stood.
    const std::string cont = "120 mouse move 640 500\n160 click left 640 500\n170 mouse move 640 300\n";
    {
        Played r = demo.play(150, "");
        ASSERT_TRUE(r.dump.is_object()) << r.err;
        const json* b2 = layer(r.dump, "W0/button.2");
        ASSERT_NE(b2, nullptr);
        EXPECT_EQ((*b2)["opacity"], 256);
    }
    {
        Played r = demo.play(330, cont);
        ASSERT_TRUE(r.dump.is_object()) << r.err;
        EXPECT_TRUE(r.dump["errors"].empty()) << r.dump["errors"].dump();
        ASSERT_EQ(beat(r.dump), 4);
        EXPECT_NE(r.dump["text"]["message"]["text"].get<std::string>().find("来年も"), std::string::npos);
        const json* aoi = layer(r.dump, "W0/aoi");
        const json* ren = layer(r.dump, "W0/ren");
        ASSERT_TRUE(aoi && ren);
        EXPECT_EQ((*aoi)["x"], 300);
        EXPECT_EQ((*ren)["x"], 760);
        ASSERT_TRUE(r.has_shot);
        EXPECT_TRUE(near(pixel(r.shot, 300 + kHairDx, kSpriteY + kHairDy), kAoiHair, 12));
        EXPECT_TRUE(near(pixel(r.shot, 760 + kHairDx, kSpriteY + kHairDy), kRenHair, 12));
    }
    // ... and plays on from there to the end.
    {
        std::string input = cont;
        for (int f = 400; f < 1400; f += 60) input += std::to_string(f) + " click left 640 300\n";
        Played r = demo.play(1300, input);
        ASSERT_TRUE(r.dump.is_object()) << r.err;
        EXPECT_TRUE(r.dump["errors"].empty()) << r.dump["errors"].dump();
        EXPECT_EQ(beat(r.dump), 8);
    }
}

TEST(Demo, KeyboardChoosesAndHeldControlFastForwards) {
    DemoFolder demo;
    // Down lights Start, Enter takes it; Ctrl held from the first line on
    // runs the scene through without a click.
    Played r = demo.play(1000, "130 key press DOWN\n140 key press RETURN\n330 key down CONTROL\n");
    ASSERT_TRUE(r.dump.is_object()) << r.err;
    EXPECT_TRUE(r.dump["errors"].empty()) << r.dump["errors"].dump();
    EXPECT_EQ(beat(r.dump), 8);
}

TEST(Demo, QuitEndsTheProgram) {
    DemoFolder demo;
    Played r = demo.play(2000, "120 mouse move 640 580\n160 click left 640 580\n");
    ASSERT_TRUE(r.dump.is_object()) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.dump["errors"].empty()) << r.dump["errors"].dump();
    EXPECT_LT(r.dump["frame_counter"].get<int>(), 400);
    EXPECT_FALSE(fs::exists(demo.save_file()));
}

}  // namespace
}  // namespace qz::e2e
