// The SDL2 backend: real windows, input, message boxes and presentation.
// This folder is the only code that includes SDL.
#pragma once
#include <memory>
#include <string>

#include "platform/platform.h"

namespace qz {

// Creates the SDL2 backend, loading libSDL2 first; null (with the reason
// in `error`) when the library cannot be loaded. init() opens the video
// subsystem; with no display it fails unless SDL_VIDEODRIVER names a
// driver that works without one (offscreen, dummy).
std::unique_ptr<Platform> create_sdl2_platform(std::string* error = nullptr);

}  // namespace qz
