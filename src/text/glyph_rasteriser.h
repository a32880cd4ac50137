// The glyph rasteriser: one character at a time, with the current style
// slot's font, into a one-bit square cell (1 bits paper, 0 bits ink), the
// way text was drawn black on white into a one-bit bitmap.
//
// Faces come from the font list and are opened with FreeType; a character
// the face lacks is taken from the fallback Japanese face. The font is made
// so that its cell height (ascender plus descender) equals the requested
// height, and the character is placed with its origin at the left edge and
// its baseline at the font's ascent, as text drawn at (0, 0). Antialiased
// glyphs are made at four times the size and counted down 4 x 4 when they
// are painted. Bold faces come from the family's bold file, else the
// outline is widened.
//
// Each slot keeps a cache key (size, height, requested font height, bold,
// font) and re-creates its sized font only when the key changes. Rendered
// glyphs are kept in a glyph cache shared by all slots, so text in a style
// already used costs no rendering at all.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qz {

// Error numbers of the rasteriser.
inline constexpr int kErrFontCreate = 102040;
inline constexpr int kErrGlyphMemory = 100010;

// A rendered glyph. Rows outside [top, top + rows) are paper.
struct GlyphBitmap {
    int32_t side = 0;    // the cell side: the bitmap is side x side pixels
    int32_t stride = 0;  // bytes per row (side / 8)
    int32_t top = 0;
    int32_t rows = 0;
    const uint8_t* bits = nullptr;
    // Row r, or null when the row is all paper.
    const uint8_t* row(int32_t r) const {
        const int32_t k = r - top;
        return (k >= 0 && k < rows) ? bits + size_t(k) * size_t(stride) : nullptr;
    }
};

struct RasterisedGlyph {
    GlyphBitmap bitmap;
    int32_t advance_width = 0;
    int32_t advance_height = 0;
    // False when the font could not be made: the glyph measures 0 x 0 and
    // is not drawn.
    bool drawable = false;
};

// Renders the first character of `text` (1 or 2 bytes) with the current
// slot's font at `size` (clamped to 0..256), bold when `bold` is 1,
// antialiased when `antialias` is 1; measures its advance by the font's
// pitch class and stores it as the slot's last advance. The bitmap stays
// valid until the next call.
RasterisedGlyph rasterise_glyph(std::string_view text, int32_t size, int32_t height, int32_t bold,
                                int32_t antialias);

// The current slot's last measured advance.
void last_glyph_advance(int32_t& width, int32_t& height);

// Every slot forgets its sized font (the next glyph makes it again).
void reset_glyph_slots();
// Empties the glyph cache.
void clear_glyph_cache();
// Bytes the glyph cache holds, and its limit; the cache is emptied when a
// new glyph would pass the limit.
size_t glyph_cache_bytes();
void set_glyph_cache_limit(size_t bytes);
// Closes every face and FreeType itself (shutdown, tests).
void shutdown_glyph_rasteriser();

}  // namespace qz
