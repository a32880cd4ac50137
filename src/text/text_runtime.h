// What the text subsystem offers the shell: installing its readers and
// hooks, building the font list and the style slots at start-up, and
// releasing the fonts at the end.
#pragma once

namespace qz {

// System variables 115 (the message text) and 116 (its step codes), the
// scheduler's text display step, the layer model's notice that the message
// target was deleted, and the "text" section of the state dump.
void install_text_system();

// Start-up, once the main window and the layer tree exist: the font list,
// the eight style slots with their default faces, an empty message.
// Returns 0 (a machine without fonts still runs; its text draws nothing).
int start_text_system();

// Shutdown: every slot's font, the glyph cache and FreeType.
void stop_text_system();

}  // namespace qz
