// Composition and presentation of the four windows. The shell describes a
// window with a PresentTarget (filled from its window record each time);
// composition brings the window's display root up to date, and presentation
// turns the root into the window's picture — 1:1, or scaled to the
// window's drawing surface with the nearest or the sharpened bilinear
// scaler, centred in full screen and maximised — and hands that picture to
// the platform, which shows it 1:1.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/named_tree.h"
#include "platform/platform.h"

namespace qz {

// One window as composition and presentation see it.
struct PresentTarget {
    int index = 0;                    // 0 the main window, 1-3 sub windows
    WindowId window = 0;              // the platform window; 0 = none
    NamedNode* display_root = nullptr;  // the layer set the window shows
    // The window can be drawn. A window that cannot is painted black once
    // and then left alone; nothing in it is composed.
    bool drawable = false;
    int client_width = 0, client_height = 0;    // client area in pixels
    int surface_width = 0, surface_height = 0;  // the area the picture takes
    bool full_screen = false, maximized = false;
    // Full-screen scaling mode in force: 0 none, 1 fit inside, 2 cover,
    // 3 stretch.
    int scaling_mode = 1;
    // The main window's frame buffer (surface-sized, at least
    // surface_width * surface_height * 4 bytes), where scaled pictures go.
    uint8_t* frame_buffer = nullptr;
    size_t frame_buffer_size = 0;
};

// Something the GPU renderer must do before the CPU composes (empty hooks:
// no GPU renderer, everything is drawn on the CPU).
struct CompositionHooks {
    // True while the GPU draws texture layers.
    std::function<bool()> gpu_in_use;
    // True when the GPU scene must be drawn again (and clears the mark).
    std::function<bool()> take_gpu_redraw;
    // Draws the GPU scene into the capture layer. Nonzero fails the frame.
    std::function<int()> gpu_frame;
};
CompositionHooks& composition_hooks();

// Recomposes the display root of a window when something in it changed.
// 0, or -1 after a report (the frame then ends).
int compose_window(const PresentTarget& target);

// Presents what was composed since the last presentation. A window that
// cannot be drawn, or whose root is missing or invisible, is painted black
// once. A window that was black (or never shown) gets its whole picture.
// 0, or -1 when the platform refused the picture.
int present_window(const PresentTarget& target);

// A repaint request: the whole root is presented at once and the root is
// marked changed, so that the next frame presents it again.
int redraw_window(const PresentTarget& target);

// Forgets what each window showed (tests; a new run).
void reset_presentation_state();

}  // namespace qz
