/*
 * Computes MurmurHash2 and a table-driven CRC-32 from single bytes, so the results do not depend
 * on the byte order of the host.
 */
#include "base/hash.h"

#include <array>

namespace qz {

uint32_t murmur_hash2(const void* data, size_t length, uint32_t seed) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const uint32_t m = kMurmurMultiplier;
    uint32_t h = seed ^ static_cast<uint32_t>(length);
    while (length >= 4) {
        uint32_t k = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        k *= m;
        k ^= k >> 24;
        k *= m;
        h *= m;
        h ^= k;
        p += 4;
        length -= 4;
    }
    // The last 1 to 3 bytes fall through to a single multiply: a 7-byte input mixes one word, then
    // p[2], p[1] and p[0].
    switch (length) {
        case 3: h ^= uint32_t(p[2]) << 16; [[fallthrough]];
        case 2: h ^= uint32_t(p[1]) << 8; [[fallthrough]];
        case 1: h ^= uint32_t(p[0]); h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

namespace {
constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr auto kCrcTable = make_crc_table();
}  // namespace

uint32_t crc32(const void* data, size_t length, uint32_t crc) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Undoes the final inversion of an earlier call, so the CRC of "ab" equals that of "b" started
    // with the result for "a".
    crc = ~crc;
    for (size_t i = 0; i < length; ++i) crc = kCrcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

}  // namespace qz
