// Frame composition on the CPU: a layer set's dirty area is recomposed from
// its children, back to front, with the blend kernels chosen by each
// child's blend mode, opacity, alpha and rule image. The heavy loops are
// row jobs of the worker pool (workers.h).
#pragma once
#include <cstdint>

#include "base/named_tree.h"
#include "graphics/layer.h"

namespace qz {

// Error numbers of composition.
inline constexpr int kErrRuleLayerSize = 100310;

// Recomposes the dirty area of one layer set. nested = 0 for a window's
// display root (its has_alpha becomes 1), 1 for a set composed as a child
// or brought up to date by a command (its has_alpha becomes 0: it is drawn
// into its parent as an opaque picture). Children that are layer sets are
// composed first. Returns 0, or -1 after a report (a rule layer whose size
// differs from its layer's).
int compose_layer_set(NamedNode* set, bool nested);

// Whether a child hides the whole rectangle `r` of its parent: visible,
// NORMAL, opacity 256, no alpha, no rule in effect, with pixels, and its
// rectangle contains `r`. Composition starts at the frontmost such child
// and clears nothing then.
bool child_covers(const Layer& child, const LayerRect& r);

// The blend jobs of one child, as composition hands them to the workers
// (kinds 101-104). `dst` and `src` point at the first pixel of the
// intersection in the set and in the child; `rule` at the rule layer's
// pixel with the child's coordinates (null without a rule).
struct BlendJobParams {
    uint8_t* dst = nullptr;
    const uint8_t* src = nullptr;
    const uint8_t* rule = nullptr;
    size_t dst_stride = 0, src_stride = 0, rule_stride = 0;
    int width = 0;
    int opacity = 256;
    int progress = 256, softness = 0;
    int mode = 0;
};
// Runs one blend job of `rows` rows through the worker pool. The rule jobs
// read rule_factor_table, which the caller fills first.
void run_blend_job(int kind, const BlendJobParams& p, int rows);

}  // namespace qz
