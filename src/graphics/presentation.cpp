#include "graphics/presentation.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/runtime_state.h"
#include "graphics/composition.h"
#include "graphics/layer.h"
#include "graphics/scalers.h"

namespace qz {

namespace {

// What presentation remembers of one window.
struct PresentedWindow {
    // Something was presented since the window was last painted black.
    bool showing = false;
    // A picture built here (black margins, an offset root, a full-screen
    // client area, a main window without a frame buffer).
    std::vector<uint8_t> scratch;
    std::vector<uint8_t> own_buffer;
    // What the frame buffer holds: the root scaled with these sizes and
    // this filter. Then only the rows a change reaches are scaled again.
    bool scaled_valid = false;
    const uint8_t* scaled_root = nullptr;
    const uint8_t* scaled_into = nullptr;
    int scaled_w = 0, scaled_h = 0, scaled_sw = 0, scaled_sh = 0;
    bool scaled_bilinear = false;
};

std::array<PresentedWindow, 4> g_windows;

PresentedWindow& state_of(int index) { return g_windows[size_t(index & 3)]; }

// A black picture of w x h in the window's scratch block.
uint8_t* black_picture(PresentedWindow& st, int w, int h) {
    const size_t bytes = size_t(w) * size_t(h) * 4;
    st.scratch.assign(bytes, 0);
    for (size_t i = 3; i < bytes; i += 4) st.scratch[i] = 0xFF;
    return st.scratch.data();
}

// Copies the w x h pixels at `src` into a picture of dw x dh at (x, y),
// clipped to the picture.
void place(uint8_t* dst, int dw, int dh, const uint8_t* src, size_t src_stride, int w, int h, int64_t x, int64_t y) {
    // Positions come from scripts: anything wholly outside is dropped
    // before a sum could overflow.
    if (x >= dw || y >= dh || x <= -int64_t(w) || y <= -int64_t(h)) return;
    const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    const int64_t x1 = std::min<int64_t>(x + w, dw), y1 = std::min<int64_t>(y + h, dh);
    if (x1 <= x0 || y1 <= y0) return;
    for (int64_t row = y0; row < y1; ++row)
        std::memcpy(dst + (size_t(row) * size_t(dw) + size_t(x0)) * 4,
                    src + size_t(row - y) * src_stride + size_t(x0 - x) * 4, size_t(x1 - x0) * 4);
}

int hand_over(const PresentTarget& t, const uint8_t* pixels, int w, int h, size_t stride) {
    return platform().present(t.window, SurfaceView{pixels, w, h, int(stride)});
}

int paint_black(const PresentTarget& t, PresentedWindow& st) {
    const int w = t.client_width > 0 ? t.client_width : (t.surface_width > 0 ? t.surface_width : 1);
    const int h = t.client_height > 0 ? t.client_height : (t.surface_height > 0 ? t.surface_height : 1);
    return hand_over(t, black_picture(st, w, h), w, h, size_t(w) * 4);
}

// The main window's frame buffer, or a block of our own when the window
// record offers none big enough.
uint8_t* frame_buffer(const PresentTarget& t, PresentedWindow& st) {
    const size_t need = size_t(t.surface_width) * size_t(t.surface_height) * 4;
    if (t.frame_buffer && t.frame_buffer_size >= need) return t.frame_buffer;
    if (st.own_buffer.size() < need) st.own_buffer.assign(need, 0);
    return st.own_buffer.data();
}

// Scales the whole root into the frame buffer; only the rows that the
// present rectangle reaches when the buffer already holds this root at
// this scale.
void scale_root(const PresentTarget& t, PresentedWindow& st, const Layer& root, const LayerRect& p, bool whole,
                bool bilinear, uint8_t* fb) {
    const ScaleDestination d{fb, t.surface_width, t.surface_height, size_t(t.surface_width) * 4};
    const ScaleSource s{root.pixels, root.width, root.height, size_t(root.width) * 4};
    const bool same = st.scaled_valid && st.scaled_root == root.pixels && st.scaled_into == fb &&
                      st.scaled_w == root.width && st.scaled_h == root.height && st.scaled_sw == t.surface_width &&
                      st.scaled_sh == t.surface_height && st.scaled_bilinear == bilinear;
    int first = 0, end = t.surface_height;
    if (same && !whole) {
        if (bilinear)
            bilinear_rows_reached(root.height, t.surface_height, int(p.top), int(p.bottom), first, end);
        else
            nearest_rows_reached(root.height, t.surface_height, int(p.top), int(p.bottom), first, end);
    }
    if (bilinear)
        scale_bilinear(d, s, first, end);
    else
        scale_nearest(d, s, first, end);
    st.scaled_valid = true;
    st.scaled_root = root.pixels;
    st.scaled_into = fb;
    st.scaled_w = root.width;
    st.scaled_h = root.height;
    st.scaled_sw = t.surface_width;
    st.scaled_sh = t.surface_height;
    st.scaled_bilinear = bilinear;
}

int present_main(const PresentTarget& t, PresentedWindow& st, const Layer& root, const LayerRect& p, bool whole) {
    const int sw = t.surface_width, sh = t.surface_height;
    if (sw <= 0 || sh <= 0) return 0;
    const size_t root_stride = size_t(root.width) * 4;
    const bool bilinear_method = runtime_state().bilinear_scaling;
    if (t.full_screen || t.maximized) {
        uint8_t* fb = frame_buffer(t, st);
        const bool bilinear = (t.maximized && !t.full_screen) ? true : (t.scaling_mode == 0 ? false : bilinear_method);
        scale_root(t, st, root, p, whole, bilinear, fb);
        const int cw = t.client_width > 0 ? t.client_width : sw, ch = t.client_height > 0 ? t.client_height : sh;
        if (cw == sw && ch == sh) return hand_over(t, fb, sw, sh, size_t(sw) * 4);
        // Centred in the client area; a picture that covers the client
        // area is cut on both sides.
        uint8_t* out = black_picture(st, cw, ch);
        place(out, cw, ch, fb, size_t(sw) * 4, sw, sh, (cw - sw) / 2, (ch - sh) / 2);
        return hand_over(t, out, cw, ch, size_t(cw) * 4);
    }
    const int64_t pw = p.right - p.left + 1, ph = p.bottom - p.top + 1;
    const bool same_size = root.width == sw && root.height == sh;
    if (same_size || (pw == sw && ph == sh)) {
        // 1:1 from the root's top-left corner, at the root's position.
        if (same_size && root.x == 0 && root.y == 0) return hand_over(t, root.pixels, sw, sh, root_stride);
        uint8_t* fb = frame_buffer(t, st);
        st.scaled_valid = false;
        const size_t bytes = size_t(sw) * size_t(sh) * 4;
        std::memset(fb, 0, bytes);
        for (size_t i = 3; i < bytes; i += 4) fb[i] = 0xFF;
        place(fb, sw, sh, root.pixels, root_stride, std::min(root.width, sw), std::min(root.height, sh), root.x,
              root.y);
        return hand_over(t, fb, sw, sh, size_t(sw) * 4);
    }
    uint8_t* fb = frame_buffer(t, st);
    scale_root(t, st, root, p, whole, bilinear_method, fb);
    return hand_over(t, fb, sw, sh, size_t(sw) * 4);
}

int present_sub(const PresentTarget& t, PresentedWindow& st, const Layer& root) {
    const int w = t.client_width > 0 ? t.client_width : root.width;
    const int h = t.client_height > 0 ? t.client_height : root.height;
    if (w <= 0 || h <= 0) return 0;
    const size_t root_stride = size_t(root.width) * 4;
    if (root.x == 0 && root.y == 0 && root.width == w && root.height == h)
        return hand_over(t, root.pixels, w, h, root_stride);
    uint8_t* out = black_picture(st, w, h);
    place(out, w, h, root.pixels, root_stride, root.width, root.height, root.x, root.y);
    return hand_over(t, out, w, h, size_t(w) * 4);
}

int present_picture(const PresentTarget& t, PresentedWindow& st, const Layer& root, const LayerRect& p, bool whole) {
    if (!root.pixels || root.width <= 0 || root.height <= 0) return 0;
    if (p.right < p.left || p.bottom < p.top) return 0;
    return t.index == 0 ? present_main(t, st, root, p, whole) : present_sub(t, st, root);
}

LayerRect whole_surface(const Layer& l) { return {0, 0, int64_t(l.width) - 1, int64_t(l.height) - 1}; }

}  // namespace

CompositionHooks& composition_hooks() {
    static CompositionHooks hooks;
    return hooks;
}

int compose_window(const PresentTarget& t) {
    Layer* root = layer_of(t.display_root);
    if (!root || !t.drawable || !root->visible) return 0;
    CompositionHooks& h = composition_hooks();
    if (t.index == 0 && h.gpu_in_use && h.gpu_in_use() && h.take_gpu_redraw && h.take_gpu_redraw()) {
        mark_fully_dirty(*root);
        root->changed = 1;
        commit_pending_all();
        if (h.gpu_frame && h.gpu_frame() != 0) return -1;
    }
    if (root->recompose_all) root->changed = 1;
    if (!root->changed) return 0;
    return compose_layer_set(t.display_root, false);
}

int present_window(const PresentTarget& t) {
    PresentedWindow& st = state_of(t.index);
    Layer* root = layer_of(t.display_root);
    if (!t.window) return 0;
    if (!root || !t.drawable || !root->visible) {
        if (!st.showing) return 0;
        st.showing = false;
        st.scaled_valid = false;
        return paint_black(t, st);
    }
    // A window that was black, or has shown nothing yet, gets its whole
    // picture; otherwise only a frame with a change presents anything.
    const bool whole = !st.showing;
    if (!whole && !root->changed) return 0;
    st.showing = true;
    return present_picture(t, st, *root, whole ? whole_surface(*root) : root->present_rect, whole);
}

int redraw_window(const PresentTarget& t) {
    Layer* root = layer_of(t.display_root);
    if (!root || !t.window) return 0;
    PresentedWindow& st = state_of(t.index);
    if (!t.drawable || !root->visible) {
        st.showing = false;
        return paint_black(t, st);
    }
    root->present_rect = whole_surface(*root);
    st.showing = true;
    const int rc = present_picture(t, st, *root, root->present_rect, true);
    root->changed = 1;
    return rc;
}

void reset_presentation_state() {
    for (PresentedWindow& st : g_windows) st = PresentedWindow{};
}

}  // namespace qz
