// Every fast kernel against the scalar reference on seeded random rows: odd
// lengths and alignments, alpha leaning to 0 and 255, all modes, opacities
// 0..256 and rule factor tables of every shape. The fast sets must agree
// with the reference byte for byte, except NORMAL in the alpha-source
// table, where their block form may differ by one unit in B, G, R; the two
// fast sets must agree with each other everywhere. Bytes beside the row
// must never change.
#include <gtest/gtest.h>

#include "base/hash.h"
#include "model.h"
#include "sets.h"

using namespace kmodel;

namespace {

constexpr size_t kGuard = 40;
constexpr uint8_t kGuardByte = 0xA5;

struct Case {
    Table table;
    int entry;
    int opacity;
    size_t n;          // bytes
    size_t d_offset;   // misalignment of each row within its buffer
    size_t s_offset;
    size_t r_offset;
};

struct Buffers {
    std::vector<uint8_t> d, s, r;
    explicit Buffers(size_t max_n) : d(max_n + 2 * kGuard), s(max_n + 2 * kGuard), r(max_n + 2 * kGuard) {}
};

void run(const qz::Kernels& k, const Case& c, uint8_t* d, const uint8_t* s, const uint8_t* r) {
    switch (c.table) {
        case Table::opaque: k.opaque_source[c.entry](d, s, c.opacity, c.n); break;
        case Table::alpha: k.alpha_source[c.entry](d, s, c.opacity, c.n); break;
        case Table::opaque_rule: k.opaque_source_rule[c.entry](d, s, r, 100, 30, c.n); break;
        case Table::alpha_rule: k.alpha_source_rule[c.entry](d, s, r, 100, 30, c.n); break;
    }
}

Case random_case(RowGen& g) {
    Case c{};
    c.table = static_cast<Table>(g.below(4));
    const int mode = g.below(qz::kKernelTableModes);
    switch (g.below(6)) {
        case 0: c.opacity = 0; break;
        case 1: c.opacity = 256; break;
        case 2: c.opacity = 128; break;
        default: c.opacity = g.below(257);
    }
    c.entry = qz::kernel_index(mode, c.opacity);
    if (c.table == Table::alpha_rule) c.entry = mode * 2;
    // Mostly short rows, where tails dominate, some long ones.
    const size_t pixels = g.below(4) == 0 ? 1 + g.below(700) : 1 + g.below(24);
    c.n = pixels * 4;
    // Opaque kernels work per byte: any byte count.
    if (c.table == Table::opaque && g.below(3) == 0) c.n = 1 + g.below(static_cast<int>(c.n));
    c.d_offset = g.below(8);
    c.s_offset = g.below(8);
    c.r_offset = g.below(8);
    return c;
}

std::string describe(qz::KernelSet set, const Case& c) {
    return std::string(qz::kernel_set_name(set)) + " " + table_name(c.table) + " entry " + std::to_string(c.entry) +
           " opacity " + std::to_string(c.opacity) + " bytes " + std::to_string(c.n) + " offsets " +
           std::to_string(c.d_offset) + "/" + std::to_string(c.s_offset) + "/" + std::to_string(c.r_offset);
}

}  // namespace

TEST(FastKernels, AgreeWithTheReferenceOnRandomRows) {
    expect_sets_present();
    const std::vector<NamedSet> sets = available_sets();
    ASSERT_EQ(sets.front().set, qz::KernelSet::scalar);
    if (sets.size() == 1) GTEST_SKIP() << "no SIMD set on this processor";

    RowGen g(0x51ed2701u);
    const int kCases = 60000;
    const size_t kMax = 701 * 4;
    Buffers in(kMax);
    // Each output holds the guard, up to 7 bytes of offset, the row and the
    // guard again.
    std::vector<std::vector<uint8_t>> out(sets.size(), std::vector<uint8_t>(kMax + 8 + 2 * kGuard));
    std::vector<uint32_t> crc(sets.size(), 0);
    int32_t W[256];
    int near_misses = 0, failures = 0;

    for (int ci = 0; ci < kCases && failures < 10; ++ci) {
        const Case c = random_case(g);
        const size_t used = c.n + 8;
        g.pixels(in.d.data(), used);
        g.pixels(in.s.data(), used);
        g.pixels(in.r.data(), used);
        g.factors(W);
        std::memcpy(qz::rule_factor_table, W, sizeof W);
        for (size_t k = 0; k < sets.size(); ++k) {
            std::vector<uint8_t>& o = out[k];
            std::fill(o.begin(), o.begin() + 2 * kGuard + used, kGuardByte);
            std::memcpy(o.data() + kGuard + c.d_offset, in.d.data(), c.n);
            run(sets[k].k, c, o.data() + kGuard + c.d_offset, in.s.data() + c.s_offset, in.r.data() + c.r_offset);
            crc[k] = qz::crc32(o.data(), 2 * kGuard + used, crc[k]);
        }
        const bool block_entry = c.table == Table::alpha && c.entry / 2 == qz::kBlendNormal;
        const uint8_t* ref = out[0].data();
        for (size_t k = 1; k < sets.size(); ++k) {
            const uint8_t* fast = out[k].data();
            for (size_t i = 0; i < 2 * kGuard + used; ++i) {
                const size_t row_pos = i - kGuard - c.d_offset;
                const bool in_row = i >= kGuard + c.d_offset && row_pos < c.n;
                if (!in_row) {
                    if (fast[i] != kGuardByte) {
                        ADD_FAILURE() << describe(sets[k].set, c) << ": wrote outside the row at " << i;
                        ++failures;
                        break;
                    }
                    continue;
                }
                if (fast[i] == ref[i]) continue;
                // The block form of NORMAL with alpha: one unit on B, G, R.
                const int diff = std::abs(int(fast[i]) - int(ref[i]));
                if (block_entry && (row_pos & 3) != 3 && diff <= 1) {
                    ++near_misses;
                    continue;
                }
                ADD_FAILURE() << describe(sets[k].set, c) << ": byte " << row_pos << " fast " << int(fast[i])
                              << " reference " << int(ref[i]);
                ++failures;
                break;
            }
            // The fast sets are identical to each other.
            if (k > 1 && !std::equal(out[k].begin(), out[k].begin() + 2 * kGuard + used, out[1].begin())) {
                ADD_FAILURE() << describe(sets[k].set, c) << " differs from " << qz::kernel_set_name(sets[1].set);
                ++failures;
            }
        }
    }
    // The block form really is exercised (and differs now and then).
    EXPECT_GT(near_misses, 0);
    for (size_t k = 0; k < sets.size(); ++k) {
        RecordProperty(std::string("crc_") + qz::kernel_set_name(sets[k].set), std::to_string(crc[k]));
    }
    if (sets.size() > 2) {
        EXPECT_EQ(crc[1], crc[2]) << "SSE2 and AVX2 results differ";
    }
}
