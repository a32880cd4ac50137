// What both sound fuzz targets do with a file once its kind is known: open
// it as the sound thread does and stream it through a mixer buffer with
// positions and loop points taken from the input's last bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/mixer.h"
#include "audio/sound_record.h"
#include "audio/sound_stream.h"

namespace qz::fuzz {

inline void stream_file(const uint8_t* data, size_t size, uint8_t kind) {
    // The last 8 bytes steer the playback; the rest is the file.
    int16_t knobs[4] = {};
    if (size >= 8) {
        std::memcpy(knobs, data + size - 8, 8);
        size -= 8;
    }
    static Mixer mixer(AudioSpec{22050, 2});
    SoundRecord r;
    r.kind = kind;
    r.file_data.assign(data, data + size);
    if (open_stream(r, mixer) == 0) {
        r.loop_start_ms = knobs[1];
        if (knobs[2] >= 0) r.loop_end_ms = int32_t(std::min<int64_t>(knobs[2], r.duration_ms));
        r.loops_left = knobs[3] & 3;
        if (position_stream(r, knobs[0]) == 0) {
            mixer.play(r.buffer);
            mixer.set_frequency(r.buffer, 100 + (uint16_t(knobs[3]) % 60000));
            int16_t out[2 * 512];
            for (int half = 0; half < 6; ++half) {
                r.refill_offset = (half & 1) ? r.buffer_bytes / 2 : 0;
                if (refill_half(r, mixer) != 0) break;
                mixer.render(out, 512);
            }
        }
    }
    release_stream(r, mixer, false);
}

}  // namespace qz::fuzz
