// The AVX2 row loops of the scalers: 8 pixels per step. The build compiles
// this file alone with -mavx2; it runs only after the processor reported
// AVX2 (the blend kernels' AVX2 set is installed).
#include "graphics/scale_rows.h"

#if defined(__AVX2__)
#include <immintrin.h>

#include <cstring>

namespace qz::scale_rows {

namespace {

// 256 p0 + f (p1 - p0) in 16-bit lanes: the true value lies in 0..65280,
// so the wrapped sum is exact.
inline __m256i mix16(__m256i p0, __m256i p1, __m256i f) {
    return _mm256_add_epi16(_mm256_slli_epi16(p0, 8), _mm256_mullo_epi16(f, _mm256_sub_epi16(p1, p0)));
}

// Four destination pixels per step. The two source pixels of each lie next
// to each other in the row, so one 8-byte load fetches both; their bytes
// are interleaved (b0 b1 g0 g1 ...) and multiplied with the interleaved
// weights (256 - f, f) by a multiply-add, which gives p0 (256 - f) + p1 f
// in 32 bits. Columns whose right neighbour is not the next pixel (the
// right edge) go through the plain loop.
void horizontal_avx2(uint16_t* out, const uint8_t* row, const int32_t* idx0, const int32_t* idx1,
                     const uint16_t* f4, int count) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i w256 = _mm256_set1_epi16(256);
    const __m256i interleave =
        _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13,
                         10, 14, 11, 15);
    int i = 0;
    for (; i + 4 <= count && idx1[i + 3] == idx0[i + 3] + 1; i += 4) {
        auto pair = [&](int k) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + size_t(idx0[i + k]) * 4)); };
        const __m128i ab = _mm_unpacklo_epi64(pair(0), pair(1));
        const __m128i cd = _mm_unpacklo_epi64(pair(2), pair(3));
        const __m256i px = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(ab), cd, 1), interleave);
        // f4 holds each weight four times: lanes (A, B) and (C, D).
        const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f4 + size_t(i) * 4));
        const __m256i g = _mm256_sub_epi16(w256, f);
        const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(px, zero), _mm256_unpacklo_epi16(g, f));
        const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(px, zero), _mm256_unpackhi_epi16(g, f));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + size_t(i) * 4), _mm256_packus_epi32(lo, hi));
    }
    for (; i < count; ++i) {
        const uint8_t* p0 = row + size_t(idx0[i]) * 4;
        const uint8_t* p1 = row + size_t(idx1[i]) * 4;
        const int f = f4[size_t(i) * 4];
        for (int c = 0; c < 4; ++c) out[size_t(i) * 4 + c] = uint16_t(p0[c] * (256 - f) + p1[c] * f);
    }
}

// (t (256 - fy) + b fy) >> 16 for 16 channels, in 16-bit lanes: with
// t = 256 t1 + t0 and b = 256 b1 + b0, X = t1 (256 - fy) + b1 fy and
// Y = t0 (256 - fy) + b0 fy both lie in 0..65280, and the result is
// (X + (Y >> 8)) >> 8.
inline __m256i vertical16(__m256i t, __m256i b, __m256i fy) {
    const __m256i low = _mm256_set1_epi16(0xFF);
    const __m256i x = mix16(_mm256_srli_epi16(t, 8), _mm256_srli_epi16(b, 8), fy);
    const __m256i y = mix16(_mm256_and_si256(t, low), _mm256_and_si256(b, low), fy);
    return _mm256_srli_epi16(_mm256_add_epi16(x, _mm256_srli_epi16(y, 8)), 8);
}

void vertical_avx2(uint8_t* out, const uint16_t* top, const uint16_t* bottom, int fy, int count) {
    const __m256i w = _mm256_set1_epi16(static_cast<short>(fy));
    int i = 0;
    for (; i + 32 <= count; i += 32) {
        const __m256i a = vertical16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + i)),
                                     _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + i)), w);
        const __m256i b = vertical16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + i + 16)),
                                     _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + i + 16)), w);
        // The pack works within lanes; the quadword permute puts the bytes
        // back in order.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
    }
    for (; i < count; ++i)
        out[i] = uint8_t((uint32_t(top[i]) * uint32_t(256 - fy) + uint32_t(bottom[i]) * uint32_t(fy)) >> 16);
}

}  // namespace

bool fill_avx2(RowFunctions& f) {
    // Nearest neighbour is a plain indexed copy: the reference loop beats
    // the vector gather on the processors measured.
    fill_reference(f);
    f.horizontal = horizontal_avx2;
    f.vertical = vertical_avx2;
    return true;
}

}  // namespace qz::scale_rows

#else

namespace qz::scale_rows {
bool fill_avx2(RowFunctions&) { return false; }
}  // namespace qz::scale_rows

#endif
