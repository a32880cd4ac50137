// The other processor-specific slots and the shared kernels: memory
// helpers, cross-fade, 2 x 2 reduction, the alpha-accumulating kernels,
// saturation and the rule factor table.
#include <gtest/gtest.h>

#include "model.h"
#include "sets.h"

using namespace kmodel;

// Feeds random rows from fixed seeds to the kernels and compares the bytes they write with integer
// formulas spelled out here. The processor-specific kernels are reached through set.k and run for
// each set that available_sets() returns, while saturation_adjust and build_rule_factor_table are
// plain functions called outside that loop. Where a kernel overwrites its destination, the
// expected row is computed from a copy of the same input. Guard bytes of 0xEE beside many outputs
// reveal a write outside the requested range.
TEST(KernelSlots, MemoryHelpers) {
    RowGen g(11);
    for (const NamedSet& set : available_sets()) {
        for (size_t n : {size_t(0), size_t(1), size_t(3), size_t(4), size_t(31), size_t(32), size_t(33), size_t(1001)}) {
            // Offsets 1 and 3 give destination and source different alignments, and the 8 spare
            // bytes keep both ranges inside their buffers. For n = 0 the guards are dst[0] and
            // dst[1], so nothing may be written there.
            std::vector<uint8_t> src(n + 8), dst(n + 8, 0xEE);
            g.pixels(src.data(), src.size());
            set.k.copy_bytes(dst.data() + 1, src.data() + 3, n);
            EXPECT_TRUE(std::equal(src.begin() + 3, src.begin() + 3 + n, dst.begin() + 1));
            EXPECT_EQ(dst[0], 0xEE);
            EXPECT_EQ(dst[n + 1], 0xEE);

            std::vector<uint8_t> f(n + 2, 0xEE);
            set.k.fill_pixels(f.data() + 1, n, 0x11223344u);
            // The count is in bytes, not pixels, and the pattern starts with its low byte at the
            // output pointer. For n = 3 the bytes are 44, 33, 22 and the last pixel is cut short.
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(f[i + 1], (0x11223344u >> (8 * (i & 3))) & 0xFF) << n;
            EXPECT_EQ(f[0], 0xEE);
            EXPECT_EQ(f[n + 1], 0xEE);

            set.k.fill_bytes(f.data() + 1, n, 0x5A);
            // Clearing half shows where the clear stops: n = 33 gives 16 zero bytes, then 17 bytes
            // of 0x5A.
            set.k.clear_bytes(f.data() + 1, n / 2);
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(f[i + 1], i < n / 2 ? 0 : 0x5A);
            EXPECT_EQ(f[n + 1], 0xEE);
        }
        // Overlapping copies move the block as a whole.
        std::vector<uint8_t> o(100);
        for (int i = 0; i < 100; ++i) o[i] = static_cast<uint8_t>(i);
        // The destination starts inside the source. A plain forward byte loop would overwrite
        // o[10] with 0 before reading it and leave 0 in o[20] instead of 10.
        set.k.copy_bytes(o.data() + 10, o.data(), 80);
        for (int i = 0; i < 80; ++i) ASSERT_EQ(o[10 + i], i);
    }
}

TEST(KernelSlots, CrossfadeEveryWeight) {
    RowGen g(12);
    for (const NamedSet& set : available_sets()) {
        for (int w = -3; w <= 259; ++w) {
            const size_t n = 1 + g.below(200);
            std::vector<uint8_t> p(n), q(n), out(n + 1, 0xEE);
            g.pixels(p.data(), n);
            g.pixels(q.data(), n);
            set.k.crossfade_rows(out.data(), p.data(), q.data(), w, n);
            // Weights outside 0..256 count as the nearest limit: -3 acts as 0 and 259 as 256.
            const int wc = w < 0 ? 0 : imin(w, 256);
            for (size_t i = 0; i < n; ++i) {
                // The division rounds down, also for negative differences: p = 10, q = 9, w = 1
                // gives 10 + floor(-1 / 256) = 9. Weight 256 yields q exactly.
                ASSERT_EQ(out[i], p[i] + floordiv((q[i] - p[i]) * wc, 256)) << qz::kernel_set_name(set.set) << " w " << w;
            }
            EXPECT_EQ(out[n], 0xEE);
            // In place over either input.
            std::vector<uint8_t> in_p = p;
            set.k.crossfade_rows(in_p.data(), in_p.data(), q.data(), w, n);
            EXPECT_TRUE(std::equal(in_p.begin(), in_p.end(), out.begin()));
            std::vector<uint8_t> in_q = q;
            set.k.crossfade_rows(in_q.data(), p.data(), in_q.data(), w, n);
            EXPECT_TRUE(std::equal(in_q.begin(), in_q.end(), out.begin()));
        }
    }
}

TEST(KernelSlots, ReduceTwoByTwo) {
    RowGen g(13);
    for (const NamedSet& set : available_sets()) {
        for (size_t count : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(8), size_t(9), size_t(160), size_t(333)}) {
            // The three extra pixels per row catch a kernel that derives the row distance from
            // count.
            const size_t stride = 2 * count + 3;  // pixels, wider than the part read
            std::vector<uint8_t> src(stride * 4 * 2), out(count * 4 + 4, 0xEE);
            g.pixels(src.data(), src.size());
            set.k.reduce_2x2(out.data(), src.data(), stride, count);
            for (size_t i = 0; i < count; ++i) {
                for (int c = 0; c < 4; ++c) {
                    // A block is two 4-byte pixels wide, hence i * 8; k is the same channel one
                    // row down. With count = 1 the stride is 5 pixels, so k = 20 + c.
                    const size_t j = i * 8 + c, k = stride * 4 + j;
                    const int sum = src[j] + src[j + 4] + src[k] + src[k + 4];
                    ASSERT_EQ(out[i * 4 + c], sum / 4) << qz::kernel_set_name(set.set) << " count " << count;
                }
            }
            EXPECT_EQ(out[count * 4], 0xEE);
        }
    }
}

namespace {

// The four alpha-accumulating kernels from their formulas. M(x, y) =
// floor(x y / 255), Q(b, k) = floor(256 k / b), 0 for b = 0.
int M(int x, int y) { return floordiv(x * y, 255); }
// A zero result alpha gives weight 0 and leaves the colour alone. When only the destination is
// transparent, b equals k and the weight is the full 256.
int Q(int b, int k) { return b == 0 ? 0 : floordiv(256 * k, b); }

// Updates one 4-byte pixel in place, alpha in byte 3. Kinds 1 to 4 match the switch in
// AlphaAccumulatingKernels; a is used by kinds 2 to 4, b by kind 4 alone. Both alphas are read
// before anything is stored.
void model_accumulate(int kind, uint8_t* d, const uint8_t* s, int a, int b) {
    const int D = d[3], A = s[3];
    int out_a = 0;
    for (int c = 0; c < 4; ++c) {
        if (c == 3) {
            d[3] = static_cast<uint8_t>(out_a);
            break;
        }
        const int dv = d[c], sv = s[c];
        int v = dv;
        if (kind == 1) {
            out_a = D + A - M(D, A);
            v = dv + floordiv((sv - dv) * Q(out_a, A), 256);
        } else if (kind == 2) {
            // Rounding down can make out_a too small for the colour weight. With D = 0, A = 255, a
            // = 3 it is floor(765 / 256) = 2, then 3 * Q(2, 255) = 97920, which the limit of 65536
            // turns into a full take-over of the source colour.
            out_a = D + floordiv(a * (A - M(D, A)), 256);
            // The source never counts for more than itself.
            const long w = imin(65536, a * Q(out_a, A));
            v = dv + floordiv((sv - dv) * w, 65536);
        } else if (kind == 3) {
            // The destination alpha is faded first. D = 200, a = 128 gives d1 = 100; with A = 100
            // out_a is 100 + 100 - 39 = 161 and the colour weight 159.
            const int d1 = floordiv(a * D, 256);
            out_a = (d1 + A - M(d1, A)) % 256;
            v = dv + floordiv((sv - dv) * Q(out_a, A), 256);
        } else {
            const int d1 = floordiv(a * D, 256);
            out_a = d1 + floordiv(b * (A - floordiv(d1 * (A + 1), 256)), 256);
            // out_a is at least 0, so the divisor is at least 1.
            v = dv + truncdiv(static_cast<long>(floordiv((sv - dv) * b, 256)) * A, out_a + 1);
            // Keeps the colour between destination and source. dv = 100, sv = 99, A = 2, b = 1,
            // out_a = 0 gives 100 - 2 = 98, which is pulled back to 99.
            v = sv >= dv ? imin(imax(v, dv), sv) : imax(imin(v, dv), sv);
        }
        d[c] = static_cast<uint8_t>(v);
    }
}

}  // namespace

TEST(KernelSlots, AlphaAccumulatingKernels) {
    RowGen g(14);
    const size_t n = 4 * 4001;
    for (const NamedSet& set : available_sets()) {
        for (int kind = 1; kind <= 4; ++kind) {
            for (int a : {0, 1, 3, 77, 128, 255, 256}) {
                const int b = 256 - a / 2;
                std::vector<uint8_t> d(n), s(n);
                g.pixels(d.data(), n);
                g.pixels(s.data(), n);
                std::vector<uint8_t> want = d;
                for (size_t i = 0; i < n; i += 4) model_accumulate(kind, &want[i], &s[i], a, b);
                switch (kind) {
                    case 1: set.k.alpha_over(d.data(), s.data(), n); break;
                    case 2: set.k.alpha_over_opacity(d.data(), s.data(), a, n); break;
                    case 3: set.k.alpha_over_faded(d.data(), s.data(), a, n); break;
                    case 4: set.k.alpha_fade_over(d.data(), s.data(), a, b, n); break;
                }
                // Counting mismatches gives one message per combination instead of up to 16004.
                size_t bad = 0;
                for (size_t i = 0; i < n; ++i) bad += d[i] != want[i];
                EXPECT_EQ(bad, 0u) << qz::kernel_set_name(set.set) << " kind " << kind << " a " << a;
            }
        }
    }
}

TEST(KernelSlots, AccumulatingOverAnEmptyDestinationTakesTheSource) {
    // A faint source over a fully transparent destination: the colour is
    // the source's, never something past it.
    for (const NamedSet& set : available_sets()) {
        std::vector<uint8_t> d = {10, 200, 100, 0}, s = {250, 20, 101, 255};
        set.k.alpha_over_opacity(d.data(), s.data(), 3, 4);
        EXPECT_EQ(d, (std::vector<uint8_t>{250, 20, 101, 2}));
        std::vector<uint8_t> e = {100, 100, 100, 0}, t = {99, 101, 100, 2};
        set.k.alpha_fade_over(e.data(), t.data(), 256, 1, 4);
        EXPECT_GE(e[0], 99);
        EXPECT_LE(e[1], 101);
    }
}

TEST(KernelSlots, SaturationAdjust) {
    RowGen g(15);
    const size_t n = 4 * 3000;
    for (int level : {-5, 0, 1, 64, 127, 128, 129, 200, 255, 300}) {
        std::vector<uint8_t> px(n);
        g.pixels(px.data(), n);
        std::vector<uint8_t> want = px;
        const int l = level < 0 ? 0 : imin(level, 255);
        for (size_t i = 0; i < n; i += 4) {
            uint8_t* p = &want[i];
            const int grey = (p[0] + p[1] + p[2]) / 3;
            if (l < 128) {
                for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(p[c] + floordiv((grey - p[c]) * (128 - l), 128));
                continue;
            }
            int f = l - 128;
            for (int c = 0; c < 3; ++c) {
                const int diff = p[c] - grey, moved = p[c] + floordiv(diff * f, 128);
                // All three channels share f, so the channel nearest its limit decides. For 250,
                // 200, 150 at level 255, f starts at 127; 250 would become 299, so f drops to 5 *
                // 128 / 50 = 12.
                if (moved > 255) f = imin(f, truncdiv((255 - p[c]) * 128, diff));
                if (moved < 0) f = imin(f, truncdiv(-p[c] * 128, diff));
            }
            // A second pass is needed because f may still shrink at the last channel; storing
            // earlier would mix different factors.
            for (int c = 0; c < 3; ++c) {
                const int v = p[c] + floordiv((p[c] - grey) * f, 128);
                ASSERT_GE(v, 0);
                ASSERT_LE(v, 255);
                p[c] = static_cast<uint8_t>(v);
            }
        }
        qz::saturation_adjust(px.data(), n, level);
        EXPECT_EQ(px, want) << "level " << level;
    }
    // Level 0 turns a pixel grey; alpha is never touched.
    std::vector<uint8_t> p = {30, 60, 90, 17};
    qz::saturation_adjust(p.data(), 4, 0);
    EXPECT_EQ(p, (std::vector<uint8_t>{60, 60, 60, 17}));
}

TEST(RuleFactors, BuiltFromProgressSoftnessAndOpacity) {
    int32_t w[256];
    // Softness 0: a uniform cross-fade of weight p + 1.
    qz::build_rule_factor_table(w, 100, 0, 256);
    for (int v = 0; v < 256; ++v) EXPECT_EQ(w[v], 101);
    // Hard edge at progress 128: 0..127 stay, 128..255 take the source.
    qz::build_rule_factor_table(w, 128, 256, 256);
    // The soft-edge formula does not cover this case: with softness 256 it would give 1 at v = 127
    // and 129 at v = 128.
    for (int v = 0; v < 256; ++v) EXPECT_EQ(w[v], v < 128 ? 0 : 256) << v;
    // ... times the opacity.
    qz::build_rule_factor_table(w, 128, 256, 128);
    for (int v = 0; v < 256; ++v) EXPECT_EQ(w[v], v < 128 ? 0 : 128) << v;
    // A soft edge: the formula, no lower limit, arithmetic shift.
    for (int p : {0, 1, 64, 200, 256}) {
        for (int soft : {1, 2, 37, 128, 255}) {
            for (int o : {0, 100, 256}) {
                qz::build_rule_factor_table(w, p, soft, o);
                for (int m = 0; m < 256; ++m) {
                    // Halves are integer divisions, so softness 37 counts as 18 in the first term.
                    // For p = 64, soft = 128 the sum is 64 m - 12224: factor 1 at m = 191, 193 at
                    // m = 194 and the limit 256 from m = 195.
                    const int t = p * (soft / 2) - 128 * soft + p + (m * soft) / 2;
                    const int factor = imin(t, 255) + 1;
                    ASSERT_EQ(w[m], floordiv(static_cast<long>(factor) * o, 256)) << p << " " << soft << " " << o;
                }
            }
        }
    }
    // Layer fields outside their ranges give factors the kernels can take.
    for (int p : {-32768, 32767}) {
        for (int soft : {-32768, 255, 32767}) {
            qz::build_rule_factor_table(w, p, soft, 32767);
            for (int m = 0; m < 256; ++m) {
                // Within these limits a factor times a byte difference of 255 is at most 16711680
                // in size, which fits 32 bits.
                EXPECT_GE(w[m], -65536);
                EXPECT_LE(w[m], 65536);
            }
        }
    }
}
