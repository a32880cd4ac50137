// The reference kernel set: plain C++ that follows the blend arithmetic to
// the letter. The SIMD sets are checked against it, and it runs whenever the
// processor switches turn SIMD off.
//
// Opaque-source kernels work on every byte of the row (the alpha byte too);
// alpha-source and rule kernels change B, G and R and keep the destination's
// alpha byte.
#include <cstring>
#include <utility>

#include "graphics/kernels/kernel_sets.h"

namespace qz::kernel_sets {

namespace {

// F(d, s) of mode M. Modes 3..18 come from their table T.
template <int M>
inline int channel(const BlendTables& t, const uint8_t* T, int d, int s) {
    if constexpr (M == kBlendNormal) {
        return s;
    } else if constexpr (M == kBlendAdd) {
        return t.saturating_sum[d + s];
    } else if constexpr (M == kBlendSubtract) {
        return t.clamped_difference[255 + s - d];
    } else {
        return T[(s << 8) | d];
    }
}

template <int M>
inline const uint8_t* mode_table(const BlendTables& t) {
    if constexpr (M >= kFirstTableMode) return t.mode_table(M);
    return nullptr;
}

// Opaque source, opacity below 256: d + floor((F - d) * a / 256) on every
// byte. DIFFERENCE rounds toward zero (its product comes from the
// product-by-256 table). ADD adds the faded source and saturates.
template <int M>
void opaque_partial(uint8_t* d, const uint8_t* s, int a, size_t n) {
    const BlendTables& t = blend_tables();
    const uint8_t* T = mode_table<M>(t);
    a = clamp_opacity(a);
    const int16_t* by256 = t.product_by_256[a];
    for (size_t i = 0; i < n; ++i) {
        const int dv = d[i], sv = s[i];
        int v;
        if constexpr (M == kBlendAdd) {
            v = t.saturating_sum[dv + ((sv * a) >> 8)];
        } else if constexpr (M == kBlendDifference) {
            v = dv + by256[channel<M>(t, T, dv, sv) - dv + 255];
        } else {
            v = dv + (((channel<M>(t, T, dv, sv) - dv) * a) >> 8);
        }
        d[i] = static_cast<uint8_t>(v);
    }
}

// Opaque source, opacity 256: every byte becomes F(d, s).
template <int M>
void opaque_full(uint8_t* d, const uint8_t* s, int, size_t n) {
    if constexpr (M == kBlendNormal) {
        copy_bytes_libc(d, s, n);
    } else {
        const BlendTables& t = blend_tables();
        const uint8_t* T = mode_table<M>(t);
        for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(channel<M>(t, T, d[i], s[i]));
    }
}

// B, G, R of one pixel: d + floor((F - d) * w / 256).
template <int M>
inline void mix_pixel(const BlendTables& t, const uint8_t* T, uint8_t* d, const uint8_t* s, int w) {
    for (int c = 0; c < 3; ++c) {
        const int dv = d[c];
        d[c] = static_cast<uint8_t>(dv + (((channel<M>(t, T, dv, s[c]) - dv) * w) >> 8));
    }
}

// Alpha source, opacity 256: weight A + 1 per pixel.
template <int M>
void alpha_full(uint8_t* d, const uint8_t* s, int, size_t n) {
    const BlendTables& t = blend_tables();
    const uint8_t* T = mode_table<M>(t);
    for (size_t i = 0; i + 4 <= n; i += 4) mix_pixel<M>(t, T, d + i, s + i, s[i + 3] + 1);
}

// Alpha source, opacity a below 256: weight floor(a * (A + 1) / 256).
template <int M>
void alpha_partial(uint8_t* d, const uint8_t* s, int a, size_t n) {
    const BlendTables& t = blend_tables();
    const uint8_t* T = mode_table<M>(t);
    a = clamp_opacity(a);
    for (size_t i = 0; i + 4 <= n; i += 4) mix_pixel<M>(t, T, d + i, s + i, (a * (s[i + 3] + 1)) >> 8);
}

// Opaque source through a rule: the weight of each pixel is the factor of
// its rule pixel's blue byte.
template <int M>
void opaque_rule(uint8_t* d, const uint8_t* s, const uint8_t* r, int, int, size_t n) {
    const BlendTables& t = blend_tables();
    const uint8_t* T = mode_table<M>(t);
    for (size_t i = 0; i + 4 <= n; i += 4) {
        const int w = rule_weight(rule_factor_table[r[i]]);
        if (w != 0) mix_pixel<M>(t, T, d + i, s + i, w);
    }
}

// NORMAL through a rule at opacity 256 rounds toward the source:
// d - floor((d - s) * w / 256).
void normal_rule_full(uint8_t* d, const uint8_t* s, const uint8_t* r, int, int, size_t n) {
    for (size_t i = 0; i + 4 <= n; i += 4) {
        const int w = rule_weight(rule_factor_table[r[i]]);
        if (w == 0) continue;
        for (int c = 0; c < 3; ++c) {
            const int dv = d[i + c];
            d[i + c] = static_cast<uint8_t>(dv - (((dv - s[i + c]) * w) >> 8));
        }
    }
}

// Alpha source through a rule: k = w * (A + 1) (NORMAL: w * A) and
// d + floor((F - d) * k / 65536).
template <int M>
void alpha_rule(uint8_t* d, const uint8_t* s, const uint8_t* r, int, int, size_t n) {
    const BlendTables& t = blend_tables();
    const uint8_t* T = mode_table<M>(t);
    for (size_t i = 0; i + 4 <= n; i += 4) {
        const int w = rule_weight(rule_factor_table[r[i]]);
        if (w == 0) continue;
        const int k = w * (M == kBlendNormal ? s[i + 3] : s[i + 3] + 1);
        for (int c = 0; c < 3; ++c) {
            const int dv = d[i + c];
            d[i + c] = static_cast<uint8_t>(dv + (((channel<M>(t, T, dv, s[i + c]) - dv) * k) >> 16));
        }
    }
}

void crossfade(uint8_t* out, const uint8_t* p, const uint8_t* q, int weight, size_t n) {
    const int w = clamp_opacity(weight);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(p[i] + (((q[i] - p[i]) * w) >> 8));
}

void reduce(uint8_t* out, const uint8_t* src, size_t stride, size_t count) {
    const uint8_t* below = src + stride * 4;
    for (size_t i = 0; i < count; ++i) {
        for (int c = 0; c < 4; ++c) {
            const size_t j = i * 8 + c;
            out[i * 4 + c] = static_cast<uint8_t>((src[j] + src[j + 4] + below[j] + below[j + 4]) >> 2);
        }
    }
}

void fill_pixels_scalar(void* dst, size_t n, uint32_t value) {
    uint8_t* p = static_cast<uint8_t*>(dst);
    uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    for (size_t i = 0; i < n; ++i) p[i] = bytes[i & 3];
}

template <int M>
void fill_mode(Kernels& k) {
    k.opaque_source[M * 2] = opaque_partial<M>;
    k.opaque_source[M * 2 + 1] = opaque_full<M>;
    k.alpha_source[M * 2] = alpha_partial<M>;
    k.alpha_source[M * 2 + 1] = alpha_full<M>;
    k.opaque_source_rule[M * 2] = opaque_rule<M>;
    k.opaque_source_rule[M * 2 + 1] = M == kBlendNormal ? normal_rule_full : opaque_rule<M>;
    // The alpha-source rule table has one kernel per mode; both entries
    // hold it so that any index the caller forms is safe.
    k.alpha_source_rule[M * 2] = alpha_rule<M>;
    k.alpha_source_rule[M * 2 + 1] = alpha_rule<M>;
}

template <int... M>
void fill_modes(Kernels& k, std::integer_sequence<int, M...>) {
    (fill_mode<M>(k), ...);
}

}  // namespace

void fill_scalar(Kernels& k) {
    k.set = KernelSet::scalar;
    k.copy_bytes = copy_bytes_libc;
    k.clear_bytes = clear_bytes_libc;
    k.fill_bytes = fill_bytes_libc;
    k.fill_pixels = fill_pixels_scalar;
    k.crossfade_rows = crossfade;
    k.reduce_2x2 = reduce;
    k.alpha_over = alpha_over;
    k.alpha_over_opacity = alpha_over_opacity;
    k.alpha_over_faded = alpha_over_faded;
    k.alpha_fade_over = alpha_fade_over;
    fill_modes(k, std::make_integer_sequence<int, kBlendModeCount>{});
    for (int e = kBlendModeCount * 2; e < kKernelTableSize; ++e) {
        k.opaque_source[e] = blend_nothing;
        k.alpha_source[e] = blend_nothing;
        k.opaque_source_rule[e] = rule_nothing;
        k.alpha_source_rule[e] = rule_nothing;
    }
}

}  // namespace qz::kernel_sets
