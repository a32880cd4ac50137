// The layer tree: everything the program shows. A leaf of the named tree is a
// layer (a rectangle of 32-bit pixels with a position and drawing
// properties); a folder is a layer set with the same properties and a
// surface of its own into which its children are composed. Windows show one
// layer set each (the main window shows "W0" unless a script picks another).
//
// Every change of a layer's pixels, position, size, order, visibility,
// opacity or blend mode is followed by invalidate_in_parents, which widens
// the dirty rectangle of each ancestor; composition redraws only that area.
// Visibility and opacity set by commands go through the pending fields and
// take effect once per frame in commit_pending.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/named_tree.h"
#include "graphics/codecs/image_codecs.h"

namespace qz {

// Widest surface a layer may have.
inline constexpr int32_t kMaxSurfaceWidth = 8192;
// Most pixel bytes of one surface (1 GiB, width * height * 4). There is no
// height limit of its own, so a script could otherwise ask for a surface of
// any size; with this cap every byte offset inside a surface (spare row
// included) fits a signed 32-bit integer, an 8192-wide surface may still be
// 32768 rows tall, and no single layer can take more than a small part of
// the machine's memory.
inline constexpr uint64_t kMaxSurfacePixelBytes = uint64_t(1) << 30;
// Longest name held by the name fields of a record (the original buffers
// hold 260 bytes and a NUL).
inline constexpr size_t kMaxLayerNameField = 260;
// Longest current-folder text of the layer tree.
inline constexpr size_t kMaxCurrentFolder = 255;

// Error numbers of the layer model.
inline constexpr int kErrSurfaceNoMemory = 104030;

// Inclusive rectangle in 64-bit coordinates.
struct LayerRect {
    int64_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const LayerRect&) const = default;
};
// The empty rectangle: a union with any real rectangle gives that rectangle.
inline constexpr LayerRect kEmptyLayerRect{999999999, 999999999, -999999999, -999999999};

// Region table attached to a layer by the window commands (hit areas). The
// window code derives its own table; the layer owns and frees it.
struct LayerRegionTable {
    virtual ~LayerRegionTable() = default;
};

// Where the GPU copy of a layer lives (texture layers).
struct TextureLayout {
    int32_t slot = 0;
    int32_t tiles_x = 0, tiles_y = 0;
    int32_t tile_width = 0, tile_height = 0;
};

// The animated-character state of a layer.
struct CharacterState {
    void* handle = nullptr;               // the plugin's object; null = none
    std::array<float, 3> scale{1.0f, 1.0f, 1.0f};
    uint8_t flag = 1;
    std::array<std::string, 3> names;
    uint32_t value = 0;
};

struct Layer {
    Layer() = default;
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;
    ~Layer();

    uint8_t shown_in_window = 0;     // this layer set is a window's display root
    uint8_t is_message_target = 0;   // the message play-out draws into this layer
    int32_t invalidation_count = 0;  // self-invalidations since the last frame end
    LayerRect present_rect = kEmptyLayerRect;  // composed since the last presentation
    LayerRect dirty_rect;            // to recompose, in this layer's own pixels
    uint8_t dirty_valid = 0;
    uint8_t full_present = 0;        // the next presentation covers the whole layer
    uint8_t changed = 0;             // something in or below changed this frame
    std::string rule_layer_name;     // rule image of the masked blend
    int64_t ref_count = 1;           // nodes whose payload is this record
    int64_t user_value_1 = 0, user_value_2 = 0;
    int64_t x = 0, y = 0;            // top-left corner in the parent's pixels
    int32_t width = 1, height = 1;
    int16_t opacity = 256;           // 0..256
    int16_t rule_progress = 256;     // 0..256; 256 = rule not applied
    int16_t rule_softness = 0;       // 0 plain cross-fade .. 256 hard edge
    uint8_t has_alpha = 0;           // the alpha channel carries transparency
    uint8_t blend_mode = 0;          // index into the blend kernel tables
    uint8_t visible = 1;
    uint8_t pending_visible = 0;
    uint8_t pending_visible_set = 0;
    int16_t pending_opacity = 0;
    uint8_t pending_opacity_set = 0;
    // The surface block: width * height * 4 + width * 4 + 4 bytes from
    // std::malloc (one spare row and four spare bytes), B, G, R, A, rows top
    // to bottom, stride width * 4.
    uint8_t* pixels = nullptr;
    size_t pixels_block_size = 0;
    // Set while the block is known to be all zero since it came zeroed from
    // the system and nothing has written it: composing the set need not
    // clear it (touching fresh pages costs more than anything else in the
    // first frame). Whatever writes the pixels other than composition
    // clears it.
    uint8_t pixels_zero = 0;
    uint8_t keep_buffer = 0;         // shrinking keeps the surface block
    std::unique_ptr<LayerRegionTable> hit_regions;
    uint8_t texture_mode = 0;        // 0 CPU, 1 GPU texture, 2 animated character
    TextureLayout texture;
    int64_t x_fine = 0, y_fine = 0;  // position in 1/100 pixel
    int64_t scale_x = 10000, scale_y = 10000;  // 1/100 percent
    int64_t center_x = 0, center_y = 0;        // 1/100 pixel
    int64_t character_x = 0, character_y = 0;  // animated-character offset, 1/100 pixel
    int64_t spare_value = 0;
    float rotation_x = 0, rotation_y = 0, rotation_z = 0;  // 1/100 degree
    int32_t character_parameter = 128;  // 0..256
    int32_t tone_color = 0x808080;      // 0xRRGGBB; 0x808080 neutral
    uint8_t spare_byte = 0;
    std::string second_layer_name;      // GPU cross-fade target
    int16_t crossfade_amount = 0;       // 0..256
    std::string source_file;            // image file last loaded
    std::array<uint32_t, 256> tile_textures{};  // GPU texture tiles; 0 = none
    CharacterState character;
    // Frames of the last GIF loaded into this layer (made on first use).
    std::unique_ptr<GifFrameTable> gif_frames;
    // Internal: the commit_pending pass that last changed this record, so
    // that every node sharing it is redrawn.
    uint64_t commit_stamp = 0;
    // A layer set whose dirty area was not composed before the frame ended
    // (a set no window shows, a window that could not be drawn): the
    // dirty state is gone, so its next composition covers the whole
    // surface. Set by reset_frame_state, consumed by compose_layer_set.
    uint8_t recompose_all = 0;
};

// Stores `text` in one of the record's name fields, cut to 260 bytes (never
// inside a double-byte character).
void set_layer_name_field(std::string& field, std::string_view text);

// The record a node carries, or null.
inline Layer* layer_of(const NamedNode* node) { return node ? static_cast<Layer*>(node->payload) : nullptr; }

// ---- what other subsystems are told ---------------------------------------

// Filled by the subsystems above graphics (through the shell's wiring); an
// empty hook does nothing.
struct LayerHooks {
    // A layer set that a window shows is being deleted: clear the display
    // root of every window that shows this node.
    std::function<void(NamedNode*)> detach_from_windows;
    // The message play-out's target layer is being deleted.
    std::function<void(NamedNode*)> detach_message_target;
    // A record is freed: release its GPU texture tiles.
    std::function<void(Layer&)> release_texture_tiles;
    // A record with an animated character is freed: release the character.
    std::function<void(Layer&)> release_character;
    // Something the GPU draws changed: redraw the GPU scene.
    std::function<void()> mark_gpu_scene_dirty;
};
LayerHooks& layer_hooks();

// ---- pixel surfaces ---------------------------------------------------------

// Bytes of the block of a width x height surface, in 64 bits.
inline uint64_t surface_block_size(int64_t width, int64_t height) {
    return uint64_t(width) * uint64_t(height) * 4 + uint64_t(width) * 4 + 4;
}
// Whether a surface of that size may exist: 0..8192 wide, not negative, at
// most kMaxSurfacePixelBytes of pixels.
inline bool surface_size_allowed(int64_t width, int64_t height) {
    return width >= 0 && height >= 0 && width <= kMaxSurfaceWidth &&
           uint64_t(width) * uint64_t(height) * 4 <= kMaxSurfacePixelBytes;
}

// Gives the layer a surface of width x height, reallocating its block (the
// pixels are not initialised). Width above 8192: the message "ＣＧサイズが
// 大きすぎます。X=%d, Y=%d", error 100010, and the layer is left without
// pixels. A negative size, more than kMaxSurfacePixelBytes or no memory:
// error 104030 with `label`, width and height, and the layer keeps its old
// surface. 0 on success, -1 after the report.
// With `zeroed` every byte of the surface reads as zero afterwards.
int allocate_surface(Layer& layer, int64_t width, int64_t height, std::string_view label = {},
                     bool zeroed = false);

// The same checks for a new block that does not replace the layer's yet
// (image loading decodes into it and installs it only on success). Returns
// null after the report; free with std::free.
uint8_t* allocate_surface_block(int64_t width, int64_t height, std::string_view label, size_t& block_size);

// Installs a block from allocate_surface_block as the layer's surface and
// frees the old one.
void install_surface_block(Layer& layer, uint8_t* block, size_t block_size, int32_t width, int32_t height);

// ---- the layer tree ---------------------------------------------------------

// Creates the tree: an unnamed root carrying a record of the main window's
// client size, and the layer set "W0" of the same size with draw number 1.
// Returns the "W0" node, or null after a report. A tree made before is
// deleted first.
NamedNode* create_layer_tree(int32_t width, int32_t height);
// Deletes the whole tree (shutdown, tests).
void destroy_layer_tree();
// The root of the tree, or null before create_layer_tree.
NamedNode* layer_root();

// The current layer folder that relative names start from ("W0" at start).
const std::string& current_layer_folder();
// Sets it, cut to 255 bytes (never inside a double-byte character).
void set_current_layer_folder(std::string_view folder);

// Resolves a script's layer name against the current layer folder and finds
// the node (leaf or layer set as the name says). Returns the node or null;
// `error` is set when the name could not be resolved (already reported).
NamedNode* find_layer(std::string_view name, bool* error = nullptr);

// A new record with every default, attached to the node (ref_count 1).
// Null after error 100010.
Layer* new_layer_record(NamedNode* node);
// The node shares `record`: both show the same pixels and properties.
void share_layer_record(NamedNode* node, Layer* record);

// Creates the layer set `path` (absolute) with a zero-filled surface, the
// whole surface dirty and due for presentation. Null after a report; then
// nothing stays linked.
Layer* create_layer_set(std::string_view path, int32_t width, int32_t height, int64_t key);
// A plain layer `path` (absolute) with a new record (a 1 x 1 surface
// without pixels until an image is loaded). Null after a report.
Layer* create_layer(std::string_view path, int64_t key);

// Deletes one node: windows and the message play-out are told first, then
// the node is unlinked and its record freed when no other node shares it.
// A layer set must have been emptied with delete_subtree first.
void delete_layer_node(NamedNode* node);
// Deletes every child of `node`, descending into layer sets first.
void delete_subtree(NamedNode* node);

// ---- dirty-rectangle bookkeeping ---------------------------------------------

void invalidate_in_parents(NamedNode* node);
void invalidate_self(NamedNode* node);
void mark_fully_dirty(Layer& layer);

// Once per frame after the scripts: pending visibility and opacity take
// effect (only a real change invalidates). `first` is the first child of
// the layer root; the walk descends into layer sets.
void commit_pending(NamedNode* first);
// Once per frame after presentation: the dirty state starts again.
void reset_frame_state(NamedNode* first);
// Convenience forms over the whole tree.
void commit_pending_all();
void reset_frame_state_all();

// Exchanges two layers' places: draw numbers and names always; mode 1 also
// x and y; mode 2 also visibility, opacity, rule progress and softness and
// blend mode.
void swap_layers(NamedNode* a, NamedNode* b, int mode);

}  // namespace qz
