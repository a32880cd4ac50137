// Internal: the row loops of the scalers, a portable reference set and an
// AVX2 set beside it (scale_rows_avx2.cpp, the only file built for AVX2).
// The AVX2 set is used when the installed blend kernels are the AVX2 set,
// which start-up chose after asking the processor; both sets give the same
// bytes.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qz::scale_rows {

struct RowFunctions {
    // out[i] = row[idx[i]] for count pixels.
    void (*nearest)(uint32_t* out, const uint32_t* row, const int32_t* idx, int count) = nullptr;
    // For each of count pixels, with p0 = row[idx0[i]], p1 = row[idx1[i]]
    // and f = f4[4 i] (f4 holds each weight four times, one per channel):
    // out[4 i + c] = p0[c] * (256 - f) + p1[c] * f.
    void (*horizontal)(uint16_t* out, const uint8_t* row, const int32_t* idx0, const int32_t* idx1,
                       const uint16_t* f4, int count) = nullptr;
    // out[i] = (top[i] * (256 - fy) + bottom[i] * fy) >> 16 for count
    // channels (4 per pixel).
    void (*vertical)(uint8_t* out, const uint16_t* top, const uint16_t* bottom, int fy, int count) = nullptr;
};

void fill_reference(RowFunctions& f);
// False when this build has no AVX2 set.
bool fill_avx2(RowFunctions& f);

// The set that matches the installed blend kernels.
const RowFunctions& row_functions();
// One set outright, for tests and benchmarks: false when this build or
// this processor cannot run it.
bool get_row_functions(bool avx2, RowFunctions& out);

}  // namespace qz::scale_rows
