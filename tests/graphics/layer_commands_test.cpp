// LAYER_SET, LAYER_DELETE and LAYER_GET run as the scheduler runs them:
// arguments fetched from an instruction, images read through the file
// source chain from a game folder of the test's own.
#include "graphics/layer_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "graphics/presentation.h"
#include "platform/game_fs.h"
#include "script/commands/harness.h"
#include "script/commands/variable_commands.h"
#include "storage/file_source.h"
#include "support/image_files.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using test::Arg;
using test::num;
using test::txt;

// Builds argument lists by hand, runs the layer commands on them through a harness, and checks the
// returned status, the collected errors and the resulting layer tree. T makes a text argument and
// N a number; the fixture's set, del and get pass such lists on, and layer and node look up the
// outcome by path. Each test starts with a fresh tree and an empty temporary game folder, so a
// picture must be written before a command can load it. Bare names land under W0. Opacity and
// visibility change only at commit_pending_all, so tests that check the final values call it
// first.
Arg T(uint8_t id, const std::string& s, uint8_t op = 0) { return Arg{id, txt(s), 3, op}; }
// The third field is 1 for a number and 3 for a text. With op left at 0 the value replaces the old
// one.
Arg N(uint8_t id, int64_t v, uint8_t op = 0) { return Arg{id, num(v), 1, op}; }

// Operator bytes that combine the argument with the current value: N(6, 3, kAdd) on draw number 5
// gives 8.
constexpr uint8_t kAdd = 1, kSub = 2, kMul = 3, kDiv = 4;

// The tree, hooks, options, variables and message sink live outside the fixture, so they are set
// up before each test and the hooks, tree and sink are released after it. The fixture itself owns
// the temporary folder.
class LayerCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and root can be taken from it only afterwards.
        char tmpl[] = "/tmp/qz-layer-commands-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        set_game_folder(root.string());
        preload_cache_clear();
        set_image_extension_order({1, 2, 3, 4, 5});
        // The sink holds this, so TearDown has to remove it before the fixture is destroyed.
        set_codec_message_sink([this](std::string_view, std::string_view text) { boxes.emplace_back(text); });
        ASSERT_NE(create_layer_tree(640, 480), nullptr);
        reset_command_options();
        clear_capture_layer();
        layer_command_hooks() = {};
        composition_hooks() = {};
        // Variables 1000 and 1001 receive the integer and text results of LAYER_GET.
        test::make_int(1000);
        test::make_text(1001);
    }
    void TearDown() override {
        // Some tests install lambdas that refer to their own local variables, which no longer
        // exist at this point.
        layer_command_hooks() = {};
        composition_hooks() = {};
        destroy_layer_tree();
        preload_cache_clear();
        set_game_folder(".");
        set_codec_message_sink(nullptr);
        std::error_code ec;
        // With the error code overload a failed removal does not throw, so leftover files cannot
        // fail a test.
        fs::remove_all(root, ec);
    }

    // A w x h picture file: 24-bit (opaque) or 32-bit BMP; pixel (x, y)
    // gets B = x, G = y, R = 200 and the alpha `alpha(x, y)`.
    template <typename Alpha>
    void picture(const std::string& name, int w, int h, bool with_alpha, Alpha alpha) {
        // Colours encode the coordinates, so a checked pixel shows where it came from: (5, 7) has
        // B = 5, G = 7. Coordinates above 255 would wrap.
        test::Picture p(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) p.set(x, y, uint8_t(x), uint8_t(y), 200, uint8_t(alpha(x, y)));
        ASSERT_TRUE(test::write_bmp_file((root / (name + ".bmp")).string(), p, with_alpha));
    }
    void picture(const std::string& name, int w, int h) {
        picture(name, w, h, false, [](int, int) { return 255; });
    }

    int set(const std::vector<Arg>& args) { return h.run(kOpLayerSet, args, LAYER_SET); }
    int del(const std::vector<Arg>& args) { return h.run(kOpLayerDelete, args, LAYER_DELETE); }
    // LAYER_GET into integer variable 1000.
    int64_t get(std::vector<Arg> args) {
        args.push_back(Arg{30, test::target(1000)});
        // The odd start value exposes a command that returns 0 without storing a result.
        variable_store().store_int(1000, 0, 12345);
        EXPECT_EQ(h.run(kOpLayerGet, args, LAYER_GET), 0);
        return variable_store().read_int(1000, 0);
    }
    // The flag selects the kind of node: true finds a layer set, false a plain layer. Paths are
    // given from the tree root and carry no trailing slash, unlike the set names passed to the
    // commands.
    Layer* layer(const std::string& path, bool set = false) {
        return layer_of(find_node(layer_root(), path, set ? kFindFolder : kFindLeaf));
    }
    NamedNode* node(const std::string& path, bool set = false) {
        return find_node(layer_root(), path, set ? kFindFolder : kFindLeaf);
    }
    int w0_children() { return node("W0", true)->child_count; }

    test::Harness h;
    fs::path root;
    // Message texts caught by the sink, in order of arrival.
    std::vector<std::string> boxes;
};

TEST_F(LayerCommandTest, NumberedLayerFromFile) {
    picture("img", 20, 10);
    // Clears the area marked by earlier work, so the rectangle checked below comes from this
    // command alone.
    reset_frame_state_all();
    // Slot 1 supplies both the name suffix and the draw number: "bg" with 3 becomes bg.3 with
    // order key 3, without slot 6.
    ASSERT_EQ(set({T(0, "bg"), N(1, 3), T(33, "img")}), 0);
    NamedNode* n = node("W0/bg.3");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->order_key, 3);
    const Layer* l = layer_of(n);
    EXPECT_EQ(l->width, 20);
    EXPECT_EQ(l->height, 10);
    EXPECT_EQ(l->has_alpha, 0);
    EXPECT_EQ(l->source_file, "img.bmp");
    // The new layer's area is to be redrawn.
    EXPECT_EQ(layer_of(node("W0", true))->dirty_rect, (LayerRect{0, 0, 19, 9}));
    // A name ending in '/' with a number names a plain layer in that set.
    ASSERT_EQ(set({T(0, "s/"), N(7, 8), N(8, 8), N(6, 2)}), 0);
    // The number is what makes this legal; a file for a name ending in '/' without one gives
    // kErrFileForLayerSet in CreationErrors.
    ASSERT_EQ(set({T(0, "s/"), N(1, 4), T(33, "img")}), 0);
    EXPECT_NE(node("W0/s/.4"), nullptr);
    EXPECT_TRUE(h.errors().empty());
}

TEST_F(LayerCommandTest, MissingLayerWithoutFileByOptionByte) {
    ASSERT_EQ(set({T(0, "ghost"), N(4, 10)}), -1);
    EXPECT_EQ(h.errors(), std::vector<int>{kErrMissingLayer});
    // Option byte of opcode 1 off: nothing happens, nothing is reported.
    ASSERT_EQ(h.run(15, {N(2, 0)}, SET_COMMAND_OPTIONS), 0);
    EXPECT_EQ(set({T(0, "ghost"), N(4, 10)}), 0);
    EXPECT_TRUE(h.errors().empty());
    EXPECT_EQ(node("W0/ghost"), nullptr);
}

TEST_F(LayerCommandTest, CreationErrors) {
    picture("img", 4, 4);
    struct Case {
        const char* what;
        std::vector<Arg> args;
        int error;
    };
    const Case cases[] = {
        {"no draw number", {T(0, "a"), T(33, "img")}, kErrNoDrawNumber},
        {"unknown source record", {T(0, "a"), N(6, 2), T(34, "nobody")}, kErrUnknownLayer},
        {"file for a layer set", {T(0, "set/"), N(6, 2), T(33, "img")}, kErrFileForLayerSet},
        {"source for a layer set", {T(0, "set/"), N(6, 2), T(34, "x")}, kErrFileForLayerSet},
        {"missing folder", {T(0, "nowhere/a"), N(6, 2), T(33, "img")}, kErrMissingFolder},
        {"space in a path", {T(0, "a b/c"), N(6, 2), T(33, "img")}, kErrSpaceInName},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(set(c.args), -1) << c.what;
        EXPECT_EQ(h.errors(), std::vector<int>{c.error}) << c.what;
    }
    // A rejected command must leave no half-made node behind.
    EXPECT_EQ(w0_children(), 0);
}

TEST_F(LayerCommandTest, LayerSetsNeedBothSizesAndADrawNumber) {
    ASSERT_EQ(set({T(0, "set/"), N(7, 640), N(6, 10)}), 0);  // no height: nothing
    EXPECT_EQ(node("W0/set", true), nullptr);
    ASSERT_EQ(set({T(0, "set/"), N(7, 640), N(8, 480), N(6, 10)}), 0);
    NamedNode* n = node("W0/set", true);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->order_key, 10);
    EXPECT_EQ(layer_of(n)->width, 640);
    EXPECT_EQ(layer_of(n)->height, 480);
    EXPECT_TRUE(h.errors().empty());
}

TEST_F(LayerCommandTest, OpacityAndVisibilityWaitForTheNextFrame) {
    picture("img", 4, 4);
    ASSERT_EQ(set({T(0, "a"), N(6, 1), T(33, "img")}), 0);
    // 256 - 300 is below the range, so the pending opacity stops at 0. The values in use stay
    // untouched until the commit.
    ASSERT_EQ(set({T(0, "a"), N(3, 300, kSub), N(2, 0)}), 0);
    Layer* l = layer("W0/a");
    EXPECT_EQ(l->pending_opacity, 0);
    EXPECT_EQ(l->opacity, 256);
    EXPECT_EQ(l->visible, 1);
    commit_pending_all();
    EXPECT_EQ(l->opacity, 0);
    EXPECT_EQ(l->visible, 0);
    ASSERT_EQ(set({T(0, "a"), N(3, 1000, kAdd)}), 0);
    EXPECT_EQ(l->pending_opacity, 256);
}

TEST_F(LayerCommandTest, PositionsInPixelsAndHundredths) {
    picture("img", 4, 4);
    ASSERT_EQ(set({T(0, "a"), N(6, 1), T(33, "img"), N(4, 10)}), 0);
    Layer* l = layer("W0/a");
    EXPECT_EQ(l->x, 10);
    EXPECT_EQ(l->x_fine, 1000);
    // Hundredths drive the pixel position, and the conversion cuts toward zero: -150 becomes -1,
    // not -2.
    ASSERT_EQ(set({T(0, "a"), N(15, -150)}), 0);
    EXPECT_EQ(l->x_fine, -150);
    EXPECT_EQ(l->x, -1);
    // Setting y to 7 makes the fine value 700, and the addition then gives 750. In the opposite
    // order the whole-pixel assignment would discard the 50.
    ASSERT_EQ(set({T(0, "a"), N(5, 7), N(16, 50, kAdd)}), 0);  // y first, then its fine value
    EXPECT_EQ(l->y, 7);
    EXPECT_EQ(l->y_fine, 750);
    // Operators: multiply, divide, a zero divisor leaves the value.
    ASSERT_EQ(set({T(0, "a"), N(5, 3, kMul)}), 0);
    EXPECT_EQ(l->y, 21);
    ASSERT_EQ(set({T(0, "a"), N(5, 0, kDiv)}), 0);
    EXPECT_EQ(l->y, 21);
    // Integer division: 21 / 2 = 10.
    ASSERT_EQ(set({T(0, "a"), N(5, 2, kDiv)}), 0);
    EXPECT_EQ(l->y, 10);
    // A move redraws the old and the new area.
    reset_frame_state_all();
    ASSERT_EQ(set({T(0, "a"), N(4, 100)}), 0);
    // Corners are inclusive. The 4 x 4 picture covered x -1..2 and now covers 100..103, both at y
    // 10..13, and one rectangle encloses the two.
    EXPECT_EQ(layer_of(node("W0", true))->dirty_rect, (LayerRect{-1, 10, 103, 13}));
}

TEST_F(LayerCommandTest, SizedPlainLayerKeepsThePictureOnOpaqueBlack) {
    picture("img", 64, 48, true, [](int, int) { return 128; });
    ASSERT_EQ(set({T(0, "a"), N(6, 1), T(33, "img"), N(7, 80), N(8, 60)}), 0);
    const Layer* l = layer("W0/a");
    ASSERT_EQ(l->width, 80);
    ASSERT_EQ(l->height, 60);
    auto px = [&](int x, int y) {
        uint32_t v;
        // Rows are 80 pixels long, the layer's width and not the picture's 64. Read as a
        // little-endian word, the B, G, R, A bytes become 0xAARRGGBB.
        std::memcpy(&v, l->pixels + (size_t(y) * 80 + size_t(x)) * 4, 4);
        return v;
    };
    EXPECT_EQ(px(5, 7), 0x80C80705u);  // the picture: A 128, R 200, G 7, B 5
    EXPECT_EQ(px(63, 47), 0x80C82F3Fu);
    EXPECT_EQ(px(64, 0), 0xFF000000u);  // right margin
    EXPECT_EQ(px(0, 48), 0xFF000000u);  // bottom margin
    EXPECT_EQ(px(79, 59), 0xFF000000u);
    // Sizes on a plain layer need the file and both of them.
    EXPECT_EQ(set({T(0, "a"), N(7, 80), N(8, 60)}), -1);
    EXPECT_EQ(set({T(0, "a"), T(33, "img"), N(7, 80)}), -1);
    // Both failures are listed because the errors were not read in between; CreationErrors reads
    // them after each command and sees one at a time.
    EXPECT_EQ(h.errors(), (std::vector<int>{kErrSizeWithoutFile, kErrOneSizeOnly}));
}

TEST_F(LayerCommandTest, ResizedLayerSetIsRecomposedAtOnce) {
    picture("img", 8, 8);
    ASSERT_EQ(set({T(0, "s/"), N(7, 16), N(8, 16), N(6, 5)}), 0);
    ASSERT_EQ(set({T(0, "s/p"), N(6, 1), T(33, "img"), N(4, 2), N(5, 3)}), 0);
    // An existing set accepts a single size and keeps the other, while creation needs both.
    ASSERT_EQ(set({T(0, "s/"), N(7, 32)}), 0);
    Layer* s = layer("W0/s", true);
    ASSERT_EQ(s->width, 32);
    ASSERT_EQ(s->height, 16);
    // The child is already drawn into the new surface; the rest is clear.
    EXPECT_EQ(s->pixels[(3 * 32 + 2) * 4 + 2], 200);
    EXPECT_EQ(s->pixels[(3 * 32 + 20) * 4 + 2], 0);
    EXPECT_EQ(s->has_alpha, 0);
    // An empty size keeps the surface for later and shows nothing.
    ASSERT_EQ(set({T(0, "s/"), N(8, 0)}), 0);
    EXPECT_EQ(s->height, 0);
    EXPECT_NE(s->pixels, nullptr);
    ASSERT_EQ(set({T(0, "s/"), N(8, 4)}), 0);
    EXPECT_EQ(s->width, 32);
    EXPECT_EQ(s->height, 4);
    // Going from height 0 back to 4 must leave a block large enough for the new size.
    EXPECT_GE(s->pixels_block_size, surface_block_size(32, 4));
}

TEST_F(LayerCommandTest, SharedRecordAndMask) {
    picture("img", 6, 4);
    picture("m", 6, 4);
    picture("small", 5, 4);
    ASSERT_EQ(set({T(0, "a"), N(6, 1), T(33, "img")}), 0);
    // Slot 34 makes b share a's record instead of loading a file, so a change through either name
    // shows in both.
    ASSERT_EQ(set({T(0, "b"), N(6, 2), T(34, "a")}), 0);
    EXPECT_EQ(layer("W0/a"), layer("W0/b"));
    EXPECT_EQ(layer("W0/a")->ref_count, 2);
    // The mask's blue bytes (its x coordinate) become the alpha bytes.
    ASSERT_EQ(set({T(0, "m"), N(6, 3), T(33, "m")}), 0);
    ASSERT_EQ(set({T(0, "a"), T(35, "m")}), 0);
    const Layer* l = layer("W0/a");
    EXPECT_EQ(l->has_alpha, 1);
    // Only blue varies with x in the mask (green is 2 in this row, red 200), so the values prove
    // which channel was taken. The 24-bit picture gains alpha this way.
    for (int x = 0; x < 6; ++x) EXPECT_EQ(l->pixels[(2 * 6 + x) * 4 + 3], x);
    // A mask of another size stops the program with the message.
    ASSERT_EQ(set({T(0, "sm"), N(6, 4), T(33, "small")}), 0);
    EXPECT_EQ(set({T(0, "a"), T(35, "sm")}), -1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "レイヤ画像とマスクレイヤ画像のサイズが異なります。");
    EXPECT_TRUE(runtime_state().quit_requested.load());
}

TEST_F(LayerCommandTest, PropertiesAreStoredAsTheirFieldsHoldThem) {
    picture("img", 4, 4);
    ASSERT_EQ(set({T(0, "a"), N(6, 1), T(33, "img")}), 0);
    // Values are limited or cut to their field: 999 and 300 stop at 256, negatives at 0, and 7
    // becomes 1, while 0x1FF, 0x12345 and 0x105 keep just their low bits as 0xFF, 0x2345 and 5.
    // Slot 38 with number 2 in slot 39 forms "rule.2", and slot 11 counts from 1, so 3 is stored
    // as 2.
    ASSERT_EQ(set({T(0, "a"), N(27, 999), N(28, -5), N(29, 0x1FF), N(31, 300), N(32, 7), N(37, -3), N(40, 0x12345),
                   N(41, 0x105), N(17, 5000), N(19, 4500), T(30, "twin"), N(43, 5), N(44, 6),
                   N(11, 3), N(12, 1), N(13, 1), T(38, "rule"), N(39, 2)}),
              0);
    const Layer* l = layer("W0/a");
    EXPECT_EQ(l->character_parameter, 256);
    EXPECT_EQ(l->tone_color, 0);
    EXPECT_EQ(l->spare_byte, 0xFF);
    EXPECT_EQ(l->crossfade_amount, 256);
    EXPECT_EQ(l->keep_buffer, 1);
    EXPECT_EQ(l->rule_progress, 0);
    EXPECT_EQ(l->rule_softness, 0x2345);
    EXPECT_EQ(l->blend_mode, 5);
    EXPECT_EQ(l->scale_x, 5000);
    EXPECT_EQ(l->rotation_x, 4500.0f);
    EXPECT_EQ(l->second_layer_name, "twin");
    EXPECT_EQ(l->user_value_1, 5);
    EXPECT_EQ(l->user_value_2, 6);
    EXPECT_EQ(l->rule_layer_name, "rule.2");
    // Without a GPU the texture slot is kept and the layer stays on the CPU.
    EXPECT_EQ(l->texture.slot, 2);
    EXPECT_EQ(l->texture_mode, 0);
    EXPECT_EQ(capture_layer_path(), "W0/a");
    ASSERT_EQ(set({T(0, "a"), N(13, 0), N(28, 0x7FFFFFF)}), 0);
    EXPECT_EQ(capture_layer_path(), "");
    // The tone colour has an upper limit of 0x1000000, so 0x7FFFFFF is not kept as given.
    EXPECT_EQ(l->tone_color, 0x1000000);
    // With a GPU the layer becomes a texture layer and is uploaded.
    int uploads = 0;
    composition_hooks().gpu_in_use = [] { return true; };
    layer_command_hooks().upload_texture = [&](Layer&, int slot, int tw, int th) {
        EXPECT_EQ(slot, 0);
        EXPECT_EQ(tw, 512);
        EXPECT_EQ(th, 256);
        // The first upload succeeds with 0; the second returns 1, which has to reach the caller as
        // -1.
        return uploads++ == 0 ? 0 : 1;
    };
    ASSERT_EQ(set({T(0, "a"), N(12, 1)}), 0);
    EXPECT_EQ(l->texture_mode, 1);
    EXPECT_EQ(set({T(0, "a"), N(12, 1)}), -1);  // a failed upload fails the command
}

TEST_F(LayerCommandTest, DrawNumberReordersAndIsAtLeastOne) {
    picture("img", 4, 4);
    ASSERT_EQ(set({T(0, "a"), N(6, 5), T(33, "img")}), 0);
    ASSERT_EQ(set({T(0, "b"), N(6, 7), T(33, "img")}), 0);
    // 5 + 3 = 8 passes b's 7, so a moves to the end of its parent's list.
    ASSERT_EQ(set({T(0, "a"), N(6, 3, kAdd)}), 0);
    EXPECT_EQ(node("W0/a")->order_key, 8);
    EXPECT_EQ(node("W0", true)->last_child, node("W0/a"));
    // 8 - 100 is negative and is raised to 1, which brings a to the front.
    ASSERT_EQ(set({T(0, "a"), N(6, 100, kSub)}), 0);
    EXPECT_EQ(node("W0/a")->order_key, 1);
    EXPECT_EQ(node("W0", true)->first_child, node("W0/a"));
}

TEST_F(LayerCommandTest, DeleteRemovesASetWithEverythingInside) {
    picture("img", 4, 4);
    ASSERT_EQ(set({T(0, "s/"), N(7, 16), N(8, 16), N(6, 5)}), 0);
    ASSERT_EQ(set({T(0, "s/t/"), N(7, 8), N(8, 8), N(6, 1)}), 0);
    ASSERT_EQ(set({T(0, "s/t/p"), N(6, 1), T(33, "img")}), 0);
    ASSERT_EQ(set({T(0, "s/q"), N(6, 2), T(33, "img")}), 0);
    reset_frame_state_all();
    ASSERT_EQ(del({T(0, "s/")}), 0);
    EXPECT_EQ(node("W0/s", true), nullptr);
    EXPECT_EQ(w0_children(), 0);
    // The deleted 16 x 16 set leaves its whole area, 0..15 both ways, marked for redraw on its
    // parent.
    EXPECT_EQ(layer_of(node("W0", true))->dirty_rect, (LayerRect{0, 0, 15, 15}));
    // Deleting what is not there is no error.
    EXPECT_EQ(del({T(0, "s/")}), 0);
    EXPECT_EQ(del({T(0, "nothing")}), 0);
    EXPECT_TRUE(h.errors().empty());
}

TEST_F(LayerCommandTest, QueriesReadTheFirstGivenSlot) {
    picture("img", 12, 9);
    ASSERT_EQ(set({T(0, "a"), N(6, 4), T(33, "img"), N(4, 3), N(5, -2), N(41, 7), N(43, 11), N(44, -12), N(17, 9),
                   N(26, 33)}),
              0);
    // Without the commit, the queries below could not rely on opacity and visibility being in
    // force.
    commit_pending_all();
    struct Case {
        std::vector<Arg> args;
        int64_t want;
    };
    // LAYER_GET numbers its slots differently from LAYER_SET: x is set through slot 4 but read
    // through 5, and the draw number through 6 and 7. Slots 15 and 16 give the position in
    // hundredths, so x = 3 reads as 300. With no query slot the result is 0.
    const std::vector<Case> cases = {
        {{N(2, 1)}, 1},
        {{N(3, 1)}, 1},
        {{N(4, 1)}, 256},
        {{N(9, 1)}, 256},
        {{N(11, 1)}, 0},
        {{N(5, 1)}, 3},
        {{N(6, 1)}, -2},
        {{N(7, 1)}, 4},
        {{N(12, 1)}, 7},
        {{N(13, 1)}, 12},
        {{N(14, 1)}, 9},
        {{N(15, 1)}, 300},
        {{N(16, 1)}, -200},
        {{N(17, 1)}, 9},
        {{N(18, 1)}, 10000},
        {{N(21, 1)}, 33},
        {{N(22, 1)}, 0},
        {{N(28, 1)}, 11},
        {{N(29, 1)}, -12},
        {{}, 0},
        // The first in the fixed order wins: 9 comes before 5 and 13.
        {{N(13, 1), N(5, 1), N(9, 1)}, 256},
        // Pixel at layer coordinates: 0xRRGGBB, -1 outside.
        {{N(26, 1), N(31, 5), N(32, 7)}, 0xC80705},
        {{N(26, 1), N(31, 12), N(32, 0)}, -1},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<Arg> args = cases[i].args;
        // The layer name goes in front of each row, so the table holds the query slots alone.
        args.insert(args.begin(), T(0, "a"));
        EXPECT_EQ(get(args), cases[i].want) << "case " << i;
    }
    EXPECT_TRUE(h.errors().empty());
    // The rule layer's name is a text result.
    ASSERT_EQ(set({T(0, "a"), T(38, "wipe")}), 0);
    // get() reads an integer variable, so a text result needs its own run with variable 1001 as
    // the target.
    ASSERT_EQ(h.run(kOpLayerGet, {T(0, "a"), N(10, 1), Arg{30, test::target(1001)}}, LAYER_GET), 0);
    EXPECT_EQ(variable_store().read_text(1001, 0), "wipe");
    // Slot 26 needs both coordinates.
    EXPECT_EQ(h.run(kOpLayerGet, {T(0, "a"), N(26, 1), N(31, 1), Arg{30, test::target(1000)}}, LAYER_GET), -1);
    EXPECT_EQ(h.errors(), std::vector<int>{kErrPixelWithoutPosition});
}

TEST_F(LayerCommandTest, MissingLayerReadsAsZeroOrEmpty) {
    EXPECT_EQ(get({T(0, "nobody"), N(13, 1)}), 0);
    // Starting from "x" proves that the empty text was really stored.
    variable_store().store_text(1001, 0, "x");
    ASSERT_EQ(h.run(kOpLayerGet, {T(0, "nobody"), N(10, 1), Arg{30, test::target(1001)}}, LAYER_GET), 0);
    EXPECT_EQ(variable_store().read_text(1001, 0), "");
    EXPECT_TRUE(h.errors().empty());
}

TEST_F(LayerCommandTest, BoundingBoxOfVisiblePixels) {
    picture("one", 10, 10, true, [](int x, int y) { return x == 5 && y == 7 ? 255 : 0; });
    picture("none", 10, 10, true, [](int, int) { return 0; });
    picture("band", 10, 10, true, [](int x, int y) { return (y >= 2 && y <= 4 && x >= 1 && x <= 8) ? 9 : 0; });
    ASSERT_EQ(set({T(0, "one"), N(6, 1), T(33, "one")}), 0);
    ASSERT_EQ(set({T(0, "none"), N(6, 1), T(33, "none")}), 0);
    ASSERT_EQ(set({T(0, "band"), N(6, 1), T(33, "band")}), 0);
    EXPECT_EQ(get({T(0, "one"), N(27, 1), N(31, 3)}), 5);
    EXPECT_EQ(get({T(0, "one"), N(27, 1), N(31, 1)}), 7);
    EXPECT_EQ(get({T(0, "none"), N(27, 1), N(31, 3)}), -1);
    // Indexed by slot 31: 1 top, 2 bottom, 3 left, 4 right, and 0 for the values on either side.
    // An alpha of 9 already counts as visible, and a picture without visible pixels gives -1.
    const int64_t band[] = {0, 2, 4, 1, 8, 0};
    for (int s = 0; s <= 5; ++s) EXPECT_EQ(get({T(0, "band"), N(27, 1), N(31, s)}), band[s]) << s;
}

TEST_F(LayerCommandTest, PixelUnderTheMouse) {
    picture("img", 10, 10, true, [](int x, int) { return x == 9 ? 0x80 : 0xFF; });
    ASSERT_EQ(set({T(0, "s/"), N(7, 100), N(8, 100), N(6, 1), N(4, 20), N(5, 30)}), 0);
    ASSERT_EQ(set({T(0, "s/a"), N(6, 1), T(33, "img"), N(4, 5), N(5, 6)}), 0);
    WindowPointer pointer{200, 150, 0, 0};
    int asked = -1;
    // The hook refers to pointer, so later changes to its fields affect the next query. Window 2
    // reports failure and stands for one that does not exist.
    layer_command_hooks().window_pointer = [&](int w, WindowPointer& p) {
        asked = w;
        p = pointer;
        return w != 2;
    };
    // Layer at 20 + 5, 30 + 6 in the window: the mouse at (34, 40) is its
    // pixel (9, 4).
    pointer.x = 34;
    pointer.y = 40;
    // The value of slot 23 is the window number. The mouse maps to 34 - 25 = 9 and 40 - 36 = 4,
    // hence blue 9 and green 4.
    EXPECT_EQ(get({T(0, "s/a"), N(23, 1)}), 0xC80409);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(get({T(0, "s/a"), N(24, 9)}), 0x80);  // the window number is limited to 0..3
    EXPECT_EQ(asked, 3);
    // Slot 25 returns alpha and colour as a signed 32-bit number, so alpha 0x80 makes it negative.
    EXPECT_EQ(get({T(0, "s/a"), N(25, 0)}), int64_t(int32_t(0x80C80409u)));
    // Slots 31 and 32 replace the mouse position.
    EXPECT_EQ(get({T(0, "s/a"), N(23, 0), N(31, 25)}), 0xC80400);
    // Outside the layer, outside the window, a window that does not exist.
    EXPECT_EQ(get({T(0, "s/a"), N(23, 0), N(31, 24)}), -1);
    pointer.x = 250;
    EXPECT_EQ(get({T(0, "s/a"), N(23, 0)}), -1);
    pointer.x = 34;
    EXPECT_EQ(get({T(0, "s/a"), N(23, 2)}), -1);
}

TEST_F(LayerCommandTest, FailedImageLoadStopsTheProgram) {
    // The BMP signature and a 14-byte file header with nothing after it: enough to be found as a
    // picture, not enough to be decoded.
    std::vector<uint8_t> junk = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0};
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // command opens it.
    std::ofstream(root / "bad.bmp", std::ios::binary).write(reinterpret_cast<const char*>(junk.data()), 14);
    // SetUp does not reset this flag and SharedRecordAndMask leaves it set, so it is cleared here
    // to tie the check below to this load.
    runtime_state().quit_requested.store(false);
    EXPECT_EQ(set({T(0, "a"), N(6, 1), T(33, "bad")}), -1);
    EXPECT_TRUE(runtime_state().quit_requested.load());
    EXPECT_FALSE(h.errors().empty());
}

}  // namespace
}  // namespace qz
