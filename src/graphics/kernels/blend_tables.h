// The blend modes, their per-channel results and the lookup tables built
// from them. The tables are computed when the project is built (by
// tablegen/make_blend_tables.cpp from the formulas here) and linked into the
// program as read-only data, so start-up computes nothing and touches only
// the pages a frame uses; any number of threads may read them.
#pragma once
#include <cstdint>

namespace qz {

// The blend mode numbers that layers store. Slot 19 of every kernel table is
// empty (it leaves the destination as it is).
enum BlendMode : int {
    kBlendNormal = 0,
    kBlendAdd = 1,
    kBlendSubtract = 2,
    kBlendMultiply = 3,
    kBlendDivide = 4,
    kBlendScreen = 5,
    kBlendLighten = 6,
    kBlendDarken = 7,
    kBlendDifference = 8,
    kBlendExclusion = 9,
    kBlendOverlay = 10,
    kBlendColorDodge = 11,
    kBlendColorBurn = 12,
    kBlendLinearBurn = 13,
    kBlendHardLight = 14,
    kBlendSoftLight = 15,
    kBlendVividLight = 16,
    kBlendLinearLight = 17,
    kBlendPinLight = 18,
};
inline constexpr int kBlendModeCount = 19;
// Modes 3..18 are looked up in a 256 x 256 table each.
inline constexpr int kFirstTableMode = kBlendMultiply;
inline constexpr int kTableModeCount = kBlendModeCount - kFirstTableMode;

// One channel's result F(d, s) of a blend mode (0..18) for destination byte
// d and source byte s, computed from the formula (the tables hold the same
// values). Returns d for an unknown mode.
int blend_channel(int mode, int d, int s);

struct BlendTables {
    // mode[m - 3][s * 256 + d] = F(d, s) of mode m.
    uint8_t mode[kTableModeCount][256 * 256];
    // i -> min(i, 255) for i = 0..510 (ADD).
    uint8_t saturating_sum[511];
    // 255 + x -> max(0, x) for x = -255..255 (SUBTRACT).
    uint8_t clamped_difference[511];
    // Row c (0..256), column j (0..511): c * (j - 255) / 255 truncated
    // toward zero.
    int16_t product[257][512];
    // Row c (0..256), column j: c * (j - 255) / 256 truncated toward zero.
    int16_t product_by_256[257][512];
    // Row b (1..255), column k: floor(256 * k / b); row 0 is zero.
    uint16_t quotient[256][256];

    const uint8_t* mode_table(int m) const { return mode[m - kFirstTableMode]; }
};

// The tables linked into the program.
const BlendTables& blend_tables();
// Computes the tables from the formulas (the build-time generator, tests).
void build_blend_tables(BlendTables& t);

}  // namespace qz
