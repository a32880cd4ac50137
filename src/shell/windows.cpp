#include "shell/windows.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/large_blocks.h"

namespace qz {

namespace {
std::array<WindowRecord, kWindowCount> g_records;
ScreenSettings g_settings;
bool g_initialised = false;

void init_records() {
    for (int i = 0; i < kWindowCount; ++i) {
        g_records[i] = WindowRecord{};
        g_records[i].window_index = i;
    }
    // The main window shows the layer set of the display root.
    g_records[0].display_set = "W0";
    g_initialised = true;
}

int round_div(int64_t num, int64_t den) {
    if (den == 0) return 0;
    return static_cast<int>((2 * num + (num >= 0 ? den : -den)) / (2 * den));
}
}  // namespace

ScreenSettings& screen_settings() { return g_settings; }

std::array<WindowRecord, kWindowCount>& window_records() {
    if (!g_initialised) init_records();
    return g_records;
}

WindowRecord& main_window_record() { return window_records()[0]; }

WindowRecord* window_record(int64_t index) {
    if (index < 0 || index >= kWindowCount) return nullptr;
    return &window_records()[static_cast<size_t>(index)];
}

void reset_window_records() { init_records(); }

bool allocate_frame_buffer(WindowRecord& r, int width, int height) {
    if (width < 1 || height < 1 || width > kMaxSurfaceSize || height > kMaxSurfaceSize) return false;
    size_t bytes = (static_cast<size_t>(width) * height + width) * 4 + 4;
    try {
        // Black. The buffer is used only when the picture is scaled, so its
        // pages are not touched here: they read as zero until written.
        ZeroedBytes buffer(bytes);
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

Point surface_size(int w, int h, int W, int H, int mode, int configured_mode, int screen_w, int screen_h,
                   Point current) {
    // The one comparison in floating point: is the display relatively wider
    // than the picture?
    const double ww = w == 0 ? 1.0 : static_cast<double>(w);
    const bool wide = static_cast<double>(H) <= static_cast<double>(h) * W / ww;
    auto fit_height = [&]() -> Point {  // the display's height, the width by the ratio
        return h == 0 ? Point{H, H} : Point{static_cast<int>(static_cast<int64_t>(w) * H / h), H};
    };
    auto fit_width = [&]() -> Point {
        return w == 0 ? Point{W, W} : Point{W, static_cast<int>(static_cast<int64_t>(h) * W / w)};
    };
    Point s = current;
    switch (mode) {
        case 1: s = wide ? fit_height() : fit_width(); break;
        case 2: s = wide ? fit_width() : fit_height(); break;
        case 3: s = {W, H}; break;
        case 0: s = {w, h}; break;
        default: break;
    }
    if (configured_mode != 2 && screen_w > 0 && screen_h > 0 && (s.x > screen_w || s.y > screen_h))
        s = {screen_w / 2, screen_h / 2};
    return s;
}

Point fit_inside(int lw, int lh, int W, int H) {
    if (lw <= 0 || lh <= 0 || W <= 0 || H <= 0) return {std::max(W, 1), std::max(H, 1)};
    // W / H against lw / lh, in integers.
    if (static_cast<int64_t>(W) * lh >= static_cast<int64_t>(H) * lw)
        return {std::max(1, round_div(static_cast<int64_t>(H) * lw, lh)), H};
    return {W, std::max(1, round_div(static_cast<int64_t>(W) * lh, lw))};
}

Point min_client_size(int lw, int lh) {
    if (lw <= 0 || lh <= 0) return {1, 1};
    const int q = std::max(1, std::min(lw, lh) / 4);
    return {std::max(1, round_div(static_cast<int64_t>(q) * lw, lh)), q};
}

Point keep_aspect(int lw, int lh, Point old_size, Point asked, int screen_w, int screen_h) {
    // r = lw / lh; 1 when the height is not positive.
    if (lh <= 0 || lw <= 0) lw = lh = 1;
    Point s = asked;
    const int64_t dx = std::abs(static_cast<int64_t>(asked.x) - old_size.x);
    const int64_t dy = std::abs(static_cast<int64_t>(asked.y) - old_size.y);
    bool width_leads;
    if (dy == 0)
        width_leads = true;  // a left or right edge
    else if (dx == 0)
        width_leads = false;  // the top or bottom edge
    else  // a corner: the dimension that grew less (relatively) follows
        width_leads = dx * std::max(old_size.y, 1) >= dy * std::max(old_size.x, 1);
    if (width_leads)
        s.y = round_div(static_cast<int64_t>(s.x) * lh, lw);
    else
        s.x = round_div(static_cast<int64_t>(s.y) * lw, lh);
    if (screen_w > 0 && screen_h > 0 && (s.x > screen_w || s.y > screen_h)) s = fit_inside(lw, lh, screen_w, screen_h);
    const Point m = min_client_size(lw, lh);
    if (s.y < m.y || s.x < m.x) s = m;
    s.x = std::max(s.x, 1);
    s.y = std::max(s.y, 1);
    return s;
}

}  // namespace qz
