// Kernels that are the same in every set: the libc memory helpers (the C
// library already picks the best code for the processor), the four
// alpha-accumulating kernels, the colour-saturation pass and the rule factor
// table.
#include <cstring>

#include "graphics/kernels/kernel_sets.h"

namespace qz {

int32_t rule_factor_table[256];

void build_rule_factor_table(int32_t* table, int progress, int softness, int opacity) {
    // 64-bit arithmetic: the layer fields are 16-bit, and a value outside
    // 0..256 must not overflow the products.
    const int64_t p = progress, k = softness;
    for (int m = 0; m < 256; ++m) {
        int64_t factor;
        if (k == 256) {
            // Hard edge: rule values from 256 - p upwards show the source.
            factor = m >= 256 - p ? 256 : 0;
        } else {
            // There is no lower limit: factors of 1 or less leave the pixel.
            const int64_t t = p * (k >> 1) - 128 * k + p + ((m * k) >> 1);
            factor = (t < 255 ? t : 255) + 1;
        }
        const int64_t w = (factor * opacity) >> 8;
        // Kernels read factors of 1 or less as "unchanged" and above 256 as
        // 256, so limiting to that range changes nothing they do.
        table[m] = static_cast<int32_t>(w < -65536 ? -65536 : (w > 65536 ? 65536 : w));
    }
}

void saturation_adjust(uint8_t* row, size_t n, int level) {
    const int l = level < 0 ? 0 : (level > 255 ? 255 : level);
    if (l == 128) return;
    for (size_t i = 0; i + 4 <= n; i += 4) {
        uint8_t* px = row + i;
        const int g = (px[0] + px[1] + px[2]) / 3;
        if (l < 128) {
            const int f = 128 - l;
            for (int c = 0; c < 3; ++c) px[c] = static_cast<uint8_t>(px[c] + (((g - px[c]) * f) >> 7));
            continue;
        }
        // Lower the factor, channel by channel, until no channel would leave
        // 0..255.
        int f = l - 128;
        for (int c = 0; c < 3; ++c) {
            const int v = px[c], diff = v - g;
            const int moved = v + ((diff * f) >> 7);
            if (moved > 255) {
                const int limit = (255 - v) * 128 / diff;
                if (limit < f) f = limit;
            } else if (moved < 0) {
                const int limit = -v * 128 / diff;
                if (limit < f) f = limit;
            }
        }
        for (int c = 0; c < 3; ++c) px[c] = static_cast<uint8_t>(px[c] + (((px[c] - g) * f) >> 7));
    }
}

namespace kernel_sets {

void copy_bytes_libc(void* dst, const void* src, size_t n) {
    if (n != 0) std::memmove(dst, src, n);
}
void clear_bytes_libc(void* dst, size_t n) {
    if (n != 0) std::memset(dst, 0, n);
}
void fill_bytes_libc(void* dst, size_t n, uint8_t value) {
    if (n != 0) std::memset(dst, value, n);
}

void blend_nothing(uint8_t*, const uint8_t*, int, size_t) {}
void rule_nothing(uint8_t*, const uint8_t*, const uint8_t*, int, int, size_t) {}

namespace {

// M(x, y) = floor(x * y / 255).
inline int mul255(int x, int y) { return x * y / 255; }

}  // namespace

void alpha_over(uint8_t* d, const uint8_t* s, size_t n) {
    const BlendTables& t = blend_tables();
    for (size_t i = 0; i + 4 <= n; i += 4) {
        const int dst_a = d[i + 3], a = s[i + 3];
        const int out_a = dst_a + a - mul255(dst_a, a);
        const int w = t.quotient[out_a][a];  // at most 256: out_a >= a
        for (int c = 0; c < 3; ++c) d[i + c] = static_cast<uint8_t>(d[i + c] + (((s[i + c] - d[i + c]) * w) >> 8));
        d[i + 3] = static_cast<uint8_t>(out_a);
    }
}

void alpha_over_opacity(uint8_t* d, const uint8_t* s, int a, size_t n) {
    const BlendTables& t = blend_tables();
    a = clamp_opacity(a);
    for (size_t i = 0; i + 4 <= n; i += 4) {
        const int dst_a = d[i + 3], src_a = s[i + 3];
        const int out_a = dst_a + ((a * (src_a - mul255(dst_a, src_a))) >> 8);
        int w = a * t.quotient[out_a][src_a];
        // Over a nearly transparent destination the quotient of the rounded
        // alpha values can exceed the whole; the source never counts for
        // more than itself.
        if (w > 65536) w = 65536;
        for (int c = 0; c < 3; ++c) d[i + c] = static_cast<uint8_t>(d[i + c] + (((s[i + c] - d[i + c]) * w) >> 16));
        d[i + 3] = static_cast<uint8_t>(out_a);
    }
}

void alpha_over_faded(uint8_t* d, const uint8_t* s, int a, size_t n) {
    const BlendTables& t = blend_tables();
    a = clamp_opacity(a);
    for (size_t i = 0; i + 4 <= n; i += 4) {
        const int faded = (a * d[i + 3]) >> 8, src_a = s[i + 3];
        const int out_a = (faded + src_a - mul255(faded, src_a)) & 255;
        const int w = t.quotient[out_a][src_a];
        for (int c = 0; c < 3; ++c) d[i + c] = static_cast<uint8_t>(d[i + c] + (((s[i + c] - d[i + c]) * w) >> 8));
        d[i + 3] = static_cast<uint8_t>(out_a);
    }
}

void alpha_fade_over(uint8_t* d, const uint8_t* s, int a, int b, size_t n) {
    a = clamp_opacity(a);
    b = clamp_opacity(b);
    for (size_t i = 0; i + 4 <= n; i += 4) {
        const int faded = (a * d[i + 3]) >> 8, src_a = s[i + 3];
        const int out_a = faded + ((b * (src_a - ((faded * (src_a + 1)) >> 8))) >> 8);
        for (int c = 0; c < 3; ++c) {
            const int dv = d[i + c], sv = s[i + c];
            int v = dv + ((((sv - dv) * b) >> 8) * src_a) / (out_a + 1);
            // The rounded-down partial product can carry a small difference
            // past the source; a blend never goes beyond its two ends.
            if (sv >= dv) v = v < dv ? dv : (v > sv ? sv : v);
            else v = v > dv ? dv : (v < sv ? sv : v);
            d[i + c] = static_cast<uint8_t>(v);
        }
        d[i + 3] = static_cast<uint8_t>(out_a);
    }
}

}  // namespace kernel_sets
}  // namespace qz
