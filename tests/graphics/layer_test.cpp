// The layer model: records and their defaults, surfaces and their limits,
// shared records, deletion and who is told, dirty rectangles, pending
// visibility and opacity, and swapping.
#include "graphics/layer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/report.h"

namespace qz {
namespace {

class LayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_error_reporter(nullptr);
        clear_default_reports();
        set_codec_message_sink([this](std::string_view, std::string_view text) { boxes.emplace_back(text); });
        layer_hooks() = {};
        w0 = create_layer_tree(640, 480);
        ASSERT_NE(w0, nullptr);
    }
    void TearDown() override {
        // The hooks capture the test's locals: empty them before the tree
        // goes.
        layer_hooks() = {};
        destroy_layer_tree();
        set_codec_message_sink(nullptr);
    }
    std::vector<int> reports() const {
        std::vector<int> v;
        for (const auto& r : default_reports()) v.push_back(r.number);
        return v;
    }
    // A plain layer under W0 with a w x h surface at (x, y).
    NamedNode* add_layer(const std::string& name, int64_t key, int w, int h, int64_t x = 0, int64_t y = 0) {
        Layer* l = create_layer("W0/" + name, key);
        EXPECT_NE(l, nullptr);
        EXPECT_EQ(allocate_surface(*l, w, h), 0);
        l->x = x;
        l->y = y;
        return find_node(layer_root(), "W0/" + name, kFindLeaf);
    }
    void clear_frame() { reset_frame_state_all(); }

    NamedNode* w0 = nullptr;
    std::vector<std::string> boxes;
};

TEST_F(LayerTest, StartUpTreeHasRootAndW0) {
    NamedNode* root = layer_root();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(layer_of(root)->width, 640);
    EXPECT_EQ(layer_of(root)->height, 480);
    EXPECT_EQ(root->first_child, w0);
    EXPECT_EQ(w0->name, "W0");
    EXPECT_EQ(w0->is_folder, 1);
    EXPECT_EQ(w0->order_key, 1);
    Layer* l = layer_of(w0);
    EXPECT_EQ(l->width, 640);
    EXPECT_EQ(l->height, 480);
    EXPECT_EQ(l->pixels_block_size, surface_block_size(640, 480));
    EXPECT_EQ(l->dirty_rect, (LayerRect{0, 0, 639, 479}));
    EXPECT_EQ(l->full_present, 1);
    EXPECT_EQ(current_layer_folder(), "W0");
    EXPECT_EQ(find_layer("W0/"), nullptr);  // relative to W0: W0/W0
    EXPECT_EQ(find_layer(":W0/"), w0);
}

TEST_F(LayerTest, NewRecordHasEveryDefault) {
    Layer* l = create_layer("W0/a", 5);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->ref_count, 1);
    EXPECT_EQ(l->width, 1);
    EXPECT_EQ(l->height, 1);
    EXPECT_EQ(l->pixels, nullptr);
    EXPECT_EQ(l->opacity, 256);
    EXPECT_EQ(l->rule_progress, 256);
    EXPECT_EQ(l->rule_softness, 0);
    EXPECT_EQ(l->visible, 1);
    EXPECT_EQ(l->has_alpha, 0);
    EXPECT_EQ(l->blend_mode, 0);
    EXPECT_EQ(l->present_rect, kEmptyLayerRect);
    EXPECT_EQ(l->invalidation_count, 0);
    EXPECT_EQ(l->scale_x, 10000);
    EXPECT_EQ(l->scale_y, 10000);
    EXPECT_EQ(l->character_parameter, 128);
    EXPECT_EQ(l->tone_color, 0x808080);
    EXPECT_EQ(l->character.scale[2], 1.0f);
    EXPECT_EQ(l->character.flag, 1);
    EXPECT_TRUE(l->rule_layer_name.empty());
    EXPECT_TRUE(l->source_file.empty());
    EXPECT_EQ(l->texture_mode, 0);
}

TEST_F(LayerTest, NameFieldsHold260BytesWithoutSplittingCharacters) {
    Layer* l = create_layer("W0/a", 5);
    set_layer_name_field(l->rule_layer_name, std::string(300, 'r'));
    EXPECT_EQ(l->rule_layer_name.size(), 260u);
    // 259 single bytes then a two-byte character: the character would end at
    // byte 261, so it is left out whole.
    set_layer_name_field(l->source_file, std::string(259, 'a') + "\x82\xa0");
    EXPECT_EQ(l->source_file.size(), 259u);
    set_current_layer_folder(std::string(254, 'f') + "\x82\xa0");
    EXPECT_EQ(current_layer_folder().size(), 254u);
    set_current_layer_folder("W0");
}

TEST_F(LayerTest, SurfaceWidthLimitAndHeightCap) {
    Layer* l = create_layer("W0/a", 5);
    ASSERT_EQ(allocate_surface(*l, 8192, 3), 0);
    EXPECT_EQ(l->pixels_block_size, size_t(8192) * 3 * 4 + 8192 * 4 + 4);
    EXPECT_TRUE(reports().empty());

    // 8193 wide: the message, error 100010, and no surface at all.
    EXPECT_EQ(allocate_surface(*l, 8193, 3), -1);
    EXPECT_EQ(boxes, std::vector<std::string>{"ＣＧサイズが大きすぎます。X=8193, Y=3"});
    EXPECT_EQ(reports(), std::vector<int>{kErrNoMemory});
    EXPECT_EQ(l->pixels, nullptr);

    // Heights are only held by the block cap, computed in 64 bits: a height
    // that would overflow 32-bit arithmetic is refused with 104030 and the
    // layer keeps its surface.
    ASSERT_EQ(allocate_surface(*l, 16, 16), 0);
    uint8_t* before = l->pixels;
    clear_default_reports();
    for (int64_t h : {int64_t(0x7FFFFFFF), int64_t(32769), int64_t(-1)}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(allocate_surface(*l, 8192, h, "tall"), -1);
        EXPECT_EQ(l->pixels, before);
        EXPECT_EQ(l->width, 16);
    }
    EXPECT_EQ(reports(), std::vector<int>(3, kErrSurfaceNoMemory));
    // The tallest 8192-wide surface the cap allows.
    EXPECT_TRUE(surface_size_allowed(8192, 32768));
    EXPECT_FALSE(surface_size_allowed(8192, 32769));
    EXPECT_FALSE(surface_size_allowed(8193, 1));
}

TEST_F(LayerTest, LayerSetsAreZeroFilledAndDirty) {
    clear_frame();
    Layer* set = create_layer_set("W0/s", 8, 4, 10);
    ASSERT_NE(set, nullptr);
    for (size_t i = 0; i < set->pixels_block_size; ++i) ASSERT_EQ(set->pixels[i], 0) << i;
    EXPECT_EQ(set->dirty_valid, 1);
    EXPECT_EQ(set->full_present, 1);
    EXPECT_EQ(set->changed, 1);
    // invalidate_self reached W0 and the root as well.
    EXPECT_EQ(layer_of(w0)->changed, 1);

    // A failed creation leaves nothing linked.
    const int before = w0->child_count;
    EXPECT_EQ(create_layer_set("W0/wide", 9000, 4, 10), nullptr);
    EXPECT_EQ(create_layer_set("W0/missing/s", 4, 4, 10), nullptr);
    EXPECT_EQ(w0->child_count, before);
    EXPECT_EQ(reports(), (std::vector<int>{kErrNoMemory, kErrMissingFolder}));
}

TEST_F(LayerTest, InvalidateInParentsFollowsTheMergeRules) {
    NamedNode* a = add_layer("a", 1, 10, 10, 5, 6);
    NamedNode* b = add_layer("b", 2, 4, 4, 100, 200);
    NamedNode* off = add_layer("off", 3, 4, 4, 640, 0);
    clear_frame();
    Layer* p = layer_of(w0);

    invalidate_in_parents(off);  // entirely right of W0: nothing
    EXPECT_EQ(p->changed, 0);
    EXPECT_EQ(p->dirty_valid, 0);

    invalidate_in_parents(a);  // first: set
    EXPECT_EQ(p->invalidation_count, 1);
    EXPECT_EQ(p->dirty_rect, (LayerRect{5, 6, 14, 15}));
    invalidate_in_parents(b);  // valid: united
    EXPECT_EQ(p->dirty_rect, (LayerRect{5, 6, 103, 203}));
    EXPECT_EQ(p->invalidation_count, 1);

    // After the frame's dirty flag is cleared but not the count, the next
    // rectangle replaces the old one and counts.
    p->dirty_valid = 0;
    invalidate_in_parents(a);
    EXPECT_EQ(p->dirty_rect, (LayerRect{5, 6, 14, 15}));
    EXPECT_EQ(p->invalidation_count, 2);

    // Not clipped: a layer hanging over the left edge keeps its negative
    // corner.
    clear_frame();
    layer_of(a)->x = -3;
    invalidate_in_parents(a);
    EXPECT_EQ(p->dirty_rect.left, -3);
    // The root above W0 is told too.
    EXPECT_EQ(layer_of(layer_root())->changed, 1);

    // Extreme positions do not overflow.
    layer_of(a)->x = INT64_MAX;
    invalidate_in_parents(a);
    EXPECT_EQ(p->dirty_rect.left, -3);
}

TEST_F(LayerTest, InvalidateSelfAndMarkFullyDirty) {
    Layer* set = create_layer_set("W0/s", 50, 40, 2);
    set->x = 10;
    set->y = 20;
    NamedNode* s = find_node(layer_root(), "W0/s", kFindFolder);
    clear_frame();
    invalidate_self(s);
    // First time: from the origin to the record's own right and bottom.
    EXPECT_EQ(set->dirty_rect, (LayerRect{0, 0, 59, 59}));
    EXPECT_EQ(set->invalidation_count, 1);
    invalidate_self(s);
    // Then united with the record's rectangle.
    EXPECT_EQ(set->dirty_rect, (LayerRect{0, 0, 59, 59}));
    EXPECT_EQ(set->invalidation_count, 2);
    EXPECT_EQ(layer_of(w0)->changed, 1);

    clear_frame();
    mark_fully_dirty(*set);
    EXPECT_EQ(set->dirty_rect, (LayerRect{0, 0, 49, 39}));
    EXPECT_EQ(set->dirty_valid, 1);
    EXPECT_EQ(set->full_present, 1);
}

TEST_F(LayerTest, PendingVisibilityCollapsesWithinAFrame) {
    NamedNode* a = add_layer("a", 1, 10, 10, 5, 5);
    Layer* l = layer_of(a);
    int gpu_marks = 0;
    layer_hooks().mark_gpu_scene_dirty = [&] { ++gpu_marks; };
    clear_frame();

    // Off and on again in one frame: nothing to recompose.
    l->pending_visible = 0;
    l->pending_visible_set = 1;
    l->pending_visible = 1;
    l->pending_opacity = 256;
    l->pending_opacity_set = 1;
    commit_pending_all();
    EXPECT_EQ(l->visible, 1);
    EXPECT_EQ(l->pending_visible_set, 0);
    EXPECT_EQ(l->pending_opacity_set, 0);
    EXPECT_EQ(layer_of(w0)->dirty_valid, 0);
    EXPECT_EQ(gpu_marks, 0);

    // A real change takes effect at the commit and redraws the layer's area.
    l->pending_opacity = 100;
    l->pending_opacity_set = 1;
    EXPECT_EQ(l->opacity, 256);
    commit_pending_all();
    EXPECT_EQ(l->opacity, 100);
    EXPECT_EQ(layer_of(w0)->dirty_rect, (LayerRect{5, 5, 14, 14}));
    EXPECT_EQ(gpu_marks, 1);

    reset_frame_state_all();
    EXPECT_EQ(layer_of(w0)->dirty_valid, 0);
    EXPECT_EQ(layer_of(w0)->changed, 0);
    EXPECT_EQ(layer_of(w0)->invalidation_count, 0);
    EXPECT_EQ(layer_of(w0)->present_rect, kEmptyLayerRect);
}

TEST_F(LayerTest, CommitReachesNestedLayersAndEveryNodeOfASharedRecord) {
    ASSERT_NE(create_layer_set("W0/s", 100, 100, 2), nullptr);
    Layer* inner = create_layer("W0/s/in", 1);
    ASSERT_EQ(allocate_surface(*inner, 4, 4), 0);
    inner->x = 7;
    NamedNode* twin = create_leaf_node(layer_root(), "W0/twin", false, 3);
    share_layer_record(twin, inner);
    clear_frame();
    inner->pending_visible = 0;
    inner->pending_visible_set = 1;
    commit_pending_all();
    EXPECT_EQ(inner->visible, 0);
    // Both places where the record is shown are redrawn.
    EXPECT_EQ(layer_of(find_node(layer_root(), "W0/s", kFindFolder))->dirty_rect, (LayerRect{7, 0, 10, 3}));
    EXPECT_EQ(layer_of(w0)->dirty_valid, 1);
}

TEST_F(LayerTest, SharedRecordOutlivesOneOfItsNodes) {
    NamedNode* a = add_layer("a", 1, 3, 3);
    Layer* record = layer_of(a);
    std::memset(record->pixels, 7, 9 * 4);
    NamedNode* b = create_leaf_node(layer_root(), "W0/b", false, 2);
    share_layer_record(b, record);
    EXPECT_EQ(record->ref_count, 2);
    int released = 0;
    layer_hooks().release_texture_tiles = [&](Layer& l) {
        EXPECT_EQ(&l, record);
        ++released;
    };
    delete_layer_node(a);
    EXPECT_EQ(released, 0);
    EXPECT_EQ(record->ref_count, 1);
    EXPECT_EQ(record->pixels[35], 7);
    EXPECT_EQ(find_node(layer_root(), "W0/a", kFindLeaf), nullptr);
    delete_layer_node(b);
    EXPECT_EQ(released, 1);
}

TEST_F(LayerTest, DeletionTellsWindowsAndMessagesAndEmptiesSetsFirst) {
    ASSERT_NE(create_layer_set("W0/s", 10, 10, 2), nullptr);
    ASSERT_NE(create_layer_set("W0/s/t", 10, 10, 1), nullptr);
    Layer* leaf = create_layer("W0/s/t/leaf", 1);
    leaf->is_message_target = 1;
    Layer* shown = layer_of(find_node(layer_root(), "W0/s", kFindFolder));
    shown->shown_in_window = 1;
    leaf->character.handle = leaf;  // an animated character is loaded

    std::vector<std::string> events;
    layer_hooks().detach_from_windows = [&](NamedNode* n) { events.push_back("window " + n->name); };
    layer_hooks().detach_message_target = [&](NamedNode* n) { events.push_back("message " + n->name); };
    layer_hooks().release_character = [&](Layer&) { events.push_back("character"); };
    layer_hooks().mark_gpu_scene_dirty = [&] { events.push_back("gpu"); };
    layer_hooks().release_texture_tiles = [&](Layer&) { events.push_back("tiles"); };

    NamedNode* s = find_node(layer_root(), "W0/s", kFindFolder);
    delete_subtree(s);
    EXPECT_EQ(s->child_count, 0);
    delete_layer_node(s);
    const std::vector<std::string> want = {"message leaf", "tiles", "character", "gpu", "tiles",
                                           "window s",     "tiles"};
    EXPECT_EQ(events, want);
    EXPECT_EQ(w0->child_count, 0);
}

TEST_F(LayerTest, SwapLayersInItsThreeModes) {
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        NamedNode* a = add_layer("a", 1, 2, 2, 10, 11);
        NamedNode* b = add_layer("b", 5, 3, 3, 20, 21);
        Layer* la = layer_of(a);
        Layer* lb = layer_of(b);
        la->opacity = 100;
        lb->blend_mode = 4;
        lb->visible = 0;
        clear_frame();
        swap_layers(a, b, mode);
        // Names and draw numbers always change places: the record formerly
        // named "a" is now "b" with key 5, and the order follows the keys.
        EXPECT_EQ(a->name, "b");
        EXPECT_EQ(a->order_key, 5);
        EXPECT_EQ(b->name, "a");
        EXPECT_EQ(b->order_key, 1);
        EXPECT_EQ(w0->first_child, b);
        EXPECT_EQ(find_node(layer_root(), "W0/a", kFindLeaf), b);
        EXPECT_EQ(la->x, mode == 0 ? 10 : 20);
        EXPECT_EQ(lb->y, mode == 0 ? 21 : 11);
        EXPECT_EQ(la->opacity, mode == 2 ? 256 : 100);
        EXPECT_EQ(la->blend_mode, mode == 2 ? 4 : 0);
        EXPECT_EQ(la->visible, mode == 2 ? 0 : 1);
        // Both old areas were invalidated before the swap.
        EXPECT_EQ(layer_of(w0)->dirty_rect, (LayerRect{10, 11, 22, 23}));
        delete_subtree(w0);
    }
}

TEST_F(LayerTest, SwapKeepsEachNodesFolderFlag) {
    ASSERT_NE(create_layer_set("W0/set", 4, 4, 1), nullptr);
    add_layer("leaf", 2, 1, 1);
    NamedNode* set = find_node(layer_root(), "W0/set", kFindFolder);
    NamedNode* leaf = find_node(layer_root(), "W0/leaf", kFindLeaf);
    swap_layers(set, leaf, 0);
    EXPECT_EQ(find_node(layer_root(), "W0/leaf", kFindFolder), set);
    EXPECT_EQ(find_node(layer_root(), "W0/set", kFindLeaf), leaf);
    EXPECT_EQ(set->name_hash & kFolderHashBit, kFolderHashBit);
    EXPECT_EQ(leaf->name_hash & kFolderHashBit, 0u);
}

}  // namespace
}  // namespace qz
