/*
 * Computes blend results for single bytes in integer steps and expands them into lookup tables.
 * The table builder calls the per-channel function for every pair of source and destination bytes,
 * then adds sum, difference, product and quotient tables. Rounding and clamping are part of each
 * result, so rearranging a formula can change table entries.
 */
#include "graphics/kernels/blend_tables.h"

#include <cmath>

namespace qz {

namespace {

int clamp_byte(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// SOFT_LIGHT: d moved by (s - 128) * K >> m, with K from a square root of
// the headroom 256 - d. The root and the products are taken in floating
// point and truncated toward zero.
int soft_light(int d, int s) {
    double k;
    int shift;
    if (s < 128) {
        k = 16384.0 - std::sqrt(256.0 - d);
        shift = 15;
    } else if (d <= 32) {
        // For dark destinations the root is scaled by 768 down to 512, which weakens the
        // lightening: d = 0, s = 255 gives k = 4096 and a result of 15.
        k = 16384.0 - std::sqrt(256.0 - d) * (768 - 8 * d);
        shift = 15;
    } else {
        k = 16384.0 - std::sqrt(256.0 - d);
        shift = 16;
    }
    // For d = 100, s = 0, k truncates to 16371; the product -2095488 shifts to -64, so the result
    // is 36.
    int ki = static_cast<int>(k);
    // An arithmetic shift of a negative product rounds down.
    return clamp_byte(d + (((s - 128) * ki) >> shift));
}

int vivid_light(int d, int s) {
    // Keeps the divisor 2 * s below from being zero.
    if (s == 0) return 0;
    if (s < 128) {
        // Integer division truncates toward zero, as the result asks.
        int t = 255 * (2 * s + d - 255) / (2 * s);
        // Only the lower bound needs a clamp, since d = 255 gives exactly 255.
        return t < 0 ? 0 : t;
    }
    // s = 255 is left out because 510 - 2 * s would be zero.
    if (s < 255) {
        int t = 255 * d / (510 - 2 * s);
        return t > 255 ? 255 : t;
    }
    return 255;
}

}  // namespace

void build_blend_tables(BlendTables& t) {
    for (int m = kFirstTableMode; m < kBlendModeCount; ++m) {
        uint8_t* table = t.mode[m - kFirstTableMode];
        for (int s = 0; s < 256; ++s) {
            for (int d = 0; d < 256; ++d) table[s * 256 + d] = static_cast<uint8_t>(blend_channel(m, d, s));
        }
    }
    for (int i = 0; i < 511; ++i) {
        t.saturating_sum[i] = static_cast<uint8_t>(i > 255 ? 255 : i);
        int x = i - 255;
        t.clamped_difference[i] = static_cast<uint8_t>(x < 0 ? 0 : x);
    }
    // Row 256 is included for full opacity. Values run from -256 to 257, so they need int16_t.
    for (int c = 0; c <= 256; ++c) {
        for (int j = 0; j < 512; ++j) {
            // C++ division truncates toward zero.
            t.product[c][j] = static_cast<int16_t>(c * (j - 255) / 255);
            t.product_by_256[c][j] = static_cast<int16_t>(c * (j - 255) / 256);
        }
    }
    // Row 0 is filled separately to avoid dividing by zero.
    for (int k = 0; k < 256; ++k) t.quotient[0][k] = 0;
    for (int b = 1; b < 256; ++b) {
        // The largest entry, 256 * 255 / 1 = 65280, still fits in uint16_t.
        for (int k = 0; k < 256; ++k) t.quotient[b][k] = static_cast<uint16_t>(256 * k / b);
    }
}

int blend_channel(int mode, int d, int s) {
    switch (mode) {
        case kBlendNormal: return s;
        case kBlendAdd: return d + s > 255 ? 255 : d + s;
        // The destination is subtracted from the source, not the reverse.
        case kBlendSubtract: return s - d < 0 ? 0 : s - d;
        case kBlendMultiply: return d * s / 255;
        case kBlendDivide:
            // A zero divisor saturates to 255, except that 0 over 0 gives 0.
            if (d == 0) return s > 0 ? 255 : 0;
            return 255 * s / d > 255 ? 255 : 255 * s / d;
        case kBlendScreen: return d + s - d * s / 255;
        case kBlendLighten: return d > s ? d : s;
        case kBlendDarken: return d < s ? d : s;
        case kBlendDifference: return d > s ? d - s : s - d;
        case kBlendExclusion: return d + s - 2 * (d * s / 255);
        case kBlendOverlay:
            if (d < 128) return 2 * d * s / 255;
            if (d == 128) return s;
            // Needs no clamp: with d above 128, s = 0 gives at least 1 and s = 255 gives exactly
            // 255.
            return 2 * d - 257 + s * (512 - 2 * d) / 255;
        case kBlendColorDodge: {
            // The divisor runs from 1 to 256, so it is never zero.
            int t = 256 * d / (256 - s);
            return t > 255 ? 255 : t;
        }
        case kBlendColorBurn: {
            // Adding 1 keeps the divisor above zero: d = 200, s = 99 gives 255 - 140 = 115.
            int t = 255 - 256 * (255 - d) / (s + 1);
            return t < 0 ? 0 : t;
        }
        case kBlendLinearBurn: return clamp_byte(d + s - 255);
        // The overlay formula with d and s exchanged.
        case kBlendHardLight:
            if (s < 128) return 2 * d * s / 255;
            if (s == 128) return d;
            return 2 * s - 257 + d * (512 - 2 * s) / 255;
        case kBlendSoftLight: return soft_light(d, s);
        case kBlendVividLight: return vivid_light(d, s);
        case kBlendLinearLight: return clamp_byte(d + 2 * s - 256);
        case kBlendPinLight:
            // Dark sources cap d at 2 * s; the others raise it to at least 2 * s - 255, so d = 10,
            // s = 200 gives 145.
            if (s < 128) return d < 2 * s ? d : 2 * s;
            return d > 2 * s - 255 ? d : 2 * s - 255;
        default: return d;
    }
}

}  // namespace qz
