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

// s - d in 16-bit lanes for the lo8 / hi8 halves.
inline vec diff_lo(vec s, vec d) { return _mm_sub_epi16(lo8(s), lo8(d)); }
inline vec diff_hi(vec s, vec d) { return _mm_sub_epi16(hi8(s), hi8(d)); }
// Each pixel's alpha byte in the three colour lanes of that pixel and 0 in
// its alpha lane, for the lo8 / hi8 halves. Used as a weight, the zero keeps
// the destination's alpha byte.
// From A in the low half of each 32-bit pixel, (A, A) pairs interleave with
// (A, 0) into (A, A, A, 0) per pixel.
inline vec alpha_lo(vec px) {
    const vec a = _mm_srli_epi32(px, 24);
    return _mm_unpacklo_epi32(_mm_or_si128(a, _mm_slli_epi32(a, 16)), a);
}
inline vec alpha_hi(vec px) {
    const vec a = _mm_srli_epi32(px, 24);
    return _mm_unpackhi_epi32(_mm_or_si128(a, _mm_slli_epi32(a, 16)), a);
}
// 1 in the colour lanes, 0 in the alpha lanes.
inline vec colour_ones() { return _mm_set1_epi64x(0x0000000100010001ll); }
// Whether every pixel's alpha byte is 0, or 255 (bytes 3, 7, 11, 15).
inline bool all_alpha_zero(vec px) {
    return (_mm_movemask_epi8(_mm_cmpeq_epi8(px, _mm_setzero_si128())) & 0x8888) == 0x8888;
}
inline bool all_alpha_full(vec px) {
    return (_mm_movemask_epi8(_mm_cmpeq_epi8(px, _mm_set1_epi8(-1))) & 0x8888) == 0x8888;
}

// One 32-bit value per pixel (at most 16 bits used) spread over the three
// colour lanes of that pixel, 0 in its alpha lane: the halves that lo8 /
// hi8 give.
inline vec spread_lo(vec w32) { return _mm_unpacklo_epi32(_mm_or_si128(w32, _mm_slli_epi32(w32, 16)), w32); }
inline vec spread_hi(vec w32) { return _mm_unpackhi_epi32(_mm_or_si128(w32, _mm_slli_epi32(w32, 16)), w32); }
// Sums the two pixels of each 64-bit half of 16-bit lanes into the low
// half, then joins the sums of a and b: [a0 + a1, b0 + b1].
inline vec pair_sums(vec a, vec b) {
    const vec sa = _mm_add_epi16(a, _mm_srli_si128(a, 8));
    const vec sb = _mm_add_epi16(b, _mm_srli_si128(b, 8));
    return _mm_unpacklo_epi64(sa, sb);
}

// floor(num / den), at most 255, for 16-bit lanes num 0..65535 and den
// 1..65535. A lane with den = 0 gives 255: the minimum with the limit
// returns the limit for an infinite and for an undefined (0 / 0) quotient. Single-precision division is exact enough: below 256 its error
// (under 2^-16) is far smaller than the distance 1/den of any inexact
// quotient from the next integer, and quotients of 256 or more stay there.
inline vec div_sat255(vec num, vec den) {
    const vec z = _mm_setzero_si128();
    const __m128 limit = _mm_set1_ps(255.0f);
    const __m128 lo = _mm_div_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(num, z)), _mm_cvtepi32_ps(_mm_unpacklo_epi16(den, z)));
    const __m128 hi = _mm_div_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(num, z)), _mm_cvtepi32_ps(_mm_unpackhi_epi16(den, z)));
    return _mm_packs_epi32(_mm_cvttps_epi32(_mm_min_ps(lo, limit)), _mm_cvttps_epi32(_mm_min_ps(hi, limit)));
}

// trunc(16384 - sqrt(256 - d) * (768 - 8 d)), the SOFT_LIGHT factor of dark
// destinations (d 0..32), for the lo8 / hi8 halves of the byte vector d.
// Single precision gives the same 33 values as double precision; lanes with
// larger d get some value.
inline vec soft_light_factor16(vec d16) {
    const vec z = _mm_setzero_si128();
    auto one = [](vec d32) {
        const __m128 df = _mm_cvtepi32_ps(d32);
        const __m128 root = _mm_sqrt_ps(_mm_sub_ps(_mm_set1_ps(256.0f), df));
        const __m128 scale = _mm_sub_ps(_mm_set1_ps(768.0f), _mm_mul_ps(_mm_set1_ps(8.0f), df));
        return _mm_cvttps_epi32(_mm_sub_ps(_mm_set1_ps(16384.0f), _mm_mul_ps(root, scale)));
    };
    return _mm_packs_epi32(one(_mm_unpacklo_epi16(d16, z)), one(_mm_unpackhi_epi16(d16, z)));
}
inline void soft_light_factors(vec d, vec& lo, vec& hi) {
    lo = soft_light_factor16(lo8(d));
    hi = soft_light_factor16(hi8(d));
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
