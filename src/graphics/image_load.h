// Loading image files into layers and writing layers out as image files.
// Files are found through the file source chain; the decoder is chosen by
// the file kind the chain reports, not by the name.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "graphics/layer.h"
#include "storage/file_source.h"

namespace qz {

// Finds `name` (extensions completed as configured), decodes it into the
// layer's surface, replaces fully transparent pixels by the transparent
// pixel and records the load time. A name that is found nowhere is not an
// error: the layer becomes one transparent pixel. 0, or -1 after a report;
// a failed load leaves the layer's surface, size and alpha flag as they
// were.
int load_image_into_layer(Layer& layer, std::string_view name);

// The decoders as the loader calls them: each reads the probed request's
// bytes, decodes them into the layer and frees them. 0 or non-zero after a
// report.
int decode_bmp(FileRequest& request, Layer& layer, std::string_view name);
int decode_png(FileRequest& request, Layer& layer, std::string_view name);
int decode_jpeg(FileRequest& request, Layer& layer, std::string_view name);
int decode_gif(FileRequest& request, Layer& layer, std::string_view name);
int decode_psd(FileRequest& request, Layer& layer, std::string_view name);
int decode_qcg(FileRequest& request, Layer& layer, std::string_view name);

// Clock time (ms) of the last image load; frame pacing reads it.
uint32_t last_image_load_time();

// Hooks of image loading that other subsystems fill (empty = absent).
struct ImageLoadHooks {
    // Loads animated-character data (kind 9) into the layer. Absent: the
    // file is refused like any unsupported kind.
    std::function<int(FileRequest&, Layer&, std::string_view)> load_character_data;
    // The script name of a command (for the report of an unsupported kind);
    // absent: "LAYER_SET".
    std::function<std::string(int opcode)> command_name;
};
ImageLoadHooks& image_load_hooks();

// Writers. `path` is a Shift-JIS file name relative to the project folder
// (or the game folder before there is one); names that would leave it are
// refused like a file that cannot be created.
// write_bmp: 0 or -1. write_png: level 0-9; 0, 1 (the library failed) or -1;
// a layer without alpha gets every alpha byte set to 255 first.
// write_jpeg: quality 1-100; 0, -1 or -2 (the library failed).
int write_bmp(Layer& layer, std::string_view path);
int write_png(Layer& layer, std::string_view path, int level);
int write_jpeg(Layer& layer, std::string_view path, int quality);

}  // namespace qz
