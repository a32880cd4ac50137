// The four window records: window 0 is the main window, 1-3 are the sub
// windows scripts may open. Each record owns the frame buffer its layer set
// is composed into, and says where that picture sits in the window.
//
// Sizes of the main window:
// - logical size: the size of the game's picture (qzcfg.qbn, SYSTEM_SETTINGS,
//   WINDOW); cursor positions that scripts read are in these pixels;
// - surface size: the size of the frame buffer, the picture as it is shown
//   (the logical size scaled); in a normal window it equals the client size,
//   in full screen and when maximised it is the picture's part of the client
//   area, centred at the image offset;
// - client size: the window's inside on the screen.
// Sub windows show their layer set pixel for pixel: surface = client size.
//
// The records are touched by the thread that runs the frames (the main
// thread, or the frame thread in frame-thread mode, where the window events
// are handed over to it).
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/large_blocks.h"
#include "platform/platform.h"

namespace qz {

inline constexpr int kWindowCount = 4;
// Widest (and tallest) surface a window may have.
inline constexpr int kMaxSurfaceSize = 8192;
// Longest window title in bytes.
inline constexpr size_t kMaxWindowTitle = 128;

struct WindowRecord {
    int window_index = 0;
    // Requested screen position of the window's outer frame.
    int window_x = 0, window_y = 0;
    // Client size in logical pixels (the size of the displayed image).
    int logical_width = 640, logical_height = 480;
    // 0..255, set and read by scripts; it does not change the drawing.
    int window_alpha = 255;
    int window_shown = 1;
    bool class_registered = false;
    // 0 report to scripts, 1 ask, 2 quit, 3 close this window only.
    int close_mode = 1;
    bool maximize_allowed = true;
    bool minimize_allowed = true;
    // The maximise box (WINDOW parameter 12); kept for scripts.
    bool maximize_box = true;
    // Shift-JIS caption; an empty title shows as " ".
    std::string window_title;
    // The window class: the main window's class name, "<main>_sub_<n>" for
    // the sub windows.
    std::string class_name;
    // Path of the layer set shown in the window (layer tree); empty = none.
    std::string display_set;
    std::string menu_path;
    // Layers that shape the window and that drag it (WINDOW 23, 24).
    std::string shape_layer;
    std::string drag_layer;
    std::array<int, 4> source_rect{0, 0, 640, 480};
    WindowId hwnd = 0;
    bool is_active = false;
    // -1 while the window does not exist, 1 once created.
    int existence = -1;
    // Style options of the compiled configuration (main window).
    bool sizing_border = true;
    bool framed = true;
    // Show the main window only when the first frame is ready.
    bool show_on_first_frame = false;

    // Window state.
    int client_width = 0, client_height = 0;
    bool full_screen = false;
    bool maximized = false;
    bool minimized = false;
    // The sizing border given for the time of the maximised state.
    bool temporary_sizing_border = false;
    // Sizes to go back to after maximised and full screen.
    int saved_client_width = 0, saved_client_height = 0;
    int saved_surface_width = 0, saved_surface_height = 0;
    // Where the surface sits in the client area.
    int image_offset_x = 0, image_offset_y = 0;
    // Stacking and attention (WINDOW parameters 10, 19, 20).
    int z_order = -1;
    bool topmost = false;
    int flash_interval = 0, flash_count = 0;
    // Index of the display that holds the window.
    int monitor_index = 0;
    // Set by the window procedure: the next frame's input step repaints the
    // window, or checks its size and state against the desktop's.
    bool redraw_pending = false;
    bool size_pending = false;
    // The last client size the main window's sizing accepted: the size the
    // user's drag started from.
    int accepted_client_width = 0, accepted_client_height = 0;

    // Cursor in this window's logical pixels (Part of the input sampling):
    // outside = beyond the picture, far_outside = beyond the client area.
    int64_t cursor_x = 0, cursor_y = 0;
    bool cursor_outside = true, cursor_far_outside = true;

    // Drawing surface and frame buffer: (w * h + w) * 4 + 4 bytes of BGRA.
    int surface_width = 0, surface_height = 0;
    ZeroedBytes frame_buffer;
    SurfaceView surface() const {
        return {frame_buffer.data(), surface_width, surface_height, surface_width * 4};
    }
};

// Settings of the user configuration that the windows follow. The user
// configuration's reader sets them; until then they hold the defaults.
struct ScreenSettings {
    // Scaling in full screen: 0 none, 1 fit inside, 2 cover, 3 stretch.
    int scaling_mode = 1;
    // 1: a double click on the caption is told to scripts (system variable
    // 113) instead of maximising.
    int title_double_click = 0;
    // Pause the clocks while the window is dragged by its caption.
    bool pause_while_dragging = false;
    // Start in full screen.
    bool start_full_screen = false;
    // Joystick input at start.
    bool joystick_enabled = true;
};
ScreenSettings& screen_settings();

std::array<WindowRecord, kWindowCount>& window_records();
WindowRecord& main_window_record();
// The record of window `index`, or null outside 0..3.
WindowRecord* window_record(int64_t index);
// Back to the start-up defaults (tests).
void reset_window_records();

// Sizes the record's surface and frame buffer, cleared to black. False when
// the size is outside 1..8192 or the memory cannot be had.
bool allocate_frame_buffer(WindowRecord& record, int width, int height);

// The record whose platform window is `id`; nullptr if none.
WindowRecord* find_window_record(WindowId id);

// ---- sizing rules -----------------------------------------------------------

// The surface for a logical picture of w x h on a display of W x H by the
// scaling mode (0 none, 1 fit inside, 2 cover, 3 stretch; other values keep
// `current`). `configured_mode` is the scaling mode of the configuration:
// unless it is 2, a surface larger than the screen (screen_w x screen_h)
// becomes half the screen in each direction. A maximised window passes
// mode 1 and the configured mode.
Point surface_size(int w, int h, int W, int H, int mode, int configured_mode, int screen_w, int screen_h,
                   Point current = {});

// The client size a main window of logical size lw x lh takes when the user
// drags its frame from `old_size` to `asked`: the edge opposite the dragged
// one follows the aspect ratio (for a corner, the dimension that grew less
// follows the other), the result is no larger than the screen and no
// smaller than the minimum of min_client_size().
Point keep_aspect(int lw, int lh, Point old_size, Point asked, int screen_w, int screen_h);
// The smallest client size of the main window: a quarter of the smaller
// logical dimension in height, the aspect ratio times that in width.
Point min_client_size(int lw, int lh);
// The largest size of ratio lw : lh that fits in W x H.
Point fit_inside(int lw, int lh, int W, int H);

}  // namespace qz
