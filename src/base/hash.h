// Hashes shared by the whole runtime: MurmurHash2 for pack names, node names
// and labels, and the standard reflected CRC-32.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qz {

inline constexpr uint32_t kMurmurMultiplier = 0x5bd1e995u;

// 32-bit MurmurHash2 (shift 24). With seed 0 the state starts as the length.
uint32_t murmur_hash2(const void* data, size_t length, uint32_t seed = 0);
inline uint32_t murmur_hash2(std::string_view s, uint32_t seed = 0) {
    return murmur_hash2(s.data(), s.size(), seed);
}

// Standard reflected CRC-32 (polynomial 0xEDB88320). `crc` is the running
// value of an earlier call, so data can be fed in pieces.
uint32_t crc32(const void* data, size_t length, uint32_t crc = 0);

}  // namespace qz
