// The font list on this machine's fontconfig (the IPA fonts are installed
// by the project's install script), the alias table, the default faces of
// the style slots, and the rasteriser's measures, cache and fallbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "text/glyph_paint.h"
#include "text_fixture.h"

namespace qz {
namespace {

using texttest::sj;
using texttest::TextTest;

using Fonts = TextTest;

TEST_F(Fonts, WindowsNamesResolveToJapaneseFaces) {
    ASSERT_GT(font_count(), 0);
    struct Case {
        const char* name;
        const char* family;
        int8_t pitch;
    } cases[] = {
        {"ＭＳ ゴシック", "IPAGothic", 0},    {"標準ゴシック", "IPAGothic", 0}, {"ＭＳ Ｐゴシック", "IPAPGothic", 1},
        {"ＭＳ 明朝", "IPAMincho", 0},        {"標準明朝", "IPAMincho", 0},     {"ＭＳ Ｐ明朝", "IPAPMincho", 1},
        {"MS UI Gothic", "IPAPGothic", 1},    {"メイリオ", "IPAPGothic", 1},
    };
    for (const Case& c : cases) {
        const int32_t i = find_font_by_name(sj(c.name));
        ASSERT_GE(i, 0) << c.name;
        const FontEntry* e = font_entry(i);
        EXPECT_EQ(e->name, sj(c.name));
        EXPECT_EQ(e->script_flag, 0) << c.name;  // the Japanese entry comes first
        EXPECT_EQ(e->pitch_class, c.pitch) << c.name;
        ASSERT_NE(font_face_of(i), nullptr);
        EXPECT_EQ(font_face_of(i)->family, c.family) << c.name;
        EXPECT_TRUE(font_face_of(i)->japanese);
        // The same face is listed again for the Western script.
        const FontEntry* next = font_entry(i + 1);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->name, e->name);
        EXPECT_EQ(next->script_flag, 1);
    }
    // Romanised and half-width spellings find the same entries without
    // being listed themselves.
    EXPECT_EQ(find_font_by_name("MS Gothic"), find_font_by_name(sj("ＭＳ ゴシック")));
    EXPECT_EQ(find_font_by_name("MS PMincho"), find_font_by_name(sj("ＭＳ Ｐ明朝")));
    EXPECT_EQ(find_font_by_name(sj("MS 明朝")), find_font_by_name(sj("ＭＳ 明朝")));
    for (int32_t i = 0; i < font_count(); ++i) EXPECT_NE(font_entry(i)->name, "MS Gothic");
    // Installed families are found by any of their names.
    EXPECT_GE(find_font_by_name("IPAGothic"), 0);
    EXPECT_EQ(find_font_by_name("IPAGothic"), find_font_by_name(sj("IPAゴシック")));
    EXPECT_EQ(find_font_by_name("No Such Face"), -1);
    EXPECT_EQ(find_font_by_name(sj("ＭＳ　ゴシック")), -1);  // a full-width space is another name
}

TEST_F(Fonts, ListIsSortedAndStable) {
    for (int32_t i = 1; i < font_count(); ++i) {
        const FontEntry* a = font_entry(i - 1);
        const FontEntry* b = font_entry(i);
        EXPECT_TRUE(a->name < b->name || (a->name == b->name && a->script_flag < b->script_flag)) << i;
    }
    std::vector<std::string> before;
    for (int32_t i = 0; i < font_count(); ++i) before.push_back(font_entry(i)->name);
    build_font_list();
    std::vector<std::string> after;
    for (int32_t i = 0; i < font_count(); ++i) after.push_back(font_entry(i)->name);
    EXPECT_EQ(before, after);
    EXPECT_NE(font_alias_rules().find("<family>ＭＳ ゴシック</family><accept><family>IPAGothic</family>"),
              std::string::npos);
}

TEST_F(Fonts, SlotsStartOnTheFirstDefaultFace) {
    const int32_t gothic = find_font_by_name(sj("ＭＳ ゴシック"));
    for (int s = 0; s < kTextStyleSlots; ++s) {
        EXPECT_EQ(text_style_slot(s).font, gothic) << s;
        const TextLook& l = text_style_slot(s).look;
        EXPECT_EQ(l.size, 20);
        EXPECT_EQ(l.height, 20);
        EXPECT_EQ(l.colour1, 0xFFFFFF);
        EXPECT_EQ(l.colour2, 0xFFFFFF);
        EXPECT_EQ(l.gradient, 1);
        EXPECT_EQ(l.direction, 0);
        EXPECT_EQ(l.antialias, 1);
        EXPECT_EQ(l.blend, 0);
        EXPECT_EQ(l.bold, 0);
    }
    EXPECT_EQ(current_text_slot(), 0);
}

TEST_F(Fonts, NoDefaultFaceKeepsEntryZero) {
    // A machine with only a Western face: no default face is found.
    FontFace western;
    western.family = "Western";
    western.western = true;
    FontEntry e;
    e.name = "Western";
    e.face = 0;
    set_font_list({western}, {e, e});
    reset_text_styles();
    for (int s = 0; s < kTextStyleSlots; ++s) EXPECT_EQ(text_style_slot(s).font, 0);
    EXPECT_EQ(fallback_japanese_face(), -1);
    // Its file cannot be opened: the font cannot be made (102040, once per
    // key), and the glyph measures 0 x 0.
    const RasterisedGlyph g = rasterise_glyph("A", 20, 20, 0, 1);
    EXPECT_FALSE(g.drawable);
    EXPECT_EQ(g.advance_width, 0);
    EXPECT_EQ(g.advance_height, 0);
    rasterise_glyph("B", 20, 20, 0, 1);
    EXPECT_EQ(reports(), std::vector<int>{kErrFontCreate});
    build_font_list();
}

// Ink pixels of a character drawn alone, by rows.
std::vector<std::string> ink_of(const std::string& ch, int size, int antialias, int bold = 0) {
    const RasterisedGlyph g = rasterise_glyph(ch, size, size, bold, antialias);
    std::vector<std::string> rows;
    for (int r = 0; r < g.bitmap.side; ++r) {
        const uint8_t* row = g.bitmap.row(r);
        std::string s;
        for (int c = 0; c < g.bitmap.side; ++c) s += (row && !((row[c / 8] >> (7 - c % 8)) & 1)) ? '#' : '.';
        rows.push_back(s);
    }
    return rows;
}

int ink_count(const std::vector<std::string>& rows) {
    int n = 0;
    for (const std::string& r : rows) n += int(std::count(r.begin(), r.end(), '#'));
    return n;
}

TEST_F(Fonts, WindowsFacesDrawJapaneseGlyphs) {
    // Different characters give different shapes (a missing glyph would be
    // the same box for both), and the Mincho alias is another face than
    // the Gothic one.
    ASSERT_TRUE(use_face("ＭＳ ゴシック"));
    const auto a = ink_of(sj("あ"), 24, 1), i = ink_of(sj("い"), 24, 1);
    EXPECT_GT(ink_count(a), 200);
    EXPECT_NE(a, i);
    ASSERT_TRUE(use_face("ＭＳ 明朝"));
    EXPECT_NE(ink_of(sj("あ"), 24, 1), a);
    // A Western face takes the Japanese characters it lacks from the
    // default Japanese face.
    ASSERT_TRUE(use_face("DejaVu Sans"));
    EXPECT_EQ(ink_of(sj("あ"), 24, 1), a);
    // ... but keeps its own Latin letters.
    const auto latin = ink_of("A", 24, 1);
    ASSERT_TRUE(use_face("ＭＳ ゴシック"));
    EXPECT_NE(ink_of("A", 24, 1), latin);
}

TEST_F(Fonts, GlyphSitsOnTheBaselineInItsCell) {
    // "あ" at 24 is drawn at 96 pixels (4x) into a 160-pixel cell: its ink
    // lies inside the em box below the top and left of the cell.
    ASSERT_TRUE(use_face("ＭＳ ゴシック"));
    const RasterisedGlyph g = rasterise_glyph(sj("あ"), 24, 24, 0, 1);
    ASSERT_TRUE(g.drawable);
    EXPECT_EQ(g.bitmap.side, 160);
    EXPECT_GE(g.bitmap.top, 2);
    EXPECT_LE(g.bitmap.top + g.bitmap.rows, 96);
    // "_" reaches below "a"; "^" stays above it.
    const auto under = ink_of("_", 24, 0), caret = ink_of("^", 24, 0), a = ink_of("a", 24, 0);
    auto last_row = [](const std::vector<std::string>& rows) {
        int last = -1;
        for (size_t r = 0; r < rows.size(); ++r)
            if (rows[r].find('#') != std::string::npos) last = int(r);
        return last;
    };
    EXPECT_GT(last_row(under), last_row(a));
    EXPECT_LT(last_row(caret), last_row(a));
    EXPECT_LT(last_row(under), 24);
}

TEST_F(Fonts, AdvanceByPitchClass) {
    // Fixed pitch: half the size for one byte, the size for two.
    ASSERT_TRUE(use_face("ＭＳ ゴシック"));
    for (int aa : {0, 1}) {
        RasterisedGlyph g = rasterise_glyph("W", 30, 36, 0, aa);
        EXPECT_EQ(g.advance_width, 15);
        EXPECT_EQ(g.advance_height, 36);
        g = rasterise_glyph(sj("漢"), 30, 36, 0, aa);
        EXPECT_EQ(g.advance_width, 30);
        int w = 0, h = 0;
        last_glyph_advance(w, h);
        EXPECT_EQ(w, 30);
        EXPECT_EQ(h, 36);
    }
    // Variable pitch: the ink's right edge plus the spacing, at most the
    // size; "i" is narrower than "W".
    ASSERT_TRUE(use_face("ＭＳ Ｐゴシック"));
    const RasterisedGlyph wide = rasterise_glyph("W", 40, 40, 0, 1);
    const RasterisedGlyph thin = rasterise_glyph("i", 40, 40, 0, 1);
    EXPECT_LT(thin.advance_width, wide.advance_width);
    EXPECT_LE(wide.advance_width, 40);
    int right = -1;
    for (int r = 0; r < thin.bitmap.side; ++r)
        if (const uint8_t* row = thin.bitmap.row(r))
            for (int c = 0; c < thin.bitmap.side; ++c)
                if (!((row[c / 8] >> (7 - c % 8)) & 1)) right = std::max(right, c);
    EXPECT_EQ(thin.advance_width, right / 4 + 4);
    EXPECT_EQ(rasterise_glyph(" ", 40, 40, 0, 1).advance_width, 4);  // no ink
    // A one-bit glyph is measured at its own size with the same spacing.
    const RasterisedGlyph thin1 = rasterise_glyph("i", 40, 40, 0, 0);
    EXPECT_NEAR(thin1.advance_width, thin.advance_width, 2);
    // Sizes beyond the table draw at 256.
    EXPECT_EQ(rasterise_glyph(sj("あ"), 300, 300, 0, 0).bitmap.side, cell_side(256));
}

TEST_F(Fonts, BoldWidensAndCacheKeepsGlyphs) {
    ASSERT_TRUE(use_face("ＭＳ ゴシック"));
    EXPECT_GT(ink_count(ink_of(sj("永"), 24, 1, 1)), ink_count(ink_of(sj("永"), 24, 1, 0)) * 11 / 10);
    EXPECT_GT(ink_count(ink_of(sj("永"), 20, 0, 1)), ink_count(ink_of(sj("永"), 20, 0, 0)));
    clear_glyph_cache();
    EXPECT_EQ(glyph_cache_bytes(), 0u);
    rasterise_glyph(sj("永"), 24, 24, 0, 1);
    const size_t one = glyph_cache_bytes();
    EXPECT_GT(one, 0u);
    rasterise_glyph(sj("永"), 24, 24, 0, 1);  // again: from the cache
    EXPECT_EQ(glyph_cache_bytes(), one);
    rasterise_glyph(sj("永"), 24, 30, 0, 1);  // another height: the same rendering
    EXPECT_EQ(glyph_cache_bytes(), one);
    rasterise_glyph(sj("永"), 24, 24, 0, 0);  // one-bit: rendered anew
    EXPECT_GT(glyph_cache_bytes(), one);
    // Past its limit the cache starts again rather than grow.
    set_glyph_cache_limit(one + 10);
    rasterise_glyph(sj("水"), 24, 24, 0, 1);
    EXPECT_LE(glyph_cache_bytes(), one + 10);
    set_glyph_cache_limit(size_t(32) << 20);
}

TEST_F(Fonts, DrawTextStringFollowsTheDirection) {
    // Three fixed-pitch full-width characters at size 20 from (100, 100):
    // the ink of each lies in its own cell along the writing direction.
    ASSERT_TRUE(use_face("ＭＳ ゴシック"));
    TextLook& look = current_style_slot().look;
    look.blend = 1;
    look.antialias = 0;
    const std::string text = sj("口口\n口");
    struct Case {
        int direction;
        int cells[3][2];  // top-left corners of the painted boxes
    } cases[] = {
        {0, {{100, 100}, {120, 100}, {100, 120}}},
        {1, {{100, 100}, {100, 120}, {80, 100}}},
        {2, {{100, 100}, {80, 100}, {100, 80}}},
        {3, {{100, 100}, {100, 80}, {120, 100}}},
    };
    for (const Case& c : cases) {
        look.direction = uint8_t(c.direction);
        NamedNode* n = add_layer("s" + std::to_string(c.direction), 240, 240, 0);
        EXPECT_EQ(draw_text_string(n, text, 100, 100, 0), 3);
        for (const auto& cell : c.cells) {
            int ink = 0;
            for (int y = cell[1]; y < cell[1] + 20; ++y)
                for (int x = cell[0]; x < cell[0] + 20; ++x) ink += pixel(n, x, y) != 0;
            EXPECT_GT(ink, 40) << c.direction << " at " << cell[0] << "," << cell[1];
        }
    }
}

}  // namespace
}  // namespace qz
