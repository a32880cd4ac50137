#include "shell/windows.h"

#include <new>

namespace qz {

namespace {
std::array<WindowRecord, kWindowCount> g_records;
WindowNotices g_notices;
bool g_initialised = false;

void init_records() {
    for (int i = 0; i < kWindowCount; ++i) {
        g_records[i] = WindowRecord{};
        g_records[i].window_index = i;
    }
    // The main window shows the layer set of the display root.
    g_records[0].display_set = "W0";
    g_notices = WindowNotices{};
    g_initialised = true;
}
}  // namespace

std::array<WindowRecord, kWindowCount>& window_records() {
    if (!g_initialised) init_records();
    return g_records;
}

WindowRecord& main_window_record() { return window_records()[0]; }

WindowNotices& window_notices() {
    if (!g_initialised) init_records();
    return g_notices;
}

void reset_window_records() { init_records(); }

bool allocate_frame_buffer(WindowRecord& r, int width, int height) {
    if (width < 1 || height < 1 || width > kMaxSurfaceSize || height > kMaxSurfaceSize) return false;
    size_t bytes = (static_cast<size_t>(width) * height + width) * 4 + 4;
    try {
        std::vector<uint8_t> buffer(bytes, 0);
        // Opaque black: the alpha byte of a shown pixel is 255.
        for (size_t i = 3; i < static_cast<size_t>(width) * height * 4; i += 4) buffer[i] = 255;
        r.frame_buffer.swap(buffer);
    } catch (const std::bad_alloc&) {
        return false;
    }
    r.surface_width = width;
    r.surface_height = height;
    r.source_rect = {0, 0, width, height};
    return true;
}

WindowRecord* find_window_record(WindowId id) {
    if (id == 0) return nullptr;
    for (auto& r : window_records())
        if (r.hwnd == id) return &r;
    return nullptr;
}

}  // namespace qz
