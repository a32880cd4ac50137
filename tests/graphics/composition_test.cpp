// Composition of layer sets: the occlusion test and the clearing it saves,
// which children are drawn, rules, nested sets, the dirty area, and the
// same picture whatever the number of workers.
#include "graphics/composition.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/report.h"
#include "graphics/workers.h"

namespace qz {
namespace {

constexpr int kW = 16, kH = 12;

uint32_t px(const Layer& l, int x, int y) {
    uint32_t v;
    std::memcpy(&v, l.pixels + (size_t(y) * size_t(l.width) + size_t(x)) * 4, 4);
    return v;
}
uint32_t rgb(uint32_t v) { return v & 0xFFFFFF; }

class CompositionTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_error_reporter(nullptr);
        clear_default_reports();
        layer_hooks() = {};
        w0 = create_layer_tree(kW, kH);
        ASSERT_NE(w0, nullptr);
        set_split_threshold(16384);
    }
    void TearDown() override {
        destroy_layer_tree();
        stop_workers();
        set_split_threshold(16384);
    }
    // A plain layer filled with `colour` (0xAARRGGBB), or with `fill(x, y)`.
    Layer* solid(const std::string& path, int64_t key, int w, int h, int64_t x, int64_t y, uint32_t colour) {
        return painted(path, key, w, h, x, y, [colour](int, int) { return colour; });
    }
    template <typename Fill>
    Layer* painted(const std::string& path, int64_t key, int w, int h, int64_t x, int64_t y, Fill fill) {
        Layer* l = create_layer(path, key);
        EXPECT_NE(l, nullptr);
        EXPECT_EQ(allocate_surface(*l, w, h), 0);
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
                const uint32_t v = fill(i, j);
                std::memcpy(l->pixels + (size_t(j) * size_t(w) + size_t(i)) * 4, &v, 4);
            }
        l->x = x;
        l->y = y;
        l->has_alpha = 0;
        invalidate_in_parents(find_node(layer_root(), path, kFindLeaf));
        return l;
    }
    NamedNode* node(const std::string& path, bool set = false) {
        return find_node(layer_root(), path, set ? kFindFolder : kFindLeaf);
    }
    Layer& root() { return *layer_of(w0); }
    // Writes the root's pixels directly, as a writer other than
    // composition does (it then no longer counts as all zero).
    void fill_root(uint32_t v) {
        for (int i = 0; i < kW * kH; ++i) std::memcpy(root().pixels + size_t(i) * 4, &v, 4);
        root().pixels_zero = 0;
    }
    int compose() { return compose_layer_set(w0, false); }
    std::vector<int> reports() const {
        std::vector<int> v;
        for (const auto& r : default_reports()) v.push_back(r.number);
        return v;
    }

    NamedNode* w0 = nullptr;
};

TEST_F(CompositionTest, CoveringChildSavesTheClearingAndOnlyTheDirtyAreaChanges) {
    solid("W0/front", 2, 8, 6, 2, 2, 0xFF00FF00);
    ASSERT_EQ(compose(), 0);
    reset_frame_state_all();
    fill_root(0xABABABAB);
    Layer& r = root();
    r.dirty_rect = {3, 3, 6, 5};
    r.dirty_valid = 1;
    r.changed = 1;
    r.full_present = 0;
    ASSERT_EQ(compose(), 0);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const bool in_d = x >= 3 && x <= 6 && y >= 3 && y <= 5;
            EXPECT_EQ(px(r, x, y), in_d ? 0xFF00FF00u : 0xABABABABu) << x << "," << y;
        }
    EXPECT_EQ(r.present_rect, (LayerRect{3, 3, 6, 5}));
    EXPECT_EQ(r.dirty_valid, 0);  // composition takes the flag

    // Without the covering child the area becomes transparent black.
    NamedNode* front = node("W0/front");
    invalidate_in_parents(front);
    delete_layer_node(front);
    ASSERT_EQ(compose(), 0);
    for (int y = 2; y <= 7; ++y)
        for (int x = 2; x <= 9; ++x) EXPECT_EQ(px(r, x, y), 0u) << x << "," << y;
    EXPECT_EQ(px(r, 1, 1), 0xABABABABu);
}

TEST_F(CompositionTest, ChildCoversOnlyWhenNothingShowsThrough) {
    Layer* l = solid("W0/c", 1, 8, 8, 0, 0, 0xFF112233);
    const LayerRect d{1, 1, 6, 6};
    EXPECT_TRUE(child_covers(*l, d));
    struct Change {
        const char* what;
        void (*apply)(Layer&);
    };
    const Change changes[] = {
        {"invisible", [](Layer& c) { c.visible = 0; }},
        {"blended", [](Layer& c) { c.blend_mode = 1; }},
        {"translucent", [](Layer& c) { c.opacity = 255; }},
        {"alpha", [](Layer& c) { c.has_alpha = 1; }},
        {"rule in effect", [](Layer& c) { c.rule_layer_name = "r"; c.rule_progress = 255; }},
        {"too small", [](Layer& c) { c.x = 2; }},
        {"texture layer", [](Layer& c) { c.texture_mode = 1; }},
    };
    for (const Change& c : changes) {
        Layer copy;
        copy.width = l->width;
        copy.height = l->height;
        copy.pixels = l->pixels;
        c.apply(copy);
        EXPECT_FALSE(child_covers(copy, d)) << c.what;
        copy.pixels = nullptr;
    }
    l->rule_layer_name = "r";  // a rule at progress 256 is no rule
    EXPECT_TRUE(child_covers(*l, d));
}

TEST_F(CompositionTest, ChildrenThatShowNothingAreNotDrawn) {
    solid("W0/r", 9, 4, 4, 12, 0, 0xFF808080);  // a rule layer of the right size
    struct Case {
        const char* what;
        void (*apply)(Layer&);
        bool drawn;
    };
    const Case cases[] = {
        {"opacity 0", [](Layer& l) { l.opacity = 0; }, false},
        {"invisible", [](Layer& l) { l.visible = 0; }, false},
        {"rule at progress 0", [](Layer& l) { l.rule_layer_name = "r"; l.rule_progress = 0; }, false},
        {"texture layer", [](Layer& l) { l.texture_mode = 1; }, false},
        {"rule at progress 256", [](Layer& l) { l.rule_layer_name = "r"; l.rule_progress = 256; }, true},
        {"missing rule layer", [](Layer& l) { l.rule_layer_name = "nothing"; l.rule_progress = 100; }, true},
    };
    for (const Case& c : cases) {
        Layer* l = solid("W0/a", 1, 4, 4, 2, 2, 0xFF0000FF);
        c.apply(*l);
        root().dirty_rect = {0, 0, kW - 1, kH - 1};
        root().dirty_valid = 1;
        fill_root(0x12345678);
        ASSERT_EQ(compose(), 0) << c.what;
        EXPECT_EQ(px(root(), 3, 3), c.drawn ? 0xFF0000FFu : 0u) << c.what;
        delete_layer_node(node("W0/a"));
    }
    EXPECT_TRUE(reports().empty());
}

// A new set's block comes zeroed and is composed without being cleared;
// once a child has been drawn into it, what the child leaves behind is
// cleared like any other content.
TEST_F(CompositionTest, AFreshSetIsNotClearedButWhatChildrenLeaveIs) {
    EXPECT_EQ(root().pixels_zero, 1);
    ASSERT_EQ(compose(), 0);
    EXPECT_EQ(root().pixels_zero, 1);
    EXPECT_EQ(px(root(), 0, 0), 0u);
    solid("W0/a", 1, 4, 4, 2, 2, 0xFF0000FF);
    ASSERT_EQ(compose(), 0);
    EXPECT_EQ(root().pixels_zero, 0);
    EXPECT_EQ(px(root(), 3, 3), 0xFF0000FFu);
    delete_layer_node(node("W0/a"));
    root().dirty_rect = {0, 0, kW - 1, kH - 1};
    root().dirty_valid = 1;
    ASSERT_EQ(compose(), 0);
    EXPECT_EQ(px(root(), 3, 3), 0u);
}

TEST_F(CompositionTest, RuleLayerMustMatchTheChildsSize) {
    Layer* a = solid("W0/a", 2, 6, 4, 0, 0, 0xFF0000FF);
    solid("W0/narrow", 1, 5, 4, 0, 0, 0xFF000000);
    a->rule_layer_name = "narrow";
    a->rule_progress = 128;
    EXPECT_EQ(compose(), -1);
    EXPECT_EQ(reports(), std::vector<int>{kErrRuleLayerSize});
}

TEST_F(CompositionTest, HardEdgeRuleShowsTheSourceWhereTheRuleIsHigh) {
    solid("W0/bg", 1, kW, kH, 0, 0, 0xFF204060);
    // The rule's blue byte runs 0, 16, ..., 240 along x; it is read with
    // the child's coordinates wherever the rule layer itself lies.
    painted("W0/rule", 0, 16, 4, 100, 100, [](int x, int) { return uint32_t(x * 16); });
    Layer* a = painted("W0/a", 3, 16, 4, 0, 5, [](int x, int) { return 0xFF000000u | uint32_t(200 + x); });
    a->rule_layer_name = "rule";
    a->rule_progress = 128;
    a->rule_softness = 256;
    ASSERT_EQ(compose(), 0);
    for (int x = 0; x < 16; ++x)
        EXPECT_EQ(rgb(px(root(), x, 6)), x * 16 >= 128 ? uint32_t(200 + x) : 0x204060u) << x;
    // At progress 255 and opacity 128 with softness 0, every factor is
    // (255 + 1) * 128 >> 8 = 128: half way.
    a->rule_softness = 0;
    a->rule_progress = 255;
    a->opacity = 128;
    invalidate_in_parents(node("W0/a"));
    ASSERT_EQ(compose(), 0);
    const int b = 200 + 3, d = 0x60;
    EXPECT_EQ(px(root(), 3, 6) & 0xFF, uint32_t(d + ((b - d) * 128 >> 8)));
}

TEST_F(CompositionTest, NestedSetIsDrawnOpaqueWithItsOpacity) {
    solid("W0/bg", 1, kW, kH, 0, 0, 0xFF0000C8);
    ASSERT_NE(create_layer_set("W0/s", 8, 8, 2), nullptr);
    solid("W0/s/half", 1, 4, 8, 0, 0, 0xFFC80000);
    ASSERT_EQ(compose(), 0);
    Layer* s = layer_of(node("W0/s", true));
    EXPECT_EQ(s->has_alpha, 0);
    EXPECT_EQ(root().has_alpha, 1);
    EXPECT_EQ(rgb(px(root(), 1, 1)), 0xC80000u);  // the child
    EXPECT_EQ(rgb(px(root(), 6, 1)), 0u);         // the set's empty part, opaque black
    EXPECT_EQ(rgb(px(root(), 10, 1)), 0xC8u);     // outside the set

    s->opacity = 128;
    invalidate_in_parents(node("W0/s", true));
    ASSERT_EQ(compose(), 0);
    // d + floor((s - d) * 128 / 256) per byte.
    EXPECT_EQ(rgb(px(root(), 1, 1)), 0x640064u);
    EXPECT_EQ(rgb(px(root(), 6, 1)), 0x000064u);
}

TEST_F(CompositionTest, SetsBehindACoverAndSetsNobodyComposedStayCurrent) {
    ASSERT_NE(create_layer_set("W0/s", kW, kH, 1), nullptr);
    Layer* inner = solid("W0/s/p", 1, 4, 4, 0, 0, 0xFF0000FF);
    Layer* cover = solid("W0/cover", 2, kW, kH, 0, 0, 0xFF00FF00);
    ASSERT_EQ(compose(), 0);
    reset_frame_state_all();
    // A change inside the hidden set: the set is brought up to date even
    // though nothing of it shows this frame.
    invalidate_in_parents(node("W0/s/p"));
    inner->x = 8;
    invalidate_in_parents(node("W0/s/p"));
    ASSERT_EQ(compose(), 0);
    reset_frame_state_all();
    cover->visible = 0;
    invalidate_in_parents(node("W0/cover"));
    ASSERT_EQ(compose(), 0);
    EXPECT_EQ(rgb(px(root(), 9, 1)), 0xFFu);
    EXPECT_EQ(rgb(px(root(), 1, 1)), 0u);

    // A set that no window shows: its changes outlive the frame's end and
    // the next composition covers all of it.
    ASSERT_NE(create_layer_set("U", 8, 8, 5), nullptr);
    NamedNode* u = node("U", true);
    ASSERT_EQ(compose_layer_set(u, false), 0);
    reset_frame_state_all();
    Layer* q = solid("U/q", 1, 2, 2, 5, 5, 0xFFFF0000);
    reset_frame_state_all();
    Layer* ul = layer_of(u);
    EXPECT_EQ(ul->dirty_valid, 0);
    EXPECT_EQ(ul->recompose_all, 1);
    ASSERT_EQ(compose_layer_set(u, true), 0);
    EXPECT_EQ(rgb(px(*ul, 6, 6)), 0xFF0000u);
    EXPECT_EQ(ul->recompose_all, 0);
    (void)q;
}

TEST_F(CompositionTest, DirtyAreaIsClampedToTheSurface) {
    solid("W0/bg", 1, kW, kH, 0, 0, 0xFF010203);
    reset_frame_state_all();
    fill_root(0);
    root().dirty_rect = {-50, -7, 1000, 1000};
    root().dirty_valid = 1;
    ASSERT_EQ(compose(), 0);
    EXPECT_EQ(root().present_rect, (LayerRect{0, 0, kW - 1, kH - 1}));
    EXPECT_EQ(rgb(px(root(), kW - 1, kH - 1)), 0x010203u);
    // A rectangle wholly left of the surface draws nothing.
    fill_root(0);
    root().dirty_rect = {-9, 0, -2, 3};
    root().dirty_valid = 1;
    ASSERT_EQ(compose(), 0);
    EXPECT_EQ(px(root(), 0, 0), 0u);
}

TEST_F(CompositionTest, SamePictureWithOneAndFourWorkers) {
    // A scene of every kind of child: opaque and alpha, each mode, opacity,
    // rules with and without alpha, a nested set, at odd positions.
    std::mt19937 rng(7);
    destroy_layer_tree();
    w0 = create_layer_tree(97, 61);
    auto random_fill = [&](uint32_t alpha_mask) {
        return [&rng, alpha_mask](int, int) { return uint32_t(rng()) | alpha_mask; };
    };
    painted("W0/bg", 0, 97, 61, 0, 0, random_fill(0xFF000000));
    painted("W0/rule", 0, 40, 30, 0, 0, random_fill(0));
    ASSERT_NE(create_layer_set("W0/s", 50, 40, 40), nullptr);
    painted("W0/s/in", 1, 60, 20, -5, 3, random_fill(0))->has_alpha = 1;
    for (int i = 0; i < 24; ++i) {
        Layer* l = painted("W0/l" + std::to_string(i), i + 1, 40, 30, int(rng() % 80) - 10, int(rng() % 50) - 10,
                           random_fill(0));
        l->has_alpha = uint8_t(i % 2);
        l->blend_mode = uint8_t(i % 19);
        l->opacity = int16_t(i % 3 == 0 ? 256 : rng() % 257);
        if (i % 5 == 0) {
            l->rule_layer_name = "rule";
            l->rule_progress = int16_t(rng() % 256);
            l->rule_softness = int16_t(i % 10 == 0 ? 256 : rng() % 256);
        }
    }
    auto picture = [&] {
        mark_fully_dirty(root());
        mark_fully_dirty(*layer_of(node("W0/s", true)));
        EXPECT_EQ(compose(), 0);
        return std::vector<uint8_t>(root().pixels, root().pixels + 97 * 61 * 4);
    };
    start_workers(1);
    const std::vector<uint8_t> one = picture();
    start_workers(4);
    set_split_threshold(0);
    // Whether a thread or the caller runs a share depends on the timing;
    // the picture may not.
    for (int round = 0; round < 5; ++round) EXPECT_EQ(picture(), one) << round;
}

}  // namespace
}  // namespace qz
