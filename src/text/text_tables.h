// Fixed tables of the text renderer, computed once: the cell side of each
// glyph size, the nibble ink counts and the coverage-to-alpha ramp of the
// 4 x 4 supersampled glyphs, the corner colours of the gradient modes, and
// the map from Shift-JIS characters to Unicode that the font engine needs.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

#include "base/sjis.h"

namespace qz {

// Sizes and heights the style slots describe: 0..256 pixels.
inline constexpr int32_t kMaxGlyphSize = 256;

// Side of the square one-bit cell a glyph of `size` is rendered into:
// 64 + 32 * floor(size / 8), a multiple of 32 and larger than 4 * size.
// Sizes outside 0..256 are brought into that range first.
inline constexpr int32_t cell_side(int32_t size) {
    if (size < 0) size = 0;
    if (size > kMaxGlyphSize) size = kMaxGlyphSize;
    return 64 + 32 * (size / 8);
}

// For every byte of a one-bit row (0 bits are ink): the number of 0 bits
// among bits 7..4 times 256, plus the number of 0 bits among bits 3..0.
// Adding four rows' entries counts the ink of two 4 x 4 blocks at once.
const std::array<uint16_t, 256>& nibble_ink_table();

// Alpha of a 4 x 4 block with `count` ink pixels (0..31): min(18 * count, 255).
const std::array<uint8_t, 32>& coverage_alpha_table();

// The four corner colours of a glyph cell (0xRRGGBB each).
struct CornerColours {
    uint32_t top_left = 0, top_right = 0, bottom_left = 0, bottom_right = 0;
};

// Corner colours of gradient `mode` for writing direction `direction`.
// Colour 2 of -1 means colour 1. Directions 1-3 first replace the mode so
// that the gradient keeps its orientation on the screen after the cell is
// turned; modes above 8 and directions above 3 paint like 0.
CornerColours corner_colours(int32_t colour1, int32_t colour2, int32_t mode, int32_t direction);

// Unicode code point of a Shift-JIS character (one byte, or a lead byte and
// its trail byte), by the CP932 table; 0 when the bytes name no character.
uint32_t sjis_char_to_unicode(uint8_t first, uint8_t second);

// The character at the start of `text`: 1 or 2 bytes by the lead-byte
// table (a lead byte at the very end counts as one byte).
inline size_t glyph_char_length(std::string_view text) {
    if (text.empty()) return 0;
    return (is_sjis_lead(text[0]) && text.size() >= 2) ? 2 : 1;
}

}  // namespace qz
