// The AVX2 kernel set: 32 bytes (8 pixels) per step. The build compiles this
// file alone with -mavx2; it is installed only on processors that report
// AVX2, so nothing in it may run before that check.
#include "graphics/kernels/kernel_sets.h"

#if defined(__AVX2__)
#include <utility>

#include "graphics/kernels/simd_avx2.h"

#define QZ_SIMD_OPS qz::kernel_sets::avx2_ops
#define QZ_SIMD_FILL fill_avx2_body
#include "graphics/kernels/kernels_simd.inc"

namespace qz::kernel_sets {
bool fill_avx2(Kernels& k) { return fill_avx2_body(k, KernelSet::avx2); }
}  // namespace qz::kernel_sets

#else

namespace qz::kernel_sets {
bool fill_avx2(Kernels&) { return false; }
}  // namespace qz::kernel_sets

#endif
