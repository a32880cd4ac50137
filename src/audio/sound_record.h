// The sound record: one per node of the sound tree, folders included.
// Read and written only under the global lock.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/ogg_decoder.h"
#include "audio/wav_reader.h"

namespace qz {

class SoundBuffer;

// state
inline constexpr uint8_t kSoundStopped = 0;
inline constexpr uint8_t kSoundPrepared = 1;
inline constexpr uint8_t kSoundRamping = 2;
inline constexpr uint8_t kSoundPlaying = 3;
inline constexpr uint8_t kSoundFadingOut = 4;

// kind
inline constexpr uint8_t kSoundKindNone = 0;
inline constexpr uint8_t kSoundKindOgg = 1;
inline constexpr uint8_t kSoundKindWav = 2;

// format
inline constexpr uint8_t kSoundFormatWavPcm = 0;
inline constexpr uint8_t kSoundFormatOgg = 1;
inline constexpr uint8_t kSoundFormatWavConverted = 2;

// Bytes of decoded PCM one refill step asks for, and the size of `spill`.
inline constexpr int32_t kRefillPiece = 4096;

struct SoundRecord {
    std::string file_name;  // as found by the file sources, at most 259 bytes
    uint8_t kind = kSoundKindNone;
    uint8_t switch_on = 1;
    uint8_t format = 0;
    uint8_t state = kSoundStopped;
    uint8_t paused = 0;
    int32_t loop_count = 0;  // passes before stopping; 0 = endless
    int32_t loops_done = 0;  // passes the play position has completed
    int32_t loops_left = 0;  // passes left for the decoder: 0 endless, 1 last
    int64_t bytes_played = 0;
    int64_t duration_ms = 0;
    int32_t start_ms = 0;
    int32_t loop_start_ms = 0;
    uint32_t pause_time = 0;  // clock when paused; 0 = not paused
    int32_t loop_end_ms = 0;
    int32_t pass_start_ms = 0;
    int32_t pass_end_ms = 0;
    int32_t pan = 256;
    int32_t speed = 256;
    int32_t volume = 256;
    int32_t ramp_from = 0;
    int32_t ramp_to = 256;
    int32_t base_volume = 256;
    int32_t fade_ms = 0;
    int32_t ramp_rate = 0;  // volume x 1024 per millisecond
    uint32_t ramp_start = 0;
    uint32_t ramp_done = 0;
    // The whole file (for a converted WAV: the PCM).
    std::vector<uint8_t> file_data;
    std::vector<uint8_t> staging;  // half a buffer + 4096 bytes
    std::vector<uint8_t> spill;    // 4096 bytes
    int32_t refill_offset = 0;
    uint32_t last_cursor = 0;
    int64_t decode_bytes = 0;
    uint8_t next_half = 1;
    int64_t decode_pos = 0;  // Ogg: sample position; WAV: byte offset in the PCM
    int32_t spill_bytes = 0;
    int64_t silence_left = 0;
    int64_t bytes_per_second = 0;
    SoundBuffer* buffer = nullptr;
    size_t pcm_offset = 0;  // WAV: the PCM inside file_data
    size_t pcm_size = 0;
    int32_t buffer_bytes = 0;
    WaveFormat wave_format;
    // The Ogg decoder stays open between refills while the file is loaded,
    // so a refill that goes on where the last one stopped neither opens
    // nor seeks the stream again.
    std::unique_ptr<OggDecoder> decoder;
    // Bytes the decoder delivered since the last wrap to the loop start; a
    // pass that delivers none ends the looping (see refill_half).
    int64_t pass_bytes = 0;
    // Set when the decoder has delivered its last pass; the rest is silence.
    bool decode_finished = false;
};

}  // namespace qz
