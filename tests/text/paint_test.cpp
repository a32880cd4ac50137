// Painting glyph bitmaps into layers, on hand-made bitmaps whose result is
// known pixel by pixel: placement in the four directions, the row mapping
// from size to height, one-bit and antialiased cells with both blends, the
// gradient interpolation, the outline and shadow offsets, and glyphs that
// do not fit.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "text/glyph_paint.h"
#include "text_fixture.h"

namespace qz {
namespace {

using texttest::sj;
using texttest::TextTest;

// A hand-made glyph: a side x side bitmap, all paper but the ink set.
struct HandGlyph {
    explicit HandGlyph(int side) : side(side), stride(side / 8), bits(size_t(side) * size_t(side / 8), 0xFF) {}
    void ink(int x, int y) { bits[size_t(y * stride + x / 8)] &= uint8_t(~(0x80 >> (x % 8))); }
    void ink_block(int x0, int y0, int w, int h) {
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x) ink(x, y);
    }
    GlyphBitmap view() const { return GlyphBitmap{side, stride, 0, side, bits.data()}; }
    int side, stride;
    std::vector<uint8_t> bits;
};

CornerColours solid(uint32_t c) { return {c, c, c, c}; }

using Paint = TextTest;

TEST_F(Paint, DirectionsPlaceTheCellCorner) {
    // Ink at glyph row 0, column 0; a cell 4 wide and 6 tall at (10, 20).
    // With q = 6 * 100 / 4 = 150 cell rows 0 and 1 both sample glyph row 0.
    HandGlyph g(64);
    g.ink(0, 0);
    struct Case {
        int direction;
        std::set<std::pair<int, int>> ink;
    } cases[] = {
        {0, {{10, 20}, {10, 21}}},
        {1, {{15, 20}, {14, 20}}},  // (x + height - 1 - i, y + j)
        {2, {{13, 25}, {13, 24}}},  // (x + size - 1 - j, y + height - 1 - i)
        {3, {{10, 23}, {11, 23}}},  // (x + i, y + size - 1 - j)
        {6, {{10, 20}, {10, 21}}},  // directions 4..8 draw like 0
    };
    for (const Case& c : cases) {
        NamedNode* n = add_layer("d" + std::to_string(c.direction), 40, 40, 0x11000000);
        ASSERT_TRUE(paint_glyph(*layer_of(n), g.view(), 10, 20, 4, 6, c.direction, solid(0xABCDEF), false, 1));
        std::set<std::pair<int, int>> ink;
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x)
                if (pixel(n, x, y) != 0x11000000u) {
                    ink.insert({x, y});
                    EXPECT_EQ(pixel(n, x, y), 0xFFABCDEFu);
                }
        EXPECT_EQ(ink, c.ink) << c.direction;
    }
}

TEST_F(Paint, OneBitCellsReplaceOrComposite) {
    HandGlyph g(64);
    g.ink(1, 1);
    NamedNode* n = add_layer("l", 8, 8, 0x00123456);
    // Blend 0: the whole cell is opaque black except the ink.
    ASSERT_TRUE(paint_glyph(*layer_of(n), g.view(), 2, 2, 3, 3, 0, solid(0xFF0000), false, 0));
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const bool in_cell = x >= 2 && x < 5 && y >= 2 && y < 5;
            const uint32_t want = !in_cell ? 0x00123456u : (x == 3 && y == 3) ? 0xFFFF0000u : 0xFF000000u;
            EXPECT_EQ(pixel(n, x, y), want) << x << "," << y;
        }
    // Blend 1: only the ink is written.
    NamedNode* m = add_layer("m", 8, 8, 0x00123456);
    ASSERT_TRUE(paint_glyph(*layer_of(m), g.view(), 2, 2, 3, 3, 0, solid(0xFF0000), false, 1));
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(pixel(m, x, y), (x == 3 && y == 3) ? 0xFFFF0000u : 0x00123456u);
}

TEST_F(Paint, RowsStretchFromSizeToHeight) {
    // Glyph rows 0 and 1 inked in column 0; height 4 from size 2 maps cell
    // rows 0,1 to glyph row 0 and 2,3 to glyph row 1 (q = 200).
    HandGlyph g(64);
    g.ink(0, 1);
    NamedNode* n = add_layer("l", 4, 4, 0);
    ASSERT_TRUE(paint_glyph(*layer_of(n), g.view(), 0, 0, 2, 4, 0, solid(0xFFFFFF), false, 1));
    EXPECT_EQ(pixel(n, 0, 0), 0u);
    EXPECT_EQ(pixel(n, 0, 1), 0u);
    EXPECT_EQ(pixel(n, 0, 2), 0xFFFFFFFFu);
    EXPECT_EQ(pixel(n, 0, 3), 0xFFFFFFFFu);
    // A cell far flatter than its glyph (height * 100 < size) maps no rows.
    EXPECT_FALSE(paint_glyph(*layer_of(n), g.view(), 0, 0, 200, 1, 0, solid(0xFFFFFF), false, 1));
}

TEST_F(Paint, AntialiasedCoverageAndBlends) {
    // Cell pixel (0, 0) covers glyph pixels 0..3 x 0..3: 5 of them ink;
    // cell pixel (1, 0) covers 4..7 x 0..3: all 16.
    HandGlyph g(64);
    g.ink_block(0, 0, 2, 2);
    g.ink(3, 3);
    g.ink_block(4, 0, 4, 4);
    NamedNode* n = add_layer("l", 4, 4, 0xFF0000FF);
    ASSERT_TRUE(paint_glyph(*layer_of(n), g.view(), 0, 0, 2, 2, 0, solid(0x00FF00), true, 0));
    EXPECT_EQ(pixel(n, 0, 0), (uint32_t(5 * 18) << 24) | 0x00FF00u);
    EXPECT_EQ(pixel(n, 1, 0), 0xFF00FF00u);
    EXPECT_EQ(pixel(n, 0, 1), 0x0000FF00u);  // replaced: alpha 0 in the colour
    EXPECT_EQ(pixel(n, 2, 0), 0xFF0000FFu);  // outside the cell

    // Composite over half-transparent blue: An = Ad + t - (Ad * t >> 8) - 1,
    // channel = Pd + (C - Pd) * t / (An + 1) with t = alpha + 1.
    NamedNode* m = add_layer("m", 4, 4, 0x800000FF);
    ASSERT_TRUE(paint_glyph(*layer_of(m), g.view(), 0, 0, 2, 2, 0, solid(0x00FF00), true, 1));
    const int ad = 0x80, t = 5 * 18 + 1;
    const int an = ad + t - ((ad * t) >> 8) - 1;
    const int green = 0 + (255 - 0) * t / (an + 1), blue = 255 + (0 - 255) * t / (an + 1);
    EXPECT_EQ(pixel(m, 0, 0), uint32_t(an) << 24 | uint32_t(green) << 8 | uint32_t(blue));
    EXPECT_EQ(pixel(m, 1, 0), 0xFF00FF00u);  // full coverage is the colour
    // No coverage over an opaque pixel leaves it as it was.
    NamedNode* o = add_layer("o", 4, 4, 0xFF0000FF);
    ASSERT_TRUE(paint_glyph(*layer_of(o), g.view(), 0, 0, 2, 2, 0, solid(0x00FF00), true, 1));
    EXPECT_EQ(pixel(o, 0, 1), 0xFF0000FFu);
}

TEST_F(Paint, CompositeFollowsTheFormulaForEveryCoverage) {
    // A one-pixel cell over layer pixels of many alphas and colours, for
    // every coverage count 0..16, against the formula with plain division.
    NamedNode* n = add_layer("l", 1, 1, 0);
    uint32_t& px = *reinterpret_cast<uint32_t*>(layer_of(n)->pixels);
    for (int count = 0; count <= 16; ++count) {
        HandGlyph g(64);
        for (int k = 0; k < count; ++k) g.ink(k % 4, k / 4);
        const int s = std::min(18 * count, 255);
        for (int ad = 0; ad <= 255; ad += 3)
            for (uint32_t pd : {0x000000u, 0x7F10F0u, 0xFFFFFFu})
                for (uint32_t c : {0x000000u, 0xFF8001u}) {
                    px = uint32_t(ad) << 24 | pd;
                    ASSERT_TRUE(paint_glyph(*layer_of(n), g.view(), 0, 0, 1, 1, 0, solid(c), true, 1));
                    const int t = s + 1, an = ad + t - ((ad * t) >> 8) - 1;
                    uint32_t want = uint32_t(an) << 24;
                    for (int shift = 0; shift <= 16; shift += 8) {
                        const int a = int((pd >> shift) & 0xFF), b = int((c >> shift) & 0xFF);
                        want |= uint32_t(a + (b - a) * t / (an + 1)) << shift;
                    }
                    ASSERT_EQ(px, want) << "count " << count << " alpha " << ad << " over " << std::hex << pd;
                }
    }
}

TEST_F(Paint, GradientInterpolatesDownThenAcross) {
    // A fully inked one-bit 5 x 3 cell, mode 5 (c1 top left, c2 bottom
    // right, their middle in the other corners).
    HandGlyph g(64);
    g.ink_block(0, 0, 8, 8);
    NamedNode* n = add_layer("l", 5, 3, 0);
    const CornerColours c = corner_colours(0x000000, 0xC8C8C8, 5, 0);
    ASSERT_TRUE(paint_glyph(*layer_of(n), g.view(), 0, 0, 5, 3, 0, c, false, 0));
    // Left edge 0, 50, 100; right edge 100, 150, 200; then across by j / 4.
    const int want[3][5] = {{0, 25, 50, 75, 100}, {50, 75, 100, 125, 150}, {100, 125, 150, 175, 200}};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            const uint32_t v = uint32_t(want[y][x]);
            EXPECT_EQ(pixel(n, x, y), 0xFF000000u | v << 16 | v << 8 | v) << x << "," << y;
        }
    // Falling colours truncate toward zero: 3 -> 0 across 3 columns gives
    // 3, 2 (3 - 1.5 -> 2), 0.
    NamedNode* f = add_layer("f", 3, 1, 0);
    ASSERT_TRUE(paint_glyph(*layer_of(f), g.view(), 0, 0, 3, 1, 0, corner_colours(3, 0, 3, 0), false, 0));
    EXPECT_EQ(pixel(f, 0, 0) & 0xFF, 3u);
    EXPECT_EQ(pixel(f, 1, 0) & 0xFF, 2u);
    EXPECT_EQ(pixel(f, 2, 0) & 0xFF, 0u);
}

TEST_F(Paint, GlyphsMustFitEntirely) {
    HandGlyph g(64);
    g.ink(0, 0);
    NamedNode* n = add_layer("l", 10, 10, 0);
    Layer& l = *layer_of(n);
    EXPECT_TRUE(paint_glyph(l, g.view(), 6, 6, 4, 4, 0, solid(1), false, 0));    // touches the edge
    EXPECT_FALSE(paint_glyph(l, g.view(), 7, 6, 4, 4, 0, solid(1), false, 0));   // one column out
    EXPECT_FALSE(paint_glyph(l, g.view(), -1, 0, 4, 4, 0, solid(1), false, 0));
    // Turned cells are height wide and size tall.
    EXPECT_TRUE(paint_glyph(l, g.view(), 2, 0, 4, 8, 1, solid(1), false, 0));
    EXPECT_FALSE(paint_glyph(l, g.view(), 0, 7, 4, 8, 1, solid(1), false, 0));
    EXPECT_FALSE(paint_glyph(l, g.view(), 0, 0, 0, 4, 0, solid(1), false, 0));
    Layer empty;  // no surface
    EXPECT_FALSE(paint_glyph(empty, g.view(), 0, 0, 1, 1, 0, solid(1), false, 0));
}

TEST_F(Paint, OffsetsPaintOutlinesAndShadows) {
    // A real glyph; the set of painted positions shows in where its first
    // ink pixel lands. "." in a 20-pixel fixed-pitch face: compare against
    // the glyph painted once.
    ASSERT_TRUE(use_face("ＭＳ ゴシック"));
    const std::string dot = "|";
    NamedNode* once = add_layer("once", 60, 60, 0);
    draw_glyph(dot, 0xFFFFFF, -1, 0, 0, 20, 20, 0, 0, 0, 20, 20, 1, once);
    std::set<std::pair<int, int>> base;
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 60; ++x)
            if (pixel(once, x, y)) base.insert({x, y});
    ASSERT_FALSE(base.empty());
    auto expect_union = [&](int offset, std::vector<std::pair<int, int>> shifts) {
        NamedNode* n = add_layer("o" + std::to_string(offset), 60, 60, 0);
        draw_glyph(dot, 0xFFFFFF, -1, 0, 0, 20, 20, 0, 0, offset, 20, 20, 1, n);
        std::set<std::pair<int, int>> want;
        for (auto [dx, dy] : shifts)
            for (auto [x, y] : base) want.insert({x + dx, y + dy});
        std::set<std::pair<int, int>> got;
        for (int y = 0; y < 60; ++y)
            for (int x = 0; x < 60; ++x)
                if (pixel(n, x, y)) got.insert({x, y});
        EXPECT_EQ(got, want) << offset;
    };
    expect_union(2, {{2, -2}, {2, 0}, {2, 2}, {0, -2}, {0, 0}, {0, 2}, {-2, -2}, {-2, 0}, {-2, 2}});
    expect_union(13, {{3, 0}, {0, 3}, {3, 3}});
}

TEST_F(Paint, DrawGlyphMarksTheLayerChanged) {
    ASSERT_TRUE(use_face("ＭＳ ゴシック"));
    NamedNode* n = add_layer("l", 100, 40, 0);
    layer_of(n)->x = 5;
    reset_frame_state_all();
    const int32_t w = draw_glyph(sj("あ"), 0xFFFFFF, -1, 1, 0, 24, 24, 0, 1, 0, 10, 4, 0, n);
    EXPECT_EQ(w, 24);  // a full-width character of a fixed-pitch face
    const Layer* w0l = layer_of(w0);
    EXPECT_TRUE(w0l->dirty_valid);
    EXPECT_EQ(w0l->dirty_rect, (LayerRect{5, 0, 5 + 99, 39}));
    // Outside the layer: nothing painted, nothing marked, the advance still
    // measured.
    reset_frame_state_all();
    EXPECT_EQ(draw_glyph(sj("あ"), 0xFFFFFF, -1, 1, 0, 24, 24, 0, 1, 0, 90, 4, 0, n), 24);
    EXPECT_FALSE(layer_of(w0)->dirty_valid);
}

}  // namespace
}  // namespace qz
