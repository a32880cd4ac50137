// Large pixel blocks (layer surfaces, frame buffers, kept frames) are
// touched page by page when first written; on a 1280 x 720 game that is
// thousands of page faults at start-up, each costly on virtual machines.
// Asking for transparent huge pages on such blocks turns 512 of them into
// one. Only advice: where the system declines, nothing changes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qz {

// Blocks below this size are left alone (a huge page is 2 MiB).
inline constexpr size_t kHugePageAdviceMinimum = size_t(2) << 20;

// Advises huge pages for the whole 2 MiB extents inside [p, p + bytes).
void advise_huge_pages(void* p, size_t bytes);

// Makes `v` hold `bytes` bytes; when it must grow to a large block, the
// new block gets the advice before anything is written to it. New bytes
// are zero, as with resize().
void resize_large(std::vector<uint8_t>& v, size_t bytes);

}  // namespace qz
