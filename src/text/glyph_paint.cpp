#include "text/glyph_paint.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "base/named_tree.h"
#include "base/sjis.h"
#include "graphics/layer.h"
#include "text/text_runtime.h"
#include "text/text_style.h"

namespace qz {

namespace {

int channel(uint32_t colour, int shift) { return int((colour >> shift) & 0xFF); }

// a + (b - a) * n / d per channel, the division truncated toward zero; d 0
// gives a.
uint32_t lerp_colour(uint32_t a, uint32_t b, int64_t n, int64_t d) {
    if (d <= 0) return a;
    uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const int64_t ca = channel(a, shift), cb = channel(b, shift);
        out |= uint32_t(ca + (cb - ca) * n / d) << shift;
    }
    return out;
}

// The colours of one cell row from its left to its right edge colour:
// column j gets left + (right - left) * j / (size - 1) per channel, with
// the division truncated toward zero. Stepped without a division per pixel:
// the quotient and remainder of |right - left| * j / d grow by whole steps.
void fill_row_colours(uint32_t left, uint32_t right, int32_t size, uint32_t* out) {
    if (left == right || size <= 1) {
        std::fill(out, out + size, left);
        return;
    }
    const int32_t d = size - 1;
    std::fill(out, out + size, 0u);
    for (int shift = 0; shift <= 16; shift += 8) {
        const int32_t a = channel(left, shift), b = channel(right, shift);
        const int32_t step = b >= a ? b - a : a - b;
        const int32_t sign = b >= a ? 1 : -1;
        const int32_t whole = step / d, part = step % d;
        int32_t q = 0, r = 0;
        for (int32_t j = 0; j < size; ++j) {
            out[j] |= uint32_t(a + sign * q) << shift;
            q += whole;
            r += part;
            if (r >= d) {
                r -= d;
                ++q;
            }
        }
    }
}

// Exact quotients of the compositing formula without a division: for
// 0 <= x < 2^16 and 1 <= n <= 256, (x * ceil(2^24 / n)) >> 24 equals x / n,
// since the rounding error x * (ceil(2^24 / n) - 2^24 / n) / 2^24 stays
// below 1/256 and the fraction of x / n never exceeds 1 - 1/256.
const std::array<uint32_t, 257>& reciprocal_table() {
    static const std::array<uint32_t, 257> table = [] {
        std::array<uint32_t, 257> t{};
        for (uint32_t n = 1; n <= 256; ++n) t[n] = ((uint32_t(1) << 24) + n - 1) / n;
        return t;
    }();
    return table;
}

// (x / n) truncated toward zero, for |x| < 2^16.
inline int32_t divide(int32_t x, uint32_t reciprocal) {
    return x >= 0 ? int32_t((uint64_t(uint32_t(x)) * reciprocal) >> 24)
                  : -int32_t((uint64_t(uint32_t(-x)) * reciprocal) >> 24);
}

// A glyph row of paper, for the rows a cell reads beyond the glyph's ink.
const uint8_t* paper_row() {
    static const std::array<uint8_t, kMaxGlyphSize> row = [] {
        std::array<uint8_t, kMaxGlyphSize> r{};
        r.fill(0xFF);
        return r;
    }();
    return row.data();
}

// An antialiased pixel of alpha s and colour `colour` composited over the
// layer pixel d: with t = s + 1 the new alpha is Ad + t - (Ad * t >> 8) - 1
// and each channel Pd + (C - Pd) * t / (An + 1).
inline uint32_t composite(uint32_t d, uint32_t s, uint32_t colour) {
    const uint32_t ad = d >> 24;
    // The common cases, with the same results as the formula: no ink over
    // an opaque pixel changes nothing, no ink over a clear pixel takes the
    // colour at alpha 0, full ink is the opaque colour.
    if (s == 0) {
        if (ad == 255) return d;
        if (ad == 0) return colour;
    } else if (s == 255) {
        return 0xFF000000u | colour;
    }
    const int32_t t = int32_t(s) + 1;
    const int32_t an = int32_t(ad) + t - ((int32_t(ad) * t) >> 8) - 1;
    const uint32_t reciprocal = reciprocal_table()[size_t(an + 1)];
    uint32_t out = uint32_t(an) << 24;
    for (int shift = 0; shift <= 16; shift += 8) {
        const int32_t pd = channel(d, shift), c = channel(colour, shift);
        out |= uint32_t(pd + divide((c - pd) * t, reciprocal)) << shift;
    }
    return out;
}

}  // namespace

bool paint_glyph(Layer& layer, const GlyphBitmap& glyph, int64_t x, int64_t y, int32_t size, int32_t height,
                 int32_t direction, const CornerColours& corners, bool antialias, int32_t blend) {
    if (!layer.pixels || size <= 0 || height <= 0 || size > kMaxGlyphSize || height > kMaxGlyphSize) return false;
    layer.pixels_zero = 0;
    // Rows map from the cell onto the glyph through q = height * 100 / size;
    // a q of 0 (a cell far flatter than the glyph) maps no rows.
    const int32_t q = height * 100 / size;
    if (q == 0) return false;
    if (direction < 0 || direction > 3) direction = 0;
    const bool turned = direction == 1 || direction == 3;
    const int64_t box_w = turned ? height : size, box_h = turned ? size : height;
    const int64_t lw = layer.width, lh = layer.height;
    if (x < 0 || y < 0 || x + box_w > lw || y + box_h > lh) return false;

    // Where cell pixel (row i, column j) lands: base + i * di + j * dj.
    int64_t base = 0, di = 0, dj = 0;
    switch (direction) {
    case 0:
        base = y * lw + x;
        di = lw;
        dj = 1;
        break;
    case 1:  // a quarter turn clockwise
        base = y * lw + x + height - 1;
        di = -1;
        dj = lw;
        break;
    case 2:  // a half turn
        base = (y + height - 1) * lw + x + size - 1;
        di = -lw;
        dj = -1;
        break;
    default:  // a quarter turn counter-clockwise
        base = (y + size - 1) * lw + x;
        di = 1;
        dj = -lw;
        break;
    }
    uint32_t* px = reinterpret_cast<uint32_t*>(layer.pixels);
    const std::array<uint16_t, 256>& ink_table = nibble_ink_table();
    const std::array<uint8_t, 32>& alpha_of = coverage_alpha_table();
    const bool solid = corners.top_left == corners.top_right && corners.top_left == corners.bottom_left &&
                       corners.top_left == corners.bottom_right;
    std::array<uint32_t, kMaxGlyphSize> colours;
    std::array<uint8_t, kMaxGlyphSize + 1> alpha;
    if (solid) std::fill(colours.begin(), colours.begin() + size, corners.top_left);

    for (int32_t i = 0; i < height; ++i) {
        const int64_t r = antialias ? int64_t(i) * 400 / q : int64_t(i) * 100 / q;
        if (r >= glyph.side) continue;
        if (!solid) {
            const uint32_t left = lerp_colour(corners.top_left, corners.bottom_left, i, height - 1);
            const uint32_t right = lerp_colour(corners.top_right, corners.bottom_right, i, height - 1);
            fill_row_colours(left, right, size, colours.data());
        }
        uint32_t* const row_base = px + base + di * i;
        if (antialias) {
            // Ink of the 4 x 4 blocks, two cell pixels per glyph byte: the
            // high nibble is the even pixel, the low nibble the odd one.
            const uint8_t* rows[4];
            for (int k = 0; k < 4; ++k) {
                const uint8_t* p = (r + k < glyph.side) ? glyph.row(int32_t(r + k)) : nullptr;
                rows[k] = p ? p : paper_row();
            }
            for (int32_t b = 0; 2 * b < size; ++b) {
                const int sum = ink_table[rows[0][b]] + ink_table[rows[1][b]] + ink_table[rows[2][b]] +
                                ink_table[rows[3][b]];
                alpha[size_t(2 * b)] = alpha_of[size_t(sum >> 8)];
                alpha[size_t(2 * b + 1)] = alpha_of[size_t(sum & 0xFF)];
            }
            if (blend != 1) {
                for (int32_t j = 0; j < size; ++j) row_base[dj * j] = uint32_t(alpha[size_t(j)]) << 24 | colours[size_t(j)];
                continue;
            }
            for (int32_t j = 0; j < size; ++j) {
                uint32_t& dst = row_base[dj * j];
                dst = composite(dst, alpha[size_t(j)], colours[size_t(j)]);
            }
        } else {
            const uint8_t* src = glyph.row(int32_t(r));
            for (int32_t j = 0; j < size; ++j) {
                const bool ink = src && ((src[j >> 3] >> (7 - (j & 7))) & 1) == 0;
                uint32_t& dst = row_base[dj * j];
                if (ink)
                    dst = 0xFF000000u | colours[size_t(j)];
                else if (blend != 1)
                    dst = 0xFF000000u;
            }
        }
    }
    return true;
}

int32_t draw_glyph(std::string_view text, int32_t colour1, int32_t colour2, int32_t gradient, int32_t direction,
                   int32_t size, int32_t height, int32_t bold, int32_t antialias, int32_t offset, int64_t x,
                   int64_t y, int32_t blend, NamedNode* node) {
    const RasterisedGlyph g = rasterise_glyph(text, size, height, bold, antialias);
    Layer* layer = layer_of(node);
    if (!g.drawable || !layer) return g.advance_width;
    if (direction < 0 || direction > 3) direction = 0;
    const CornerColours corners = corner_colours(colour1, colour2, gradient, direction);
    const int32_t s = std::clamp(size, 0, kMaxGlyphSize), h = std::clamp(height, 0, kMaxGlyphSize);
    const bool smooth = antialias == 1;
    bool painted = false;
    auto paint_at = [&](int64_t dx, int64_t dy) {
        painted |= paint_glyph(*layer, g.bitmap, x + dx, y + dy, s, h, direction, corners, smooth, blend);
    };
    if (offset <= 0) {
        paint_at(0, 0);
    } else if (offset <= 10) {
        const int64_t k = offset;
        for (int64_t dx : {k, int64_t(0), -k})
            for (int64_t dy : {-k, int64_t(0), k}) paint_at(dx, dy);
    } else {
        const int64_t d = offset - 10;
        paint_at(d, 0);
        paint_at(0, d);
        paint_at(d, d);
    }
    if (painted) invalidate_in_parents(node);
    return g.advance_width;
}

int32_t draw_text_string(NamedNode* node, std::string_view text, int64_t x, int64_t y, int32_t offset) {
    ensure_text_system();
    const TextLook& look = current_style_slot().look;
    int32_t direction = look.direction;
    if (direction < 0 || direction > 3) direction = 0;
    const int64_t line = std::clamp(look.height, 0, kMaxGlyphSize);
    int64_t pen_x = x, pen_y = y;
    int32_t drawn = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t n = sjis_char_length(text, i);
        if (n == 1 && text[i] == '\n') {
            switch (direction) {
            case 0: pen_x = x; pen_y += line; break;
            case 1: pen_y = y; pen_x -= line; break;
            case 2: pen_x = x; pen_y -= line; break;
            default: pen_y = y; pen_x += line; break;
            }
            i += n;
            continue;
        }
        const int32_t w = draw_glyph(text.substr(i, n), look.colour1, look.colour2, look.gradient, direction,
                                     look.size, look.height, look.bold, look.antialias, offset, pen_x, pen_y,
                                     look.blend, node);
        switch (direction) {
        case 0: pen_x += w; break;
        case 1: pen_y += w; break;
        case 2: pen_x -= w; break;
        default: pen_y -= w; break;
        }
        ++drawn;
        i += n;
    }
    return drawn;
}

}  // namespace qz
