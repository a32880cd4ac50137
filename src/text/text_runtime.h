// What the text subsystem offers the shell: installing its readers and
// hooks, building the font list and the style slots at start-up, and
// releasing the fonts at the end.
#pragma once

namespace qz {

// System variables 115 (the message text) and 116 (its step codes), the
// scheduler's text display step, the layer model's notice that the message
// target was deleted, and the "text" section of the state dump.
void install_text_system();

// Start-up, once the main window and the layer tree exist: an empty
// message; the font list is still to be read. Returns 0 (a machine without
// fonts still runs; its text draws nothing).
int start_text_system();

// Begins reading the font list on a thread of its own (reading the
// system's font configuration takes longer than the rest of start-up, so
// the shell calls this once the first frame is out). Does nothing when the
// list is read or being read.
void begin_font_list();

// Waits for the font list (reading it here when nobody has begun it) and
// then sets the eight style slots to their default faces, once per run;
// afterwards returns at once. Every entry that reads fonts or slots calls
// it first: the text commands, the message play-out, the string drawing
// and the state dump.
void ensure_text_system();

// Shutdown: every slot's font, the glyph cache and FreeType. A font list
// nobody needed is not read.
void stop_text_system();

}  // namespace qz
