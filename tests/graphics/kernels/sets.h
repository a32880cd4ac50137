// The kernel sets this machine can run, each as its own Kernels record so
// that tests can run them side by side without installing them.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphics/kernels/kernels.h"

namespace kmodel {

struct NamedSet {
    qz::KernelSet set;
    qz::Kernels k;
};

inline std::vector<NamedSet> available_sets() {
    std::vector<NamedSet> out;
    for (qz::KernelSet s : {qz::KernelSet::scalar, qz::KernelSet::sse2, qz::KernelSet::avx2}) {
        NamedSet n{s, {}};
        if (qz::get_kernel_set(s, n.k)) out.push_back(n);
    }
    return out;
}

inline bool is_simd(qz::KernelSet s) { return s != qz::KernelSet::scalar; }

// The SIMD sets must exist wherever the processor can run them; a missing
// AVX2 set is only acceptable on processors without AVX2.
inline void expect_sets_present() {
    EXPECT_TRUE(qz::kernel_set_available(qz::KernelSet::scalar));
#if defined(__x86_64__)
    EXPECT_TRUE(qz::kernel_set_available(qz::KernelSet::sse2));
    if (qz::detect_processor_features().avx2) {
        EXPECT_TRUE(qz::kernel_set_available(qz::KernelSet::avx2));
    }
#endif
}

}  // namespace kmodel
