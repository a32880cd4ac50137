// Pixel row kernels: the blend kernels that composition and transitions call
// once per row, the memory and scaling helpers, and the choice of one kernel
// set at start-up.
//
// Rows are 32-bit pixels with the bytes B, G, R, A in memory. A kernel gets
// row pointers, a byte count n (4 x the pixel count) and weights, and writes
// the destination row in place. Kernels that work per byte (the opaque-source
// table, crossfade_rows) handle all n bytes; kernels that work per pixel
// handle n / 4 whole pixels. Rows must not overlap except where a kernel says
// so. Kernels are pure functions of their arguments and read-only tables, so
// worker threads may call them on disjoint rows at the same time.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "graphics/kernels/blend_tables.h"

namespace qz {

// Blend kernel: (destination row, source row, opacity 0..256, byte count).
using BlendKernel = void (*)(uint8_t* d, const uint8_t* s, int opacity, size_t n);
// Rule-blend kernel: (destination row, source row, rule row, rule progress,
// rule softness, byte count). The weight of each pixel comes from
// rule_factor_table at the blue byte of its rule pixel.
using RuleKernel = void (*)(uint8_t* d, const uint8_t* s, const uint8_t* r, int progress, int softness,
                            size_t n);

// The three kernel sets. The numbers are those the environment report shows.
enum class KernelSet : int {
    scalar = 1,  // portable reference code
    sse2 = 2,    // 128-bit SIMD, every x86-64 processor has it
    avx2 = 3,    // 256-bit SIMD
};
const char* kernel_set_name(KernelSet set);

// Every kernel table has 20 modes x 2 entries; entry mode * 2 + 1 is for
// opacity 256, entry mode * 2 for opacities below it. Slot 19 is empty.
inline constexpr int kKernelTableModes = 20;
inline constexpr int kKernelTableSize = kKernelTableModes * 2;

struct Kernels {
    KernelSet set = KernelSet::scalar;

    // Memory. copy_bytes may be given overlapping blocks.
    void (*copy_bytes)(void* dst, const void* src, size_t n) = nullptr;
    void (*clear_bytes)(void* dst, size_t n) = nullptr;
    void (*fill_bytes)(void* dst, size_t n, uint8_t value) = nullptr;
    // Fills n / 4 pixels with the 32-bit value; a partial pixel at the end
    // gets the leading bytes of the value.
    void (*fill_pixels)(void* dst, size_t n, uint32_t value) = nullptr;

    // out = p + floor((q - p) * weight / 256) per byte, weight 0..256. out
    // may be p or q.
    void (*crossfade_rows)(uint8_t* out, const uint8_t* p, const uint8_t* q, int weight, size_t n) = nullptr;
    // count output pixels, each floor((p00 + p01 + p10 + p11) / 4) per byte
    // of the 2 x 2 source block whose top-left pixel is src[2 * i]; the row
    // below starts src_stride pixels further on.
    void (*reduce_2x2)(uint8_t* out, const uint8_t* src, size_t src_stride, size_t count) = nullptr;

    // The alpha-accumulating kernels: they blend a source with alpha over a
    // destination with alpha and accumulate the destination's alpha.
    // over: plain source-over.
    void (*alpha_over)(uint8_t* d, const uint8_t* s, size_t n) = nullptr;
    // over with the source's opacity a (0..256).
    void (*alpha_over_opacity)(uint8_t* d, const uint8_t* s, int a, size_t n) = nullptr;
    // over after the destination's alpha was faded by a (0..256).
    void (*alpha_over_faded)(uint8_t* d, const uint8_t* s, int a, size_t n) = nullptr;
    // destination faded by a, source drawn with opacity b.
    void (*alpha_fade_over)(uint8_t* d, const uint8_t* s, int a, int b, size_t n) = nullptr;

    // The four kernel tables.
    BlendKernel opaque_source[kKernelTableSize] = {};      // source without alpha
    BlendKernel alpha_source[kKernelTableSize] = {};       // source with alpha
    RuleKernel opaque_source_rule[kKernelTableSize] = {};  // without alpha, through a rule
    RuleKernel alpha_source_rule[kKernelTableSize] = {};   // with alpha, through a rule (entry mode * 2)
};

// ---- Processor features and the choice of the set --------------------------

// What the processor offers, as the environment report lists it.
struct ProcessorFeatures {
    bool mmx = false;
    bool sse = false;
    bool sse2 = false;
    bool sse3 = false;
    bool ssse3 = false;
    bool sse41 = false;
    bool sse42 = false;
    bool amd_3dnow = false;
    bool amd_3dnow_ext = false;
    bool sse4a = false;
    bool xop = false;
    bool avx2 = false;  // with operating-system support for the wide registers
};

// The two processor switches of the user configuration (words 2 and 3 of
// qzcfg.dat); both are on unless the file turns them off.
struct KernelSwitches {
    bool sse = true;
    bool sse2 = true;
};

// Asks the processor (on other processors every flag is false).
ProcessorFeatures detect_processor_features();

// The set the features and switches call for: the scalar set unless a
// switch allows SIMD for a processor that has it (SSE with the SSE switch,
// or SSE2 with the SSE2 switch); then AVX2 where the processor has it,
// otherwise SSE2. Sets that this build lacks fall back the same way.
KernelSet pick_kernel_set(const ProcessorFeatures& features, const KernelSwitches& switches);

// Start-up: builds the lookup tables, records the features, picks the set
// and installs it. Returns the installed set.
KernelSet choose_kernels(const ProcessorFeatures& features, const KernelSwitches& switches);

// Installs one set outright (tests and benchmarks). Returns false, and
// changes nothing, when this build or this processor cannot run it.
bool install_kernel_set(KernelSet set);
bool kernel_set_available(KernelSet set);

// The features recorded by choose_kernels (all false before).
const ProcessorFeatures& recorded_processor_features();

// Fills `out` with one set's kernels without installing it (tests compare
// sets side by side). Returns false when the set is not available.
bool get_kernel_set(KernelSet set, Kernels& out);

namespace kernel_detail {
extern Kernels installed;
extern std::atomic<bool> ready;
void install_default();
}  // namespace kernel_detail

// The installed kernels. Before choose_kernels has run, the first call
// installs the set the processor supports with both switches on.
inline const Kernels& kernels() {
    if (!kernel_detail::ready.load(std::memory_order_acquire)) kernel_detail::install_default();
    return kernel_detail::installed;
}

// ---- Calls through the installed set ---------------------------------------

inline void copy_bytes(void* dst, const void* src, size_t n) { kernels().copy_bytes(dst, src, n); }
inline void clear_bytes(void* dst, size_t n) { kernels().clear_bytes(dst, n); }
inline void fill_bytes(void* dst, size_t n, uint8_t value) { kernels().fill_bytes(dst, n, value); }
inline void fill_pixels(void* dst, size_t n, uint32_t value) { kernels().fill_pixels(dst, n, value); }
inline void crossfade_rows(uint8_t* out, const uint8_t* p, const uint8_t* q, int weight, size_t n) {
    kernels().crossfade_rows(out, p, q, weight, n);
}
inline void reduce_2x2(uint8_t* out, const uint8_t* src, size_t src_stride, size_t count) {
    kernels().reduce_2x2(out, src, src_stride, count);
}

// The table index the compositor uses: mode * 2 + (opacity >= 256). Modes
// outside 0..19 map to the empty slot 19.
inline int kernel_index(int mode, int opacity) {
    if (mode < 0 || mode >= kKernelTableModes) mode = kKernelTableModes - 1;
    return mode * 2 + (opacity >= 256 ? 1 : 0);
}

// ---- Rule factors ------------------------------------------------------------

// W: the weight (0..256) of pixels whose rule-image blue byte is v. Weights
// of 1 or less leave a pixel unchanged; weights above 256 count as 256. The
// caller fills it before the rows that use it are handed to the workers and
// leaves it alone while they run.
extern int32_t rule_factor_table[256];

// Fills `table` for a rule transition with progress p (0..256), softness
// (0 = plain cross-fade, 256 = hard edge) and opacity (0..256).
void build_rule_factor_table(int32_t* table, int progress, int softness, int opacity);

// ---- Colour saturation -------------------------------------------------------

// Moves B, G, R of n / 4 pixels toward (level < 128) or away from (level >
// 128) the pixel's grey level; 128 leaves them. Level is taken in 0..255.
void saturation_adjust(uint8_t* row, size_t n, int level);

}  // namespace qz
