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

// s - d from the interleaved pair (s, d) by one multiply-add with (1, -1).
inline vec diff_lo(vec s, vec d) { return _mm256_maddubs_epi16(_mm256_unpacklo_epi8(s, d), _mm256_set1_epi16(0xFF01)); }
inline vec diff_hi(vec s, vec d) { return _mm256_maddubs_epi16(_mm256_unpackhi_epi8(s, d), _mm256_set1_epi16(0xFF01)); }
// Alpha bytes straight into the colour lanes with one byte shuffle; the
// alpha lanes get 0.
inline vec alpha_lo(vec px) {
    const vec m = _mm256_setr_epi8(3, -1, 3, -1, 3, -1, -1, -1, 7, -1, 7, -1, 7, -1, -1, -1,  //
                                   3, -1, 3, -1, 3, -1, -1, -1, 7, -1, 7, -1, 7, -1, -1, -1);
    return _mm256_shuffle_epi8(px, m);
}
inline vec alpha_hi(vec px) {
    const vec m = _mm256_setr_epi8(11, -1, 11, -1, 11, -1, -1, -1, 15, -1, 15, -1, 15, -1, -1, -1,  //
                                   11, -1, 11, -1, 11, -1, -1, -1, 15, -1, 15, -1, 15, -1, -1, -1);
    return _mm256_shuffle_epi8(px, m);
}
inline vec colour_ones() { return _mm256_set1_epi64x(0x0000000100010001ll); }
inline bool all_alpha_zero(vec px) { return _mm256_testz_si256(px, _mm256_set1_epi32(int(0xFF000000u))) != 0; }
inline bool all_alpha_full(vec px) { return _mm256_testc_si256(px, _mm256_set1_epi32(int(0xFF000000u))) != 0; }

inline vec spread_lo(vec w32) {
    return _mm256_unpacklo_epi32(_mm256_or_si256(w32, _mm256_slli_epi32(w32, 16)), w32);
}
inline vec spread_hi(vec w32) {
    return _mm256_unpackhi_epi32(_mm256_or_si256(w32, _mm256_slli_epi32(w32, 16)), w32);
}
inline vec pair_sums(vec a, vec b) {
    const vec sa = _mm256_add_epi16(a, _mm256_srli_si256(a, 8));
    const vec sb = _mm256_add_epi16(b, _mm256_srli_si256(b, 8));
    return _mm256_unpacklo_epi64(sa, sb);
}

// floor(num / den), at most 255, for 16-bit lanes num 0..65535 and den
// 1..65535 (see simd_sse2.h for why single precision is exact here). A lane
// with den = 0 gives 255 (the minimum returns its second operand, the
// limit, when the quotient is undefined).
inline vec div_sat255(vec num, vec den) {
    const vec z = _mm256_setzero_si256();
    const __m256 limit = _mm256_set1_ps(255.0f);
    const __m256 lo = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_unpacklo_epi16(num, z)),
                                    _mm256_cvtepi32_ps(_mm256_unpacklo_epi16(den, z)));
    const __m256 hi = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_unpackhi_epi16(num, z)),
                                    _mm256_cvtepi32_ps(_mm256_unpackhi_epi16(den, z)));
    return _mm256_packs_epi32(_mm256_cvttps_epi32(_mm256_min_ps(lo, limit)),
                              _mm256_cvttps_epi32(_mm256_min_ps(hi, limit)));
}

// trunc(16384 - sqrt(256 - d) * (768 - 8 d)), the SOFT_LIGHT factor of dark
// destinations (d 0..32), for the lo8 / hi8 halves of the byte vector d: the
// low and high bytes of the 33 values come from 16-entry byte shuffles.
// Lanes with larger d get some value. (The tests hold every mode to its
// table for all 65536 pairs, which covers these constants.)
struct SoftLightShuffles {
    // [0] low bytes for d 0..15, [1] low bytes for d 16..31, [2] and [3]
    // the high bytes; each repeated for both 128-bit lanes.
    alignas(32) uint8_t t[4][32] = {};
    uint8_t last_low = 0, last_high = 0;  // d = 32
    constexpr SoftLightShuffles() {
        constexpr uint16_t k[33] = {4096, 4247, 4399, 4549, 4700, 4850, 4999, 5148, 5297, 5445, 5593,
                                    5740, 5887, 6033, 6179, 6324, 6469, 6613, 6757, 6900, 7043, 7186,
                                    7328, 7469, 7610, 7751, 7891, 8030, 8169, 8308, 8446, 8584, 8721};
        for (int i = 0; i < 32; ++i) {
            const int j = i & 15;
            t[0][i] = static_cast<uint8_t>(k[j] & 0xFF);
            t[1][i] = static_cast<uint8_t>(k[16 + j] & 0xFF);
            t[2][i] = static_cast<uint8_t>(k[j] >> 8);
            t[3][i] = static_cast<uint8_t>(k[16 + j] >> 8);
        }
        last_low = static_cast<uint8_t>(k[32] & 0xFF);
        last_high = static_cast<uint8_t>(k[32] >> 8);
    }
};
constexpr SoftLightShuffles kSoftLightShuffles{};

inline void soft_light_factors(vec d, vec& lo, vec& hi) {
    const auto& t = kSoftLightShuffles.t;
    const vec idx = _mm256_and_si256(d, _mm256_set1_epi8(15));
    const vec band = _mm256_and_si256(d, _mm256_set1_epi8(static_cast<char>(0xF0)));
    const vec first = _mm256_cmpeq_epi8(band, _mm256_setzero_si256());
    const vec last = _mm256_cmpeq_epi8(d, _mm256_set1_epi8(32));
    auto pick = [&](int a, int b, uint8_t at32) {
        const vec v = _mm256_blendv_epi8(_mm256_shuffle_epi8(load(t[b]), idx), _mm256_shuffle_epi8(load(t[a]), idx), first);
        return _mm256_blendv_epi8(v, _mm256_set1_epi8(static_cast<char>(at32)), last);
    };
    const vec kl = pick(0, 1, kSoftLightShuffles.last_low), kh = pick(2, 3, kSoftLightShuffles.last_high);
    lo = _mm256_unpacklo_epi8(kl, kh);
    hi = _mm256_unpackhi_epi8(kl, kh);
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
