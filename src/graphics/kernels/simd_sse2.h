// 128-bit vector operations for the SSE2 kernel set. The AVX2 set has a
// header with the same functions on 256-bit vectors, so that one kernel
// body (kernels_simd.inc) serves both. Everything here has internal linkage:
// the two sets are compiled with different instruction sets and must never
// share an out-of-line copy of a helper.
#pragma once
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace qz::kernel_sets::sse2_ops {
namespace {

using vec = __m128i;
constexpr size_t kVecBytes = 16;

inline vec load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(uint8_t* p, vec v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline vec zero() { return _mm_setzero_si128(); }
inline vec set8(int v) { return _mm_set1_epi8(static_cast<char>(v)); }
inline vec set16(int v) { return _mm_set1_epi16(static_cast<short>(v)); }
inline vec set32(uint32_t v) { return _mm_set1_epi32(static_cast<int>(v)); }

// Bytes to 16-bit lanes: the low or high half of each 128-bit lane.
inline vec lo8(vec x) { return _mm_unpacklo_epi8(x, _mm_setzero_si128()); }
inline vec hi8(vec x) { return _mm_unpackhi_epi8(x, _mm_setzero_si128()); }
// 16-bit lanes low + 256 * high from two byte vectors.
inline vec lo8_pair(vec low, vec high) { return _mm_unpacklo_epi8(low, high); }
inline vec hi8_pair(vec low, vec high) { return _mm_unpackhi_epi8(low, high); }
// 16-bit lanes back to bytes, saturating to 0..255 (inverse of lo8 / hi8).
inline vec pack16(vec lo, vec hi) { return _mm_packus_epi16(lo, hi); }
// Puts the 64-bit quarters of pack16 of two different vectors in row order
// (nothing to do with one 128-bit lane).
inline vec order_packed(vec x) { return x; }

inline vec add16(vec a, vec b) { return _mm_add_epi16(a, b); }
inline vec sub16(vec a, vec b) { return _mm_sub_epi16(a, b); }
inline vec mullo16(vec a, vec b) { return _mm_mullo_epi16(a, b); }
inline vec mulhi_u16(vec a, vec b) { return _mm_mulhi_epu16(a, b); }
template <int N> inline vec srli16(vec a) { return _mm_srli_epi16(a, N); }
template <int N> inline vec slli16(vec a) { return _mm_slli_epi16(a, N); }
template <int N> inline vec srai16(vec a) { return _mm_srai_epi16(a, N); }
template <int N> inline vec slli32(vec a) { return _mm_slli_epi32(a, N); }
inline vec min_s16(vec a, vec b) { return _mm_min_epi16(a, b); }
inline vec max_s16(vec a, vec b) { return _mm_max_epi16(a, b); }
inline vec cmpeq16(vec a, vec b) { return _mm_cmpeq_epi16(a, b); }
inline vec cmpgt16(vec a, vec b) { return _mm_cmpgt_epi16(a, b); }
inline vec cmpeq8(vec a, vec b) { return _mm_cmpeq_epi8(a, b); }
inline vec cmpeq32(vec a, vec b) { return _mm_cmpeq_epi32(a, b); }
inline vec adds_u8(vec a, vec b) { return _mm_adds_epu8(a, b); }
inline vec subs_u8(vec a, vec b) { return _mm_subs_epu8(a, b); }
inline vec min_u8(vec a, vec b) { return _mm_min_epu8(a, b); }
inline vec max_u8(vec a, vec b) { return _mm_max_epu8(a, b); }
inline vec and_(vec a, vec b) { return _mm_and_si128(a, b); }
inline vec or_(vec a, vec b) { return _mm_or_si128(a, b); }
inline vec xor_(vec a, vec b) { return _mm_xor_si128(a, b); }
// mask ? a : b, bit by bit.
inline vec select(vec mask, vec a, vec b) { return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b)); }
inline bool all_set(vec mask) { return _mm_movemask_epi8(mask) == 0xFFFF; }
inline bool none_set(vec mask) { return _mm_movemask_epi8(mask) == 0; }

// Each pixel's alpha in all four 16-bit lanes of that pixel.
inline vec alpha16(vec px16) { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(px16, 0xFF), 0xFF); }

// One 32-bit value per pixel (at most 16 bits used) spread over the four
// 16-bit lanes of that pixel: the halves that lo8 / hi8 give.
inline vec spread_lo(vec w32) {
    const vec p = _mm_or_si128(w32, _mm_slli_epi32(w32, 16));
    return _mm_unpacklo_epi32(p, p);
}
inline vec spread_hi(vec w32) {
    const vec p = _mm_or_si128(w32, _mm_slli_epi32(w32, 16));
    return _mm_unpackhi_epi32(p, p);
}
// Sums the two pixels of each 64-bit half of 16-bit lanes into the low
// half, then joins the sums of a and b: [a0 + a1, b0 + b1].
inline vec pair_sums(vec a, vec b) {
    const vec sa = _mm_add_epi16(a, _mm_srli_si128(a, 8));
    const vec sb = _mm_add_epi16(b, _mm_srli_si128(b, 8));
    return _mm_unpacklo_epi64(sa, sb);
}

// Rule weights of the pixels: table[blue byte of each rule pixel], limited
// to 0 (pixel unchanged: factors of 1 or less) or 2..256.
inline int weight_of(const int32_t* table, uint8_t v) {
    const int32_t w = table[v];
    return w <= 1 ? 0 : (w > 256 ? 256 : static_cast<int>(w));
}
inline vec rule_weights(const int32_t* table, const uint8_t* r) {
    return _mm_setr_epi32(weight_of(table, r[0]), weight_of(table, r[4]), weight_of(table, r[8]),
                          weight_of(table, r[12]));
}

}  // namespace
}  // namespace qz::kernel_sets::sse2_ops
