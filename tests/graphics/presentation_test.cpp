// Presentation of windows through the headless platform: 1:1, scaled by
// the drawing method, centred in full screen and maximised, painted black
// when there is nothing to show, and nothing at all when nothing changed.
#include "graphics/presentation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime_state.h"
#include "graphics/composition.h"
#include "graphics/layer.h"
#include "graphics/scalers.h"
#include "platform/headless/headless_platform.h"

namespace qz {
namespace {

// Composes and presents one window on a headless platform, then compares the captured frame with
// pixels computed from the W0 layer. Every test starts from a fresh 64 x 48 tree with one noise
// layer, and the shared target ties the window, the root and the frame buffer together.
// Composition turns the dirty rectangles into root pixels and a present rectangle, presentation
// consumes those, and the end-of-frame reset clears them. Expected pictures are read from the
// root's pixels, so they are right only after a composition. The scaled ones come from the real
// scalers, so these tests check which scaler and size are chosen, not the arithmetic.
class PresentationTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_platform(&hp);
        reset_presentation_state();
        composition_hooks() = {};
        runtime_state().bilinear_scaling = true;
        w0 = create_layer_tree(64, 48);
        ASSERT_NE(w0, nullptr);
        // A background of noise, so that the two scalers differ.
        Layer* bg = create_layer("W0/bg", 1);
        ASSERT_EQ(allocate_surface(*bg, 64, 48), 0);
        // A fixed seed makes the noise the same on every run.
        std::mt19937 rng(5);
        for (size_t i = 0; i < size_t(64 * 48 * 4); ++i) bg->pixels[i] = uint8_t(rng());
        // Writing through the pixel pointer tells no parent, so W0 has to be told that this area
        // needs composing.
        invalidate_in_parents(find_node(layer_root(), "W0/bg", kFindLeaf));
        WindowDesc d;
        d.client_width = 64;
        d.client_height = 48;
        win = hp.create_window(d);
        target.index = 0;
        target.window = win;
        target.display_root = w0;
        target.drawable = true;
        set_surface(64, 48);
    }
    // hp is a member of the fixture, so the global platform pointer is cleared before the fixture
    // is destroyed.
    void TearDown() override {
        destroy_layer_tree();
        reset_presentation_state();
        runtime_state().bilinear_scaling = true;
        set_platform(nullptr);
    }
    // Makes the client area equal to the surface, so a test that wants margins or cuts must set
    // the client size after this call. The buffer holds one extra row and four bytes, as a layer
    // surface does: 64 x 48 gives 12288 + 256 + 4 = 12548 bytes. The assign may move the storage,
    // so the target's pointer is renewed each time.
    void set_surface(int w, int h) {
        target.surface_width = w;
        target.surface_height = h;
        buffer.assign(size_t(w) * size_t(h) * 4 + size_t(w) * 4 + 4, 0);
        target.frame_buffer = buffer.data();
        target.frame_buffer_size = buffer.size();
        target.client_width = w;
        target.client_height = h;
    }
    // One drawn frame: compose, present, end of frame.
    int frame() {
        EXPECT_EQ(compose_window(target), 0);
        const int rc = present_window(target);
        // The reset comes last because it empties the rectangles that say what has to be composed
        // and presented.
        reset_frame_state_all();
        return rc;
    }
    Image last() { return hp.last_frame(win); }
    Layer& root() { return *layer_of(w0); }
    std::vector<uint8_t> root_pixels() const {
        const Layer& r = *layer_of(w0);
        return std::vector<uint8_t>(r.pixels, r.pixels + size_t(r.width) * size_t(r.height) * 4);
    }
    // Scales the root's current pixels into a tightly packed picture, with no padding after a row,
    // so it can be compared directly with a captured frame.
    std::vector<uint8_t> scaled(bool bilinear, int w, int h) {
        std::vector<uint8_t> out(size_t(w) * size_t(h) * 4);
        const ScaleDestination d{out.data(), w, h, size_t(w) * 4};
        const ScaleSource s{root().pixels, root().width, root().height, size_t(root().width) * 4};
        if (bilinear)
            scale_bilinear(d, s);
        else
            scale_nearest(d, s);
        return out;
    }

    HeadlessPlatform hp;
    WindowId win = 0;
    NamedNode* w0 = nullptr;
    PresentTarget target;
    std::vector<uint8_t> buffer;
};

TEST_F(PresentationTest, SameSizeIsPresentedOneToOneAndOnlyWhenSomethingChanged) {
    frame();
    Image f = last();
    ASSERT_EQ(f.width, 64);
    ASSERT_EQ(f.height, 48);
    EXPECT_EQ(f.pixels, root_pixels());
    EXPECT_EQ(hp.present_count(win), 1);
    frame();  // nothing changed
    EXPECT_EQ(hp.present_count(win), 1);
    invalidate_in_parents(find_node(layer_root(), "W0/bg", kFindLeaf));
    frame();
    EXPECT_EQ(hp.present_count(win), 2);
}

TEST_F(PresentationTest, SkippedFramesCarryTheirChangesToTheNextDrawnFrame) {
    frame();
    // The dot is 2 x 2 pixels of 4 bytes, hence the 16 bytes filled. A failed assertion in here
    // leaves only the lambda, not the test.
    auto dot = [&](const std::string& name, int x, int y) {
        Layer* l = create_layer("W0/" + name, 5);
        ASSERT_EQ(allocate_surface(*l, 2, 2), 0);
        std::memset(l->pixels, 0x33, 16);
        l->x = x;
        l->y = y;
        invalidate_in_parents(find_node(layer_root(), "W0/" + name, kFindLeaf));
    };
    // Two frames whose drawing is skipped: the layers are updated, nothing
    // is composed, presented or reset.
    dot("a", 1, 1);
    commit_pending_all();
    dot("b", 40, 30);
    commit_pending_all();
    ASSERT_EQ(compose_window(target), 0);
    // Corners are inclusive: dot a covers 1 to 2 both ways, dot b covers 40 to 41 by 30 to 31, and
    // their union is this rectangle. Had a commit dropped the earlier change, only b's area would
    // remain.
    EXPECT_EQ(root().present_rect, (LayerRect{1, 1, 41, 31}));
    ASSERT_EQ(present_window(target), 0);
    reset_frame_state_all();
    EXPECT_EQ(hp.present_count(win), 2);
    EXPECT_EQ(last().pixels, root_pixels());
    EXPECT_EQ(last().pixels[(1 * 64 + 1) * 4], 0x33);
    // This is b's bottom right pixel (41, 31), the far corner of the united rectangle.
    EXPECT_EQ(last().pixels[(31 * 64 + 41) * 4], 0x33);
}

TEST_F(PresentationTest, NormalWindowScalesByTheDrawingMethod) {
    // A 64 x 48 root on a 128 x 96 surface.
    set_surface(128, 96);
    for (bool bilinear : {true, false}) {
        runtime_state().bilinear_scaling = bilinear;
        reset_presentation_state();
        // On the second pass no layer has changed since the last reset, so the root is marked
        // dirty and changed by hand to have it composed and presented again.
        mark_fully_dirty(root());
        root().changed = 1;
        frame();
        Image f = last();
        ASSERT_EQ(f.width, 128);
        EXPECT_EQ(f.pixels, scaled(bilinear, 128, 96)) << (bilinear ? "bilinear" : "nearest");
    }
    // A small change rescales only the rows it reaches and gives the same
    // picture as scaling everything.
    runtime_state().bilinear_scaling = true;
    reset_presentation_state();
    // This full frame is the base the partial update is laid over; only then does the dot change
    // source rows 20 and 21.
    frame();
    Layer* dot = create_layer("W0/dot", 9);
    ASSERT_EQ(allocate_surface(*dot, 3, 2), 0);
    std::memset(dot->pixels, 0xEE, 3 * 2 * 4);
    dot->x = 30;
    dot->y = 20;
    invalidate_in_parents(find_node(layer_root(), "W0/dot", kFindLeaf));
    frame();
    EXPECT_EQ(last().pixels, scaled(true, 128, 96));
}

TEST_F(PresentationTest, FullScreenCentresCutsAndKeepsTheScalingMode) {
    target.full_screen = true;
    // The surface is the size the picture is scaled to, and the client is the area it is centred
    // in. bilinear_method is the setting and bilinear_used the filter expected; they differ in the
    // unscaled case, where nearest at equal size is a plain copy.
    struct Case {
        int surface_w, surface_h, client_w, client_h, mode;
        bool bilinear_method, bilinear_used;
    };
    const Case cases[] = {
        {96, 72, 120, 72, 1, true, true},    // fit: side bars
        {96, 72, 120, 72, 1, false, false},  // nearest by the drawing method
        {64, 48, 100, 60, 0, true, false},   // no scaling: 1:1 in the middle
        {160, 120, 128, 96, 2, true, true},  // cover: cut on every side
    };
    for (const Case& c : cases) {
        set_surface(c.surface_w, c.surface_h);
        target.client_width = c.client_w;
        target.client_height = c.client_h;
        target.scaling_mode = c.mode;
        runtime_state().bilinear_scaling = c.bilinear_method;
        reset_presentation_state();
        frame();
        Image f = last();
        ASSERT_EQ(f.width, c.client_w);
        ASSERT_EQ(f.height, c.client_h);
        const std::vector<uint8_t> pic = scaled(c.bilinear_used, c.surface_w, c.surface_h);
        // A positive offset is a margin and a negative one a cut. Fit gives (120 - 96) / 2 = 12
        // black columns on each side; cover gives (128 - 160) / 2 = -16 and (96 - 120) / 2 = -12,
        // so client pixel (0, 0) shows scaled pixel (16, 12).
        const int ox = (c.client_w - c.surface_w) / 2, oy = (c.client_h - c.surface_h) / 2;
        for (int y = 0; y < c.client_h; ++y)
            for (int x = 0; x < c.client_w; ++x) {
                const int sx = x - ox, sy = y - oy;
                const uint8_t* got = &f.pixels[(size_t(y) * size_t(c.client_w) + size_t(x)) * 4];
                if (sx < 0 || sy < 0 || sx >= c.surface_w || sy >= c.surface_h) {
                    // Only the three colour bytes must be zero; the fourth is left unchecked.
                    // ASSERT stops at the first wrong pixel instead of reporting thousands.
                    ASSERT_EQ(got[0] | got[1] | got[2], 0) << "margin " << x << "," << y << " mode " << c.mode;
                } else {
                    ASSERT_EQ(std::memcmp(got, &pic[(size_t(sy) * size_t(c.surface_w) + size_t(sx)) * 4], 4), 0)
                        << x << "," << y << " mode " << c.mode;
                }
            }
    }
}

TEST_F(PresentationTest, MaximisedWindowAlwaysFiltersBilinear) {
    target.maximized = true;
    set_surface(96, 72);
    // The setting asks for nearest, so a bilinear result can only come from the maximised state.
    runtime_state().bilinear_scaling = false;
    frame();
    EXPECT_EQ(last().pixels, scaled(true, 96, 72));
}

TEST_F(PresentationTest, WindowWithoutPictureIsPaintedBlackOnceAndShownWholeAgain) {
    frame();
    EXPECT_EQ(hp.present_count(win), 1);
    for (const char* why : {"not drawable", "invisible root", "no root"}) {
        // The std::string makes this compare text; two const char pointers would be compared by
        // address.
        if (std::string(why) == "not drawable") target.drawable = false;
        if (std::string(why) == "invisible root") root().visible = 0;
        // frame() expects compose_window to return 0, so a null root must count as a normal case
        // there. root() still works because it goes through w0.
        if (std::string(why) == "no root") target.display_root = nullptr;
        const int before = hp.present_count(win);
        frame();
        // The second frame must not present again: black is painted once and then remembered.
        frame();
        EXPECT_EQ(hp.present_count(win), before + 1) << why;
        Image f = last();
        bool black = true;
        for (size_t i = 0; i < f.pixels.size(); i += 4) black &= (f.pixels[i] | f.pixels[i + 1] | f.pixels[i + 2]) == 0;
        EXPECT_TRUE(black) << why;
        // Drawable again: the whole picture comes back without any change.
        target.drawable = true;
        // The flag is set directly and nothing is invalidated, so the picture can return only if
        // presentation remembers that the window was last painted black.
        root().visible = 1;
        target.display_root = w0;
        frame();
        EXPECT_EQ(hp.present_count(win), before + 2) << why;
        EXPECT_EQ(last().pixels, root_pixels()) << why;
    }
}

TEST_F(PresentationTest, SubWindowShowsItsRootAtItsPosition) {
    // With a non-zero index the root's x and y place it inside the client area.
    target.index = 2;
    target.client_width = 80;
    target.client_height = 50;
    root().x = 10;
    root().y = -3;
    frame();
    Image f = last();
    ASSERT_EQ(f.width, 80);
    ASSERT_EQ(f.height, 50);
    const std::vector<uint8_t> r = root_pixels();
    // With y at -3, window row 0 shows root row 3, and with x at 10 its 64 pixels start at column
    // 10 and end at column 73, inside the 80 wide client.
    EXPECT_EQ(std::memcmp(&f.pixels[(0 * 80 + 10) * 4], &r[(3 * 64 + 0) * 4], 64 * 4), 0);
    EXPECT_EQ(f.pixels[(5 * 80 + 5) * 4], 0);  // left of the root: black
}

TEST_F(PresentationTest, RedrawPresentsEverythingAtOnce) {
    frame();
    const int before = hp.present_count(win);
    ASSERT_EQ(redraw_window(target), 0);
    EXPECT_EQ(hp.present_count(win), before + 1);
    // The root is still marked after the call, so redraw_window does not do the end-of-frame reset
    // itself.
    EXPECT_EQ(root().changed, 1);
    EXPECT_EQ(root().present_rect, (LayerRect{0, 0, 63, 47}));
}

TEST_F(PresentationTest, GpuSceneIsDrawnBeforeTheMainWindowIsComposed) {
    frame();
    int gpu_frames = 0;
    bool marked = true;
    composition_hooks().gpu_in_use = [] { return true; };
    // The exchange hands the mark out once and clears it, so a second request finds nothing to
    // redraw.
    composition_hooks().take_gpu_redraw = [&] { return std::exchange(marked, false); };
    composition_hooks().gpu_frame = [&] {
        ++gpu_frames;
        return 0;
    };
    EXPECT_EQ(compose_window(target), 0);
    EXPECT_EQ(gpu_frames, 1);
    // No layer was invalidated since frame() reset the state, so the change flag and the full
    // rectangle come from the GPU redraw alone.
    EXPECT_EQ(root().changed, 1);
    EXPECT_EQ(root().present_rect, (LayerRect{0, 0, 63, 47}));
    target.index = 1;  // sub windows have no GPU scene
    // The mark is set again so that an unchanged count proves the window index, not a missing
    // mark, kept the scene from being drawn.
    marked = true;
    EXPECT_EQ(compose_window(target), 0);
    EXPECT_EQ(gpu_frames, 1);
}

}  // namespace
}  // namespace qz
