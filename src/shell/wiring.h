// Connects the subsystems that exist to the shell's hooks: storage, the
// compiled script set, the scheduler, the variable store and the error
// reporter. qzrun calls install_runtime_hooks() before run_program().
#pragma once

namespace qz {

void install_runtime_hooks();

// The text subsystem: its readers and hooks, the font list and style slots
// at start-up, the key counters the message play-out reads, the fonts
// released at the end (wiring_text.cpp). Called by install_runtime_hooks
// after the other hooks, so that it adds to the hooks they fill.
void install_text_hooks();

}  // namespace qz
