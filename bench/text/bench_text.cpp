// Text drawing speed.
//
// 1. A page of 400 Japanese characters (prose: kana, kanji and punctuation,
//    147 different characters) drawn into a 1280 x 720 layer at
//    sizes 20, 24 and 48, antialiased and one-bit, cold (the glyph cache
//    emptied before each page, so every different character is rendered
//    once) and warm (every glyph already cached), in the default message
//    style (a gradient, replacing the cells) and, at size 24, composited
//    over the page. One iteration is one page; the counter
//    "chars_per_second" is characters drawn per second. Goal: 400
//    characters at size 24 antialiased in 2 ms or less, cold.
// 2. The worst case for the cache: 400 different kanji, cold.
// 3. FreeType's own monochrome renderer making the same 4x glyphs of the
//    page (load and render only, nothing drawn), for comparison with our
//    outline scan converter.
#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <string>
#include <vector>

#include "base/named_tree.h"
#include "base/sjis.h"
#include "graphics/layer.h"
#include "text/font_list.h"
#include "text/glyph_paint.h"
#include "text/glyph_rasteriser.h"
#include "text/text_style.h"
#include "text/text_tables.h"

using namespace qz;

namespace {

// Four hundred characters of ordinary prose.
const char* kProse =
    "春の朝、駅へ向かう道はまだ静かだった。角の店では、おばあさんが花に水をやりながら、"
    "通りかかる人に小さく会釈をしている。私はいつもより少し早く家を出たので、川沿いの遠回りの"
    "道を選んだ。水面には白い雲が映り、風が吹くたびに形を変えて流れていく。橋の上で立ち止まると、"
    "遠くから電車の音が聞こえてきた。今日は大切な約束がある。十年前に別れた友人と、あの喫茶店で"
    "会うことになっているのだ。手紙が届いたのは先週の金曜日だった。懐かしい字で、たった三行、"
    "「元気ですか。話したいことがあります。土曜の十時に、いつもの場所で。」と書かれていた。"
    "あの頃の私たちは、毎日のように同じ席に座り、将来の夢について語り合った。彼は絵を描く人に"
    "なりたいと言い、私は本を書きたいと言った。けれども、卒業してからは連絡も途切れ、お互いに"
    "違う町で暮らすようになった。今の私は小さな会社で働いていて、夢のことはほとんど忘れていた。"
    "喫茶店の扉を開けると、懐かしいコーヒーの香りがした。窓際の席に、見覚えのある背中が見える。";

std::string page_text() {
    const std::string all = utf8_to_cp932(kProse);
    // The first 400 characters.
    std::string out;
    int n = 0;
    for (size_t i = 0; i < all.size() && n < 400; ++n) {
        const size_t len = sjis_char_length(all, i);
        out.append(all, i, len);
        i += len;
    }
    return out;
}

std::string distinct_kanji() {
    std::string out;
    int n = 0;
    // Level-1 kanji rows of Shift-JIS, one after another.
    for (int lead = 0x88; lead <= 0x9F && n < 400; ++lead)
        for (int trail = 0x9F; trail <= 0xFC && n < 400; ++trail) {
            if (sjis_char_to_unicode(uint8_t(lead), uint8_t(trail)) == 0) continue;
            out.push_back(char(lead));
            out.push_back(char(trail));
            ++n;
        }
    return out;
}

struct Scene {
    NamedNode* layer = nullptr;
    Scene() {
        static bool fonts = [] {
            build_font_list();
            reset_text_styles();
            return true;
        }();
        (void)fonts;
        create_layer_tree(1280, 720);
        Layer* l = create_layer("W0/page", 1);
        allocate_surface(*l, 1280, 720);
        layer = find_node(layer_root(), "W0/page", kFindLeaf);
    }
    ~Scene() { destroy_layer_tree(); }
};

// Draws the text as lines across the layer in the default message style (a
// top-to-bottom gradient, replacing the cells) or composited over what is
// there; returns the characters drawn.
int draw_page(NamedNode* layer, const std::string& text, int size, int antialias, int blend) {
    int x = 0, y = 0, n = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t len = sjis_char_length(text, i);
        if (x + size > 1280) {
            x = 0;
            y += size;
            if (y + size > 720) y = 0;
        }
        x += draw_glyph(std::string_view(text).substr(i, len), 0xFFFFFF, 0xC0C0FF, 1, 0, size, size, 0, antialias,
                        0, x, y, blend, layer);
        ++n;
        i += len;
    }
    return n;
}

void run_page(benchmark::State& state, const std::string& text) {
    Scene scene;
    const int size = int(state.range(0));
    const int antialias = int(state.range(1));
    const bool cold = state.range(2) != 0;
    const int blend = state.range(3) != 0 ? 1 : 0;
    select_text_slot(0);
    text_style_slot(0).font = find_font_by_name(utf8_to_cp932("ＭＳ ゴシック"));
    draw_page(scene.layer, text, size, antialias, blend);  // opens the face, warms the cache
    int64_t chars = 0;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            clear_glyph_cache();
            state.ResumeTiming();
        }
        chars += draw_page(scene.layer, text, size, antialias, blend);
    }
    state.counters["chars_per_second"] = benchmark::Counter(double(chars), benchmark::Counter::kIsRate);
    state.SetLabel(std::string(antialias ? "antialiased" : "one-bit") + (cold ? ", cold" : ", warm") +
                   (blend ? ", composited" : ""));
}

void BM_Page(benchmark::State& state) { run_page(state, page_text()); }
void BM_DistinctKanji(benchmark::State& state) { run_page(state, distinct_kanji()); }

void BM_FreeTypeMono4x(benchmark::State& state) {
    const int size = int(state.range(0));
    const std::string text = page_text();
    std::vector<uint32_t> codes;
    for (size_t i = 0; i < text.size();) {
        const size_t len = sjis_char_length(text, i);
        codes.push_back(sjis_char_to_unicode(uint8_t(text[i]), len == 2 ? uint8_t(text[i + 1]) : 0));
        i += len;
    }
    build_font_list();
    const FontFace* face = font_face_of(find_font_by_name(utf8_to_cp932("ＭＳ ゴシック")));
    FT_Library lib;
    FT_Init_FreeType(&lib);
    FT_Face f;
    if (!face || FT_New_Face(lib, face->regular.path.c_str(), face->regular.index, &f) != 0) {
        state.SkipWithError("no face");
        return;
    }
    FT_Set_Pixel_Sizes(f, 0, FT_UInt(4 * size));
    int64_t chars = 0;
    for (auto _ : state) {
        for (uint32_t c : codes) {
            FT_Load_Char(f, c, FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING | FT_LOAD_TARGET_MONO);
            FT_Render_Glyph(f->glyph, FT_RENDER_MODE_MONO);
            benchmark::DoNotOptimize(f->glyph->bitmap.buffer);
        }
        chars += int64_t(codes.size());
    }
    state.counters["chars_per_second"] = benchmark::Counter(double(chars), benchmark::Counter::kIsRate);
    FT_Done_Face(f);
    FT_Done_FreeType(lib);
}

}  // namespace

BENCHMARK(BM_Page)
    ->ArgNames({"size", "aa", "cold", "blend"})
    ->ArgsProduct({{20, 24, 48}, {1, 0}, {1, 0}, {0}})
    ->Args({24, 1, 1, 1})
    ->Args({24, 1, 0, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DistinctKanji)->ArgNames({"size", "aa", "cold", "blend"})->Args({24, 1, 1, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreeTypeMono4x)->ArgNames({"size"})->Arg(24)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
