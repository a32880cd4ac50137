// A one-bit scan converter for glyph outlines. Each pixel of a row is ink
// when its centre lies inside the outline (non-zero or even-odd winding);
// curves are flattened into short lines first. Rows are sampled only at
// their centres, so the converter does the same work for any outline
// complexity per crossing, and fills whole spans at once: at the 4x size of
// antialiased glyphs this is several times faster than a general-purpose
// rasteriser with dropout handling, and the bitmaps it makes are exactly
// what the 4 x 4 coverage count needs.
//
// Coordinates are pixels of the bitmap: x to the right, y downwards, the
// pixel (j, i) covering [j, j + 1) x [i, i + 1).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qz {

// Where ink landed in the bitmap.
struct InkExtent {
    int32_t first_row = 0;   // first row with ink
    int32_t last_row = -1;   // last row with ink; below first_row when there is none
    int32_t right = -1;      // largest column with ink, -1 when there is none
    bool empty() const { return last_row < first_row; }
};

class ScanConverter {
public:
    void reset();
    void move_to(float x, float y);
    void line_to(float x, float y);
    // Quadratic and cubic Bézier curves from the current point.
    void conic_to(float cx, float cy, float x, float y);
    void cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y);
    // Closes the current contour (also done by move_to and fill).
    void close();

    // Fills the outline into `bits`: `side` rows of `stride` bytes, the
    // leftmost pixel in bit 7 of the first byte, 1 = paper and 0 = ink.
    // Only the rows between the outline's top and bottom are written (set
    // to paper first); the caller keeps the rest as paper. Columns at or
    // beyond `side` are cut off. With `dropout`, a span too thin to hold a
    // pixel centre still inks the pixel nearest to it, so that thin strokes
    // of small one-bit glyphs do not vanish.
    InkExtent fill(uint8_t* bits, int32_t side, int32_t stride, bool even_odd, bool dropout);

    // Rows written by the last fill: [written_first, written_end).
    int32_t written_first = 0, written_end = 0;

private:
    struct Edge {
        float x0, y0, x1, y1;  // y0 < y1
        int8_t dir;            // +1 going down, -1 going up
    };
    void add_edge(float x0, float y0, float x1, float y1);

    std::vector<Edge> edges_;
    float start_x_ = 0, start_y_ = 0, cur_x_ = 0, cur_y_ = 0;
    bool open_ = false;
    // Work arrays kept between glyphs.
    std::vector<int32_t> row_count_;
    std::vector<int32_t> offset_;
    std::vector<int32_t> fill_at_;
    std::vector<int32_t> crossings_;
};

// Clears the bits of columns [from, to) of one row (sets them to ink).
void ink_span(uint8_t* row, int32_t from, int32_t to);

}  // namespace qz
