// The fixed tables: cell sides, nibble ink counts, the coverage ramp, the
// corner colours of the gradient modes and the CP932 character map; and
// the one-bit scan converter on shapes whose pixels are known.
#include <gtest/gtest.h>

#include <vector>

#include "base/sjis.h"
#include "text/scan_converter.h"
#include "text/text_tables.h"

namespace qz {
namespace {

TEST(TextTables, CellSideAndInkTables) {
    EXPECT_EQ(cell_side(0), 64);
    EXPECT_EQ(cell_side(7), 64);
    EXPECT_EQ(cell_side(8), 96);
    EXPECT_EQ(cell_side(24), 160);
    EXPECT_EQ(cell_side(256), 64 + 32 * 32);
    for (int s = 0; s <= 256; ++s) {
        EXPECT_EQ(cell_side(s) % 32, 0);
        EXPECT_GT(cell_side(s), 4 * s);
    }
    // Outside 0..256 the table's ends are used.
    EXPECT_EQ(cell_side(300), cell_side(256));
    EXPECT_EQ(cell_side(-5), cell_side(0));

    const auto& ink = nibble_ink_table();
    EXPECT_EQ(ink[0xFF], 0);           // all paper
    EXPECT_EQ(ink[0x00], 4 * 256 + 4); // all ink
    EXPECT_EQ(ink[0x0F], 4 * 256 + 0); // left four ink
    EXPECT_EQ(ink[0xA5], 2 * 256 + 2); // 1010 0101
    EXPECT_EQ(ink[0x7E], 1 * 256 + 1); // 0111 1110

    const auto& alpha = coverage_alpha_table();
    EXPECT_EQ(alpha[0], 0);
    EXPECT_EQ(alpha[1], 18);
    EXPECT_EQ(alpha[14], 252);
    EXPECT_EQ(alpha[15], 255);
    EXPECT_EQ(alpha[16], 255);
    EXPECT_EQ(alpha[31], 255);
}

TEST(TextTables, CornerColoursOfEveryMode) {
    const int32_t c1 = 0x102030, c2 = 0x706050;
    const uint32_t m = 0x404040;  // per channel c1 + (c2 - c1) / 2
    struct Row {
        int mode;
        uint32_t tl, tr, bl, br;
    } rows[] = {
        {0, 0x102030, 0x102030, 0x102030, 0x102030}, {1, 0x102030, 0x102030, 0x706050, 0x706050},
        {2, 0x706050, 0x706050, 0x102030, 0x102030}, {3, 0x102030, 0x706050, 0x102030, 0x706050},
        {4, 0x706050, 0x102030, 0x706050, 0x102030}, {5, 0x102030, m, m, 0x706050},
        {6, m, 0x102030, 0x706050, m},               {7, 0x706050, m, m, 0x102030},
        {8, m, 0x706050, 0x102030, m},
    };
    for (const Row& r : rows) {
        const CornerColours c = corner_colours(c1, c2, r.mode, 0);
        EXPECT_EQ(c.top_left, r.tl) << r.mode;
        EXPECT_EQ(c.top_right, r.tr) << r.mode;
        EXPECT_EQ(c.bottom_left, r.bl) << r.mode;
        EXPECT_EQ(c.bottom_right, r.br) << r.mode;
    }
    // The middle colour truncates toward zero when c2 is the darker one.
    EXPECT_EQ(corner_colours(0x000003, 0x000000, 5, 0).top_right, 0x000002u);
    // Colour 2 of -1 is colour 1.
    const CornerColours same = corner_colours(0x123456, -1, 1, 0);
    EXPECT_EQ(same.bottom_left, 0x123456u);
    // Turned directions replace the mode: mode 5 in direction 1 is mode 8.
    const CornerColours turned = corner_colours(c1, c2, 5, 1), plain = corner_colours(c1, c2, 8, 0);
    EXPECT_EQ(turned.top_left, plain.top_left);
    EXPECT_EQ(turned.top_right, plain.top_right);
    EXPECT_EQ(turned.bottom_left, plain.bottom_left);
    EXPECT_EQ(turned.bottom_right, plain.bottom_right);
    const int turned_modes[3][8] = {{3, 4, 2, 1, 8, 5, 6, 7}, {2, 1, 4, 3, 7, 8, 5, 6}, {4, 3, 1, 2, 6, 7, 8, 5}};
    for (int d = 1; d <= 3; ++d)
        for (int mode = 1; mode <= 8; ++mode) {
            const CornerColours a = corner_colours(c1, c2, mode, d);
            const CornerColours b = corner_colours(c1, c2, turned_modes[d - 1][mode - 1], 0);
            EXPECT_EQ(a.top_left, b.top_left) << d << " " << mode;
            EXPECT_EQ(a.bottom_right, b.bottom_right) << d << " " << mode;
        }
    // Modes above 8 paint like 0; mode 0 stays 0 when turned.
    EXPECT_EQ(corner_colours(c1, c2, 9, 0).bottom_right, uint32_t(c1));
    EXPECT_EQ(corner_colours(c1, c2, 0, 2).bottom_right, uint32_t(c1));
}

TEST(TextTables, Cp932CharacterMap) {
    const std::string a = utf8_to_cp932("あ"), kan = utf8_to_cp932("漢"), nec = utf8_to_cp932("①");
    EXPECT_EQ(sjis_char_to_unicode(uint8_t(a[0]), uint8_t(a[1])), 0x3042u);
    EXPECT_EQ(sjis_char_to_unicode(uint8_t(kan[0]), uint8_t(kan[1])), 0x6F22u);
    EXPECT_EQ(sjis_char_to_unicode(uint8_t(nec[0]), uint8_t(nec[1])), 0x2460u);
    EXPECT_EQ(sjis_char_to_unicode('A', 0), 0x41u);
    EXPECT_EQ(sjis_char_to_unicode(0x5C, 0), 0x5Cu);    // CP932, not the yen of Shift_JIS
    EXPECT_EQ(sjis_char_to_unicode(0xB1, 0), 0xFF71u);  // half-width katakana
    EXPECT_EQ(sjis_char_to_unicode(0x81, 0x7F), 0u);    // no character
    EXPECT_EQ(glyph_char_length(a), 2u);
    EXPECT_EQ(glyph_char_length(std::string_view(a.data(), 1)), 1u);  // a lead byte at the end
}

// Rows of a small bitmap as text, '#' ink and '.' paper.
std::vector<std::string> picture(const std::vector<uint8_t>& bits, int side, int stride) {
    std::vector<std::string> rows;
    for (int r = 0; r < side; ++r) {
        std::string s;
        for (int c = 0; c < side; ++c) s += ((bits[size_t(r * stride + c / 8)] >> (7 - c % 8)) & 1) ? '.' : '#';
        rows.push_back(s);
    }
    return rows;
}

TEST(ScanConverter, PixelsWhoseCentreIsInside) {
    ScanConverter sc;
    const int side = 8, stride = 1;
    std::vector<uint8_t> bits(size_t(side * stride), 0xFF);
    // A rectangle from (1.4, 1.5) to (4.6, 3.5): centres x 1.5..4.5 and
    // y 1.5, 2.5 lie inside; y 3.5 is the open bottom edge.
    sc.move_to(1.4f, 1.5f);
    sc.line_to(4.6f, 1.5f);
    sc.line_to(4.6f, 3.5f);
    sc.line_to(1.4f, 3.5f);
    const InkExtent ink = sc.fill(bits.data(), side, stride, false, false);
    const std::vector<std::string> want = {"........", ".####...", ".####...", "........",
                                           "........", "........", "........", "........"};
    EXPECT_EQ(picture(bits, side, stride), want);
    EXPECT_EQ(ink.first_row, 1);
    EXPECT_EQ(ink.last_row, 2);
    EXPECT_EQ(ink.right, 4);
}

TEST(ScanConverter, WindingRulesAndDropout) {
    const int side = 8, stride = 1;
    auto square = [](ScanConverter& sc, float x0, float y0, float x1, float y1, bool clockwise) {
        sc.move_to(x0, y0);
        if (clockwise) {
            sc.line_to(x1, y0);
            sc.line_to(x1, y1);
            sc.line_to(x0, y1);
        } else {
            sc.line_to(x0, y1);
            sc.line_to(x1, y1);
            sc.line_to(x1, y0);
        }
        sc.close();
    };
    // Two overlapping squares turning the same way: the overlap is inside
    // by non-zero winding and outside by even-odd.
    ScanConverter sc;
    std::vector<uint8_t> bits(size_t(side * stride), 0xFF);
    square(sc, 0, 0, 4, 1, true);
    square(sc, 2, 0, 6, 1, true);
    sc.fill(bits.data(), side, stride, false, false);
    EXPECT_EQ(picture(bits, side, stride)[0], "######..");
    sc.reset();
    square(sc, 0, 0, 4, 1, true);
    square(sc, 2, 0, 6, 1, true);
    sc.fill(bits.data(), side, stride, true, false);
    EXPECT_EQ(picture(bits, side, stride)[0], "##..##..");
    // A counter-turning inner square cuts a hole under non-zero winding.
    sc.reset();
    square(sc, 0, 0, 6, 1, true);
    square(sc, 2, 0, 4, 1, false);
    sc.fill(bits.data(), side, stride, false, false);
    EXPECT_EQ(picture(bits, side, stride)[0], "##..##..");

    // A stroke 0.3 pixels wide between two centres: nothing without dropout
    // handling, the nearest pixel with it.
    sc.reset();
    square(sc, 2.6f, 0, 2.9f, 2, true);
    sc.fill(bits.data(), side, stride, false, false);
    EXPECT_EQ(picture(bits, side, stride)[0], "........");
    sc.reset();
    square(sc, 2.6f, 0, 2.9f, 2, true);
    const InkExtent ink = sc.fill(bits.data(), side, stride, false, true);
    EXPECT_EQ(picture(bits, side, stride)[0], "..#.....");
    EXPECT_EQ(ink.right, 2);

    // Parts outside the bitmap are cut off; nothing inside leaves it empty.
    sc.reset();
    square(sc, -3, -3, 20, 20, true);
    const InkExtent all = sc.fill(bits.data(), side, stride, false, false);
    EXPECT_EQ(all.first_row, 0);
    EXPECT_EQ(all.last_row, side - 1);
    EXPECT_EQ(all.right, side - 1);
    sc.reset();
    square(sc, 10, 10, 12, 12, true);
    EXPECT_TRUE(sc.fill(bits.data(), side, stride, false, false).empty());
}

TEST(ScanConverter, CurvesStayWithinTheirHull) {
    // A filled half disc from a quadratic curve: symmetric, and no ink
    // outside the control polygon.
    const int side = 32, stride = 4;
    std::vector<uint8_t> bits(size_t(side * stride), 0xFF);
    ScanConverter sc;
    sc.move_to(4, 28);
    sc.conic_to(16, -20, 28, 28);
    sc.close();
    sc.fill(bits.data(), side, stride, false, false);
    const std::vector<std::string> p = picture(bits, side, stride);
    for (int r = 0; r < side; ++r) {
        const std::string& row = p[size_t(r)];
        EXPECT_EQ(row, std::string(row.rbegin(), row.rend())) << r;  // mirror image about x = 16
        EXPECT_EQ(row.find('#', 0) == std::string::npos || row.find('#') >= 4, true) << r;
    }
    EXPECT_EQ(p[27][16], '#');
    EXPECT_EQ(p[5][16], '#');   // the top lies at y = 4
    EXPECT_EQ(p[3][16], '.');
}

}  // namespace
}  // namespace qz
