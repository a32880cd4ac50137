// The window procedure shared by the four windows, and the window
// operations it and the window commands share: creating and closing
// windows, sizing with the aspect ratio kept, maximising, full screen,
// repainting, dropped files.
//
// Window events come from the platform's event pump on the main thread. In
// frame-thread mode they are handed over to the frame thread, which runs the
// procedure at its next input step, so that the window records are only
// ever touched by the thread that runs the frames.
#pragma once
#include <string>

#include "platform/platform.h"
#include "shell/windows.h"

namespace qz {

// The thread that pumps the platform's events (set by the shell at start).
void set_event_thread();

// Hands one event from the pump to the procedure, now or, in frame-thread
// mode, at the frame thread's next input step.
void dispatch_window_event(const Event& e);
// Runs the events handed over (frame thread; does nothing elsewhere).
void run_deferred_window_events();
// Drops the events handed over (a new run, tests).
void clear_deferred_window_events();

// The window procedure: what one event does to the windows and to the
// notices scripts read.
void window_procedure(const Event& e);

// What the procedure leaves to the next frame: a repaint, and the check of
// a window's size and state after the desktop changed them.
void apply_pending_window_changes();

// Creates the platform window of a sub window record from its fields
// (logical size, title, class name) and its frame buffer. 0, or -1 when
// the window could not be made.
int create_sub_window(WindowRecord& r);
// Closes a window for good: the platform window goes, the record stays
// (existence -1).
void destroy_window_of(WindowRecord& r);

// Gives the record a surface of w x h: the frame buffer is reallocated
// (black) when the size changes, and the window is redrawn fully. Above
// 8192 pixels: the message "ＣＧサイズが大きすぎます。X=%d, Y=%d" and error
// 100010; no memory: error 104030. 0, or -1 after the report.
int set_surface_size(WindowRecord& r, int width, int height);

// A new logical size of the main window (SYSTEM_SETTINGS, WINDOW): in full
// screen or maximised the surface is worked out again, otherwise the client
// and surface take the size (half the screen when it is larger). 0 or -1.
int set_main_logical_size(int width, int height);
// A new client size of a window in the normal state (the main window's
// surface follows it). 0 or -1.
int set_window_client_size(WindowRecord& r, int width, int height);
// The main window back to its logical size (the size-reset command).
int reset_window_size();

// Full screen of the main window on (at the desktop's display mode) or off.
// A refusal of the desktop leaves the window as it was and reports 105210
// (not fatal). 0, or -1 after a fatal report.
int set_full_screen(bool on);

// The display of the main window: its index, and the screen size in the
// runtime state.
void locate_monitor();
// The main window's smallest size and the aspect ratio the desktop is
// asked to keep, from its logical size.
void update_size_limits();

// Repaints window `index` from what was composed (activation, expose).
void repaint_window(int index);
// Asks for the window's picture to be composed again in full (-1: all).
void request_full_redraw(int index);

// A close request of the user for the window (by its close mode).
void handle_close(WindowRecord* r);

}  // namespace qz
