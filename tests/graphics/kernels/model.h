// An independent model of the blend arithmetic, written from the formulas
// with floating-point floor and truncation instead of the shifts and tables
// the kernels use. The tests compare every kernel set with it.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "graphics/kernels/kernels.h"

namespace kmodel {

// Rounds down for negative values too: floordiv(-1, 256) is -1, while integer division gives 0.
// The divisor must not be zero.
inline int floordiv(long a, long b) { return static_cast<int>(std::floor(static_cast<double>(a) / b)); }
// Rounds toward zero: truncdiv(-300, 256) is -1, where floordiv gives -2.
inline int truncdiv(long a, long b) { return static_cast<int>(std::trunc(static_cast<double>(a) / b)); }
inline int clampb(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
inline int imin(int a, int b) { return a < b ? a : b; }
inline int imax(int a, int b) { return a > b ? a : b; }

// F(d, s) of every mode, from the table of modes.
inline int F(int mode, int d, int s) {
    switch (mode) {
        case 0: return s;
        case 1: return imin(255, d + s);
        case 2: return imax(0, s - d);
        case 3: return floordiv(d * s, 255);
        case 4:
            // Handled apart to avoid dividing by zero.
            if (d == 0) return s > 0 ? 255 : 0;
            return imin(255, floordiv(255 * s, d));
        case 5: return d + s - floordiv(d * s, 255);
        case 6: return imax(d, s);
        case 7: return imin(d, s);
        case 8: return std::abs(d - s);
        case 9: return d + s - 2 * floordiv(d * s, 255);
        case 10:
            if (d < 128) return floordiv(2 * d * s, 255);
            // The branch below would give -1 for d = 128, s = 0, so the midpoint needs its own
            // case. Above it, d = 200, s = 100 gives 143 + 43 = 186.
            if (d == 128) return s;
            return 2 * d - 257 + floordiv(s * (512 - 2 * d), 255);
        // The divisor stays within 1..256, so s = 255 needs no special case; s + 1 does the same
        // for the next mode.
        case 11: return imin(255, floordiv(256 * d, 256 - s));
        case 12: return imax(0, 255 - floordiv(256 * (255 - d), s + 1));
        case 13: return clampb(d + s - 255);
        // Mode 10 with d and s exchanged.
        case 14:
            if (s < 128) return floordiv(2 * d * s, 255);
            if (s == 128) return d;
            return 2 * s - 257 + floordiv(d * (512 - 2 * s), 255);
        // k is a whole fixed-point factor, scaled down by 2^m. With d = 192, s = 0 the root is 8,
        // k is 16376, and -128 * 16376 / 32768 floors to -64, giving 128. Below 128 the term is
        // negative, so flooring rather than truncating matters.
        case 15: {
            double k;
            int m;
            if (s < 128) {
                k = std::trunc(16384.0 - std::sqrt(256.0 - d));
                m = 15;
            } else if (d <= 32) {
                k = std::trunc(16384.0 - std::sqrt(256.0 - d) * (768 - 8 * d));
                m = 15;
            } else {
                k = std::trunc(16384.0 - std::sqrt(256.0 - d));
                m = 16;
            }
            return clampb(d + floordiv(static_cast<long>((s - 128) * k), 1L << m));
        }
        case 16:
            // The ends 0 and 255 are split off because 2 * s and 510 - 2 * s would be zero there.
            // In between, s = 64, d = 200 gives 255 * 73 / 128 = 145.
            if (s == 0) return 0;
            if (s < 128) return imax(0, truncdiv(255L * (2 * s + d - 255), 2 * s));
            if (s < 255) return imin(255, floordiv(255 * d, 510 - 2 * s));
            return 255;
        case 17: return clampb(d + 2 * s - 256);
        case 18:
            if (s < 128) return imin(d, 2 * s);
            return imax(d, 2 * s - 255);
    }
    return d;  // the empty slot
}

enum class Table { opaque, alpha, opaque_rule, alpha_rule };
inline const char* table_name(Table t) {
    switch (t) {
        case Table::opaque: return "opaque";
        case Table::alpha: return "alpha";
        case Table::opaque_rule: return "opaque_rule";
        case Table::alpha_rule: return "alpha_rule";
    }
    return "?";
}

// Factors of 1 and below count as no change, so 2 is the smallest that acts; anything above 256
// acts as 256.
inline int rule_w(int32_t w) { return w <= 1 ? 0 : imin(256, static_cast<int>(w)); }

// The expected row after the kernel at (table, mode, full) ran. `block` asks
// for the SIMD sets' block form of NORMAL in the alpha-source table.
inline void expect_row(Table table, int mode, bool full, int opacity, const uint8_t* d0, const uint8_t* s,
                       const uint8_t* r, const int32_t* W, size_t n, bool block, uint8_t* out) {
    // Starting from the destination leaves the alpha bytes, the pixels with a zero rule factor and
    // the rows of unused modes as they were.
    std::memcpy(out, d0, n);
    const int a = opacity < 0 ? 0 : imin(opacity, 256);
    if (mode >= 19) return;
    if (table == Table::opaque) {
        for (size_t i = 0; i < n; ++i) {
            const int d = d0[i], sv = s[i];
            if (full) {
                out[i] = static_cast<uint8_t>(F(mode, d, sv));
            } else if (mode == 1) {
                // The source is scaled before the saturating sum: d = 200, s = 100, a = 128 gives
                // 250. Scaling the finished result as the other modes do would give 227.
                out[i] = static_cast<uint8_t>(imin(255, d + floordiv(a * sv, 256)));
            } else if (mode == 8) {
                // Mode 8 truncates: d = 10, s = 5, a = 128 moves by -2 to 8, where the floor used
                // below would give 7.
                out[i] = static_cast<uint8_t>(d + truncdiv((F(mode, d, sv) - d) * a, 256));
            } else {
                out[i] = static_cast<uint8_t>(d + floordiv((F(mode, d, sv) - d) * a, 256));
            }
        }
        return;
    }
    for (size_t p = 0; p + 4 <= n; p += 4) {
        const int A = s[p + 3];
        for (int c = 0; c < 3; ++c) {
            const int d = d0[p + c], sv = s[p + c], f = F(mode, d, sv);
            int v = d;
            if (table == Table::alpha) {
                if (block && mode == 0) {
                    const int fw = full ? A : floordiv(a * A, 256);
                    // The weights add up to 257, yet the result cannot pass 255. In the full form
                    // alpha 0 gives exactly d and alpha 255 exactly sv.
                    v = floordiv(d * (256 - fw) + sv * (fw + 1), 256);
                } else {
                    // A + 1 lets alpha 255 reach the weight 256 and so exactly f. In the full form
                    // alpha 0 still weighs 1: d = 100, f = 50 becomes 99.
                    const int w = full ? A + 1 : floordiv(a * (A + 1), 256);
                    v = d + floordiv((f - d) * w, 256);
                }
            } else {
                // Only the first byte of each rule pixel selects the factor.
                const int w = rule_w(W[r[p]]);
                if (w == 0) continue;
                if (table == Table::opaque_rule) {
                    // Subtracting the floor rounds the other way: d = 10, sv = 5, w = 128 gives 8
                    // here and 7 in the general form.
                    v = (mode == 0 && full) ? d - floordiv((d - sv) * w, 256) : d + floordiv((f - d) * w, 256);
                } else {
                    // NORMAL uses A without the added one, so even w = 256 with alpha 255 stops
                    // short of the source: d = 0, f = 255 gives 254.
                    const long k = static_cast<long>(w) * (mode == 0 ? A : A + 1);
                    v = d + floordiv((f - d) * k, 65536);
                }
            }
            out[p + c] = static_cast<uint8_t>(v);
        }
    }
}

// Random rows with the alpha byte leaning to 0 and 255, as in pictures.
struct RowGen {
    // The rows follow from the seed and the order of draws, so adding or moving a draw changes
    // every later case.
    std::mt19937 rng;
    explicit RowGen(uint32_t seed) : rng(seed) {}
    int below(int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); }
    uint8_t byte() { return static_cast<uint8_t>(rng()); }
    uint8_t alpha() {
        switch (below(4)) {
            case 0: return 0;
            case 1: return 255;
            default: return byte();
        }
    }
    // Pixels; runs of equal alpha make whole SIMD blocks transparent or
    // opaque now and then. One draw gives the colour bytes of a pixel.
    void pixels(uint8_t* p, size_t n) {
        uint8_t run_alpha = alpha();
        for (size_t i = 0; i < n; i += 4) {
            const uint32_t v = rng();
            for (size_t c = 0; c < 3 && i + c < n; ++c) p[i + c] = static_cast<uint8_t>(v >> (8 * c));
            if (i + 3 < n) {
                // The top byte of the draw steers alpha: below 32 starts a new run, and a multiple
                // of 3 gives this pixel an alpha of its own without ending the run.
                if ((v >> 24) < 32) run_alpha = alpha();
                p[i + 3] = (v >> 24) % 3 == 0 ? alpha() : run_alpha;
            }
        }
    }
    void factors(int32_t* w) {
        const int kind = below(3);
        for (int v = 0; v < 256; ++v) {
            if (kind == 0) {
                // Any factor, out-of-range ones included.
                w[v] = static_cast<int32_t>(below(600)) - 200;
            } else {
                // The shapes a transition makes.
                const int p = below(257), soft = kind == 1 ? 256 : below(256), o = below(257);
                // This call replaces the whole loop, which is left at v = 0.
                qz::build_rule_factor_table(w, p, soft, o);
                return;
            }
        }
    }
};

}  // namespace kmodel
