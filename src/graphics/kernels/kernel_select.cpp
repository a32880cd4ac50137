// Detection of the processor's features and the choice of the kernel set.
#include <mutex>

#include "graphics/kernels/kernel_sets.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define QZ_KERNELS_X86 1
#endif

namespace qz {

namespace kernel_detail {
Kernels installed;
std::atomic<bool> ready{false};
}  // namespace kernel_detail

namespace {

ProcessorFeatures g_recorded;
std::mutex g_install_lock;

void install_locked(const Kernels& k) {
    kernel_detail::installed = k;
    kernel_detail::ready.store(true, std::memory_order_release);
}

}  // namespace

const char* kernel_set_name(KernelSet set) {
    switch (set) {
        case KernelSet::scalar: return "scalar";
        case KernelSet::sse2: return "sse2";
        case KernelSet::avx2: return "avx2";
    }
    return "unknown";
}

ProcessorFeatures detect_processor_features() {
    ProcessorFeatures f;
#ifdef QZ_KERNELS_X86
    __builtin_cpu_init();
    f.mmx = __builtin_cpu_supports("mmx");
    f.sse = __builtin_cpu_supports("sse");
    f.sse2 = __builtin_cpu_supports("sse2");
    f.sse3 = __builtin_cpu_supports("sse3");
    f.ssse3 = __builtin_cpu_supports("ssse3");
    f.sse41 = __builtin_cpu_supports("sse4.1");
    f.sse42 = __builtin_cpu_supports("sse4.2");
    f.sse4a = __builtin_cpu_supports("sse4a");
    f.xop = __builtin_cpu_supports("xop");
    // The compiler's check includes the operating system's support for the
    // 256-bit registers.
    f.avx2 = __builtin_cpu_supports("avx2");
    // 3DNow! and its extension are only in the extended leaf.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) && eax >= 0x80000001u &&
        __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx)) {
        f.amd_3dnow = (edx >> 31) & 1;
        f.amd_3dnow_ext = (edx >> 30) & 1;
    }
#endif
    return f;
}

bool get_kernel_set(KernelSet set, Kernels& out) {
    // Build the tables before any kernel can run.
    (void)blend_tables();
    Kernels k;
    kernel_sets::fill_scalar(k);
    if (set == KernelSet::sse2 || set == KernelSet::avx2) {
        const ProcessorFeatures f = detect_processor_features();
        if (set == KernelSet::sse2 && (!f.sse2 || !kernel_sets::fill_sse2(k))) return false;
        if (set == KernelSet::avx2 && (!f.avx2 || !kernel_sets::fill_avx2(k))) return false;
    }
    out = k;
    return true;
}

bool kernel_set_available(KernelSet set) {
    Kernels k;
    return get_kernel_set(set, k);
}

KernelSet pick_kernel_set(const ProcessorFeatures& f, const KernelSwitches& sw) {
    // Either switch lets SIMD in where the processor has the matching
    // instructions; with both off the portable set runs.
    const bool simd = (f.sse && sw.sse) || (f.sse2 && sw.sse2);
    if (!simd || !f.sse2) return KernelSet::scalar;
    Kernels probe;
    if (f.avx2 && get_kernel_set(KernelSet::avx2, probe)) return KernelSet::avx2;
    if (get_kernel_set(KernelSet::sse2, probe)) return KernelSet::sse2;
    return KernelSet::scalar;
}

KernelSet choose_kernels(const ProcessorFeatures& features, const KernelSwitches& switches) {
    const KernelSet set = pick_kernel_set(features, switches);
    Kernels k;
    if (!get_kernel_set(set, k)) get_kernel_set(KernelSet::scalar, k);
    std::lock_guard<std::mutex> lock(g_install_lock);
    g_recorded = features;
    install_locked(k);
    return k.set;
}

bool install_kernel_set(KernelSet set) {
    Kernels k;
    if (!get_kernel_set(set, k)) return false;
    std::lock_guard<std::mutex> lock(g_install_lock);
    install_locked(k);
    return true;
}

const ProcessorFeatures& recorded_processor_features() { return g_recorded; }

void kernel_detail::install_default() {
    const KernelSet set = pick_kernel_set(detect_processor_features(), KernelSwitches{});
    Kernels k;
    if (!get_kernel_set(set, k)) get_kernel_set(KernelSet::scalar, k);
    std::lock_guard<std::mutex> lock(g_install_lock);
    // Another thread may have installed a set meanwhile; keep that one.
    if (!kernel_detail::ready.load(std::memory_order_acquire)) install_locked(k);
}

}  // namespace qz
