/*
 * Turns the first character of a Shift-JIS string into a bitmap and an advance, using the font of
 * the current text slot. rasterise_glyph remakes the slot's sized font when its key changes, looks
 * the character up in the glyph cache, and on a miss has render pass the FreeType outline to the
 * scan converter. Open faces, sized fonts, slot states and cached glyphs are globals, tied
 * together by face ids that index g_open_faces. The returned bitmap borrows the cache entry's
 * bits, so it holds only until the cache is next cleared, which a later rasterise_glyph may do.
 */
#include "text/glyph_rasteriser.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_SIZES_H

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "base/report.h"
#include "text/font_list.h"
#include "text/scan_converter.h"
#include "text/text_style.h"
#include "text/text_tables.h"

namespace qz {

namespace {

FT_Library g_library = nullptr;
// Remembers a failed start of FreeType, so that it is not tried again for each font until
// shutdown_glyph_rasteriser clears the flag.
bool g_library_failed = false;

// Faces are opened once and stay open: sized fonts belong to them.
struct OpenFace {
    FontFile file;
    FT_Face face = nullptr;
};
// The position here is the face id held by sized fonts and cache keys, so entries are only
// appended until shutdown. A file that failed to open stays with a null face.
std::vector<OpenFace> g_open_faces;

// A face at one requested cell height; hinted for one-bit glyphs, unhinted
// for the 4x glyphs of antialiased text.
struct SizedFace {
    int32_t face_id = -1;
    int32_t requested = 0;
    bool hinted = false;
    FT_Size size = nullptr;
    int32_t baseline = 0;     // pixels from the top of the cell
    FT_Pos embolden = 0;      // 26.6 widening of synthetic bold
    uint64_t last_use = 0;
    // FT_Done_Face frees the sizes of its face, so a SizedFace has to be destroyed before its face
    // is closed.
    ~SizedFace() {
        if (size) FT_Done_Size(size);
    }
};
// Sized fonts kept for reuse; a slot holds its own reference.
constexpr size_t kMaxSizedFaces = 48;
std::vector<std::shared_ptr<SizedFace>> g_sized;
uint64_t g_use_clock = 0;

struct SlotState {
    // Cache key: size, height, requested font height, bold, font index;
    // all -1 before the first glyph.
    int32_t key_size = -1, key_height = -1, key_requested = -1, key_bold = -1, key_font = -1;
    // Null when the font could not be made. The key is recorded all the same, so the attempt is
    // not repeated until the key changes.
    std::shared_ptr<SizedFace> sized;
    bool synthetic_bold = false;
    int32_t last_width = 0, last_height = 0;
};
std::array<SlotState, kTextStyleSlots> g_slot_state;

// Holds what decides the ink. The cell height is left out because it changes only the advance, and
// a real bold file already differs by its face_id.
struct GlyphKey {
    int32_t face_id;
    int32_t requested;
    int32_t side;
    uint32_t code;
    uint8_t hinted;
    uint8_t synthetic_bold;
    bool operator==(const GlyphKey&) const = default;
};
struct GlyphKeyHash {
    size_t operator()(const GlyphKey& k) const {
        uint64_t h = uint64_t(uint32_t(k.face_id)) * 0x9E3779B97F4A7C15ull;
        h ^= (uint64_t(uint32_t(k.requested)) << 32 | uint32_t(k.side)) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
        h ^= (uint64_t(k.code) << 16 | uint64_t(k.hinted) << 8 | k.synthetic_bold) + 0x94D049BB133111EBull +
             (h << 6) + (h >> 2);
        return size_t(h);
    }
};
struct CachedGlyph {
    InkExtent ink;
    int32_t stride = 0;
    // Empty for a blank glyph, which is cached like any other so that it is not rendered again.
    std::vector<uint8_t> bits;  // rows ink.first_row .. ink.last_row
};
std::unordered_map<GlyphKey, CachedGlyph, GlyphKeyHash> g_cache;
size_t g_cache_bytes = 0;
size_t g_cache_limit = size_t(32) << 20;

ScanConverter g_converter;
std::vector<uint8_t> g_scratch;

bool ensure_library() {
    if (g_library) return true;
    if (g_library_failed) return false;
    if (FT_Init_FreeType(&g_library) != 0) {
        g_library = nullptr;
        g_library_failed = true;
        return false;
    }
    return true;
}

// The open face of a file: its id, or -1 when it cannot be opened.
int32_t open_face(const FontFile& file) {
    for (size_t i = 0; i < g_open_faces.size(); ++i)
        if (g_open_faces[i].file == file) return g_open_faces[i].face ? int32_t(i) : -1;
    OpenFace f;
    f.file = file;
    // The tests run in this order so that FreeType is called only with a live library and a path.
    // Fonts with bitmaps only are refused, since render needs outlines; such a face is already
    // open and has to be closed below.
    if (!ensure_library() || file.path.empty() || FT_New_Face(g_library, file.path.c_str(), file.index, &f.face) != 0 ||
        !FT_IS_SCALABLE(f.face)) {
        if (f.face) FT_Done_Face(f.face);
        f.face = nullptr;
    }
    // Failures are stored too, so the search above answers -1 next time without touching the file.
    g_open_faces.push_back(f);
    return f.face ? int32_t(g_open_faces.size() - 1) : -1;
}

// The face at a requested cell height, made or reused; null when FreeType
// cannot size it.
std::shared_ptr<SizedFace> sized_face(int32_t face_id, int32_t requested, bool hinted) {
    for (const auto& s : g_sized)
        if (s->face_id == face_id && s->requested == requested && s->hinted == hinted) {
            s->last_use = ++g_use_clock;
            return s;
        }
    FT_Face face = g_open_faces[size_t(face_id)].face;
    auto s = std::make_shared<SizedFace>();
    s->face_id = face_id;
    s->requested = requested;
    s->hinted = hinted;
    // A requested height of 0, from a size of 0, gives no font. The null size keeps the destructor
    // from freeing something that was never made.
    if (requested <= 0 || FT_New_Size(face, &s->size) != 0) {
        s->size = nullptr;
        return nullptr;
    }
    // FT_Set_Char_Size changes the active size of the face, so without this call it would resize
    // another SizedFace of the same face.
    FT_Activate_Size(s->size);
    // The cell height (ascender plus descender) is the requested height.
    const double cell_units = double(face->ascender) - double(face->descender);
    // The descender is negative, so subtracting it adds its depth. With ascender 900, descender
    // -300, an em of 1000 and 24 requested, units is 1200, ppem is 20, size26 is 1280 and the
    // baseline is 18.
    const double units = cell_units > 0 ? cell_units : double(face->units_per_EM);
    const double ppem = double(requested) * double(face->units_per_EM) / units;
    const FT_F26Dot6 size26 = std::max<FT_F26Dot6>(1, FT_F26Dot6(std::lround(ppem * 64.0)));
    if (FT_Set_Char_Size(face, 0, size26, 72, 72) != 0) return nullptr;
    s->baseline = int32_t(std::lround(double(face->ascender) * ppem / double(face->units_per_EM)));
    // Simulated bold widens the strokes by a 24th of the em, at least one
    // pixel for one-bit glyphs.
    s->embolden = std::max<FT_Pos>(size26 / 24, hinted ? 64 : 1);
    s->last_use = ++g_use_clock;
    // last_use moves only when this function is called, not with each glyph drawn. A font dropped
    // here lives on while a slot still holds it.
    if (g_sized.size() >= kMaxSizedFaces) {
        auto oldest = std::min_element(g_sized.begin(), g_sized.end(),
                                       [](const auto& a, const auto& b) { return a->last_use < b->last_use; });
        g_sized.erase(oldest);
    }
    g_sized.push_back(s);
    return s;
}

// Makes the slot's sized font for its new key. Reports 102040 when the
// font cannot be made.
void make_slot_font(SlotState& st, int32_t font_index, int32_t requested, bool bold, bool hinted) {
    st.sized.reset();
    st.synthetic_bold = false;
    const FontFace* face = font_face_of(font_index);
    int32_t id = -1;
    if (face) {
        // The family's own bold file comes first. If there is none or it does not open, the
        // regular file is used and its strokes are widened in render.
        if (bold && !face->bold.path.empty()) id = open_face(face->bold);
        if (id < 0) {
            id = open_face(face->regular);
            st.synthetic_bold = bold;
        }
    }
    if (id >= 0) st.sized = sized_face(id, requested, hinted);
    if (!st.sized) report_error(kErrFontCreate, true);
}

// Converts 26.6 font units with y upwards into pixels with y downwards from the cell's top: with a
// baseline of 18, a y of 640 (10 pixels) becomes 8.
struct OutlineTarget {
    ScanConverter* sc;
    float baseline;
    float x(const FT_Vector* v) const { return float(v->x) / 64.0f; }
    float y(const FT_Vector* v) const { return baseline - float(v->y) / 64.0f; }
};

// This and the next three callbacks return 0 so that FT_Outline_Decompose carries on; another
// value would stop it.
int outline_move(const FT_Vector* to, void* user) {
    auto* t = static_cast<OutlineTarget*>(user);
    t->sc->move_to(t->x(to), t->y(to));
    return 0;
}
int outline_line(const FT_Vector* to, void* user) {
    auto* t = static_cast<OutlineTarget*>(user);
    t->sc->line_to(t->x(to), t->y(to));
    return 0;
}
int outline_conic(const FT_Vector* c, const FT_Vector* to, void* user) {
    auto* t = static_cast<OutlineTarget*>(user);
    t->sc->conic_to(t->x(c), t->y(c), t->x(to), t->y(to));
    return 0;
}
int outline_cubic(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    auto* t = static_cast<OutlineTarget*>(user);
    t->sc->cubic_to(t->x(c1), t->y(c1), t->x(c2), t->y(c2), t->x(to), t->y(to));
    return 0;
}

// Renders one character into a new cache entry.
CachedGlyph render(const SlotState& st, uint32_t code, int32_t side) {
    CachedGlyph g;
    g.stride = side / 8;
    // Control characters and bytes that name no character leave the cell
    // empty.
    if (code < 0x20 || code == 0x7F) return g;
    const SizedFace* sized = st.sized.get();
    FT_Face face = g_open_faces[size_t(sized->face_id)].face;
    // Several sized fonts can share one FT_Face, so the wanted size is made active before each
    // load.
    FT_Activate_Size(sized->size);
    FT_UInt index = FT_Get_Char_Index(face, code);
    // Keeps the fallback font alive while sized points into it.
    std::shared_ptr<SizedFace> fallback;
    if (index == 0 && code >= 0x80) {
        // A character the face lacks comes from the Japanese face, as text
        // in a Western face still shows its Japanese characters.
        const FontFace* fb = nullptr;
        const int32_t fb_face = fallback_japanese_face();
        if (fb_face >= 0 && size_t(fb_face) < font_faces().size()) fb = &font_faces()[size_t(fb_face)];
        const int32_t id = fb ? open_face(fb->regular) : -1;
        if (id >= 0 && id != sized->face_id) {
            fallback = sized_face(id, sized->requested, sized->hinted);
            if (fallback) {
                FT_Face other = g_open_faces[size_t(id)].face;
                // sized_face does not activate a font that it reuses, so the size is set here.
                FT_Activate_Size(fallback->size);
                const FT_UInt other_index = FT_Get_Char_Index(other, code);
                if (other_index != 0) {
                    face = other;
                    index = other_index;
                    // From here on the baseline, hinting and widening are those of the fallback
                    // font. When no fallback has the character, index stays 0 and the first face's
                    // missing-glyph shape is drawn.
                    sized = fallback.get();
                } else {
                    FT_Activate_Size(st.sized->size);
                }
            }
        }
    }
    // Embedded bitmaps are skipped because only outlines can be converted. One-bit glyphs get
    // hinting made for monochrome output.
    const FT_Int32 flags = FT_LOAD_NO_BITMAP | (sized->hinted ? FT_LOAD_TARGET_MONO : FT_LOAD_NO_HINTING);
    if (FT_Load_Glyph(face, index, flags) != 0 || face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) return g;
    FT_Outline& outline = face->glyph->outline;
    // Only the width grows; a y strength of 0 leaves the height as it was.
    if (st.synthetic_bold) FT_Outline_EmboldenXY(&outline, sized->embolden, 0);

    g_converter.reset();
    OutlineTarget target{&g_converter, float(sized->baseline)};
    static const FT_Outline_Funcs funcs = {outline_move, outline_line, outline_conic, outline_cubic, 0, 0};
    if (FT_Outline_Decompose(&outline, &funcs, &target) != 0) return g;
    const size_t bytes = size_t(side) * size_t(g.stride);
    if (g_scratch.size() < bytes) g_scratch.resize(bytes);
    g.ink = g_converter.fill(g_scratch.data(), side, g.stride, (outline.flags & FT_OUTLINE_EVEN_ODD_FILL) != 0,
                             sized->hinted);
    if (!g.ink.empty()) {
        // Only the rows with ink are kept: with side 32, stride 4 and ink in rows 6 to 25, 80
        // bytes are stored instead of 128.
        const uint8_t* from = g_scratch.data() + size_t(g.ink.first_row) * size_t(g.stride);
        g.bits.assign(from, from + size_t(g.ink.last_row - g.ink.first_row + 1) * size_t(g.stride));
    }
    return g;
}

}  // namespace

RasterisedGlyph rasterise_glyph(std::string_view text, int32_t size, int32_t height, int32_t bold,
                                int32_t antialias) {
    RasterisedGlyph out;
    size = std::clamp(size, 0, kMaxGlyphSize);
    height = std::clamp(height, 0, kMaxGlyphSize);
    const bool smooth = antialias == 1;
    const bool is_bold = bold != 0;
    const int32_t requested = smooth ? 4 * size : size;
    const int32_t side = cell_side(size);
    const int slot_index = current_text_slot();
    const TextStyleSlot& slot = text_style_slot(slot_index);
    SlotState& st = g_slot_state[size_t(slot_index)];

    // The size is compared as well as the requested height, because smooth text of size 6 and
    // one-bit text of size 24 both request 24 but need different hinting.
    if (st.key_size != size || st.key_height != height || st.key_requested != requested ||
        st.key_bold != int32_t(is_bold) || st.key_font != slot.font) {
        st.key_size = size;
        st.key_height = height;
        st.key_requested = requested;
        st.key_bold = int32_t(is_bold);
        st.key_font = slot.font;
        make_slot_font(st, slot.font, requested, is_bold, !smooth);
    }
    // Cleared first, so that last_glyph_advance gives 0 when this call returns early.
    st.last_width = st.last_height = 0;
    const size_t length = glyph_char_length(text);
    if (!st.sized || length == 0) return out;

    // The casts keep bytes of 0x80 and above from turning negative where char is signed.
    const uint32_t code =
        sjis_char_to_unicode(uint8_t(text[0]), length == 2 ? uint8_t(text[1]) : uint8_t(0));
    const GlyphKey key{st.sized->face_id, requested, side, code, uint8_t(!smooth), uint8_t(st.synthetic_bold)};
    auto it = g_cache.find(key);
    if (it == g_cache.end()) {
        CachedGlyph g = render(st, code, side);
        // The extra 64 makes blank glyphs count towards the limit too.
        const size_t cost = g.bits.size() + 64;
        // The whole cache goes at once, before the insertion; g is still a local here and
        // survives. A glyph larger than the limit is stored all the same.
        if (g_cache_bytes + cost > g_cache_limit) clear_glyph_cache();
        g_cache_bytes += cost;
        it = g_cache.emplace(key, std::move(g)).first;
    }
    const CachedGlyph& g = it->second;
    out.drawable = true;
    out.bitmap.side = side;
    out.bitmap.stride = g.stride;
    out.bitmap.top = g.ink.empty() ? 0 : g.ink.first_row;
    out.bitmap.rows = g.ink.empty() ? 0 : g.ink.last_row - g.ink.first_row + 1;
    out.bitmap.bits = g.bits.data();

    // The advance by the pitch class of the slot's font.
    const FontEntry* entry = font_entry(slot.font);
    const int8_t pitch = entry ? entry->pitch_class : 1;
    if (pitch == 0) {
        // In a fixed-pitch font of size 24, a one-byte character advances 12 and a two-byte one
        // 24.
        out.advance_width = length == 1 ? size / 2 : size;
        out.advance_height = height;
    } else if (pitch == 1) {
        const int32_t w = std::max(g.ink.right, 0);
        // Measured from the first ink row to the cell's bottom, 0 for a blank glyph. With side 32
        // and first row 10, h is 22, so a one-bit glyph advances 26, or the height if that is
        // less.
        const int32_t h = side - (g.ink.empty() ? side : g.ink.first_row);
        // Antialiased glyphs are measured at four times the size. One-bit
        // glyphs are measured at their own size with the same spacing, so
        // that both kinds of text take the same room on a line.
        out.advance_width = std::min(size, smooth ? w / 4 + 4 : w + 4);
        out.advance_height = std::min(height, smooth ? h / 4 + 4 : h + 4);
    } else {
        out.advance_width = std::min(size, 4);
        out.advance_height = std::min(height, 4);
    }
    st.last_width = out.advance_width;
    st.last_height = out.advance_height;
    return out;
}

void last_glyph_advance(int32_t& width, int32_t& height) {
    const SlotState& st = g_slot_state[size_t(current_text_slot())];
    width = st.last_width;
    height = st.last_height;
}

void reset_glyph_slots() {
    // The keys return to -1, which no clamped size can equal, so each slot makes its font anew at
    // its next glyph. The sized fonts stay in g_sized for reuse.
    for (SlotState& st : g_slot_state) st = SlotState{};
}

void clear_glyph_cache() {
    g_cache.clear();
    g_cache_bytes = 0;
}

size_t glyph_cache_bytes() { return g_cache_bytes; }

// Takes effect at the next cache miss; nothing is freed here.
void set_glyph_cache_limit(size_t bytes) { g_cache_limit = bytes; }

// Slots and g_sized let go of their sized fonts before the faces close, and the faces close before
// the library. The cache is emptied as well because face ids start again from 0. A later
// rasterise_glyph starts FreeType anew.
void shutdown_glyph_rasteriser() {
    clear_glyph_cache();
    reset_glyph_slots();
    g_sized.clear();
    for (OpenFace& f : g_open_faces)
        if (f.face) FT_Done_Face(f.face);
    g_open_faces.clear();
    if (g_library) FT_Done_FreeType(g_library);
    g_library = nullptr;
    g_library_failed = false;
    g_scratch.clear();
    g_scratch.shrink_to_fit();
}

}  // namespace qz
