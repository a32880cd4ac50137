#include "graphics/layer_commands.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/report.h"
#include "base/runtime_state.h"
#include "graphics/codecs/image_codecs.h"
#include "graphics/composition.h"
#include "graphics/image_load.h"
#include "graphics/kernels/kernels.h"
#include "graphics/presentation.h"
#include "script/arguments.h"
#include "script/commands/variable_commands.h"
#include "script/script_set.h"
#include "script/variables.h"

namespace qz {

namespace {

std::string& capture_path() {
    static std::string path;
    return path;
}

std::string command_name(int opcode) {
    const auto& cmds = script_set().commands;
    if (opcode >= 0 && size_t(opcode) < cmds.size() && !cmds[size_t(opcode)].name.empty())
        return cmds[size_t(opcode)].name;
    switch (opcode) {
        case kOpLayerSet: return "LAYER_SET";
        case kOpLayerDelete: return "LAYER_DELETE";
        default: return "LAYER_GET";
    }
}

std::string argument_name(int opcode, int id) {
    const auto& cmds = script_set().commands;
    if (opcode < 0 || size_t(opcode) >= cmds.size()) return {};
    const auto& args = cmds[size_t(opcode)].args;
    return id >= 0 && size_t(id) < args.size() ? args[size_t(id)].name : std::string();
}

// new = current op value with 64-bit wrap-around; dividing by 0 keeps the
// current value.
int64_t apply_op(int64_t current, int op, int64_t value) {
    const uint64_t c = uint64_t(current), v = uint64_t(value);
    switch (op) {
        case 1: return int64_t(c + v);
        case 2: return int64_t(c - v);
        case 3: return int64_t(c * v);
        case 4:
            if (value == 0) return current;
            if (value == -1) return int64_t(0 - c);  // INT64_MIN / -1 wraps
            return current / value;
        default: return value;
    }
}

int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// a + b held inside the 64-bit range (positions come from scripts).
int64_t add_saturating(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

// 100 * v, held inside the 64-bit range.
int64_t times_100(int64_t v) {
    int64_t r;
    if (__builtin_mul_overflow(v, int64_t(100), &r)) return v > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

// The argument slots of the current instruction.
class Args {
public:
    Args() : a_(argument_slots()) {}
    bool given(int id) const { return a_.given(id); }
    int64_t value(int id) const { return a_.arg_value[size_t(a_.position(id))]; }
    const std::string& text(int id) const { return a_.arg_text[size_t(a_.position(id))]; }
    // The current value with the argument's operator applied.
    int64_t apply(int id, int64_t current) const {
        const int p = a_.position(id);
        return apply_op(current, a_.arg_operator[size_t(p)], a_.arg_value[size_t(p)]);
    }
    int position(int id) const { return a_.position(id); }
    const ArgumentSlots& slots() const { return a_; }

private:
    const ArgumentSlots& a_;
};

// A layer name from a text slot and an optional number slot: "bg" and 3
// give "bg.3".
std::string layer_name(const Args& a, int name_id, int number_id) {
    std::string name = a.given(name_id) ? a.text(name_id) : std::string();
    if (number_id >= 0 && a.given(number_id)) name += "." + std::to_string(a.value(number_id));
    return name;
}

struct Lookup {
    bool failed = false;   // a name error was reported
    bool is_set = false;   // the name designates a layer set
    std::string path;      // absolute
    NamedNode* node = nullptr;
};

// Resolves a name against the current layer folder and looks it up as a
// leaf or a layer set as the name says. A missing folder on the way is
// reported (100230).
Lookup look_up(const std::string& name) {
    Lookup l;
    const int kind = resolve_path(l.path, name, current_layer_folder());
    if (kind < 0) {
        l.failed = true;
        return l;
    }
    l.is_set = kind == 1;
    NamedNode* root = layer_root();
    if (!root) return l;
    if (!find_parent_folder(l.path, root)) {
        l.failed = true;
        return l;
    }
    l.node = find_node(root, l.path, l.is_set ? kFindFolder : kFindLeaf);
    return l;
}

// A plain layer named by a text slot (and a number slot), or null.
NamedNode* find_plain_layer(const std::string& name, bool& failed) {
    std::string path;
    failed = false;
    if (resolve_path(path, name, current_layer_folder()) < 0) {
        failed = true;
        return nullptr;
    }
    NamedNode* root = layer_root();
    if (!root) return nullptr;
    if (!find_parent_folder(path, root)) {
        failed = true;
        return nullptr;
    }
    return find_node(root, path, kFindLeaf);
}

bool gpu_in_use() {
    const CompositionHooks& h = composition_hooks();
    return h.gpu_in_use && h.gpu_in_use();
}

void mark_gpu_scene() {
    if (layer_hooks().mark_gpu_scene_dirty) layer_hooks().mark_gpu_scene_dirty();
}

int fail_report(int number, std::initializer_list<ReportArg> args) {
    report_error_at(number, true, args);
    return -1;
}

// Stores `v` into a field of type T when it differs; true when it did.
template <typename T>
bool store(T& field, int64_t v) {
    const T n = static_cast<T>(v);
    if (n == field) return false;
    field = n;
    return true;
}

// Creates the node LAYER_SET names when it does not exist (step 3). Returns
// 0 with `node` set, 0 with `node` null when the command does nothing, or
// -1 after a report.
int create_missing(const Args& a, const Lookup& l, bool has_key, int64_t key, NamedNode*& node) {
    NamedNode* root = layer_root();
    node = nullptr;
    if (!l.is_set) {
        if (!a.given(33) && !a.given(34)) {
            if (command_option(kOpLayerSet) != 0)
                return fail_report(kErrMissingLayer, {command_name(kOpLayerSet), l.path});
            return 0;
        }
        if (!has_key && !a.given(1)) return fail_report(kErrNoDrawNumber, {command_name(kOpLayerSet)});
        const int64_t k = has_key ? key : a.value(1);
        Layer* shared = nullptr;
        if (!a.given(33)) {
            bool failed = false;
            NamedNode* source = find_plain_layer(a.text(34), failed);
            if (failed) return -1;
            shared = layer_of(source);
            if (!shared) return fail_report(kErrUnknownLayer, {command_name(kOpLayerSet), a.text(34)});
        }
        NamedNode* n = create_leaf_node(root, l.path, false, k);
        if (!n) return -1;
        if (shared) {
            share_layer_record(n, shared);
        } else if (!new_layer_record(n)) {
            unlink_node(n);
            free_subtree(n);
            return -1;
        }
        node = n;
        return 0;
    }
    if (a.given(33) || a.given(34)) return fail_report(kErrFileForLayerSet, {command_name(kOpLayerSet)});
    if (!a.given(7) || !a.given(8) || !has_key) return 0;
    const int64_t w = a.apply(7, 0), h = a.apply(8, 0);
    if (!create_layer_set(l.path, int32_t(clamp64(w, INT32_MIN, INT32_MAX)), int32_t(clamp64(h, INT32_MIN, INT32_MAX)),
                          key))
        return -1;
    node = find_node(root, l.path, kFindFolder);
    return 0;
}

// Step 6: the mask layer's blue channel becomes the layer's alpha.
int apply_mask(const Args& a, Layer& layer) {
    bool failed = false;
    NamedNode* mask_node = find_plain_layer(a.text(35), failed);
    if (failed) return -1;
    Layer* mask = layer_of(mask_node);
    if (!mask) return 0;
    if (mask->width != layer.width || mask->height != layer.height) {
        codec_message_box("エラー", "レイヤ画像とマスクレイヤ画像のサイズが異なります。");
        request_quit_flag();
        return -1;
    }
    if (!mask->pixels || !layer.pixels) return 0;
    const size_t count = size_t(std::max(layer.width, 0)) * size_t(std::max(layer.height, 0));
    layer.pixels_zero = 0;
    for (size_t i = 0; i < count; ++i) layer.pixels[i * 4 + 3] = mask->pixels[i * 4];
    layer.has_alpha = 1;
    return 0;
}

// Step 10: a new size for an existing layer set. The set is cleared and
// composed again at once, so that it is up to date before the frame.
int resize_layer_set(const Args& a, NamedNode* node, Layer& set, const std::string& path) {
    const int64_t w = clamp64(a.given(7) ? a.apply(7, set.width) : set.width, INT32_MIN, INT32_MAX);
    const int64_t h = clamp64(a.given(8) ? a.apply(8, set.height) : set.height, INT32_MIN, INT32_MAX);
    invalidate_self(node);
    if (w <= 0 || h <= 0) {
        // An empty size is kept as it is: the set shows nothing, and its
        // surface (larger than that) stays for a later size.
        set.width = int32_t(w);
        set.height = int32_t(h);
        return 0;
    }
    if (allocate_surface(set, w, h, path) != 0) return -1;
    std::memset(set.pixels, 0, set.pixels_block_size);
    mark_fully_dirty(set);
    invalidate_self(node);
    commit_pending_all();
    return compose_layer_set(node, true);
}

// Step 11: a plain layer's loaded picture on a canvas of the given size,
// opaque black where the picture does not reach.
int resize_plain_layer(const Args& a, NamedNode* node, Layer& layer, const std::string& path) {
    if (!a.given(33)) return fail_report(kErrSizeWithoutFile, {command_name(kOpLayerSet)});
    if (!a.given(7) || !a.given(8)) return fail_report(kErrOneSizeOnly, {command_name(kOpLayerSet)});
    const int64_t w = a.apply(7, layer.width), h = a.apply(8, layer.height);
    invalidate_in_parents(node);
    size_t block_size = 0;
    uint8_t* block = allocate_surface_block(w, h, path, block_size);
    if (!block) return -1;
    const size_t new_stride = size_t(w) * 4;
    fill_pixels(block, size_t(w) * size_t(h) * 4, 0xFF000000u);
    if (layer.pixels) {
        const int64_t cw = std::min<int64_t>(w, layer.width), ch = std::min<int64_t>(h, layer.height);
        for (int64_t y = 0; y < ch && cw > 0; ++y)
            std::memcpy(block + size_t(y) * new_stride, layer.pixels + size_t(y) * size_t(layer.width) * 4,
                        size_t(cw) * 4);
    }
    install_surface_block(layer, block, block_size, int32_t(w), int32_t(h));
    return 0;
}

}  // namespace

LayerCommandHooks& layer_command_hooks() {
    static LayerCommandHooks hooks;
    return hooks;
}

const std::string& capture_layer_path() { return capture_path(); }
void clear_capture_layer() { capture_path().clear(); }

// ---- LAYER_SET ------------------------------------------------------------------

int LAYER_SET() {
    if (fetch_arguments(kOpLayerSet) != 0) return -1;
    const Args a;
    // 1. The name.
    const Lookup l = look_up(layer_name(a, 0, 1));
    if (l.failed) return -1;
    if (!layer_root()) return 0;
    NamedNode* node = l.node;
    bool changed = false;

    // 2. The draw number: applied to the current one (1 for a new layer),
    // at least 1.
    bool has_key = false;
    int64_t key = 0;
    if (a.given(6)) {
        key = std::max<int64_t>(a.apply(6, node ? node->order_key : 1), 1);
        has_key = true;
        if (node) {
            reorder_node(node, key);
            changed = true;
        }
    }

    // 3. A layer or layer set that does not exist yet.
    bool created = false;
    if (!node) {
        if (create_missing(a, l, has_key, key, node) != 0) return -1;
        if (!node) return 0;
        created = true;
    }
    Layer* layer = layer_of(node);
    if (!layer) {
        // A node without a record: only the texture request has a say.
        if (a.given(12) && a.value(12) == 1 && gpu_in_use()) {
            codec_message_box("Error", "CG_TEX エラー.");
            return -1;
        }
        return 0;
    }
    Layer& L = *layer;

    // 4. The animated-character parameter.
    if (a.given(27)) changed |= store(L.character_parameter, clamp64(a.apply(27, L.character_parameter), 0, 256));

    // 5. An image file.
    if (a.given(33)) {
        if (l.is_set) return fail_report(kErrFileForLayerSet, {command_name(kOpLayerSet)});
        invalidate_in_parents(node);
        L.source_file.clear();
        if (load_image_into_layer(L, a.text(33)) != 0) {
            request_quit_flag();
            return -1;
        }
        changed = true;
    }

    // 6. A mask layer gives the alpha channel. The picture changes, so the
    // layer is drawn again.
    if (a.given(35)) {
        if (apply_mask(a, L) != 0) return -1;
        changed = true;
    }

    // 7. The rule layer's name.
    if (a.given(38)) {
        std::string rule = a.text(38);
        if (a.given(39)) rule += "." + std::to_string(a.value(39));
        std::string stored;
        set_layer_name_field(stored, rule);
        if (stored != L.rule_layer_name) {
            L.rule_layer_name = stored;
            changed = true;
        }
    }

    // 8. Visibility and opacity take effect at the next frame.
    if (a.given(2)) {
        L.pending_visible = uint8_t(a.value(2));
        L.pending_visible_set = 1;
    }
    if (a.given(3)) {
        L.pending_opacity = int16_t(clamp64(a.apply(3, L.opacity), 0, 256));
        L.pending_opacity_set = 1;
    }

    // 9. The position, in pixels and in 1/100 pixel.
    auto invalidate_old = [&] {
        if (l.is_set)
            invalidate_self(node);
        else
            invalidate_in_parents(node);
    };
    auto move = [&](int id, int64_t& coarse, int64_t& fine, bool fine_slot) {
        if (!a.given(id)) return;
        const int64_t current = fine_slot ? fine : coarse;
        const int64_t v = a.apply(id, current);
        if (v == current) return;
        invalidate_old();
        if (fine_slot) {
            fine = v;
            coarse = v / 100;
        } else {
            coarse = v;
            fine = times_100(v);
        }
        changed = true;
    };
    move(4, L.x, L.x_fine, false);
    move(15, L.x, L.x_fine, true);
    move(5, L.y, L.y_fine, false);
    move(16, L.y, L.y_fine, true);

    // 10-11. Sizes.
    if (a.given(7) || a.given(8)) {
        if (l.is_set) {
            if (!created && resize_layer_set(a, node, L, l.path) != 0) return -1;
        } else if (resize_plain_layer(a, node, L, l.path) != 0) {
            return -1;
        }
    }

    // 12. Rule progress and softness, blend mode.
    if (a.given(37)) changed |= store(L.rule_progress, clamp64(a.apply(37, L.rule_progress), 0, 256));
    if (a.given(40)) changed |= store(L.rule_softness, a.apply(40, L.rule_softness));
    if (a.given(41)) changed |= store(L.blend_mode, a.apply(41, L.blend_mode));

    // 13. Texture layers. Without the GPU the slot is kept and the layer
    // stays a CPU layer.
    if (a.given(12)) {
        if (a.value(12) == 1) {
            L.texture.slot = a.given(11) ? int32_t(a.value(11) - 1) : 0;
            if (gpu_in_use()) {
                if (L.texture_mode == 0) L.texture_mode = 1;
                const auto& upload = layer_command_hooks().upload_texture;
                if (upload && upload(L, L.texture.slot, 512, 256) != 0) return -1;
            }
        }
        changed = true;
    }

    // 14. The capture layer.
    if (a.given(13)) {
        if (a.value(13) == 1)
            capture_path() = l.path;
        else if (a.value(13) == 0)
            capture_path().clear();
    }

    // 15. GPU drawing properties, in slot order.
    if (a.given(17)) changed |= store(L.scale_x, a.apply(17, L.scale_x));
    if (a.given(18)) changed |= store(L.scale_y, a.apply(18, L.scale_y));
    float* rotations[3] = {&L.rotation_x, &L.rotation_y, &L.rotation_z};
    for (int i = 0; i < 3; ++i) {
        if (!a.given(19 + i)) continue;
        // The angle is taken as an integer and stored as a float.
        const float v = float(a.apply(19 + i, int64_t(*rotations[i])));
        if (v != *rotations[i]) {
            *rotations[i] = v;
            changed = true;
        }
    }
    if (a.given(22)) changed |= store(L.center_x, a.apply(22, L.center_x));
    if (a.given(23)) changed |= store(L.center_y, a.apply(23, L.center_y));
    if (a.given(24)) changed |= store(L.character_x, a.apply(24, L.character_x));
    if (a.given(25)) changed |= store(L.character_y, a.apply(25, L.character_y));
    if (a.given(26)) changed |= store(L.spare_value, a.apply(26, L.spare_value));
    if (a.given(28)) changed |= store(L.tone_color, clamp64(a.apply(28, L.tone_color), 0, 0x1000000));
    if (a.given(29)) changed |= store(L.spare_byte, a.apply(29, L.spare_byte) & 0xFF);
    if (a.given(30)) {
        set_layer_name_field(L.second_layer_name, a.text(30));
        changed = true;
    }
    if (a.given(31)) changed |= store(L.crossfade_amount, clamp64(a.apply(31, L.crossfade_amount), 0, 256));
    if (a.given(32)) changed |= store(L.keep_buffer, clamp64(a.apply(32, L.keep_buffer), 0, 1));

    // 16. The GPU scene at once.
    if (a.given(14)) {
        if (gpu_in_use()) {
            commit_pending_all();
            const auto& frame = composition_hooks().gpu_frame;
            if (frame && frame() != 0) return -1;
        }
        changed = true;
    }

    // 17. Values kept for the scripts.
    if (a.given(43)) L.user_value_1 = a.apply(43, L.user_value_1);
    if (a.given(44)) L.user_value_2 = a.apply(44, L.user_value_2);

    // 18. Redraw what changed.
    if (changed) {
        mark_gpu_scene();
        invalidate_in_parents(node);
    }
    return 0;
}

// ---- LAYER_DELETE ---------------------------------------------------------------

int LAYER_DELETE() {
    if (fetch_arguments(kOpLayerDelete) != 0) return -1;
    const Args a;
    const Lookup l = look_up(layer_name(a, 0, 1));
    if (l.failed) return -1;
    if (!l.node || !layer_of(l.node)) return 0;
    invalidate_in_parents(l.node);
    if (l.node->is_folder) delete_subtree(l.node);
    delete_layer_node(l.node);
    return 0;
}

// ---- LAYER_GET ------------------------------------------------------------------

namespace {

// The query slots in the order in which the first one present wins.
constexpr int kQueryOrder[] = {2, 3, 4, 9, 10, 11, 5, 6, 7, 12, 13, 14, 15, 16, 17, 18, 19,
                               20, 21, 22, 23, 24, 25, 26, 27, 28, 29};

uint32_t pixel_at(const Layer& l, int64_t x, int64_t y) {
    uint32_t px;
    std::memcpy(&px, l.pixels + (size_t(y) * size_t(l.width) + size_t(x)) * 4, 4);
    return px;
}

bool inside(const Layer& l, int64_t x, int64_t y) {
    return l.pixels && x >= 0 && y >= 0 && x < l.width && y < l.height;
}

// The pixel under the mouse (or at slots 31/32) in window `w`; false when
// the position lies outside the window or the layer.
bool pixel_under_pointer(const Args& a, NamedNode* node, const Layer& l, int64_t window, uint32_t& px) {
    const int w = int(clamp64(window, 0, 3));
    WindowPointer p;
    const auto& query = layer_command_hooks().window_pointer;
    if (!query || !query(w, p)) return false;
    if (a.given(31)) p.x = a.value(31);
    if (a.given(32)) p.y = a.value(32);
    if (p.x < 0 || p.y < 0 || p.x >= p.width || p.y >= p.height) return false;
    // The layer's place in the window: its position plus that of every
    // named layer set above it.
    int64_t ax = 0, ay = 0;
    for (const NamedNode* n = node; n && n->parent; n = n->parent) {
        if (const Layer* nl = layer_of(n)) {
            ax = add_saturating(ax, nl->x);
            ay = add_saturating(ay, nl->y);
        }
    }
    const int64_t lx = add_saturating(p.x, -std::max(ax, -INT64_MAX)), ly = add_saturating(p.y, -std::max(ay, -INT64_MAX));
    if (!inside(l, lx, ly)) return false;
    px = pixel_at(l, lx, ly);
    return true;
}

// The rows or columns that hold pixels whose alpha is not 0; -1 when there
// are none.
int64_t opaque_bound(const Layer& l, int64_t selector) {
    if (!l.pixels || l.width <= 0 || l.height <= 0) return -1;
    int64_t top = -1, bottom = -1, left = l.width, right = -1;
    for (int64_t y = 0; y < l.height; ++y) {
        const uint8_t* row = l.pixels + size_t(y) * size_t(l.width) * 4;
        int64_t first = -1, last = -1;
        for (int64_t x = 0; x < l.width; ++x)
            if (row[x * 4 + 3] != 0) {
                if (first < 0) first = x;
                last = x;
            }
        if (first < 0) continue;
        if (top < 0) top = y;
        bottom = y;
        left = std::min(left, first);
        right = std::max(right, last);
    }
    if (top < 0) return -1;
    switch (selector) {
        case 1: return top;
        case 2: return bottom;
        case 3: return left;
        case 4: return right;
        default: return 0;
    }
}

}  // namespace

int LAYER_GET() {
    if (fetch_arguments(kOpLayerGet) != 0) return -1;
    const Args a;
    const Lookup l = look_up(layer_name(a, 0, 1));
    if (l.failed) return -1;
    const int rp = a.position(30);
    if (!rp) return 0;
    const int32_t var = a.slots().arg_var[size_t(rp)];
    const int64_t element = a.slots().arg_element[size_t(rp)];
    VariableStore& vars = variable_store();
    auto put_number = [&](int64_t v) { return vars.store_int(var, element, v) == StoreResult::Failed ? -1 : 0; };
    auto put_text = [&](const std::string& s) {
        return vars.store_text(var, element, s) == StoreResult::Failed ? -1 : 0;
    };

    const Layer* layer = layer_of(l.node);
    if (!layer) {
        // A layer that does not exist reads as 0 (or an empty text).
        return vars.type(var) == VarType::Text ? put_text("") : put_number(0);
    }
    const Layer& L = *layer;
    int query = 0;
    for (int id : kQueryOrder)
        if (a.given(id)) {
            query = id;
            break;
        }
    switch (query) {
        case 2: return put_number(1);
        case 3: return put_number(L.visible);
        case 4: return put_number(L.opacity);
        case 9: return put_number(L.rule_progress);
        case 10: return put_text(L.rule_layer_name);
        case 11: return put_number(L.rule_softness);
        case 5: return put_number(L.x);
        case 6: return put_number(L.y);
        case 7: return put_number(l.node->order_key);
        case 12: return put_number(L.blend_mode);
        case 13: return put_number(L.width);
        case 14: return put_number(L.height);
        case 15: return put_number(L.x_fine);
        case 16: return put_number(L.y_fine);
        case 17: return put_number(L.scale_x);
        case 18: return put_number(L.scale_y);
        case 19: return put_number(L.character_x);
        case 20: return put_number(L.character_y);
        case 21: return put_number(L.spare_value);
        case 22: return put_number(L.texture_mode);
        case 23:
        case 24:
        case 25: {
            uint32_t px = 0;
            if (!pixel_under_pointer(a, l.node, L, a.value(query), px)) return put_number(-1);
            if (query == 23) return put_number(px & 0xFFFFFF);
            if (query == 24) return put_number(px >> 24);
            return put_number(int32_t(px));
        }
        case 26: {
            if (!a.given(31) || !a.given(32))
                return fail_report(kErrPixelWithoutPosition, {command_name(kOpLayerGet), argument_name(kOpLayerGet, 26)});
            const int64_t x = a.value(31), y = a.value(32);
            if (!inside(L, x, y)) return put_number(-1);
            return put_number(pixel_at(L, x, y) & 0xFFFFFF);
        }
        case 27: return put_number(opaque_bound(L, a.given(31) ? a.value(31) : 0));
        case 28: return put_number(L.user_value_1);
        case 29: return put_number(L.user_value_2);
        default: return put_number(0);
    }
}

}  // namespace qz
