// The layer commands: LAYER_SET creates layers and layer sets and sets
// every property, LAYER_DELETE removes a layer or a layer set with all it
// holds, LAYER_GET reads a property or a pixel into a variable. The
// drawing operations of LAYER_DRAW live with the image operations.
#pragma once
#include <functional>
#include <string>

#include "graphics/layer.h"

namespace qz {

inline constexpr int kOpLayerSet = 1;
inline constexpr int kOpLayerDelete = 3;
inline constexpr int kOpLayerGet = 4;

// Error numbers of the layer commands.
inline constexpr int kErrNoDrawNumber = 100240;
inline constexpr int kErrOneSizeOnly = 100243;
inline constexpr int kErrSizeWithoutFile = 100244;
inline constexpr int kErrMissingLayer = 101230;
inline constexpr int kErrUnknownLayer = 101250;
inline constexpr int kErrFileForLayerSet = 101280;
inline constexpr int kErrPixelWithoutPosition = 101295;

int LAYER_SET();
int LAYER_DELETE();
int LAYER_GET();

// Where the mouse is in a window, for LAYER_GET's pixel-under-the-mouse
// queries: the window's logical size and the cursor in its logical
// coordinates.
struct WindowPointer {
    int width = 0, height = 0;
    int64_t x = 0, y = 0;
};

// What the layer commands ask of the parts above graphics (empty hooks:
// no such part; the GPU is then not in use).
struct LayerCommandHooks {
    // Uploads a layer as GPU texture tiles (texture slot, the two tile
    // limits 512 and 256). Nonzero fails the command.
    std::function<int(Layer&, int slot, int tile_width, int tile_height)> upload_texture;
    // The pointer in window 0-3; false when the window does not exist.
    std::function<bool(int window, WindowPointer&)> window_pointer;
};
LayerCommandHooks& layer_command_hooks();

// The capture layer that the GPU scene is copied into (absolute path; empty
// for none), set by LAYER_SET.
const std::string& capture_layer_path();
void clear_capture_layer();

}  // namespace qz
