// The volume, pan and speed conversions shared by sound and movies: script
// values (volume 0..256, pan 0..512, speed 0..512) to what an output buffer
// takes (attenuation and pan in hundredths of a decibel, frequency in Hz).
#pragma once
#include <cstdint>

namespace qz {

// Attenuation of the quietest setting; the mixer treats it as silence.
inline constexpr int32_t kSilentAttenuation = -10000;
// Frequencies an output buffer accepts.
inline constexpr int32_t kMinBufferFrequency = 100;
inline constexpr int32_t kMaxBufferFrequency = 200000;

// Volume 0..256 to hundredths of a decibel: 0 (or less) gives -10000,
// otherwise trunc(4000 x log10(v / 256)) limited to -10000..0.
int32_t volume_to_attenuation(int32_t volume);

// Pan 0 (left) .. 256 (centre) .. 512 (right) to a buffer pan in hundredths
// of a decibel: negative attenuates the right side, positive the left.
// Values outside 0..512 give 0 (centre).
int32_t pan_to_buffer_pan(int32_t pan);

// Speed 0 (half rate) .. 256 (normal) .. 512 (one and a half times) to the
// buffer frequency for a stream of `rate` Hz; values outside 0..512 count
// as 256. The result is kept within the buffer frequency range.
int32_t speed_to_frequency(int32_t rate, int32_t speed);

// Linear amplitude of an attenuation (1.0 at 0, 0.0 at -10000 or below).
double attenuation_to_gain(int32_t hundredths_db);

}  // namespace qz
