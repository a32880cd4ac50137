/*
 * Stateless arithmetic in which pan reuses the volume curve, and a volume's final gain is roughly
 * (volume / 256) squared.
 */
#include "audio/sound_volume.h"

#include <cmath>

namespace qz {

// The early return keeps log10 from seeing zero; 128 gives -1204.
int32_t volume_to_attenuation(int32_t volume) {
    if (volume <= 0) return kSilentAttenuation;
    double a = std::trunc(4000.0 * std::log10(double(volume) / 256.0));
    if (a < kSilentAttenuation) return kSilentAttenuation;
    if (a > 0) return 0;
    return int32_t(a);
}

// Distance to the nearer edge acts as a volume: 384 gives 128, hence +1204.
int32_t pan_to_buffer_pan(int32_t pan) {
    if (pan < 0 || pan > 512) return 0;
    const int32_t near_side = pan <= 256 ? pan : 512 - pan;
    const int32_t a = volume_to_attenuation(near_side);
    return pan <= 256 ? a : -a;
}

// Widened to 64 bits before multiplying; 44100 at speed 512 gives 66150.
int32_t speed_to_frequency(int32_t rate, int32_t speed) {
    if (speed < 0 || speed > 512) speed = 256;
    int64_t f = int64_t(rate) + int64_t(speed - 256) * int64_t(rate / 2) / 256;
    if (f < kMinBufferFrequency) f = kMinBufferFrequency;
    if (f > kMaxBufferFrequency) f = kMaxBufferFrequency;
    return int32_t(f);
}

// The cutoff yields exact zero where the formula would leave 0.00001.
double attenuation_to_gain(int32_t hundredths_db) {
    if (hundredths_db <= kSilentAttenuation) return 0.0;
    if (hundredths_db >= 0) return 1.0;
    return std::pow(10.0, double(hundredths_db) / 2000.0);
}

}  // namespace qz
