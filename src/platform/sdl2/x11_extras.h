// Window features that SDL2 has no call for, done directly through X11 when
// SDL runs on its X11 driver: window shapes, the aspect-ratio hint, stacking
// relative to another window, the window class, and full screen on an X
// server without a window manager. On any other driver every function does
// nothing and says so (false). Kept apart from the backend proper so that the
// X11 headers and their macros stay out of it.
#pragma once
#include <string>
#include <vector>

#include "platform/platform.h"

struct SDL_Window;

namespace qz::x11 {

// True when the window lives on an X11 display that we can reach.
bool available(SDL_Window* window);

// Limits the window to the union of the rectangles (client coordinates);
// an empty list removes the shape. False without X11 or the shape extension.
bool set_shape(SDL_Window* window, const std::vector<Rect>& rects);

// Asks the window manager to keep width : height while the user resizes
// (0, 0 removes the constraint). SDL rewrites the size hints whenever it
// changes the minimum size or resizability, so callers apply it again after
// those.
bool set_aspect_hint(SDL_Window* window, int width, int height);

// Restacks the window at the bottom, or just below `sibling`.
bool lower(SDL_Window* window);
bool place_below(SDL_Window* window, SDL_Window* sibling);

// Sets WM_CLASS (instance and class name); desktops group and name windows
// by it. Takes effect for a window that is not mapped yet.
bool set_class(SDL_Window* window, const std::string& name);

// True when a window manager runs on the window's display (one that
// announces itself through _NET_SUPPORTING_WM_CHECK).
bool window_manager_running(SDL_Window* window);

// Moves and resizes the window itself (used for full screen when no window
// manager would do it).
bool move_resize(SDL_Window* window, int x, int y, int width, int height);

}  // namespace qz::x11
