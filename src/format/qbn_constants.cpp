/*
 * Builds body file names, derives and applies the four-byte script key, and hashes label names.
 */
#include "format/qbn_constants.h"

#include <cstdio>

#include "base/hash.h"

namespace qz {

std::string script_body_file_name(uint32_t n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "qzbin\\qzt%05u.qbn", static_cast<unsigned>(n));
    return buf;
}

std::array<uint8_t, 4> script_key() {
    const uint32_t crc = crc32(kScriptKeyText.data(), kScriptKeyText.size());
    return {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
}

void apply_script_key(uint8_t* data, size_t size, const std::array<uint8_t, 4>& key) {
    // The index restarts at key[0] on each call, so split data must be cut at multiples of four.
    for (size_t i = 0; i < size; ++i) data[i] ^= key[i & 3];
}

uint32_t label_hash(std::string_view name) { return murmur_hash2(name.data(), name.size(), 0); }

}  // namespace qz
