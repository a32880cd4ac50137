// Large pixel blocks (layer surfaces, frame buffers, kept frames) are
// touched page by page when first written; on a 1280 x 720 game that is
// thousands of page faults at start-up, each costly on virtual machines.
// Asking for transparent huge pages on such blocks turns 512 of them into
// one. Only advice: where the system declines, nothing changes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace qz {

// Blocks below this size are left alone (a huge page is 2 MiB).
inline constexpr size_t kHugePageAdviceMinimum = size_t(2) << 20;

// Advises huge pages for the whole 2 MiB extents inside [p, p + bytes).
void advise_huge_pages(void* p, size_t bytes);

// Makes room in `v` for `bytes` bytes (its contents kept); when it must
// grow to a large block, the new block gets the advice before anything is
// written to it.
void reserve_large(std::vector<uint8_t>& v, size_t bytes);

// An allocator for byte buffers whose new bytes must read as zero: the
// memory comes from calloc (fresh pages of the system are zero already and
// are not written), and elements are not written again when the vector
// grows. A large buffer that is seldom used then costs no time until it is.
template <class T>
struct ZeroedAllocator {
    using value_type = T;
    ZeroedAllocator() = default;
    template <class U>
    ZeroedAllocator(const ZeroedAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
        void* p = std::calloc(n, sizeof(T));
        if (!p) throw std::bad_alloc();
        advise_huge_pages(p, n * sizeof(T));
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) noexcept { std::free(p); }
    // Value-initialisation would write zeros over zeros: the memory is zero.
    template <class U>
    void construct(U*) noexcept {}
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const ZeroedAllocator<U>&) const noexcept { return true; }
};

// Bytes that start as zero without being written (see ZeroedAllocator).
using ZeroedBytes = std::vector<uint8_t, ZeroedAllocator<uint8_t>>;

}  // namespace qz
