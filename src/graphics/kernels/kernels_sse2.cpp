// The SSE2 kernel set: 16 bytes (4 pixels) per step. SSE2 is part of every
// x86-64 processor, so this file needs no extra compiler flags.
#include "graphics/kernels/kernel_sets.h"

#if defined(__SSE2__)
#include <utility>

#include "graphics/kernels/simd_sse2.h"

#define QZ_SIMD_OPS qz::kernel_sets::sse2_ops
#define QZ_SIMD_FILL fill_sse2_body
#include "graphics/kernels/kernels_simd.inc"

namespace qz::kernel_sets {
bool fill_sse2(Kernels& k) { return fill_sse2_body(k, KernelSet::sse2); }
}  // namespace qz::kernel_sets

#else

namespace qz::kernel_sets {
bool fill_sse2(Kernels&) { return false; }
}  // namespace qz::kernel_sets

#endif
