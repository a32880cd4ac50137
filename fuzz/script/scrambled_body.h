// Fuzz input as a script body file: the bytes as the loader would read them
// after the compiler scrambled each of the four sections that lies inside
// the data (header lengths at 12..27, sections from byte 32).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/byte_reader.h"
#include "format/qbn_constants.h"

inline void make_scrambled_body(const uint8_t* data, size_t size, std::vector<uint8_t>& body) {
    body.assign(data, data + size);
    if (size < 32) return;
    const auto key = qz::script_key();
    size_t pos = 32;
    for (int k = 0; k < 4; ++k) {
        const size_t len = qz::load_le32(body.data() + 12 + 4 * k);
        const size_t n = len < size - pos ? len : size - pos;
        qz::apply_script_key(body.data() + pos, n, key);
        pos += n;
    }
}
