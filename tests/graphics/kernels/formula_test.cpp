// Every kernel of every set against the independent model of the formulas.
#include <gtest/gtest.h>

#include "model.h"
#include "sets.h"

using namespace kmodel;
using qz::Kernels;

TEST(BlendFormulas, TablesHoldEveryModeExactly) {
    const qz::BlendTables& t = qz::blend_tables();
    for (int m = 0; m < qz::kBlendModeCount; ++m) {
        int bad = 0;
        for (int s = 0; s < 256; ++s) {
            for (int d = 0; d < 256; ++d) {
                const int want = F(m, d, s);
                // The row tests cast F to uint8_t, so a model result outside 0..255 would wrap
                // there unnoticed; this stops the test first.
                ASSERT_GE(want, 0);
                ASSERT_LE(want, 255);
                if (qz::blend_channel(m, d, s) != want) ++bad;
                // The source byte picks the row and the destination the column: s = 2, d = 5 is
                // entry 517. Modes below kFirstTableMode are checked through blend_channel alone.
                if (m >= qz::kFirstTableMode && t.mode_table(m)[s * 256 + d] != want) ++bad;
            }
        }
        EXPECT_EQ(bad, 0) << "mode " << m;
    }
}

TEST(BlendFormulas, HelperTables) {
    const qz::BlendTables& t = qz::blend_tables();
    // Two bytes add up to at most 510, hence 511 entries. Index 300 gives 255 in the first table
    // and the excess 45 in the second.
    for (int i = 0; i < 511; ++i) {
        EXPECT_EQ(t.saturating_sum[i], imin(i, 255));
        EXPECT_EQ(t.clamped_difference[i], imax(0, i - 255));
    }
    for (int c = 0; c <= 256; c += 17) {
        for (int j = 0; j < 512; j += 7) {
            // The second index is biased by 255 so that negative differences can be looked up: j =
            // 0 stands for -255. Rounding is toward zero: c = 17, j = 0 gives -4335 / 256 = -16,
            // where a floor would give -17.
            EXPECT_EQ(t.product[c][j], truncdiv(c * (j - 255), 255));
            EXPECT_EQ(t.product_by_256[c][j], truncdiv(c * (j - 255), 256));
        }
    }
    // Row 0 is checked apart because the model would divide by zero there.
    for (int k = 0; k < 256; ++k) EXPECT_EQ(t.quotient[0][k], 0);
    for (int b = 1; b < 256; b += 3) {
        for (int k = 0; k < 256; ++k) ASSERT_EQ(t.quotient[b][k], floordiv(256 * k, b)) << b << " " << k;
    }
}

// Each mode at opacity 256 over all 65536 (d, s) pairs, in every set. The
// SIMD sets compute many modes from the formula instead of the table.
TEST(BlendFormulas, OpaqueFullEveryPairEverySet) {
    expect_sets_present();
    std::vector<uint8_t> d(65536), s(65536);
    for (const NamedSet& set : available_sets()) {
        for (int m = 0; m < qz::kKernelTableModes; ++m) {
            // The low byte of i is d and the high byte s, so 0x1234 pairs d = 0x34 with s = 0x12.
            // Both rows are refilled for each mode because the kernel writes its result over d.
            for (int i = 0; i < 65536; ++i) {
                d[i] = static_cast<uint8_t>(i);
                s[i] = static_cast<uint8_t>(i >> 8);
            }
            set.k.opaque_source[m * 2 + 1](d.data(), s.data(), 256, d.size());
            int bad = 0;
            // The original d is taken from i again, since the buffer now holds the result.
            for (int i = 0; i < 65536; ++i) bad += d[i] != F(m, i & 255, i >> 8);
            EXPECT_EQ(bad, 0) << qz::kernel_set_name(set.set) << " mode " << m;
        }
    }
}

// Every entry of the four tables, every mode, a spread of opacities, a few
// thousand random pixels each.
TEST(BlendFormulas, EveryEntryMatchesTheModel) {
    const int opacities[] = {0, 1, 64, 127, 128, 129, 200, 255, 256};
    RowGen gen(20240611);
    const size_t n = 4 * 1031;  // an odd pixel count: every set has a tail
    std::vector<uint8_t> d0(n), s(n), r(n), got(n), want(n);
    int32_t W[256];
    for (const NamedSet& set : available_sets()) {
        const bool block = is_simd(set.set);
        for (Table table : {Table::opaque, Table::alpha, Table::opaque_rule, Table::alpha_rule}) {
            for (int m = 0; m < qz::kKernelTableModes; ++m) {
                for (int full = 0; full < 2; ++full) {
                    // Only the even entries of this table are run; the model has no separate full
                    // form for it.
                    if (table == Table::alpha_rule && full) continue;
                    for (int a : opacities) {
                        const bool rule = table == Table::opaque_rule || table == Table::alpha_rule;
                        if (rule && a != 256) continue;  // rule kernels take no opacity
                        // Odd entries run only at opacity 256 and even entries only below it. The
                        // rule tables got past the line above with a = 256, so they skip this test
                        // and opaque_rule runs both entries.
                        if (!rule && full != (a == 256)) continue;
                        gen.pixels(d0.data(), n);
                        gen.pixels(s.data(), n);
                        gen.pixels(r.data(), n);
                        gen.factors(W);
                        // The rule kernels take their factors from this global table, so it must
                        // be filled before the call and match the W given to the model.
                        std::memcpy(qz::rule_factor_table, W, sizeof W);
                        got = d0;
                        const int e = m * 2 + full;
                        switch (table) {
                            case Table::opaque: set.k.opaque_source[e](got.data(), s.data(), a, n); break;
                            case Table::alpha: set.k.alpha_source[e](got.data(), s.data(), a, n); break;
                            case Table::opaque_rule:
                                set.k.opaque_source_rule[e](got.data(), s.data(), r.data(), 128, 64, n);
                                break;
                            case Table::alpha_rule:
                                set.k.alpha_source_rule[e](got.data(), s.data(), r.data(), 128, 64, n);
                                break;
                        }
                        expect_row(table, m, full, a, d0.data(), s.data(), r.data(), W, n, block, want.data());
                        // The value n means no mismatch. The message below indexes the rows with
                        // it, which is in range because gtest evaluates the streamed values only
                        // on failure.
                        size_t first = n;
                        for (size_t i = 0; i < n && first == n; ++i) {
                            if (got[i] != want[i]) first = i;
                        }
                        EXPECT_EQ(first, n) << qz::kernel_set_name(set.set) << " " << table_name(table) << " mode " << m
                                            << " entry " << e << " opacity " << a << " byte " << first << ": d "
                                            << int(d0[first]) << " s " << int(s[first]) << " got "
                                            << int(got[first]) << " want " << int(want[first]);
                    }
                }
            }
        }
    }
}
