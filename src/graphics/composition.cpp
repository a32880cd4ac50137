#include "graphics/composition.h"

#include <algorithm>
#include <string>

#include "base/report.h"
#include "graphics/kernels/kernels.h"
#include "graphics/workers.h"

namespace qz {

namespace {

void run_blend_rows(const RowJob& job, int first, int end) {
    const auto& p = *static_cast<const BlendJobParams*>(job.params);
    const Kernels& k = kernels();
    const size_t n = size_t(p.width) * 4;
    uint8_t* d = p.dst + size_t(first) * p.dst_stride;
    const uint8_t* s = p.src + size_t(first) * p.src_stride;
    switch (job.kind) {
        case kJobBlendOpaque: {
            const BlendKernel f = k.opaque_source[kernel_index(p.mode, p.opacity)];
            for (int r = first; r < end; ++r, d += p.dst_stride, s += p.src_stride) f(d, s, p.opacity, n);
            break;
        }
        case kJobBlendAlpha: {
            const BlendKernel f = k.alpha_source[kernel_index(p.mode, p.opacity)];
            for (int r = first; r < end; ++r, d += p.dst_stride, s += p.src_stride) f(d, s, p.opacity, n);
            break;
        }
        case kJobBlendOpaqueRule:
        case kJobBlendAlphaRule: {
            // The alpha-source rule table has one kernel per mode (entry
            // mode * 2) for every opacity.
            const RuleKernel f = job.kind == kJobBlendOpaqueRule
                                     ? k.opaque_source_rule[kernel_index(p.mode, p.opacity)]
                                     : k.alpha_source_rule[kernel_index(p.mode, 0)];
            const uint8_t* q = p.rule + size_t(first) * p.rule_stride;
            for (int r = first; r < end; ++r, d += p.dst_stride, s += p.src_stride, q += p.rule_stride)
                f(d, s, q, p.progress, p.softness, n);
            break;
        }
        default:
            break;
    }
}

// Limits a dirty rectangle to the surface as composition does: negative
// left and top become 0, coordinates beyond the last column or row become
// that column or row.
LayerRect clamp_to_surface(LayerRect d, int32_t width, int32_t height) {
    const int64_t last_x = int64_t(width) - 1, last_y = int64_t(height) - 1;
    if (d.left < 0) d.left = 0;
    if (d.top < 0) d.top = 0;
    d.left = std::min(d.left, last_x);
    d.right = std::min(d.right, last_x);
    d.top = std::min(d.top, last_y);
    d.bottom = std::min(d.bottom, last_y);
    return d;
}

void unite(LayerRect& into, const LayerRect& r) {
    into.left = std::min(into.left, r.left);
    into.top = std::min(into.top, r.top);
    into.right = std::max(into.right, r.right);
    into.bottom = std::max(into.bottom, r.bottom);
}

bool has_rule_name(const Layer& l) { return !l.rule_layer_name.empty(); }

// The rule layer of a child when its rule is in effect, else null. A
// missing rule layer is no error: the child is drawn without it.
Layer* rule_layer_of(const Layer& child) {
    if (!has_rule_name(child) || child.rule_progress >= 256) return nullptr;
    std::string path;
    if (resolve_path(path, child.rule_layer_name, current_layer_folder()) < 0) return nullptr;
    NamedNode* root = layer_root();
    NamedNode* node = root ? find_node(root, path, kFindLeaf) : nullptr;
    return layer_of(node);
}

// Draws the part of `child` that lies inside `d` into the set. Returns -1
// after the report of a rule layer of the wrong size.
int draw_child(Layer& set, NamedNode* child_node, Layer& child, const LayerRect& d) {
    // The intersection of the child's rectangle with d. The tests above
    // keep x and y within reach of d, so the sums cannot overflow.
    const int64_t x0 = std::max(child.x, d.left), y0 = std::max(child.y, d.top);
    const int64_t x1 = std::min(child.x + child.width - 1, d.right);
    const int64_t y1 = std::min(child.y + child.height - 1, d.bottom);
    if (x1 < x0 || y1 < y0) return 0;
    const int width = int(x1 - x0 + 1), rows = int(y1 - y0 + 1);
    const int64_t sx = x0 - child.x, sy = y0 - child.y;

    BlendJobParams p;
    p.dst_stride = size_t(set.width) * 4;
    p.src_stride = size_t(child.width) * 4;
    p.dst = set.pixels + size_t(y0) * p.dst_stride + size_t(x0) * 4;
    p.src = child.pixels + size_t(sy) * p.src_stride + size_t(sx) * 4;
    p.width = width;
    p.opacity = std::clamp<int>(child.opacity, 0, 256);
    p.mode = child.blend_mode;
    p.progress = child.rule_progress;
    p.softness = child.rule_softness;

    Layer* rule = rule_layer_of(child);
    if (rule) {
        if (rule->width != child.width || rule->height != child.height) {
            report_error(kErrRuleLayerSize, true,
                         {node_path(child_node), child.width, child.height, child.rule_layer_name, rule->width,
                          rule->height});
            return -1;
        }
        // A rule layer whose surface could not be made is passed over.
        if (!rule->pixels) rule = nullptr;
    }
    if (rule) {
        build_rule_factor_table(rule_factor_table, child.rule_progress, child.rule_softness, p.opacity);
        p.rule_stride = p.src_stride;
        p.rule = rule->pixels + size_t(sy) * p.rule_stride + size_t(sx) * 4;
        run_blend_job(child.has_alpha ? kJobBlendAlphaRule : kJobBlendOpaqueRule, p, rows);
    } else {
        run_blend_job(child.has_alpha ? kJobBlendAlpha : kJobBlendOpaque, p, rows);
    }
    return 0;
}

}  // namespace

void run_blend_job(int kind, const BlendJobParams& p, int rows) {
    RowJob job;
    job.kind = kind;
    job.rows = rows;
    job.row_pixels = p.width;
    job.run = run_blend_rows;
    job.params = &p;
    run_jobs(job);
}

bool child_covers(const Layer& c, const LayerRect& r) {
    return c.visible == 1 && c.blend_mode == 0 && c.opacity == 256 && c.has_alpha == 0 &&
           (!has_rule_name(c) || c.rule_progress == 256) && c.pixels && c.texture_mode == 0 && c.x <= r.left &&
           c.y <= r.top && c.x + int64_t(c.width) - 1 >= r.right && c.y + int64_t(c.height) - 1 >= r.bottom;
}

int compose_layer_set(NamedNode* set_node, bool nested) {
    Layer* set = layer_of(set_node);
    if (!set) return 0;
    set->has_alpha = nested ? 0 : 1;
    if (!set->pixels) return 0;
    if (set->recompose_all) {
        // Changes were forgotten while nothing composed this set.
        set->recompose_all = 0;
        mark_fully_dirty(*set);
    }
    if (!set->dirty_valid) return 0;
    // The dirty flag is taken here: what is composed now need not be
    // composed again this frame (by a second window showing the set, or
    // after a command brought it up to date), and a set still holding the
    // flag at the end of the frame is known to be behind.
    set->dirty_valid = 0;
    const LayerRect d = clamp_to_surface(set->dirty_rect, set->width, set->height);
    if (set->full_present) {
        set->full_present = 0;
        set->present_rect = {0, 0, int64_t(set->width) - 1, int64_t(set->height) - 1};
    } else if (d.left <= d.right && d.top <= d.bottom) {
        unite(set->present_rect, d);
    }
    // A rectangle that lies wholly off the surface leaves nothing to draw.
    const bool empty = d.left > d.right || d.top > d.bottom;

    // The frontmost child that hides all of d: everything behind it is
    // left out and nothing needs clearing.
    NamedNode* start = nullptr;
    if (!empty) {
        for (NamedNode* c = set_node->last_child; c; c = c->prev_sibling) {
            const Layer* cl = layer_of(c);
            if (cl && child_covers(*cl, d)) {
                start = c;
                break;
            }
        }
        // A block still zero from its allocation needs no clearing.
        if (!start && !set->pixels_zero) {
            const size_t stride = size_t(set->width) * 4;
            const size_t bytes = size_t(d.right - d.left + 1) * 4;
            for (int64_t y = d.top; y <= d.bottom; ++y)
                clear_bytes(set->pixels + size_t(y) * stride + size_t(d.left) * 4, bytes);
        }
    }

    bool drawing = !empty && !start;
    for (NamedNode* c = set_node->first_child; c; c = c->next_sibling) {
        if (c == start) drawing = true;
        Layer* cl = layer_of(c);
        if (!cl) continue;
        // Child sets are brought up to date first, also those hidden behind
        // the covering child, so that none of them falls behind.
        if (c->is_folder && compose_layer_set(c, true) != 0) return -1;
        if (!drawing) continue;
        if (!cl->visible || cl->opacity == 0 || (has_rule_name(*cl) && cl->rule_progress == 0)) continue;
        if (!(cl->x <= d.right && cl->y <= d.bottom && cl->x + int64_t(cl->width) > d.left &&
              cl->y + int64_t(cl->height) > d.top))
            continue;
        if (cl->texture_mode != 0 || !cl->pixels) continue;
        set->pixels_zero = 0;
        if (draw_child(*set, c, *cl, d) != 0) return -1;
    }
    return 0;
}

}  // namespace qz
