// Input devices: once per frame, before the scripts run, the keyboard, the
// mouse buttons and wheel and up to sixteen joysticks are sampled into one
// table of key counters (1, 2, 3, ... frames held; -1, -2, ... frames
// released), and the cursor position is worked out in each window's logical
// pixels. Scripts read the table and the positions through system variables
// 126-540; the message system reads the same counters.
//
// Key indices: 0 any keyboard key; 1-255 key codes (1 left, 2 right, 4
// middle button; 5 wheel forward, 6 wheel backward, 7 mouse moved, each for
// one frame); 384 + 36 j + n for joystick j (n = 0 left, 1 right, 2 up,
// 3 down, 4-35 buttons 1-32).
#pragma once
#include <cstdint>

#include "platform/platform.h"
#include "shell/windows.h"

namespace qz {

inline constexpr int kJoystickKeyBase = 384;
inline constexpr int kJoystickKeyStride = 36;
inline constexpr int kMaxJoysticks = 16;

// INPUT_ENABLE's switches.
struct InputSwitches {
    bool keyboard = true;
    bool joystick = true;
    bool mouse = true;
};
InputSwitches& input_switches();

// Everything back to the start: counters 0, nothing held, switches on
// (joysticks as the configuration says).
void reset_input_state();

// Start-up: opens the joysticks present. Returns how many were found.
int detect_joysticks();

// The frame's input step (frame step 4): the active window, the keyboard
// state, the cursor in every window, then the counters of the mouse, the
// keyboard and the joysticks, cursor hiding, the pause when inactive, and
// window dragging.
void input_step();

// What the window procedure tells the input step.
void note_mouse_moved();
void note_wheel(int delta);
// A left button press in window `index` at client position (x, y); the
// input step decides whether it starts dragging the window.
void note_left_button_down(int index, int x, int y, int clicks);

// Advances the counter of one key index from its state byte of this frame.
void update_key(int index);
// The state byte of a key index (bit 7 = down this frame).
uint8_t& key_state(int index);
// The window the input step found active (-1 = none).
int active_window_index();

// The cursor at `screen` in the record's logical pixels, with its outside
// flags, given where the window's client area is.
struct CursorSample {
    int64_t x = 0, y = 0;
    bool outside = true;
    bool far_outside = true;
};
CursorSample map_cursor(const WindowRecord& record, Point screen, const WindowGeometry& client);

// The drag in progress (window index + 1, 0 = none), for tests.
int dragged_window();

// INPUT_ENABLE (opcode 50): keyboard, joystick and mouse input on or off.
int INPUT_ENABLE();

}  // namespace qz
