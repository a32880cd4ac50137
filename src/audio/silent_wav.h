// The built-in silent WAV played by the sound object "ROOT": half a second
// of 8 kHz, 8-bit mono silence, 4044 bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qz {

inline constexpr size_t kSilentWavBytes = 4044;

const std::vector<uint8_t>& silent_wav();

}  // namespace qz
