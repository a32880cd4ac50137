#include "graphics/layer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/large_blocks.h"
#include "base/report.h"
#include "base/sjis.h"

namespace qz {

namespace {

NamedNode*& root_node() {
    static NamedNode* root = nullptr;
    return root;
}

std::string& current_folder_text() {
    static std::string folder = "W0";
    return folder;
}

// Length of the longest prefix of `text` of at most `limit` bytes that does
// not split a double-byte character.
size_t sjis_prefix(std::string_view text, size_t limit) {
    size_t i = 0;
    while (i < text.size()) {
        const size_t n = sjis_char_length(text, i);
        if (i + n > limit) break;
        i += n;
    }
    return i;
}

// x + n with the result held inside the 64-bit range, so that positions a
// script pushes to the extremes cannot overflow.
int64_t add_saturating(int64_t x, int64_t n) {
    int64_t r;
    if (__builtin_add_overflow(x, n, &r)) return n > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

// The layer's rectangle in its parent: x, y, x + width - 1, y + height - 1.
LayerRect rect_in_parent(const Layer& l) {
    return {l.x, l.y, add_saturating(l.x, int64_t(l.width) - 1), add_saturating(l.y, int64_t(l.height) - 1)};
}

void unite(LayerRect& into, const LayerRect& r) {
    if (r.left < into.left) into.left = r.left;
    if (r.top < into.top) into.top = r.top;
    if (r.right > into.right) into.right = r.right;
    if (r.bottom > into.bottom) into.bottom = r.bottom;
}

void mark_gpu_scene() {
    if (layer_hooks().mark_gpu_scene_dirty) layer_hooks().mark_gpu_scene_dirty();
}

// Calls `visit` for `first`, its following siblings and everything below
// them, parents before children. Iterative, so a deep tree cannot exhaust
// the stack.
template <typename Visit>
void walk_from(NamedNode* first, Visit visit) {
    if (!first) return;
    NamedNode* top = first->parent;
    NamedNode* n = first;
    while (n) {
        visit(n);
        if (n->first_child) {
            n = n->first_child;
            continue;
        }
        while (n && n != top && !n->next_sibling) n = n->parent;
        if (!n || n == top) break;
        n = n->next_sibling;
    }
}

void free_record(Layer* record) {
    LayerHooks& hooks = layer_hooks();
    if (hooks.release_texture_tiles) hooks.release_texture_tiles(*record);
    if (record->character.handle) {
        if (hooks.release_character) hooks.release_character(*record);
        record->character.handle = nullptr;
        mark_gpu_scene();
    }
    record->texture_mode = 0;
    delete record;  // frees the pixels, the strings and the region table
}

void report_surface_memory(std::string_view label, int64_t width, int64_t height) {
    report_error(kErrSurfaceNoMemory, true, {label, static_cast<long long>(width), static_cast<long long>(height)});
}

// The checks every surface allocation makes. False after the report.
bool surface_size_acceptable(int64_t width, int64_t height, std::string_view label) {
    if (width > kMaxSurfaceWidth) {
        char text[96];
        std::snprintf(text, sizeof text, "ＣＧサイズが大きすぎます。X=%lld, Y=%lld", static_cast<long long>(width),
                      static_cast<long long>(height));
        codec_message_box("", text);
        report_error(kErrNoMemory, true);
        return false;
    }
    if (!surface_size_allowed(width, height)) {
        report_surface_memory(label, width, height);
        return false;
    }
    return true;
}

}  // namespace

Layer::~Layer() { std::free(pixels); }

void set_layer_name_field(std::string& field, std::string_view text) {
    field.assign(text.substr(0, sjis_prefix(text, kMaxLayerNameField)));
}

LayerHooks& layer_hooks() {
    static LayerHooks hooks;
    return hooks;
}

// ---- surfaces -----------------------------------------------------------------

int allocate_surface(Layer& layer, int64_t width, int64_t height, std::string_view label, bool zeroed) {
    if (!surface_size_acceptable(width, height, label)) {
        if (width > kMaxSurfaceWidth) {
            std::free(layer.pixels);
            layer.pixels = nullptr;
            layer.pixels_block_size = 0;
        }
        return -1;
    }
    const size_t block = size_t(surface_block_size(width, height));
    if (block != layer.pixels_block_size || !layer.pixels) {
        // A zeroed block is a fresh one from calloc: fresh pages of the
        // system are zero already and are not written.
        void* p = zeroed ? std::calloc(block, 1) : std::realloc(layer.pixels, block);
        if (!p) {
            report_surface_memory(label, width, height);
            return -1;
        }
        if (zeroed) std::free(layer.pixels);
        layer.pixels = static_cast<uint8_t*>(p);
        layer.pixels_block_size = block;
        advise_huge_pages(p, block);
    } else if (zeroed) {
        std::memset(layer.pixels, 0, block);
    }
    layer.pixels_zero = zeroed ? 1 : 0;
    layer.width = int32_t(width);
    layer.height = int32_t(height);
    return 0;
}

uint8_t* allocate_surface_block(int64_t width, int64_t height, std::string_view label, size_t& block_size) {
    block_size = 0;
    if (!surface_size_acceptable(width, height, label)) return nullptr;
    const size_t block = size_t(surface_block_size(width, height));
    auto* p = static_cast<uint8_t*>(std::malloc(block));
    if (!p) {
        report_surface_memory(label, width, height);
        return nullptr;
    }
    block_size = block;
    advise_huge_pages(p, block);
    return p;
}

void install_surface_block(Layer& layer, uint8_t* block, size_t block_size, int32_t width, int32_t height) {
    if (block != layer.pixels) std::free(layer.pixels);
    layer.pixels = block;
    layer.pixels_block_size = block_size;
    layer.pixels_zero = 0;
    layer.width = width;
    layer.height = height;
}

// ---- the tree ---------------------------------------------------------------------

NamedNode* layer_root() { return root_node(); }

const std::string& current_layer_folder() { return current_folder_text(); }

void set_current_layer_folder(std::string_view folder) {
    current_folder_text().assign(folder.substr(0, sjis_prefix(folder, kMaxCurrentFolder)));
}

NamedNode* create_layer_tree(int32_t width, int32_t height) {
    destroy_layer_tree();
    NamedNode* root = new (std::nothrow) NamedNode;
    if (!root) {
        report_error(kErrNoMemory, true);
        return nullptr;
    }
    root->is_folder = 1;
    root->name_hash = node_hash("", true);
    Layer* record = new_layer_record(root);
    if (!record) {
        delete root;
        return nullptr;
    }
    record->width = width;
    record->height = height;
    root_node() = root;
    set_current_layer_folder("W0");
    Layer* w0 = create_layer_set("W0", width, height, 1);
    if (!w0) {
        destroy_layer_tree();
        return nullptr;
    }
    return root->first_child;
}

void destroy_layer_tree() {
    NamedNode* root = root_node();
    if (!root) return;
    delete_subtree(root);
    if (Layer* l = layer_of(root)) free_record(l);
    root->payload = nullptr;
    root_node() = nullptr;
    free_subtree(root);
}

NamedNode* find_layer(std::string_view name, bool* error) {
    if (error) *error = false;
    std::string path;
    const int kind = resolve_path(path, name, current_layer_folder());
    if (kind < 0) {
        if (error) *error = true;
        return nullptr;
    }
    if (!root_node()) return nullptr;
    return find_node(root_node(), path, kind == 1 ? kFindFolder : kFindLeaf);
}

Layer* new_layer_record(NamedNode* node) {
    Layer* record = new (std::nothrow) Layer;
    if (!record) {
        report_error(kErrNoMemory, true);
        return nullptr;
    }
    node->payload = record;
    return record;
}

void share_layer_record(NamedNode* node, Layer* record) {
    node->payload = record;
    ++record->ref_count;
}

namespace {

// Removes a node that was just created and carries at most a fresh record.
void discard_new_node(NamedNode* node) {
    if (Layer* l = layer_of(node)) delete l;
    node->payload = nullptr;
    free_subtree(node);
}

}  // namespace

Layer* create_layer_set(std::string_view path, int32_t width, int32_t height, int64_t key) {
    NamedNode* node = create_leaf_node(root_node(), path, true, key);
    if (!node) return nullptr;
    Layer* l = new_layer_record(node);
    if (!l) {
        discard_new_node(node);
        return nullptr;
    }
    // A new set starts transparent black; its new block comes zeroed from
    // the system instead of being written here.
    if (allocate_surface(*l, width, height, path, true) != 0) {
        discard_new_node(node);
        return nullptr;
    }
    l->dirty_rect = {0, 0, int64_t(width) - 1, int64_t(height) - 1};
    l->dirty_valid = 1;
    l->full_present = 1;
    invalidate_self(node);
    return l;
}

Layer* create_layer(std::string_view path, int64_t key) {
    NamedNode* node = create_leaf_node(root_node(), path, false, key);
    if (!node) return nullptr;
    Layer* l = new_layer_record(node);
    if (!l) {
        discard_new_node(node);
        return nullptr;
    }
    return l;
}

void delete_layer_node(NamedNode* node) {
    if (!node) return;
    // A layer set still holding children loses them first, so nothing is
    // left pointing at freed nodes.
    if (node->first_child) delete_subtree(node);
    LayerHooks& hooks = layer_hooks();
    Layer* l = layer_of(node);
    if (l && l->shown_in_window) {
        l->shown_in_window = 0;
        if (hooks.detach_from_windows) hooks.detach_from_windows(node);
    }
    if (l && l->is_message_target) {
        l->is_message_target = 0;
        if (hooks.detach_message_target) hooks.detach_message_target(node);
    }
    unlink_node(node);
    if (l && l->ref_count > 0 && --l->ref_count == 0) free_record(l);
    node->payload = nullptr;
    free_subtree(node);
}

void delete_subtree(NamedNode* node) {
    if (!node) return;
    // Children before their parents: collect the subtree below `node` in
    // pre-order and delete it backwards.
    std::vector<NamedNode*> order;
    walk_from(node->first_child, [&](NamedNode* n) { order.push_back(n); });
    for (auto it = order.rbegin(); it != order.rend(); ++it) delete_layer_node(*it);
}

// ---- dirty rectangles --------------------------------------------------------------

void invalidate_in_parents(NamedNode* node) {
    for (NamedNode* n = node; n && n->parent; n = n->parent) {
        const Layer* l = layer_of(n);
        Layer* p = layer_of(n->parent);
        if (!l || !p) continue;
        const LayerRect r = rect_in_parent(*l);
        if (!(r.left < p->width && r.top < p->height && r.right >= 0 && r.bottom >= 0)) continue;
        p->changed = 1;
        if (p->invalidation_count == 0) {
            p->invalidation_count = 1;
            p->dirty_rect = r;
        } else if (p->dirty_valid) {
            unite(p->dirty_rect, r);
        } else {
            ++p->invalidation_count;
            p->dirty_rect = r;
        }
        p->dirty_valid = 1;
    }
}

void invalidate_self(NamedNode* node) {
    for (NamedNode* n = node; n; n = n->parent) {
        Layer* l = layer_of(n);
        if (!l) break;
        l->changed = 1;
        const LayerRect r = rect_in_parent(*l);
        if (l->invalidation_count == 0) {
            l->dirty_rect = {0, 0, r.right, r.bottom};
            l->invalidation_count = 1;
        } else {
            unite(l->dirty_rect, r);
            ++l->invalidation_count;
        }
        l->dirty_valid = 1;
    }
}

void mark_fully_dirty(Layer& layer) {
    layer.dirty_rect = {0, 0, int64_t(layer.width) - 1, int64_t(layer.height) - 1};
    layer.dirty_valid = 1;
    layer.full_present = 1;
}

void commit_pending(NamedNode* first) {
    static uint64_t pass = 0;
    const uint64_t stamp = ++pass;
    walk_from(first, [&](NamedNode* n) {
        Layer* l = layer_of(n);
        if (!l) return;
        if (l->pending_visible_set) {
            l->pending_visible_set = 0;
            if (l->pending_visible != l->visible) {
                l->visible = l->pending_visible;
                l->commit_stamp = stamp;
            }
        }
        if (l->pending_opacity_set) {
            l->pending_opacity_set = 0;
            if (l->pending_opacity != l->opacity) {
                l->opacity = l->pending_opacity;
                l->commit_stamp = stamp;
            }
        }
        // A record shared by several nodes changes all of them; each node
        // that carries it is redrawn.
        if (l->commit_stamp == stamp) {
            invalidate_in_parents(n);
            mark_gpu_scene();
        }
    });
}

void reset_frame_state(NamedNode* first) {
    walk_from(first, [](NamedNode* n) {
        Layer* l = layer_of(n);
        if (!l) return;
        // Composition takes the dirty flag of what it composed; a layer set
        // that still holds one was not composed this frame, and the area
        // its children changed would be forgotten with it.
        if (n->is_folder && l->dirty_valid && l->pixels) l->recompose_all = 1;
        l->invalidation_count = 0;
        l->changed = 0;
        l->dirty_valid = 0;
        l->present_rect = kEmptyLayerRect;
    });
}

void commit_pending_all() {
    if (root_node()) commit_pending(root_node()->first_child);
}

void reset_frame_state_all() {
    if (root_node()) reset_frame_state(root_node()->first_child);
}

void swap_layers(NamedNode* a, NamedNode* b, int mode) {
    if (!a || !b || a == b) return;
    invalidate_in_parents(a);
    invalidate_in_parents(b);
    const int64_t key_a = a->order_key, key_b = b->order_key;
    reorder_node(a, key_b);
    reorder_node(b, key_a);
    std::swap(a->name, b->name);
    std::swap(a->name_length, b->name_length);
    // The name hashes change places; each node keeps its own folder bit, so
    // a lookup still tells a layer from a layer set.
    const uint32_t ha = a->name_hash & ~kFolderHashBit, hb = b->name_hash & ~kFolderHashBit;
    a->name_hash = hb | (a->name_hash & kFolderHashBit);
    b->name_hash = ha | (b->name_hash & kFolderHashBit);
    Layer* la = layer_of(a);
    Layer* lb = layer_of(b);
    if (!la || !lb || la == lb) return;
    if (mode == 1 || mode == 2) {
        std::swap(la->x, lb->x);
        std::swap(la->y, lb->y);
    }
    if (mode == 2) {
        std::swap(la->visible, lb->visible);
        std::swap(la->opacity, lb->opacity);
        std::swap(la->rule_progress, lb->rule_progress);
        std::swap(la->rule_softness, lb->rule_softness);
        std::swap(la->blend_mode, lb->blend_mode);
    }
}

}  // namespace qz
