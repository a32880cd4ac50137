// The corner cases the blend arithmetic singles out, in every set.
#include <gtest/gtest.h>

#include "model.h"
#include "sets.h"

using namespace kmodel;

namespace {

// Each value is copied in memory order, so on a little-endian machine 0xAARRGGBB becomes B, G, R,
// A: 0x10203040 gives the bytes 40 30 20 10.
std::vector<uint8_t> pixel_row(std::initializer_list<uint32_t> px) {
    std::vector<uint8_t> row(px.size() * 4);
    size_t i = 0;
    for (uint32_t v : px) std::memcpy(&row[4 * i++], &v, 4);
    return row;
}

}  // namespace

TEST(KernelCorners, NormalOpaqueAtFullOpacityCopiesAlphaToo) {
    RowGen g(7);
    for (const NamedSet& set : available_sets()) {
        // Lengths are in bytes, and the opaque kernels accept any number of them: 1 and 37 end
        // inside a pixel, 4 is one pixel, and 1332 is a long run.
        for (size_t n : {size_t(1), size_t(4), size_t(37), size_t(4 * 333)}) {
            std::vector<uint8_t> d(n), s(n);
            g.pixels(d.data(), n);
            g.pixels(s.data(), n);
            // kernel_index picks the odd slot of a mode at full opacity and the even one below it.
            // At full opacity NORMAL is a plain copy, so the whole row, alpha included, must equal
            // the source.
            set.k.opaque_source[qz::kernel_index(qz::kBlendNormal, 256)](d.data(), s.data(), 256, n);
            EXPECT_EQ(d, s) << qz::kernel_set_name(set.set) << " " << n;
        }
    }
}

TEST(KernelCorners, OpaqueSourceAlphaAtFullOpacityWritesTheModeResult) {
    // A = 255, opacity 256: w = 256, so B, G, R become F(d, s) exactly and
    // the destination keeps its alpha byte.
    RowGen g(8);
    // 308 bytes is no multiple of 16 or 32, so a set working in blocks of that size also has
    // pixels left over at the end.
    const size_t n = 4 * 77;
    for (const NamedSet& set : available_sets()) {
        for (int m = 0; m < qz::kBlendModeCount; ++m) {
            std::vector<uint8_t> d(n), s(n);
            g.pixels(d.data(), n);
            g.pixels(s.data(), n);
            for (size_t i = 3; i < n; i += 4) s[i] = 255;
            const std::vector<uint8_t> before = d;
            set.k.alpha_source[m * 2 + 1](d.data(), s.data(), 256, n);
            for (size_t i = 0; i < n; ++i) {
                // The expected value comes from the test's own model, F, applied to the row as it
                // was before the call: d + (F - d) * 256 / 256 is F.
                const int want = (i & 3) == 3 ? before[i] : F(m, before[i], s[i]);
                ASSERT_EQ(d[i], want) << qz::kernel_set_name(set.set) << " mode " << m << " byte " << i;
            }
        }
    }
}

TEST(KernelCorners, TransparentSourcePixel) {
    // A = 0: the reference weight is 1, which lowers d = 100 to 99 under
    // s = 50; the block form of the SIMD sets leaves 100. Destination alpha
    // stays in both.
    for (const NamedSet& set : available_sets()) {
        // The same result is demanded of each pixel whatever the count, so a SIMD set must use its
        // block form for leftover pixels too, not fall back to the reference form.
        for (size_t pixels : {size_t(1), size_t(2), size_t(9), size_t(16)}) {
            std::vector<uint8_t> d(pixels * 4, 100), s(pixels * 4, 50);
            for (size_t i = 3; i < d.size(); i += 4) {
                // A destination alpha unlike both 100 and 50 shows up if a kernel blends or copies
                // it.
                d[i] = 7;
                s[i] = 0;
            }
            set.k.alpha_source[qz::kernel_index(qz::kBlendNormal, 256)](d.data(), s.data(), 256, d.size());
            // Reference form: 100 + floor((50 - 100) * 1 / 256) = 100 - 1 = 99. Block form:
            // floor((100 * 256 + 50 * 1) / 256) = floor(25650 / 256) = 100.
            const int want = is_simd(set.set) ? 100 : 99;
            for (size_t i = 0; i < d.size(); ++i) {
                ASSERT_EQ(d[i], (i & 3) == 3 ? 7 : want) << qz::kernel_set_name(set.set) << " " << pixels;
            }
            // Any opacity below 256 gives weight 0 at A = 0 in both forms.
            std::vector<uint8_t> e(pixels * 4, 100);
            // The reference weight is floor(200 * 1 / 256) = 0 and the block factor floor(200 * 0
            // / 256) = 0, so both forms keep 100.
            set.k.alpha_source[qz::kernel_index(qz::kBlendNormal, 200)](e.data(), s.data(), 200, e.size());
            EXPECT_EQ(e, std::vector<uint8_t>(pixels * 4, 100));
        }
    }
}

TEST(KernelCorners, RuleFactorsOfOneOrLessLeaveThePixel) {
    RowGen g(9);
    const size_t n = 4 * 45;
    for (const NamedSet& set : available_sets()) {
        // 1 is the border case: it is skipped like the others, though as a weight it would lower a
        // channel whenever the result is darker, by rounding down.
        for (int32_t w : {-300, -1, 0, 1}) {
            // The rule kernels read this table, which all sets share, so each test fills it before
            // calling them. With one value throughout, the random rule bytes do not matter.
            for (int v = 0; v < 256; ++v) qz::rule_factor_table[v] = w;
            // Runs over the whole table, including the two slots past the last mode.
            for (int e = 0; e < qz::kKernelTableSize; ++e) {
                std::vector<uint8_t> d(n), s(n), r(n);
                g.pixels(d.data(), n);
                g.pixels(s.data(), n);
                g.pixels(r.data(), n);
                const std::vector<uint8_t> before = d;
                set.k.opaque_source_rule[e](d.data(), s.data(), r.data(), 256, 256, n);
                EXPECT_EQ(d, before) << qz::kernel_set_name(set.set) << " opaque rule entry " << e << " w " << w;
                // The row is not refilled, as the call before must have left it alone; if that one
                // changed it, this check fails as well.
                set.k.alpha_source_rule[e](d.data(), s.data(), r.data(), 256, 256, n);
                EXPECT_EQ(d, before) << qz::kernel_set_name(set.set) << " alpha rule entry " << e << " w " << w;
            }
        }
    }
}

TEST(KernelCorners, RuleFactorsAboveTheRangeCountAsFull) {
    for (const NamedSet& set : available_sets()) {
        // Values from 128 up get a factor far beyond 256, to be compared with the exact full
        // weight given to those below.
        for (int v = 0; v < 256; ++v) qz::rule_factor_table[v] = v < 128 ? 256 : 100000;
        std::vector<uint8_t> d = pixel_row({0x10203040u, 0x10203040u, 0x10203040u});
        const std::vector<uint8_t> s = pixel_row({0x00C0B0A0u, 0x00C0B0A0u, 0x00C0B0A0u});
        // The rule value is the first byte of each pixel: 16 takes the factor 256, while 240 and
        // 128 take 100000.
        const std::vector<uint8_t> r = pixel_row({0x00000010u, 0x000000F0u, 0x00000080u});
        set.k.opaque_source_rule[qz::kernel_index(qz::kBlendNormal, 100)](d.data(), s.data(), r.data(), 0, 0, d.size());
        // Full weight replaces B, G, R with the source's. Alpha stays 0x10 from the destination,
        // although the source has 0 there.
        EXPECT_EQ(d, pixel_row({0x10C0B0A0u, 0x10C0B0A0u, 0x10C0B0A0u})) << qz::kernel_set_name(set.set);
    }
}

TEST(KernelCorners, DivideAndSoftLight) {
    // With d = 0 the result hangs on s: 0 stays 0, while the smallest nonzero source already gives
    // 255.
    EXPECT_EQ(qz::blend_channel(qz::kBlendDivide, 0, 0), 0);
    EXPECT_EQ(qz::blend_channel(qz::kBlendDivide, 0, 1), 255);
    EXPECT_EQ(qz::blend_channel(qz::kBlendDivide, 255, 255), 255);
    // A source of 128 is the neutral value of soft light and must return each destination
    // unchanged.
    for (int d = 0; d < 256; ++d) EXPECT_EQ(qz::blend_channel(qz::kBlendSoftLight, d, 128), d);
    // Through the kernels of every set as well.
    for (const NamedSet& set : available_sets()) {
        std::vector<uint8_t> d = {0, 0, 7, 200}, s = {0, 1, 128, 128};
        // The opaque kernels work byte by byte, so one four-byte row serves both modes: divide on
        // the first two bytes, soft light on the last two.
        set.k.opaque_source[qz::kernel_index(qz::kBlendDivide, 256)](d.data(), s.data(), 256, 2);
        set.k.opaque_source[qz::kernel_index(qz::kBlendSoftLight, 256)](d.data() + 2, s.data() + 2, 256, 2);
        EXPECT_EQ(d, (std::vector<uint8_t>{0, 255, 7, 200})) << qz::kernel_set_name(set.set);
    }
}

TEST(KernelCorners, EmptySlotAndUnknownModesLeaveTheRow) {
    // A slot is mode * 2, plus 1 at opacity 256 or more; modes outside 0 to 18 share the pair 38
    // and 39. So (3, 300) gives 3 * 2 + 1 = 7, and (-1, 10) gives 38.
    EXPECT_EQ(qz::kernel_index(19, 256), 39);
    EXPECT_EQ(qz::kernel_index(-1, 10), 38);
    EXPECT_EQ(qz::kernel_index(250, 256), 39);
    EXPECT_EQ(qz::kernel_index(3, 300), 7);
    for (const NamedSet& set : available_sets()) {
        std::vector<uint8_t> d(64, 9), s(64, 200), r(64, 255);
        // Full factors, and a source of 200 against a destination of 9, make any blending by these
        // slots visible.
        for (int v = 0; v < 256; ++v) qz::rule_factor_table[v] = 256;
        for (int e : {38, 39}) {
            set.k.opaque_source[e](d.data(), s.data(), 128, 64);
            set.k.alpha_source[e](d.data(), s.data(), 128, 64);
            set.k.opaque_source_rule[e](d.data(), s.data(), r.data(), 256, 0, 64);
            set.k.alpha_source_rule[e](d.data(), s.data(), r.data(), 256, 0, 64);
        }
        EXPECT_EQ(d, std::vector<uint8_t>(64, 9));
    }
}

TEST(KernelCorners, OpacityOutsideTheRangeIsLimited) {
    // Below 0 acts as 0, above 256 as 256, in every table kernel.
    RowGen g(10);
    const size_t n = 4 * 19;
    for (const NamedSet& set : available_sets()) {
        for (int m = 0; m < qz::kBlendModeCount; ++m) {
            std::vector<uint8_t> d(n), s(n);
            g.pixels(d.data(), n);
            g.pixels(s.data(), n);
            for (int table = 0; table < 2; ++table) {
                const qz::BlendKernel* t = table == 0 ? set.k.opaque_source : set.k.alpha_source;
                // Four copies of one destination, so that the results differ only through the
                // opacity passed.
                std::vector<uint8_t> low = d, zero = d, high = d, full = d;
                t[m * 2](low.data(), s.data(), -50, n);
                t[m * 2](zero.data(), s.data(), 0, n);
                // 9999 goes to the slot meant for opacity below 256, yet must match what the
                // full-opacity slot gives at 256.
                t[m * 2](high.data(), s.data(), 9999, n);
                t[m * 2 + 1](full.data(), s.data(), 256, n);
                EXPECT_EQ(low, zero) << qz::kernel_set_name(set.set) << " mode " << m << " table " << table;
                EXPECT_EQ(high, full) << qz::kernel_set_name(set.set) << " mode " << m << " table " << table;
            }
        }
    }
}

TEST(KernelCorners, PixelKernelsLeaveAPartialLastPixel) {
    // Alpha-source and rule kernels work on whole pixels: the bytes of a
    // partial pixel at the end stay as they were, in every set.
    RowGen g(11);
    // A factor of 200 is large enough for whole pixels to be blended, so the kernels do not just
    // skip the row.
    for (int v = 0; v < 256; ++v) qz::rule_factor_table[v] = 200;
    for (const NamedSet& set : available_sets()) {
        // These lengths hold 0, 1, 9 and 40 whole pixels with 3, 3, 2 and 1 bytes over.
        for (size_t n : {size_t(3), size_t(7), size_t(4 * 9 + 2), size_t(4 * 40 + 1)}) {
            for (int e = 0; e < qz::kBlendModeCount * 2; ++e) {
                std::vector<uint8_t> d(n), s(n), r(n);
                g.pixels(d.data(), n);
                g.pixels(s.data(), n);
                g.pixels(r.data(), n);
                std::vector<uint8_t> a = d, b = d, c = d;
                // Even slots get opacity 100 and odd ones 100 + 156 = 256, each the kind of value
                // its slot is for.
                set.k.alpha_source[e](a.data(), s.data(), 100 + (e & 1) * 156, n);
                set.k.opaque_source_rule[e](b.data(), s.data(), r.data(), 128, 0, n);
                set.k.alpha_source_rule[e](c.data(), s.data(), r.data(), 128, 0, n);
                // Rounding n down to a multiple of 4 finds the first leftover byte: for n = 38 it
                // is 36, so bytes 36 and 37 are checked.
                for (size_t i = n & ~size_t{3}; i < n; ++i) {
                    ASSERT_EQ(a[i], d[i]) << qz::kernel_set_name(set.set) << " alpha entry " << e << " n " << n;
                    ASSERT_EQ(b[i], d[i]) << qz::kernel_set_name(set.set) << " rule entry " << e << " n " << n;
                    ASSERT_EQ(c[i], d[i]) << qz::kernel_set_name(set.set) << " alpha rule entry " << e << " n " << n;
                }
            }
        }
    }
}
