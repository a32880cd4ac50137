/*
 * Holds the style slots and the current slot number, and does the arithmetic for compound
 * operators. Slot numbers out of range fall back to slot 0, so a lookup always yields a valid
 * reference.
 */
#include "text/text_style.h"

#include <algorithm>
#include <limits>

#include "text/font_list.h"
#include "text/glyph_rasteriser.h"

namespace qz {

namespace {

std::array<TextStyleSlot, kTextStyleSlots> g_slots;
int g_current = 0;

// The 128-bit input holds any sum, difference or product of two 64-bit values exactly, so overflow
// is detected here after the fact.
int64_t saturate(__int128 v) {
    if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return int64_t(v);
}

}  // namespace

TextStyleSlot& text_style_slot(int index) {
    return g_slots[size_t(index >= 0 && index < kTextStyleSlots ? index : 0)];
}

int current_text_slot() { return g_current; }

void select_text_slot(int index) { g_current = (index >= 0 && index < kTextStyleSlots) ? index : 0; }

void reset_text_style_looks() {
    for (TextStyleSlot& s : g_slots) s.look = TextStyleSlot{}.look;
    g_current = 0;
}

void reset_text_styles() {
    for (int i = 0; i < kTextStyleSlots; ++i) {
        TextStyleSlot& s = g_slots[size_t(i)];
        s = TextStyleSlot{};
        for (const std::string& name : default_face_names()) {
            // The names are tried in order and the first one found wins; with none found the font
            // stays at 0.
            const int32_t found = find_font_by_name(name);
            if (found >= 0) {
                s.font = found;
                break;
            }
        }
    }
    g_current = 0;
    reset_glyph_slots();
}

// With a max of 256, 200 '+=' 100 gives 256, 20 '-=' 50 gives 0 and 25 '/=' 2 gives 12.
std::optional<int64_t> combine_with_operator(int op, int64_t current, int64_t value, int64_t max) {
    switch (op) {
    case 1:
        return std::min(saturate(__int128(current) + value), max);
    case 2:
        return std::max(saturate(__int128(current) - value), int64_t(0));
    case 3:
        return std::clamp(saturate(__int128(current) * value), int64_t(0), max);
    case 4:
        if (value == 0) return std::nullopt;
        // The one quotient that does not fit 64 bits saturates.
        if (current == std::numeric_limits<int64_t>::min() && value == -1) return max;
        return std::clamp(current / value, int64_t(0), max);
    default:
        return value;
    }
}

}  // namespace qz
