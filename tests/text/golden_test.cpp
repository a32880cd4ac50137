// Whole scenes of drawn text compared with stored pictures: Japanese and
// ASCII text in the four directions with gradients, outlines, shadows,
// antialiasing and both blends, and a message played out over frames
// around a click wait.
//
// The pictures live in tests/fixtures/text. A pixel counts as different
// when a channel differs by more than 48 (almost three steps of the
// coverage ramp); a scene may differ in at most 16 pixels, which a wrong
// glyph, a glyph one pixel off or a wrong colour all exceed many times
// over. On a mismatch the actual picture and a difference picture are
// written beside the build for inspection. QZ_UPDATE_GOLDENS=1 writes the
// pictures anew (look at them before keeping them).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "graphics/codecs/image_codecs.h"
#include "script/task.h"
#include "text/glyph_paint.h"
#include "text_fixture.h"

namespace qz {
namespace {

using texttest::sj;
using texttest::TextTest;

constexpr int kChannelTolerance = 48;
constexpr int kPixelAllowance = 16;

std::string golden_path(const std::string& name) { return std::string(QZ_TEST_FIXTURES) + "/text/" + name + ".png"; }

void compare_with_golden(NamedNode* node, const std::string& name) {
    const Layer& l = *layer_of(node);
    const PixelView view{l.pixels, l.width, l.height};
    const std::string path = golden_path(name);
    if (std::getenv("QZ_UPDATE_GOLDENS")) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_EQ(write_png_file(view, path, 9), 0) << path;
        return;
    }
    std::ifstream f(path, std::ios::binary);
    ASSERT_TRUE(f) << "no picture " << path;
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    BufferTarget want;
    ASSERT_EQ(decode_png_bytes(bytes.data(), bytes.size(), want, path), 0) << path;
    ASSERT_EQ(want.width, l.width);
    ASSERT_EQ(want.height, l.height);
    int differing = 0;
    std::vector<uint8_t> diff(size_t(l.width) * size_t(l.height) * 4, 0);
    for (size_t i = 0; i < size_t(l.width) * size_t(l.height); ++i) {
        int worst = 0;
        for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(int(l.pixels[i * 4 + c]) - int(want.pixels[i * 4 + c])));
        if (worst > kChannelTolerance) {
            ++differing;
            diff[i * 4 + 2] = 255;  // red where they differ
        }
        diff[i * 4 + 3] = 255;
    }
    if (differing > kPixelAllowance) {
        const std::string out = std::filesystem::temp_directory_path().string() + "/qz-golden-" + name;
        write_png_file(view, out + "-actual.png", 6);
        write_png_file(PixelView{diff.data(), l.width, l.height}, out + "-diff.png", 6);
        ADD_FAILURE() << name << ": " << differing << " pixels differ; see " << out << "-actual.png and -diff.png";
    }
}

class Golden : public TextTest {};

TEST_F(Golden, DirectionsGradientsOutlinesShadows) {
    NamedNode* n = add_layer("scene", 360, 240, 0xFF6080B0);
    select_text_slot(1);
    TextStyleSlot& s = current_style_slot();
    ASSERT_TRUE(use_face("ＭＳ ゴシック", 1));
    TextLook& l = s.look;
    l.blend = 1;
    l.antialias = 1;
    l.size = l.height = 28;

    // A black outline of width 2 under a white-to-gold gradient.
    l.colour1 = 0x000000;
    l.gradient = 0;
    draw_text_string(n, sj("Aあ漢字Text"), 12, 10, 2);
    l.colour1 = 0xFFFFFF;
    l.colour2 = 0xFFC020;
    l.gradient = 1;
    draw_text_string(n, sj("Aあ漢字Text"), 12, 10, 0);

    // A drop shadow (offset 12 is a shadow 2 pixels down and right) under
    // a diagonal gradient in a proportional face, stretched to height 34.
    ASSERT_TRUE(use_face("ＭＳ Ｐゴシック", 1));
    l.size = 24;
    l.height = 34;
    l.colour1 = 0x101010;
    l.gradient = 0;
    draw_text_string(n, sj("影付き Shadow"), 12, 52, 12);
    l.colour1 = 0x80FF80;
    l.colour2 = 0x2060FF;
    l.gradient = 5;
    draw_text_string(n, sj("影付き Shadow"), 12, 52, 0);

    // The three turned directions, Mincho, a side gradient.
    ASSERT_TRUE(use_face("ＭＳ 明朝", 1));
    l.size = l.height = 22;
    l.colour1 = 0xFF6060;
    l.colour2 = 0xFFFF60;
    l.gradient = 3;
    l.direction = 1;
    draw_text_string(n, sj("縦書きTB"), 330, 8, 0);
    l.direction = 3;
    draw_text_string(n, sj("上向きUp"), 300, 200, 0);
    l.direction = 2;
    draw_text_string(n, sj("逆さまRev"), 270, 210, 0);

    // One-bit glyphs: composited, then replacing their cells (the black
    // boxes around the characters are part of the look).
    ASSERT_TRUE(use_face("ＭＳ ゴシック", 1));
    l.direction = 0;
    l.antialias = 0;
    l.size = l.height = 16;
    l.gradient = 0;
    l.colour1 = 0xC0E0FF;
    draw_text_string(n, sj("一ビット表示 1-bit"), 12, 100, 0);
    l.blend = 0;
    l.bold = 1;
    draw_text_string(n, sj("置き換え太字"), 12, 122, 0);
    // Antialiased, replacing: the cells become transparent around the ink.
    l.antialias = 1;
    l.bold = 0;
    l.size = l.height = 20;
    l.colour1 = 0xFFFFFF;
    draw_text_string(n, sj("透過セル"), 12, 146, 0);
    select_text_slot(0);
    compare_with_golden(n, "directions");
}

TEST_F(Golden, MessageAroundAClickWait) {
    NamedNode* n = add_layer("msg", 240, 90, 0);
    set_message_target(n);
    TextMessageRecord& m = message_record();
    m.mode = 1;
    m.delay = 40;
    m.style.size = m.style.height = 20;
    m.style.colour1 = 0xFFFFFF;
    m.style.colour2 = 0x80C0FF;
    m.style.gradient = 1;
    ASSERT_TRUE(append_message_characters(sj("今日は、いい天気ですね！？「散歩」に行きましょう。"), false));
    ASSERT_TRUE(append_control_step(kStepClick));
    ASSERT_TRUE(append_control_step(kStepNewLine));
    ASSERT_TRUE(append_message_characters(sj("はい。"), false));
    ASSERT_TRUE(append_control_step(kStepEnd));
    Task task;
    task.text_wait = 1;
    // Ten frames in: the first characters only.
    for (int k = 0; k < 10; ++k) frame(task);
    compare_with_golden(n, "message-typing");
    // The whole first part, waiting for the click.
    for (int k = 0; k < 60 && !m.waiting; ++k) frame(task);
    ASSERT_EQ(m.waiting, 1);
    compare_with_golden(n, "message-waiting");
    keys[1] = 1;
    frame(task);
    keys[1] = 2;
    for (int k = 0; k < 20 && task.text_wait; ++k) frame(task);
    EXPECT_EQ(task.text_wait, 0);
    compare_with_golden(n, "message-done");
}

}  // namespace
}  // namespace qz
