// The four window records: window 0 is the main window, 1-3 are the sub
// windows scripts may open. Each record owns the frame buffer its layer set
// is composed into.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qz {

inline constexpr int kWindowCount = 4;
// Widest (and tallest) surface a window may have.
inline constexpr int kMaxSurfaceSize = 8192;

struct WindowRecord {
    int window_index = 0;
    int window_x = 0, window_y = 0;
    // Client size in logical pixels (the size of the displayed image).
    int logical_width = 640, logical_height = 480;
    int window_alpha = 255;
    int window_shown = 1;
    bool class_registered = false;
    // 0 report to scripts, 1 ask, 2 quit, 3 close this window only.
    int close_mode = 1;
    bool maximize_allowed = true;
    bool minimize_allowed = true;
    // Shift-JIS caption; an empty title shows as " ".
    std::string window_title;
    // Path of the layer set shown in the window (layer tree).
    std::string display_set;
    std::string menu_path;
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

    // Drawing surface and frame buffer: (w * h + w) * 4 + 4 bytes of BGRA.
    int surface_width = 0, surface_height = 0;
    std::vector<uint8_t> frame_buffer;
    SurfaceView surface() const {
        return {frame_buffer.data(), surface_width, surface_height, surface_width * 4};
    }
};

// Window-manager notices that scripts read through system values.
struct WindowNotices {
    int last_menu_command = 0;
    int close_requested = 0;
    int minimize_requested = 0;
    int maximize_requested = 0;
    int title_double_click = 0;
    int last_key = 0;
    int last_mouse_button = 0;
    int wheel_delta = 0;
};

std::array<WindowRecord, kWindowCount>& window_records();
WindowRecord& main_window_record();
WindowNotices& window_notices();
// Back to the start-up defaults (tests).
void reset_window_records();

// Sizes the record's surface and frame buffer, cleared to black. False when
// the size is outside 1..8192 or the memory cannot be had.
bool allocate_frame_buffer(WindowRecord& record, int width, int height);

// The record whose platform window is `id`; nullptr if none.
WindowRecord* find_window_record(WindowId id);

}  // namespace qz
