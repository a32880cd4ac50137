/*
 * Each frame is measured from frame_start_time against a target in whole milliseconds; the rest is
 * slept off, or lateness decides whether drawing is skipped, and then the frame is counted for the
 * current second.
 */
#include "shell/pacing.h"

namespace qz {

void start_frame_clock(RuntimeState& s, uint32_t now) {
    s.frame_start_time = now;
    s.frame_time = now;
    s.frame_time_copy = now;
    s.second_start = now;
}

void restart_frame_rate_measurement(RuntimeState& s, uint32_t now) {
    s.frames_last_second = s.frames_this_second;
    s.draws_last_second = s.draws_this_second;
    s.frames_this_second = 0;
    s.draws_this_second = 0;
    s.second_start = now;
}

int frame_pacing(RuntimeState& s, Clock& clock, const std::function<void(uint32_t)>& plugin_step) {
    // A rate of 0 or less cannot be paced; the frame-rate command keeps it
    // positive, and this guard keeps a bad value from dividing by zero.
    int rate = s.frame_rate > 0 ? s.frame_rate : 60;
    uint32_t step = static_cast<uint32_t>((1000u * 65536u) / static_cast<uint32_t>(rate));
    uint32_t now = clock.now_ms();
    s.frame_time = now;
    s.frame_time_copy = now;
    // Keeping the low 16 bits carries the fraction of a millisecond over: at 60, step is 1092266
    // and the targets run 16, 17, 16.
    s.frame_accumulator = (s.frame_accumulator & 0xFFFFu) + step;
    uint32_t target = s.frame_accumulator >> 16;
    uint32_t elapsed = now - s.frame_start_time;
    if (plugin_step) plugin_step(elapsed);

    int result;
    if (elapsed < target) {
        s.sleeping = 1;
        clock.sleep_ms(target - elapsed);
        // Advances by the target, not to the wake-up time, so oversleeping shortens the next wait.
        s.frame_start_time += target;
        now = clock.now_ms();
        s.frame_time = now;
        s.frame_time_copy = now;
        result = 0;
    } else {
        uint32_t late = elapsed - target;
        if (late >= 250) late = 0;
        // With a 16 ms target, 48 to 249 ms late requests a skip; longer stalls became 0 above.
        result = (late >= 3 * target && s.frame_skip_allowed) ? 1 : 0;
        s.frame_time = now + late;
        s.frame_time_copy = now + late;
        s.frame_start_time = now + late;
    }
    s.sleeping = 0;

    // Compares clock seconds, not a 1000 ms span: 1999 to 2000 rolls over, and this frame counts
    // in the new second.
    if (s.second_start / 1000 != s.frame_time / 1000) {
        s.frames_last_second = s.frames_this_second;
        s.draws_last_second = s.draws_this_second;
        s.draws_this_second = 0;
        s.second_start = s.frame_time;
        s.frames_this_second = 0;
    }
    ++s.frames_this_second;
    return result;
}

}  // namespace qz
