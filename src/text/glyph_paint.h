// Painting rasterised glyphs into layers: solid or four-corner gradient
// colours, four writing directions, one-bit or 4 x 4 antialiased glyphs,
// replacing the cell's pixels or compositing over them, and the offsets
// that draw outlines and shadows.
//
// The cell is `size` columns by `height` rows; turned by a quarter (writing
// directions 1 and 3) it covers `height` columns by `size` rows of the
// layer. A glyph whose cell does not lie entirely inside the layer is not
// drawn at all.
#pragma once
#include <cstdint>
#include <string_view>

#include "text/glyph_rasteriser.h"
#include "text/text_tables.h"

namespace qz {

struct Layer;
struct NamedNode;

// Paints one rasterised glyph into the layer's pixels with its cell's top
// left corner at (x, y). `antialias` and `blend` as in the style slots.
// Returns false when nothing was painted (outside, no surface, a size or
// height that maps no rows).
bool paint_glyph(Layer& layer, const GlyphBitmap& glyph, int64_t x, int64_t y, int32_t size, int32_t height,
                 int32_t direction, const CornerColours& corners, bool antialias, int32_t blend);

// Rasterises the first character of `text` with the current slot's font
// and paints it into the layer of `node` at (x, y): once with offset 0,
// nine times around (x, y) with 1..10 (an outline of that width), three
// times towards the lower right with 11 and above (a shadow of offset - 10).
// Marks the layer changed when something was painted. Returns the advance
// width.
int32_t draw_glyph(std::string_view text, int32_t colour1, int32_t colour2, int32_t gradient, int32_t direction,
                   int32_t size, int32_t height, int32_t bold, int32_t antialias, int32_t offset, int64_t x,
                   int64_t y, int32_t blend, NamedNode* node);

// Draws a whole string into the layer of `node` with the current slot's
// style, one character at a time from (x, y), each one `offset` as in
// draw_glyph. Characters follow the writing direction: to the right, down,
// to the left and up for directions 0..3; a line feed starts a new line one
// cell height further (to the left for direction 1, up for 2, to the right
// for 3). Returns the number of characters drawn.
int32_t draw_text_string(NamedNode* node, std::string_view text, int64_t x, int64_t y, int32_t offset);

}  // namespace qz
