// The AVX2 row loops of the scalers: 8 pixels per step. The build compiles
// this file alone with -mavx2; it runs only after the processor reported
// AVX2 (the blend kernels' AVX2 set is installed).
#include "graphics/scale_rows.h"

#if defined(__AVX2__)
#include <immintrin.h>

#include <cstring>

namespace qz::scale_rows {

namespace {

void nearest_avx2(uint32_t* out, const uint32_t* row, const int32_t* idx, int count) {
    const int* base = reinterpret_cast<const int*>(row);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i ix = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_i32gather_epi32(base, ix, 4));
    }
    for (; i < count; ++i) out[i] = row[idx[i]];
}

// 256 p0 + f (p1 - p0) in 16-bit lanes: the true value lies in 0..65280,
// so the wrapped sum is exact.
inline __m256i mix16(__m256i p0, __m256i p1, __m256i f) {
    return _mm256_add_epi16(_mm256_slli_epi16(p0, 8), _mm256_mullo_epi16(f, _mm256_sub_epi16(p1, p0)));
}

void horizontal_avx2(uint16_t* out, const uint8_t* row, const int32_t* idx0, const int32_t* idx1,
                     const uint16_t* f4, int count) {
    const int* base = reinterpret_cast<const int*>(row);
    const __m256i zero = _mm256_setzero_si256();
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        __m256i a = _mm256_i32gather_epi32(base, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx0 + i)), 4);
        __m256i b = _mm256_i32gather_epi32(base, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx1 + i)), 4);
        // Pixel pairs (0,1)(2,3)(4,5)(6,7) reordered so that the in-lane
        // unpacks give pixels 0-3 and 4-7 in order.
        a = _mm256_permute4x64_epi64(a, 0xD8);
        b = _mm256_permute4x64_epi64(b, 0xD8);
        const __m256i f_lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f4 + size_t(i) * 4));
        const __m256i f_hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f4 + size_t(i) * 4 + 16));
        const __m256i lo = mix16(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero), f_lo);
        const __m256i hi = mix16(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero), f_hi);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + size_t(i) * 4), lo);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + size_t(i) * 4 + 16), hi);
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
    f.nearest = nearest_avx2;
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
