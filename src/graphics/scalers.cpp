/*
 * Scales 32-bit pixels in two steps: the public functions work out once which source columns and
 * rows each destination position reads, then row functions fill the destination from those tables.
 * The tables and job structs sit on the caller's stack and are shared read-only by the shares of a
 * job, which works because run_jobs returns only when all shares have finished. The innermost
 * loops come from row_functions(), the reference or AVX2 set according to the installed kernels.
 * Destination pixels whose source lies outside the surface are zeroed, so each requested row is
 * written across its full width.
 */
#include "graphics/scalers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "graphics/kernels/kernels.h"
#include "graphics/scale_rows.h"
#include "graphics/workers.h"

namespace qz {

// ---- the row loops ------------------------------------------------------------

namespace scale_rows {

namespace {

// The indices are used unchecked; nearest_rows passes only the column run that valid_run has
// confined to the surface.
void nearest_ref(uint32_t* out, const uint32_t* row, const int32_t* idx, int count) {
    int i = 0;
    // Four loads before four stores keep the loads apart from the stores.
    for (; i + 4 <= count; i += 4) {
        const uint32_t a = row[idx[i]], b = row[idx[i + 1]], c = row[idx[i + 2]], d = row[idx[i + 3]];
        out[i] = a;
        out[i + 1] = b;
        out[i + 2] = c;
        out[i + 3] = d;
    }
    for (; i < count; ++i) out[i] = row[idx[i]];
}

// The weights add up to 256, so the largest sum is 255 * 256 = 65280 and fits the 16-bit output
// without loss; the division waits for the vertical pass.
void horizontal_ref(uint16_t* out, const uint8_t* row, const int32_t* idx0, const int32_t* idx1,
                    const uint16_t* f4, int count) {
    for (int i = 0; i < count; ++i) {
        const uint8_t* p0 = row + size_t(idx0[i]) * 4;
        const uint8_t* p1 = row + size_t(idx1[i]) * 4;
        const int f = f4[size_t(i) * 4];
        for (int c = 0; c < 4; ++c) out[size_t(i) * 4 + c] = uint16_t(p0[c] * (256 - f) + p1[c] * f);
    }
}

// At most 65280 * 256 is summed, which fits 32 bits, and shifting that by 16 gives exactly 255, so
// the result needs no clamp.
void vertical_ref(uint8_t* out, const uint16_t* top, const uint16_t* bottom, int fy, int count) {
    const uint32_t wt = uint32_t(256 - fy), wb = uint32_t(fy);
    for (int i = 0; i < count; ++i) out[i] = uint8_t((top[i] * wt + bottom[i] * wb) >> 16);
}

}  // namespace

void fill_reference(RowFunctions& f) {
    f.nearest = nearest_ref;
    f.horizontal = horizontal_ref;
    f.vertical = vertical_ref;
}

bool get_row_functions(bool avx2, RowFunctions& out) {
    if (!avx2) {
        fill_reference(out);
        return true;
    }
    if (!kernel_set_available(KernelSet::avx2)) return false;
    return fill_avx2(out);
}

// Both tables are built once, but the choice between them is made on every call, so a different
// installed kernel set takes effect at the next call.
const RowFunctions& row_functions() {
    static const RowFunctions reference = [] {
        RowFunctions f;
        fill_reference(f);
        return f;
    }();
    static const RowFunctions avx2 = [] {
        RowFunctions f;
        if (!fill_avx2(f)) fill_reference(f);
        return f;
    }();
    return kernels().set == KernelSet::avx2 ? avx2 : reference;
}

}  // namespace scale_rows

// ---- geometry -----------------------------------------------------------------

namespace {

// The source area a ScaleSource describes.
struct Area {
    int x, y, w, h;
};
// When either size is below 1 the offset is dropped as well: x = 5 with w = 0 reads from column 0.
Area area_of(const ScaleSource& s) {
    if (s.w < 1 || s.h < 1) return {0, 0, s.width, s.height};
    return {s.x, s.y, s.w, s.h};
}

int last_row(const ScaleDestination& d, int end_row) { return end_row < 0 || end_row > d.height ? d.height : end_row; }

// The run [first, end) of destination columns (or rows) whose source
// position `origin + map(i)` lies inside 0..limit-1. Mappings are
// monotonic, so the valid positions form one run.
template <typename Map>
void valid_run(int count, int origin, int limit, Map map, int& first, int& end) {
    // With positions -1, 0, 1, 2, 3 and limit 3 the run is [1, 4). When nothing is inside, first
    // equals end, and the zeroed parts left and right of the run then cover the whole row.
    first = 0;
    while (first < count && origin + map(first) < 0) ++first;
    end = count;
    while (end > first && origin + map(end - 1) >= limit) --end;
}

// An empty or negative count writes nothing, so callers may pass the width of a margin that does
// not exist.
void zero_pixels(uint8_t* p, int count) {
    if (count > 0) std::memset(p, 0, size_t(count) * 4);
}

// ---- nearest --------------------------------------------------------------

struct NearestJob {
    const ScaleDestination* dst;
    const ScaleSource* src;
    const int32_t* columns;  // source column per valid destination column
    int col_first, col_end;  // valid destination columns
    int64_t row_step;
    int row_origin;
    int first_row;
};

void nearest_rows(const RowJob& job, int first, int end) {
    const auto& j = *static_cast<const NearestJob*>(job.params);
    const ScaleDestination& d = *j.dst;
    const ScaleSource& s = *j.src;
    const auto& fns = scale_rows::row_functions();
    // Each share starts without a previous row, so it copies only from rows it wrote itself and
    // never depends on another thread's progress.
    int previous = -1;
    const uint8_t* previous_out = nullptr;
    for (int r = first; r < end; ++r) {
        const int y = j.first_row + r;
        uint8_t* out = d.pixels + size_t(y) * d.stride;
        const int sy = j.row_origin + int((int64_t(y) * j.row_step) >> 16);
        if (sy < 0 || sy >= s.height) {
            zero_pixels(out, d.width);
            previous = -1;
            continue;
        }
        if (sy == previous) {
            // The same source row as the row above: copy it.
            std::memcpy(out, previous_out, size_t(d.width) * 4);
            continue;
        }
        zero_pixels(out, j.col_first);
        fns.nearest(reinterpret_cast<uint32_t*>(out) + j.col_first,
                    reinterpret_cast<const uint32_t*>(s.pixels + size_t(sy) * s.stride),
                    j.columns + j.col_first, j.col_end - j.col_first);
        zero_pixels(out + size_t(j.col_end) * 4, d.width - j.col_end);
        previous = sy;
        previous_out = out;
    }
}

// ---- bilinear ---------------------------------------------------------------

// Position of destination index i in 1/256 source pixel, corners aligned.
inline int64_t bilinear_position(int64_t i, int src, int dst) {
    // With one destination pixel the only index is 0, and the divisor 1 avoids a division by zero.
    // Scaling 3 pixels to 5 puts index 1 at 1 * 256 * 2 / 4 = 128, halfway between pixels 0 and 1,
    // and index 4 at 512, exactly pixel 2.
    const int64_t divisor = dst > 1 ? dst - 1 : 1;
    return i * 256 * (src - 1) / divisor;
}

struct BilinearJob {
    const ScaleDestination* dst;
    const ScaleSource* src;
    const int32_t* idx0;
    const int32_t* idx1;
    const uint16_t* f4;
    int col_first, col_end;
    const int32_t* row0;  // per destination row: upper source row (absolute), -1 outside
    const int32_t* row1;
    const uint8_t* fy;
    int first_row;
};

// The horizontally filtered rows a share keeps: two source rows, so that a
// destination row that reuses one of the last two filters nothing again.
struct FilteredRows {
    std::vector<uint16_t> data[2];
    // -1 marks an empty slot; it cannot match a request, because rows outside the surface are
    // skipped before filtering.
    int row[2] = {-1, -1};
};

// The returned pointer stays valid while the other row is fetched, since the slot holding `avoid`
// is not overwritten. Moving from source rows 4 and 5 to 5 and 6 finds row 5 in its slot and
// filters row 6 over row 4.
const uint16_t* filtered_row(FilteredRows& cache, const BilinearJob& j, int sy, int avoid) {
    for (int k = 0; k < 2; ++k)
        if (cache.row[k] == sy) return cache.data[k].data();
    // Replace the slot that does not hold `avoid` (the other row this
    // destination row needs).
    const int k = cache.row[0] == avoid ? 1 : 0;
    const ScaleSource& s = *j.src;
    const int count = j.col_end - j.col_first;
    cache.data[k].resize(size_t(count) * 4 + 16);
    scale_rows::row_functions().horizontal(cache.data[k].data(), s.pixels + size_t(sy) * s.stride,
                                           j.idx0 + j.col_first, j.idx1 + j.col_first,
                                           j.f4 + size_t(j.col_first) * 4, count);
    cache.row[k] = sy;
    return cache.data[k].data();
}

void bilinear_rows(const RowJob& job, int first, int end) {
    const auto& j = *static_cast<const BilinearJob*>(job.params);
    const ScaleDestination& d = *j.dst;
    const auto& fns = scale_rows::row_functions();
    // The cache is local to the share, so threads need no lock; the first row of a share may
    // filter source rows that a neighbouring share filters too.
    FilteredRows cache;
    const int count = j.col_end - j.col_first;
    for (int r = first; r < end; ++r) {
        const int y = j.first_row + r;
        uint8_t* out = d.pixels + size_t(y) * d.stride;
        const int s0 = j.row0[y];
        if (s0 < 0 || count <= 0) {
            zero_pixels(out, d.width);
            continue;
        }
        const int s1 = j.row1[y];
        const uint16_t* top = filtered_row(cache, j, s0, s1);
        // On the last source row both indices are equal, and blending the row with itself leaves
        // it unchanged whatever the weight.
        const uint16_t* bottom = s1 == s0 ? top : filtered_row(cache, j, s1, s0);
        zero_pixels(out, j.col_first);
        fns.vertical(out + size_t(j.col_first) * 4, top, bottom, j.fy[y], count * 4);
        zero_pixels(out + size_t(j.col_end) * 4, d.width - j.col_end);
    }
}

bool usable(const ScaleDestination& d, const ScaleSource& s, const Area& a) {
    return d.pixels && s.pixels && d.width > 0 && d.height > 0 && s.width > 0 && s.height > 0 && a.w > 0 &&
           a.h > 0;
}

}  // namespace

int sharpened_fraction(int f) {
    // Fraction 64 becomes 48 and 128 stays 128. Fractions up to 26 give 0 and those from 230 give
    // 255, which flattens the blend near pixel centres. The result fits a byte and never reaches
    // 256.
    const int v = static_cast<int>(std::trunc((f - 128) * 1.25 + 128));
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

void scale_nearest(const ScaleDestination& dst, const ScaleSource& src, int first_row, int end_row) {
    const Area a = area_of(src);
    if (!usable(dst, src, a)) return;
    end_row = last_row(dst, end_row);
    if (first_row < 0) first_row = 0;
    if (first_row >= end_row) return;
    // The steps are 16.16 fixed point, rounded down, so the last position stays inside the area.
    // For 100 rows to 300 the step is 21845: row 3 still reads source row 0 (65535 >> 16) and row
    // 4 reads row 1.
    const int64_t col_step = (int64_t(a.w) << 16) / dst.width;
    const int64_t row_step = (int64_t(a.h) << 16) / dst.height;
    std::vector<int32_t> columns(size_t(dst.width));
    for (int x = 0; x < dst.width; ++x) columns[size_t(x)] = a.x + int32_t((int64_t(x) * col_step) >> 16);
    NearestJob j{&dst, &src, columns.data(), 0, 0, row_step, a.y, first_row};
    // The column table already includes a.x, hence the origin 0 here.
    valid_run(dst.width, 0, src.width, [&](int i) { return columns[size_t(i)]; }, j.col_first, j.col_end);
    RowJob job;
    job.kind = kJobScaleNearest;
    job.rows = end_row - first_row;
    job.row_pixels = dst.width;
    job.run = nearest_rows;
    job.params = &j;
    run_jobs(job);
}

void scale_bilinear(const ScaleDestination& dst, const ScaleSource& src, int first_row, int end_row) {
    const Area a = area_of(src);
    if (!usable(dst, src, a)) return;
    end_row = last_row(dst, end_row);
    if (first_row < 0) first_row = 0;
    if (first_row >= end_row) return;
    // The sharpened weights are tabulated once, which keeps floating-point work out of the column
    // and row loops.
    uint8_t sharpen[256];
    for (int f = 0; f < 256; ++f) sharpen[f] = uint8_t(sharpened_fraction(f));

    std::vector<int32_t> idx0(size_t(dst.width)), idx1(size_t(dst.width));
    std::vector<uint16_t> f4(size_t(dst.width) * 4 + 16);
    std::vector<int32_t> column(size_t(dst.width));
    for (int x = 0; x < dst.width; ++x) {
        const int64_t pos = bilinear_position(x, a.w, dst.width);
        const int c = a.x + int(pos >> 8);
        column[size_t(x)] = c;
        idx0[size_t(x)] = c;
        // The right neighbour only when it lies inside the surface; its
        // weight is 0 wherever it would not.
        idx1[size_t(x)] = c + 1 < src.width ? c + 1 : c;
        const uint16_t f = sharpen[pos & 255];
        for (int k = 0; k < 4; ++k) f4[size_t(x) * 4 + size_t(k)] = f;
    }
    std::vector<int32_t> row0(size_t(dst.height)), row1(size_t(dst.height));
    std::vector<uint8_t> fy(size_t(dst.height));
    // The row tables are indexed by absolute destination row and filled only for the requested
    // range; bilinear_rows adds first_row to its share index to match.
    for (int y = first_row; y < end_row; ++y) {
        const int64_t pos = bilinear_position(y, a.h, dst.height);
        const int r = a.y + int(pos >> 8);
        const bool inside = r >= 0 && r < src.height;
        row0[size_t(y)] = inside ? r : -1;
        row1[size_t(y)] = inside ? (r + 1 < src.height ? r + 1 : r) : -1;
        fy[size_t(y)] = sharpen[pos & 255];
    }
    BilinearJob j{&dst, &src, idx0.data(), idx1.data(), f4.data(), 0, 0, row0.data(), row1.data(), fy.data(),
                  first_row};
    valid_run(dst.width, 0, src.width, [&](int i) { return column[size_t(i)]; }, j.col_first, j.col_end);
    RowJob job;
    job.kind = kJobScaleBilinear;
    job.rows = end_row - first_row;
    job.row_pixels = dst.width;
    job.run = bilinear_rows;
    job.params = &j;
    // Without the processor's SIMD kernels the filter runs on the caller.
    if (kernels().set == KernelSet::scalar)
        bilinear_rows(job, 0, job.rows);
    else
        run_jobs(job);
}

// The step must stay the same as in scale_nearest, or a partial update would miss rows. Scaling 4
// rows to 8, a change in source row 1 reaches [2, 4). When shrinking 8 rows to 4, source row 1 is
// read by no destination row and the run is empty.
void nearest_rows_reached(int src_h, int dst_h, int top, int bottom, int& first, int& end) {
    first = end = 0;
    if (src_h <= 0 || dst_h <= 0) return;
    const int64_t step = (int64_t(src_h) << 16) / dst_h;
    auto row = [&](int y) { return int((int64_t(y) * step) >> 16); };
    first = 0;
    while (first < dst_h && row(first) < top) ++first;
    end = first;
    while (end < dst_h && row(end) <= bottom) ++end;
}

// Scaling 3 rows to 5 gives upper rows 0, 0, 1, 1, 2, so a change in source row 2 reaches [2, 5).
// Destination row 2 is included although its lower weight is 0: the test ignores weights and may
// report a row too many.
void bilinear_rows_reached(int src_h, int dst_h, int top, int bottom, int& first, int& end) {
    first = end = 0;
    if (src_h <= 0 || dst_h <= 0) return;
    // A destination row reads source rows r and r + 1.
    auto row = [&](int y) { return int(bilinear_position(y, src_h, dst_h) >> 8); };
    first = 0;
    while (first < dst_h && row(first) + 1 < top) ++first;
    end = first;
    while (end < dst_h && row(end) <= bottom) ++end;
}

}  // namespace qz
