// Frame pacing: holds the frame rate with a 16.16 fixed-point accumulator,
// sleeps when the frame was early, and decides whether the next frame must
// skip drawing when it was very late.
#pragma once
#include <cstdint>
#include <functional>

#include "base/runtime_state.h"
#include "platform/platform.h"

namespace qz {

// Runs the pacing step for the frame that just ended. Returns 1 when the
// next frame must skip drawing, else 0. `plugin_step`, when given, advances
// the animated characters by the elapsed time.
int frame_pacing(RuntimeState& state, Clock& clock, const std::function<void(uint32_t)>& plugin_step = {});

// Starts the frame clock at `now` (before the first frame).
void start_frame_clock(RuntimeState& state, uint32_t now);

// Restarts the frame-rate measurement (FRAME_RATE does this when the rate
// changes): the last-second counts take the current ones, the current
// counts start at 0 and the measured second starts at `now`.
void restart_frame_rate_measurement(RuntimeState& state, uint32_t now);

}  // namespace qz
