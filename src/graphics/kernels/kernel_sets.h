// Internal: how the kernel sets are put together. Each set fills a Kernels
// record; the SIMD sets start from the scalar set and replace the entries
// they accelerate, so an entry without a fast form runs the reference code.
#pragma once
#include <cstddef>
#include <cstdint>

#include "graphics/kernels/kernels.h"

namespace qz::kernel_sets {

// The reference set (kernels_scalar.cpp).
void fill_scalar(Kernels& k);
// The SIMD sets; false when this build has no such set.
bool fill_sse2(Kernels& k);
bool fill_avx2(Kernels& k);

// Kernels that every set shares (kernels_common.cpp).
void copy_bytes_libc(void* dst, const void* src, size_t n);
void clear_bytes_libc(void* dst, size_t n);
void fill_bytes_libc(void* dst, size_t n, uint8_t value);
void alpha_over(uint8_t* d, const uint8_t* s, size_t n);
void alpha_over_opacity(uint8_t* d, const uint8_t* s, int a, size_t n);
void alpha_over_faded(uint8_t* d, const uint8_t* s, int a, size_t n);
void alpha_fade_over(uint8_t* d, const uint8_t* s, int a, int b, size_t n);
// The empty slot 19: leaves the destination as it is.
void blend_nothing(uint8_t* d, const uint8_t* s, int opacity, size_t n);
void rule_nothing(uint8_t* d, const uint8_t* s, const uint8_t* r, int progress, int softness, size_t n);

// Opacity limited to 0..256.
inline int clamp_opacity(int a) { return a < 0 ? 0 : (a > 256 ? 256 : a); }
// A rule factor as the kernels use it: 0 (pixel unchanged) for factors of
// 1 or less, at most 256.
inline int rule_weight(int32_t w) { return w <= 1 ? 0 : (w > 256 ? 256 : static_cast<int>(w)); }

}  // namespace qz::kernel_sets
