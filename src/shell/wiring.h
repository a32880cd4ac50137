// Connects the subsystems that exist to the shell's hooks: storage, the
// compiled script set, the scheduler, the variable store and the error
// reporter, composition and presentation. qzrun calls
// install_runtime_hooks() before run_program().
#pragma once

#include "graphics/presentation.h"

namespace qz {

void install_runtime_hooks();

// Composition and presentation of the windows, the worker pool, the
// layer commands' window facts (wiring_graphics.cpp). Called by
// install_runtime_hooks after the other hooks, so that it adds to hooks
// they fill (the threads started at start-up).
void install_graphics_hooks();

// Window `index` (0-3) as composition and presentation see it, from its
// window record.
PresentTarget present_target(int index);
// A repaint request from the window procedure: window `index` shows its
// whole picture at once.
int redraw_shell_window(int index);
// The picture of window `index` (-1: every window) is composed and
// presented in full at the next drawn frame (its size, state or layer set
// changed).
void request_full_redraw_of(int index);

// The text subsystem: its readers and hooks, the font list and style slots
// at start-up, the key counters the message play-out reads, the fonts
// released at the end (wiring_text.cpp). Called by install_runtime_hooks
// after the other hooks, so that it adds to the hooks they fill.
void install_text_hooks();

}  // namespace qz
