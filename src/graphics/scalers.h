// The two scalers of presentation (and of the layer commands): nearest
// neighbour and a sharpened bilinear filter. Both work on 32-bit B, G, R, A
// pixels and split the destination rows among the composition workers
// (job kinds 11 and 21).
#pragma once
#include <cstddef>
#include <cstdint>

namespace qz {

// Where a scaler writes: `height` rows of `width` pixels, `stride` bytes
// apart.
struct ScaleDestination {
    uint8_t* pixels = nullptr;
    int width = 0, height = 0;
    size_t stride = 0;
};

// What a scaler reads: the area (x, y, w, h) of a surface of `width` x
// `height` pixels (w or h below 1 take the whole surface). Destination
// pixels whose source position falls outside the surface become zero.
struct ScaleSource {
    const uint8_t* pixels = nullptr;
    int width = 0, height = 0;
    size_t stride = 0;
    int x = 0, y = 0, w = 0, h = 0;
};

// Nearest neighbour: column step (w << 16) / W, row step (h << 16) / H;
// destination column X reads source column x + (X * step >> 16), rows the
// same way. Only destination rows [first_row, end_row) are written (end_row
// below 0: to the last row).
void scale_nearest(const ScaleDestination& dst, const ScaleSource& src, int first_row = 0, int end_row = -1);

// Sharpened bilinear with the corners aligned: destination column X lies at
// X * 256 * (w - 1) / (W - 1) in 1/256 pixel (0 when W is 1), rows the same
// way. The fraction f of each position is sharpened to
// f' = clamp(trunc((f - 128) * 1.25 + 128), 0, 255); every channel
// (alpha too) is p0 * (256 - f'x) + p1 * f'x across, then
// top * (256 - f'y) + bottom * f'y down, divided by 65536 (rounded down).
// Rows [first_row, end_row) as above. Runs on the workers when the
// processor's SIMD kernels are in use, else on the caller.
void scale_bilinear(const ScaleDestination& dst, const ScaleSource& src, int first_row = 0, int end_row = -1);

// The sharpened fraction of the bilinear scaler.
int sharpened_fraction(int f);

// The destination rows a change of source rows [top, bottom] (inclusive)
// reaches when the whole source of `src_h` rows is scaled to `dst_h` rows:
// [first, end). Both scalers map rows monotonically, so the rows form one
// run.
void nearest_rows_reached(int src_h, int dst_h, int top, int bottom, int& first, int& end);
void bilinear_rows_reached(int src_h, int dst_h, int top, int bottom, int& first, int& end);

}  // namespace qz
