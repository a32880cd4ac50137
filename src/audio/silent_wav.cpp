/*
 * Builds a complete WAV image in memory on the first call and returns the same read-only vector
 * from then on.
 */
#include "audio/silent_wav.h"

#include <cstring>

namespace qz {

const std::vector<uint8_t>& silent_wav() {
    static const std::vector<uint8_t> wav = [] {
        // 128 is the midpoint of unsigned 8-bit samples, so everything after the 44-byte header is
        // silence already.
        std::vector<uint8_t> w(kSilentWavBytes, 128);
        // Writes the low byte first, as RIFF requires: 4036 (0x0FC4) becomes C4 0F 00 00.
        auto put = [&](size_t at, uint32_t v, int bytes) {
            for (int i = 0; i < bytes; ++i) w[at + size_t(i)] = uint8_t(v >> (8 * i));
        };
        std::memcpy(&w[0], "RIFF", 4);
        // The RIFF size leaves out its own 8-byte chunk header: 4044 - 8 = 4036.
        put(4, 4036, 4);
        std::memcpy(&w[8], "WAVE", 4);
        std::memcpy(&w[12], "fmt ", 4);
        put(16, 16, 4);
        put(20, 1, 2);     // PCM
        put(22, 1, 2);     // one channel
        put(24, 8000, 4);  // samples per second
        put(28, 8000, 4);  // bytes per second
        put(32, 1, 2);     // block align
        put(34, 8, 2);     // bits per sample
        std::memcpy(&w[36], "data", 4);
        put(40, 4000, 4);
        return w;
    }();
    return wav;
}

}  // namespace qz
