/*
 * Turns a media name into pixels in a layer, and a layer's pixels back into a file. Loading
 * resolves the name, picks a decoder by file kind and sends every format through one shared
 * routine that reads the bytes, decodes into a private block and hands that block to the layer
 * only on success. The writers go the other way: they translate the game-relative path first, then
 * give an encoder a view of the layer's pixels. The only state kept here between calls is the time
 * of the last load and the hooks.
 */
#include "graphics/image_load.h"

#include <cstdlib>
#include <cstring>

#include "base/report.h"
#include "base/runtime_state.h"
#include "platform/game_fs.h"
#include "platform/platform.h"

namespace qz {

namespace {

// Stays 0 until a load succeeds, because failing loads return before it is written.
uint32_t& load_time() {
    static uint32_t t = 0;
    return t;
}

// Decodes into a block of its own that replaces the layer's surface only
// when the whole picture was decoded, so a damaged file never leaves a
// half-written picture or a changed size behind.
class LayerTarget : public DecodeTarget {
public:
    explicit LayerTarget(std::string_view name) : name_(name) {}
    ~LayerTarget() override { std::free(block_); }

    uint8_t* allocate(int32_t width, int32_t height) override {
        // A second call replaces the first block. The pointer is cleared at once, so a refused
        // size below leaves nothing for commit or the destructor to touch.
        std::free(block_);
        block_ = nullptr;
        const uint64_t size = surface_block_size(width, height);
        // The size test runs before malloc, so a refused size is never allocated. Refusal and lack
        // of memory give the same report.
        if (!surface_size_allowed(width, height) ||
            !(block_ = static_cast<uint8_t*>(std::malloc(size_t(size))))) {
            report_error(kErrImageNoMemory, true, {name_});
            return nullptr;
        }
        block_size_ = size_t(size);
        width_ = width;
        height_ = height;
        return block_;
    }

    // Moves the decoded picture into the layer. False when nothing was
    // decoded.
    bool commit(Layer& layer) {
        // Catches a decoder that reported success without ever asking for a block.
        if (!block_) return false;
        // Must run before the block is handed over; pictures flagged all_opaque skip this pass
        // over every pixel.
        if (!all_opaque) normalise_transparent_pixels(block_, size_t(width_) * size_t(height_));
        install_surface_block(layer, block_, block_size_, width_, height_);
        layer.has_alpha = has_alpha ? 1 : 0;
        // The layer owns the block now; without this the destructor would free the layer's pixels.
        block_ = nullptr;
        return true;
    }

private:
    std::string name_;
    uint8_t* block_ = nullptr;
    size_t block_size_ = 0;
    int32_t width_ = 0, height_ = 0;
};

using BytesDecoder = int (*)(const uint8_t*, size_t, DecodeTarget&, std::string_view);

// Reads the probed request's bytes, decodes them and installs the picture.
int decode_with(FileRequest& request, Layer& layer, std::string_view name, BytesDecoder decoder,
                GifFrameTable* frames = nullptr, int workers = 0) {
    if (open_data_file(request, name, false, true) != 0) return -1;
    LayerTarget target(name);
    target.gif_frames = frames;
    // A null decoder selects the QCG decoder, which has a different signature because it also
    // takes a worker count.
    const int r = decoder ? decoder(request.data, size_t(request.size), target, name)
                          : decode_qcg_bytes(request.data, size_t(request.size), target, name, workers);
    // Released before the result is examined, so success and failure both free the file bytes.
    release_request_data(request);
    // A decoder's own error code is passed on; success without a picture becomes -1.
    if (r != 0 || !target.commit(layer)) return r != 0 ? r : -1;
    return 0;
}

}  // namespace

ImageLoadHooks& image_load_hooks() {
    static ImageLoadHooks hooks;
    return hooks;
}

uint32_t last_image_load_time() { return load_time(); }

int decode_bmp(FileRequest& request, Layer& layer, std::string_view name) {
    return decode_with(request, layer, name, decode_bmp_bytes);
}
int decode_png(FileRequest& request, Layer& layer, std::string_view name) {
    return decode_with(request, layer, name, decode_png_bytes);
}
int decode_jpeg(FileRequest& request, Layer& layer, std::string_view name) {
    return decode_with(request, layer, name, decode_jpeg_bytes);
}
int decode_gif(FileRequest& request, Layer& layer, std::string_view name) {
    // The layer keeps ownership of the frame table and the decoder only borrows it; a table from
    // an earlier load is reused.
    if (!layer.gif_frames) layer.gif_frames = std::make_unique<GifFrameTable>();
    return decode_with(request, layer, name, decode_gif_bytes, layer.gif_frames.get());
}
int decode_psd(FileRequest& request, Layer& layer, std::string_view name) {
    return decode_with(request, layer, name, decode_psd_bytes);
}
int decode_qcg(FileRequest& request, Layer& layer, std::string_view name) {
    return decode_with(request, layer, name, nullptr, nullptr, runtime_state().worker_thread_count);
}

int load_image_into_layer(Layer& layer, std::string_view name) {
    FileRequest request;
    std::string found;
    // Negative means failure, 0 means found with the request filled in, and a positive value means
    // found nowhere.
    const int lookup = resolve_media_name(request, found, name, MEDIA_IMAGE);
    if (lookup < 0) return -1;
    if (lookup == 0) {
        int r = -1;
        switch (request.kind) {
            case KIND_BMP: r = decode_bmp(request, layer, found); break;
            case KIND_PNG: r = decode_png(request, layer, found); break;
            case KIND_JPG: r = decode_jpeg(request, layer, found); break;
            case KIND_GIF: r = decode_gif(request, layer, found); break;
            case KIND_PSD: r = decode_psd(request, layer, found); break;
            case KIND_QCG: r = decode_qcg(request, layer, found); break;
            case KIND_PSB:
                // With the hook set, its result is treated like a decoder's. Without it, control
                // falls into the unsupported-kind report.
                if (image_load_hooks().load_character_data) {
                    r = image_load_hooks().load_character_data(request, layer, found);
                    break;
                }
                [[fallthrough]];
            default: {
                const std::string command =
                    image_load_hooks().command_name ? image_load_hooks().command_name(1) : std::string("LAYER_SET");
                report_error(kErrImageKind, true, {command, found});
                return -1;
            }
        }
        // The different decoder codes all become -1 here. The source name is stored only after
        // this test, so a failed load keeps the previous one.
        if (r != 0) return -1;
        set_layer_name_field(layer.source_file, found);
    } else {
        // Not found anywhere: one transparent pixel.
        if (allocate_surface(layer, 1, 1, name) != 0) return -1;
        // Clears the whole block, which may be larger than the single pixel's four bytes.
        std::memset(layer.pixels, 0, layer.pixels_block_size);
        // Zero alpha makes the pixel fully transparent, so it gets the same form as transparent
        // pixels in decoded pictures.
        normalise_transparent_pixels(layer.pixels, 1);
    }
    // Reached by decoded pictures and by the one-pixel substitute alike.
    load_time() = platform().clock().now_ms();
    return 0;
}

// ---- writers -------------------------------------------------------------------

namespace {

// The host path of a game-relative name, or false ("File Create Error."
// shown) when the name is refused.
bool writer_path(std::string_view name, std::string& host) {
    // Only a refused name stops the write here; other outcomes go on to the encoder, whose result
    // the writers return.
    if (resolve_game_path(name, host) == GamePathResult::refused) {
        codec_message_box("", "File Create Error.");
        return false;
    }
    return true;
}

PixelView view_of(const Layer& layer) {
    // A layer without a surface gives an empty view rather than a null pointer paired with a size.
    if (!layer.pixels) return {};
    return {layer.pixels, layer.width, layer.height};
}

}  // namespace

int write_bmp(Layer& layer, std::string_view path) {
    std::string host;
    if (!writer_path(path, host)) return -1;
    return write_bmp_file(view_of(layer), host);
}

int write_png(Layer& layer, std::string_view path, int level) {
    std::string host;
    if (!writer_path(path, host)) return -1;
    // This changes the layer's own pixels, not a copy, which is why the layer is not const.
    if (!layer.has_alpha && layer.pixels) {
        // An opaque layer is written opaque; its alpha bytes carry nothing.
        for (size_t i = 0; i < size_t(layer.width) * size_t(layer.height); ++i) layer.pixels[i * 4 + 3] = 255;
    }
    return write_png_file(view_of(layer), host, level);
}

int write_jpeg(Layer& layer, std::string_view path, int quality) {
    std::string host;
    if (!writer_path(path, host)) return -1;
    return write_jpeg_file(view_of(layer), host, quality);
}

}  // namespace qz
