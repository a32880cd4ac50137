// 256-bit vector operations for the AVX2 kernel set; the same functions as
// simd_sse2.h. Most AVX2 integer instructions work within each 128-bit lane,
// which is what the kernel body expects: lo8 / hi8 and pack16 pair up the
// same lanes.
#pragma once
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace qz::kernel_sets::avx2_ops {
namespace {

using vec = __m256i;
constexpr size_t kVecBytes = 32;

inline vec load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store(uint8_t* p, vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline vec zero() { return _mm256_setzero_si256(); }
inline vec set8(int v) { return _mm256_set1_epi8(static_cast<char>(v)); }
inline vec set16(int v) { return _mm256_set1_epi16(static_cast<short>(v)); }
inline vec set32(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }

inline vec lo8(vec x) { return _mm256_unpacklo_epi8(x, _mm256_setzero_si256()); }
inline vec hi8(vec x) { return _mm256_unpackhi_epi8(x, _mm256_setzero_si256()); }
inline vec lo8_pair(vec low, vec high) { return _mm256_unpacklo_epi8(low, high); }
inline vec hi8_pair(vec low, vec high) { return _mm256_unpackhi_epi8(low, high); }
inline vec pack16(vec lo, vec hi) { return _mm256_packus_epi16(lo, hi); }
// pack16 of two different vectors leaves the 64-bit quarters in the order
// 0, 2, 1, 3 of the rows they came from.
inline vec order_packed(vec x) { return _mm256_permute4x64_epi64(x, 0xD8); }

inline vec add16(vec a, vec b) { return _mm256_add_epi16(a, b); }
inline vec sub16(vec a, vec b) { return _mm256_sub_epi16(a, b); }
inline vec mullo16(vec a, vec b) { return _mm256_mullo_epi16(a, b); }
inline vec mulhi_u16(vec a, vec b) { return _mm256_mulhi_epu16(a, b); }
template <int N> inline vec srli16(vec a) { return _mm256_srli_epi16(a, N); }
template <int N> inline vec slli16(vec a) { return _mm256_slli_epi16(a, N); }
template <int N> inline vec srai16(vec a) { return _mm256_srai_epi16(a, N); }
template <int N> inline vec slli32(vec a) { return _mm256_slli_epi32(a, N); }
inline vec min_s16(vec a, vec b) { return _mm256_min_epi16(a, b); }
inline vec max_s16(vec a, vec b) { return _mm256_max_epi16(a, b); }
inline vec cmpeq16(vec a, vec b) { return _mm256_cmpeq_epi16(a, b); }
inline vec cmpgt16(vec a, vec b) { return _mm256_cmpgt_epi16(a, b); }
inline vec cmpeq8(vec a, vec b) { return _mm256_cmpeq_epi8(a, b); }
inline vec cmpeq32(vec a, vec b) { return _mm256_cmpeq_epi32(a, b); }
inline vec adds_u8(vec a, vec b) { return _mm256_adds_epu8(a, b); }
inline vec subs_u8(vec a, vec b) { return _mm256_subs_epu8(a, b); }
inline vec min_u8(vec a, vec b) { return _mm256_min_epu8(a, b); }
inline vec max_u8(vec a, vec b) { return _mm256_max_epu8(a, b); }
inline vec and_(vec a, vec b) { return _mm256_and_si256(a, b); }
inline vec or_(vec a, vec b) { return _mm256_or_si256(a, b); }
inline vec xor_(vec a, vec b) { return _mm256_xor_si256(a, b); }
inline vec select(vec mask, vec a, vec b) { return _mm256_blendv_epi8(b, a, mask); }
inline bool all_set(vec mask) { return _mm256_movemask_epi8(mask) == -1; }
inline bool none_set(vec mask) { return _mm256_movemask_epi8(mask) == 0; }

inline vec alpha16(vec px16) {
    return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(px16, 0xFF), 0xFF);
}

inline vec spread_lo(vec w32) {
    const vec p = _mm256_or_si256(w32, _mm256_slli_epi32(w32, 16));
    return _mm256_unpacklo_epi32(p, p);
}
inline vec spread_hi(vec w32) {
    const vec p = _mm256_or_si256(w32, _mm256_slli_epi32(w32, 16));
    return _mm256_unpackhi_epi32(p, p);
}
inline vec pair_sums(vec a, vec b) {
    const vec sa = _mm256_add_epi16(a, _mm256_srli_si256(a, 8));
    const vec sb = _mm256_add_epi16(b, _mm256_srli_si256(b, 8));
    return _mm256_unpacklo_epi64(sa, sb);
}

// Eight weights at once: gather table[blue byte] for every pixel, then
// limit them as the scalar code does.
inline vec rule_weights(const int32_t* table, const uint8_t* r) {
    const vec idx = _mm256_and_si256(load(r), _mm256_set1_epi32(0xFF));
    const vec w = _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), idx, 4);
    const vec capped = _mm256_min_epi32(w, _mm256_set1_epi32(256));
    return _mm256_and_si256(capped, _mm256_cmpgt_epi32(capped, _mm256_set1_epi32(1)));
}

}  // namespace
}  // namespace qz::kernel_sets::avx2_ops
