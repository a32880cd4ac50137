/*
 * Asks the kernel for huge pages, and grows byte vectors so that the request comes before the
 * first write.
 */
#include "base/large_blocks.h"

#include <sys/mman.h>

namespace qz {

void advise_huge_pages(void* p, size_t bytes) {
#ifdef MADV_HUGEPAGE
    if (!p || bytes < kHugePageAdviceMinimum) return;
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    // Rounding inwards keeps the advice off neighbouring memory: 4 MiB starting at 3 MiB advises
    // the range from 4 to 6 MiB.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

void reserve_large(std::vector<uint8_t>& v, size_t bytes) {
    if (bytes <= v.capacity()) return;
    std::vector<uint8_t> grown;
    grown.reserve(bytes);
    advise_huge_pages(grown.data(), bytes);
    grown.assign(v.begin(), v.end());
    v.swap(grown);
}

}  // namespace qz
