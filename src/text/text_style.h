// The eight text-style slots and the current slot. Slot 0 is the style of
// message text; its fields are mirrored in the message record. A command
// may select another slot for its own drawing; the slot goes back to 0 when
// the command ends.
#pragma once
#include <array>
#include <cstdint>
#include <optional>

namespace qz {

inline constexpr int kTextStyleSlots = 8;

// How characters look: the fields a slot and the message record share.
struct TextLook {
    int32_t size = 20;           // glyph size in pixels: font height and cell width (0..256)
    int32_t height = 20;         // cell height (0..256); the glyph is stretched from size to height
    int32_t bold = 0;            // 1 = weight 700
    int32_t colour1 = 0xFFFFFF;  // 0xRRGGBB
    int32_t colour2 = 0xFFFFFF;  // second gradient colour; -1 = colour 1
    uint8_t gradient = 1;        // gradient mode 0..8
    uint8_t direction = 0;       // writing direction 0..3 (4..8 draw like 0)
    uint8_t antialias = 1;       // 1 = 4 x 4 supersampled, else one-bit
    uint8_t blend = 0;           // 0 replace the cell, 1 composite over it
};

struct TextStyleSlot {
    int32_t font = 0;  // index into the font list
    TextLook look;
};

TextStyleSlot& text_style_slot(int index);  // index 0..7 (others give slot 0)
int current_text_slot();
void select_text_slot(int index);            // outside 0..7 selects 0
inline TextStyleSlot& current_style_slot() { return text_style_slot(current_text_slot()); }

// Every slot back to the defaults, its font the first default face that
// the font list holds (entry 0 when none), and the current slot 0. Also
// forgets each slot's glyph resources.
// The slots' looks back to their defaults and slot 0 current, fonts left
// as they are (start-up, before the font list is ready).
void reset_text_style_looks();
void reset_text_styles();

// Combines an argument given with a compound operator (0 '=', 1 '+=',
// 2 '-=', 3 '*=', 4 '/=') with the current value of a field whose largest
// value is `max`: '=' stores the value as it is, '+=' caps the sum at max,
// '-=' floors the difference at 0, '*=' and '/=' keep the result within
// 0..max. Empty when nothing is to be stored (a division by 0). Operator
// bytes outside 0..4 store the value as '=' does. 64-bit arithmetic; sums
// and products that overflow saturate.
std::optional<int64_t> combine_with_operator(int op, int64_t current, int64_t value, int64_t max);

}  // namespace qz
