// Writes a BGRA image as an 8-bit RGB PNG file (the alpha byte of a frame
// carries no meaning once the frame is on the screen).
#pragma once
#include <string>

#include "platform/platform.h"

namespace qz {

// False (with a reason in `error`) when the file cannot be written.
bool write_png_rgb(const std::string& path, const SurfaceView& image, std::string* error = nullptr);

}  // namespace qz
